// The peer of the desktop program's idle measurement: the toolkit's own floor, an empty frame of the
// same size with a one-second timer and nothing else.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/timer.h>

class PeerApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "peer");
        frame->SetClientSize(640, 310);
        frame->CreateStatusBar(1);
        frame->Show();
        timer.Bind(wxEVT_TIMER, [frame](wxTimerEvent&) { frame->SetStatusText(wxString()); });
        timer.Start(1000);
        return true;
    }

private:
    wxTimer timer;
};

wxIMPLEMENT_APP(PeerApp);
