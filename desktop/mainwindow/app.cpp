// quil-manager: the application object and its start-up.
#include "desktop/foundation/autostart.h"
#include "desktop/foundation/settings.h"
#include "desktop/foundation/single_instance.h"
#include "desktop/mainwindow/main_frame.h"
#include "desktop/mainwindow/startup.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/taskbar.h>

#include <stdlib.h>

class QuilGuiApp : public wxApp {
public:
    ~QuilGuiApp() override = default;

    // The program draws nothing through OpenGL, yet GTK loads the OpenGL driver at start to choose its
    // visuals, which alone holds some 50 MiB. GDK_GL=disable keeps it out, unless the user set GDK_GL;
    // the variable is dropped again once the toolkit is up, so programs started later do not inherit it.
    bool Initialize(int& argc, wxChar** argv) override {
        const bool setGl = getenv("GDK_GL") == nullptr && setenv("GDK_GL", "disable", 0) == 0;
        const bool ok = wxApp::Initialize(argc, argv);
        if (setGl) (void)unsetenv("GDK_GL");
        return ok;
    }

    bool OnInit() override {
        if (!wxApp::OnInit()) return false;
        SetVendorName("Orvelline");
        SetAppName("Quillory");
        InitConfig();
        if (!StartSingleInstance(ActivateMainWindow, !startHidden)) {
            // Another instance runs and was asked to show its window: this start did its job.
            handedOver = true;
            return true;
        }
        UseSystemLocale();
        InstallTranslations();
        UseLanguageInGtk();
        const bool hidden = StartsHidden(startHidden, wxTaskBarIcon::IsAvailable());
        auto* frame = new MainFrame;
        if (IsAutostartEnabled()) (void)SetAutostart(true);
        if (!hidden) frame->Show(true);
        return true;
    }

    // A start that handed over to the running instance ends at once, successfully, without a window.
    int OnRun() override { return handedOver ? 0 : wxApp::OnRun(); }

    int OnExit() override {
        StopSingleInstance();
        return wxApp::OnExit();
    }

    void OnInitCmdLine(wxCmdLineParser& parser) override {
        wxApp::OnInitCmdLine(parser);
        parser.AddSwitch(wxString(), "tray", _("Start hidden in the notification area"));
    }

    bool OnCmdLineParsed(wxCmdLineParser& parser) override {
        const bool ok = wxApp::OnCmdLineParsed(parser);
        if (ok) startHidden = parser.Found("tray");
        return ok;
    }

private:
    bool startHidden = false;
    bool handedOver = false;
};

wxIMPLEMENT_APP(QuilGuiApp);
