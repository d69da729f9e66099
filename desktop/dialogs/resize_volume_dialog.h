// ResizeVolumeDlg: changes the size limit of a mounted volume. It shows the volume and how much it
// holds, takes a new size in MB or GB and asks the service to resize the live volume itself; a refusal
// is shown inside the dialog, which stays open, and success ends it with OK. The main window then
// stores the new size in the volume's configuration, when it has one.
#pragma once

#include "desktop/dialogs/size_field.h"
#include "desktop/foundation/service_client.h"

#include <wx/dialog.h>

#include <cstdint>
#include <memory>

class wxChoice;
class wxFlexGridSizer;
class wxStaticText;

class ResizeVolumeDlg : public wxDialog {
public:
    // `config`: the volume's stored configuration, or null when the service has none. `client` must
    // outlive the dialog.
    ResizeVolumeDlg(wxWindow* parent, ServiceClient* client, const VolumeRow& row, const quil_volume_config* config);
    ~ResizeVolumeDlg() override;

    bool HasConfig() const { return hasConfig; }
    // The configuration passed in; after a successful resize with the new size.
    const quil_volume_config& GetConfig() const { return config; }

private:
    void OnResize(wxCommandEvent& event);
    void ShowError(const wxString& text);
    void AddInfoRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label, const wxString& value);

    ServiceClient* client;
    wxString mountPoint;
    uint64_t currentSize;
    bool hasConfig;
    quil_volume_config config{};
    std::unique_ptr<SizeField> sizeField;
    wxChoice* unitChoice = nullptr;
    wxStaticText* errorLabel = nullptr;
};

// Word wrap of `text` to `width` pixels in the window's font.
wxString WrapText(wxWindow* window, const wxString& text, int width);
