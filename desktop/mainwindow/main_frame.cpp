// MainFrame: construction, menus, toolbar, the list's columns, window state and teardown.
#include "desktop/mainwindow/main_frame.h"

#include "desktop/foundation/platform.h"
#include "desktop/foundation/resources.h"
#include "desktop/foundation/system_facts.h"
#include "desktop/foundation/tray_icon.h"
#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/language_menu.h"
#include "desktop/mainwindow/modal_dialogs.h"
#include "desktop/mainwindow/ram_bar_panel.h"
#include "desktop/mainwindow/status_line.h"
#include "desktop/mainwindow/usage_bar_renderer.h"
#include "desktop/mainwindow/volume_list_model.h"

#include <wx/config.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/renderer.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/stockitem.h>
#include <wx/toolbar.h>
#include <wx/translation.h>

namespace {

// Draws the list without focus rectangles and without the extra frame of the current row.
class NoFocusRectRenderer : public wxDelegateRendererNative {
public:
    // Passes every drawing call to the platform's default renderer except the two overridden
    // below.
    NoFocusRectRenderer() : wxDelegateRendererNative(wxRendererNative::GetDefault()) {}

    void DrawItemSelectionRect(wxWindow* win, wxDC& dc, const wxRect& rect, int flags) override {
        // Clearing wxCONTROL_CURRENT removes the current row's extra frame; the selection is still
        // drawn.
        wxDelegateRendererNative::DrawItemSelectionRect(win, dc, rect, flags & ~wxCONTROL_CURRENT);
    }
    // Empty on purpose: focus rectangles are never drawn.
    void DrawFocusRect(wxWindow*, wxDC&, const wxRect&, int) override {}
};

// The static flag makes later calls do nothing, so the renderer is replaced once per process.
void InstallNoFocusRectRenderer() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    (void)wxRendererNative::Get();
    // Process-wide for the life of the program; the toolkit owns it from here on.
    delete wxRendererNative::Set(new NoFocusRectRenderer);
}

// One default width per model column, in column order. A saved width replaces it only when above
// 23.
constexpr int kColumnWidths[kVolumeColumnCount] = {140, 80, 120, 120, 60, 150};

constexpr int kMinWinWidth = 480, kMinWinHeight = 240;
constexpr int kDefaultWinWidth = 640, kDefaultWinHeight = 310;
// Period of the poll timer in milliseconds.
constexpr int kPollMs = 2000;

}  // namespace

// The order matters. The modal dialog tracker comes first. Menus and controls must exist before
// BindEvents. The status bar, tray icon and saved size follow. The tooltip, status, connect and
// close timers only get their ids here and are not started.
MainFrame::MainFrame()
    : wxFrame(nullptr, wxID_ANY, "Quillory", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame") {
    InstallModalDialogTracker();
    // The poll timer's id is fixed before the events are bound to it.
    pollTimer.SetOwner(this, wxWindow::NewControlId());

    // The logo is rendered at each listed size. Sizes that give no valid bitmap, or fail to
    // convert to an icon, are skipped, so the bundle may hold fewer than seven icons.
    const wxBitmapBundle logo = LoadIcon(ICON_LOGO, 256);
    wxIconBundle icons;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const wxBitmap bitmap = logo.GetBitmap(wxSize(size, size));
        if (!bitmap.IsOk()) continue;
        wxIcon icon;
        icon.CopyFromBitmap(bitmap);
        if (icon.IsOk()) icons.AddIcon(icon);
    }
    SetIcons(icons);

    InstallNoFocusRectRenderer();
    CreateMenuBar();
    CreateControls();
    BindEvents();
    isRoot = IsRoot();

    wxStatusBar* status = CreateStatusBar(1, wxSTB_SIZEGRIP | wxSTB_ELLIPSIZE_END | wxFULL_REPAINT_ON_RESIZE, 0,
                                          "status_line");
    // Pane -1 keeps menu help strings from overwriting the status line.
    SetStatusBarPane(-1);
    status->Bind(wxEVT_LEFT_DOWN, &MainFrame::OnStatusBarClick, this);

    // Missing keys give StatSpeed true and TrayIconStyle 0.
    if (wxConfigBase* config = wxConfigBase::Get()) {
        statSpeed = config->ReadBool("StatSpeed", true);
        trayIconStyle = static_cast<int>(config->ReadLong("TrayIconStyle", 0));
    }
    status->SetToolTip(StatusLineTip(statSpeed));

    // The first callback shows the window. The second asks to exit only when no exit is already
    // under way, so a repeated quit from the tray does nothing.
    trayIcon = new QuilTaskBarIcon([this] { ShowAndRaise(); },
                                   [this] {
                                       if (!exiting) RequestExit();
                                   });
    UpdateTrayIcon();
    RestoreWindowSize();

    quil_mem_info memory{};
    // The RAM bar gets real figures at once instead of waiting for the poller. A failed read
    // leaves the bar as it was built.
    if (GetMemoryInfo(memory)) ramBar->SetFigures(memory.totalBytes, memory.availableBytes, 0);

    // The poller is woken right after it starts, so the list fills without waiting a full period.
    StartPoller();
    WakePoller();

    // pollTimer already got its owner and id at the top of the constructor.
    pollTimer.Start(kPollMs);
    tooltipTimer.SetOwner(this, ID_TIMER_TOOLTIP);
    statusTimer.SetOwner(this, ID_TIMER_STATUS);
    connectTimer.SetOwner(this, ID_TIMER_CONNECT);
    closeTimer.SetOwner(this, ID_TIMER_CLOSE);
}

// Polling and background work stop before the tray icon is removed.
MainFrame::~MainFrame() {
    StopPoller();
    StopWork();
    RemoveTrayIcon();
}

void MainFrame::CreateMenuBar() {
    auto* bar = new wxMenuBar;

    auto* file = new wxMenu;
    file->Append(ID_EXPORT_LIST, _("&Export Volume List..."));
    file->Append(ID_IMPORT_LIST, _("&Import Volume List..."));
    file->AppendSeparator();
    // The desktop's quit key: the toolkit's stock Exit item carries no accelerator on this platform.
    file->Append(ID_EXIT, wxGetStockLabel(wxID_EXIT, wxSTOCK_WITH_MNEMONIC) + "\tCtrl+Q");
    bar->Append(file, _("&File"));

    // The Volume menu comes from the same builder as the list's context menu, with contextMenu
    // false.
    bar->Append(CreateVolumeMenu(false), _("&Volume"));

    auto* tools = new wxMenu;
    tools->Append(ID_SETTINGS, _("&Settings..."));
    bar->Append(tools, _("&Tools"));

    auto* help = new wxMenu;
    help->AppendSubMenu(CreateLanguageMenu(), _("&Language"));
    help->AppendSeparator();
    help->Append(ID_HELP, _("&Help\tF1"));
    help->Append(ID_ABOUT, wxGetStockLabel(wxID_ABOUT, wxSTOCK_WITH_MNEMONIC));
    bar->Append(help, _("&Help"));

    SetMenuBar(bar);
}

// Both forms use the shared command ids, so one handler and IsCommandEnabled serve them. The
// context form puts Browse in place of Add and leaves out Refresh and the Mount All and Unmount
// All items.
wxMenu* MainFrame::CreateVolumeMenu(bool contextMenu) {
    auto* menu = new wxMenu;
    if (contextMenu) {
        menu->Append(ID_BROWSE, _("&Browse"));
        menu->AppendSeparator();
    } else {
        menu->Append(ID_ADD, _("&Add...\tIns"));
    }
    menu->Append(ID_PROPERTIES, _("&Properties..."));
    menu->Append(ID_DELETE, _("&Delete\tDel"));
    if (!contextMenu) menu->Append(ID_REFRESH, _("&Refresh\tF5"));
    menu->AppendSeparator();
    menu->Append(ID_MOUNT, _("&Mount"));
    menu->Append(ID_UNMOUNT, _("&Unmount"));
    menu->AppendSeparator();
    if (!contextMenu) {
        menu->Append(ID_MOUNT_ALL, _("Mount A&ll"));
        menu->Append(ID_UNMOUNT_ALL, _("Unmount All"));
        menu->AppendSeparator();
    }
    // Starts with the image label; ReloadLabel gives the wording for the selected row.
    menu->Append(ID_RELOAD, _("Reload from &Image"));
    menu->Append(ID_SAVE, _("&Save"));
    menu->Append(ID_SAVE_AS, _("Sa&ve As..."));
    menu->AppendSeparator();
    menu->Append(ID_RESIZE, _("Resi&ze...\tCtrl+R"));
    return menu;
}

wxMenu* MainFrame::CreateLanguageMenu() {
    auto* menu = new wxMenu;
    wxTranslations* translations = wxTranslations::Get();
    // With no translations object, or an empty answer, the language counts as "en".
    currentLanguage = translations ? translations->GetBestTranslation("quil", wxLANGUAGE_ENGLISH) : wxString();
    if (currentLanguage.empty()) currentLanguage = "en";
    const std::vector<LanguageEntry> entries =
        LanguageEntries(translations ? translations->GetAvailableTranslations("quil") : wxArrayString());
    languageCodes.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        // Menu id = ID_LANGUAGE_FIRST + index, and languageCodes is filled in the same order, so
        // an id maps back to its code. E.g. the third entry gets id 6102 and code
        // languageCodes[2].
        const int id = ID_LANGUAGE_FIRST + static_cast<int>(i);
        wxMenuItem* item = menu->AppendRadioItem(id, entries[i].label, wxString());
        if (entries[i].code == currentLanguage) item->Check(true);
        languageCodes.push_back(entries[i].code);
    }
    // One binding covers the whole id range. The range is never empty because LanguageEntries
    // always includes English.
    Bind(wxEVT_MENU, &MainFrame::OnLanguage, this, ID_LANGUAGE_FIRST,
         ID_LANGUAGE_FIRST + static_cast<int>(entries.size()) - 1);
    return menu;
}

void MainFrame::CreateControls() {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    toolBar = CreateToolBar(panel);

    list = new wxDataViewCtrl(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES, wxDefaultValidator,
                              "dataviewCtrl");
    list->SetRowHeight(30);
    model = new VolumeListModel;
    list->AssociateModel(model);
    // AssociateModel takes its own reference, so dropping ours leaves the control as owner. The
    // raw model pointer stays usable while the list lives.
    model->DecRef();  // the control holds the model

    const int flags = wxDATAVIEW_COL_RESIZABLE;
    const wxAlignment align = static_cast<wxAlignment>(wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);
    const wxString titles[kVolumeColumnCount] = {_("Volume"), _("Size"), _("Usage"),
                                                 _("Compression"), _("Flags"), _("Image File")};
    // Volume gets an icon-and-text renderer, Usage the bar renderer, and the rest plain text.
    // Column i shows model column i.
    for (unsigned i = 0; i < kVolumeColumnCount; ++i) {
        wxDataViewRenderer* renderer;
        if (i == COL_VOLUME)
            renderer = new wxDataViewIconTextRenderer("wxDataViewIconText", wxDATAVIEW_CELL_INERT);
        else if (i == COL_USAGE)
            renderer = new UsageBarRenderer;
        else
            renderer = new wxDataViewTextRenderer("string", wxDATAVIEW_CELL_INERT);
        auto* column = new wxDataViewColumn(titles[i], renderer, i, kColumnWidths[i], align, flags);
        list->AppendColumn(column);
        // The Image File column is kept in imageColumn.
        if (i == COL_PATH) imageColumn = column;
    }
    // Custom renderers keep their own alignment; every other renderer is left-aligned and centred
    // vertically.
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
        wxDataViewRenderer* renderer = list->GetColumn(i)->GetRenderer();
        if (!dynamic_cast<wxDataViewCustomRenderer*>(renderer)) renderer->SetAlignment(align);
    }
    // Saved widths replace the defaults only after every column exists.
    RestoreColumnWidths();

    ramBar = new RamBarPanel(panel);

    sizer->Add(toolBar, 0, wxEXPAND | wxTOP | wxBOTTOM, 3);
    sizer->Add(list, 1, wxEXPAND, 0);
    sizer->Add(ramBar, 0, wxEXPAND | wxALL, 5);
    panel->SetSizer(sizer);
}

wxToolBar* MainFrame::CreateToolBar(wxWindow* parent) {
    auto* bar = new wxToolBar(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTB_HORIZONTAL | wxTB_FLAT | wxTB_NODIVIDER, "toolbar");
    // 44x44 matches the size each tool's icon is loaded at.
    bar->SetToolBitmapSize(wxSize(44, 44));
    // An empty static text with a 14-pixel minimum width puts a gap between tools without a
    // separator line.
    auto gap = [bar] {
        auto* spacer = new wxStaticText(bar, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "staticText");
        spacer->SetMinSize(wxSize(14, 1));
        bar->AddControl(spacer);
    };
    auto tool = [bar](int id, const wxString& label, const char* icon, const wxString& help) {
        bar->AddTool(id, label, LoadIcon(icon, 44), help);
    };
    tool(ID_ADD, _("Add"), ICON_ADD, _("Add a new volume"));
    gap();
    tool(ID_DELETE, _("Delete"), ICON_DELETE, _("Delete volume"));
    gap();
    tool(ID_REFRESH, _("Refresh"), ICON_REFRESH, _("Refresh volume display"));
    bar->AddSeparator();
    tool(ID_MOUNT, _("Mount"), ICON_MOUNTED, _("Mount selected volume"));
    gap();
    tool(ID_UNMOUNT, _("Unmount"), ICON_UNMOUNTED, _("Unmount selected volume"));
    gap();
    tool(ID_SAVE, _("Save"), ICON_SAVE, _("Save volume contents"));
    bar->AddSeparator();
    tool(ID_ABOUT, _("About"), ICON_HELP, _("About Quillory"));
    // Realize lays out the tools added above.
    bar->Realize();
    return bar;
}

void MainFrame::RestoreWindowSize() {
    long width = kDefaultWinWidth, height = kDefaultWinHeight;
    if (wxConfigBase* config = wxConfigBase::Get()) {
        width = config->ReadLong("WinWidth", kDefaultWinWidth);
        height = config->ReadLong("WinHeight", kDefaultWinHeight);
    }
    // A saved size below the minimum falls back to the default instead of being clamped, e.g. a
    // saved width of 300 gives 640.
    if (width < kMinWinWidth) width = kDefaultWinWidth;
    if (height < kMinWinHeight) height = kDefaultWinHeight;
    // The size is the client area, so menus, toolbar frame and status bar are added around it.
    SetClientSize(static_cast<int>(width), static_cast<int>(height));
    Centre(wxBOTH);
}

void MainFrame::RestoreColumnWidths() {
    wxConfigBase* config = wxConfigBase::Get();
    if (!config) return;
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
        const long width = config->ReadLong(wxString::Format("ColWidth%u", i), 0);
        // A width of 23 or less, including the 0 of a missing key, keeps the default width.
        if (width > 23) list->GetColumn(i)->SetWidth(static_cast<int>(width));
    }
}

void MainFrame::SaveWindowState() {
    wxConfigBase* config = wxConfigBase::Get();
    if (!config) return;
    const wxSize client = GetClientSize();
    config->Write("WinWidth", static_cast<long>(client.x));
    config->Write("WinHeight", static_cast<long>(client.y));
    for (unsigned i = 0; i < list->GetColumnCount(); ++i) {
        const int width = list->GetColumn(i)->GetWidth();
        // A zero or negative width is not written, so any earlier saved value stays.
        if (width > 0) config->Write(wxString::Format("ColWidth%u", i), static_cast<long>(width));
    }
    // Flush writes the values to storage now instead of at shutdown of the config object.
    config->Flush();
}

void MainFrame::UpdateTrayIcon() {
    if (!trayIcon) return;
    // Style 1 is white and 2 black; any other value, unknown ones included, gives the colour icon.
    const char* name = trayIconStyle == 1 ? ICON_TRAY_WHITE : trayIconStyle == 2 ? ICON_TRAY_BLACK : ICON_TRAY_COLOR;
    const wxBitmapBundle icon = LoadTrayIcon(name);
    if (icon.IsOk()) trayIcon->SetIcon(icon, GetTitle());  // a missing icon file leaves the old image
}

void MainFrame::RemoveTrayIcon() {
    if (!trayIcon) return;
    trayIcon->RemoveIcon();
    // The icon is removed before the object is deleted. The pointer is cleared so a later call,
    // such as the destructor's, returns early.
    delete trayIcon;
    trayIcon = nullptr;
}

void MainFrame::ShowAndRaise() {
    connectSeconds = -1;
    Show(true);
    if (IsIconized()) Iconize(false);
    Raise();
    PresentTopWindow();
    // Showing the window restarts the poll timer if it is not running.
    if (!pollTimer.IsRunning()) pollTimer.Start(kPollMs);
}

void MainFrame::OnContextMenu(wxDataViewEvent& event) {
    // A right click on a row selects it first, so the menu's commands act on that row. A click on
    // empty space keeps the current selection.
    if (event.GetItem().IsOk()) list->Select(event.GetItem());
    ShowContextMenu(wxDefaultPosition);
}

void MainFrame::OnContextMenuKey(wxContextMenuEvent& event) {
    // A click brings its own position, and the item event above answers it.
    if (event.GetPosition() != wxDefaultPosition) {
        event.Skip();
        return;
    }
    // Shift+F10 or the Menu key: below the selected row, or at the list's corner.
    wxPoint at(0, 0);
    const wxDataViewItem item = list->GetSelection();
    if (item.IsOk()) {
        const wxRect row = list->GetItemRect(item);
        // The row's rectangle is in the inner window's coordinates. Going through screen
        // coordinates gives the list's own coordinates, which PopupMenu expects.
        if (!row.IsEmpty()) at = list->ScreenToClient(list->GetMainWindow()->ClientToScreen(row.GetBottomLeft()));
    }
    ShowContextMenu(at);
}

void MainFrame::ShowContextMenu(const wxPoint& at) {
    wxMenu* menu = CreateVolumeMenu(true);
    // PopupMenu returns only after the menu closes, so the menu can be deleted right after.
    list->PopupMenu(menu, at);
    delete menu;
}

const VolumeRow* MainFrame::GetSelectedVolume() const {
    const wxDataViewItem item = list->GetSelection();
    if (!item.IsOk()) return nullptr;
    // The pointer points into the model's rows and is valid only until they change.
    // SelectedVolumeCopy serves callers that must keep the row.
    return model->RowAt(model->GetRow(item));
}

std::optional<VolumeRow> MainFrame::SelectedVolumeCopy() const {
    if (const VolumeRow* row = GetSelectedVolume()) return *row;
    return std::nullopt;
}

// Searches the frame's volumes list, not the model's rows, by exact string match; no match gives
// nullptr.
const VolumeRow* MainFrame::FindVolume(const wxString& mountPoint) const {
    for (const VolumeRow& row : volumes)
        if (row.mountPoint == mountPoint) return &row;
    return nullptr;
}

void MainFrame::SelectWhenListed(const wxString& mountPoint) {
    // The mount point is stored before RefreshList runs, so the refresh can find it.
    selectWhenListed = mountPoint;
    RefreshList();
}

// Exact match against the model's rows. A name that is not listed leaves the selection unchanged.
void MainFrame::SelectVolumeByName(const wxString& mountPoint) {
    const std::vector<VolumeRow>& rows = model->Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].mountPoint == mountPoint) {
            list->Select(model->GetItem(static_cast<unsigned>(i)));
            return;
        }
    }
}
