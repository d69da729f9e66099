/*
 * Answers fixed platform questions (effective user, display kind, path case rules, platform name,
 * default mount folder, tray icon type) and reaches under wxWidgets into GTK and GDK for widget
 * work the toolkit does not expose. The widget helpers take the control's native handle, check
 * that it is the GTK type they need, and return quietly (or hand back their input) when it is
 * missing or of another type. UseTranslatedStockLabels pairs with GtkMnemonicLabel, which rewrites
 * wxWidgets mnemonic marks into GTK's underscore form.
 */
#include "desktop/foundation/platform.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/stockitem.h>
#include <wx/taskbar.h>
#include <wx/window.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

bool IsRoot() {
    return geteuid() == 0;
}

bool IsX11Display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

void SetEntryWidthChars(wxWindow* window, int chars) {
    if (!window) return;
    GtkWidget* widget = window->GetHandle();
    if (!widget || !GTK_IS_ENTRY(widget)) return;
    gtk_entry_set_width_chars(GTK_ENTRY(widget), chars);
    // The cached best size is dropped first, so that SetInitialSize recomputes both the minimum
    // and the current size from the new character width instead of reusing the old one.
    window->InvalidateBestSize();
    window->SetInitialSize(wxDefaultSize);
}

wxPoint BinWindowToWidgetCoords(wxDataViewCtrl* list, const wxPoint& point) {
    if (!list || !list->GtkGetTreeView()) return point;
    gint x = point.x, y = point.y;
    gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(list->GtkGetTreeView()), point.x, point.y,
                                                      &x, &y);
    return wxPoint(x, y);
}

void PresentTopWindow() {
    if (!wxTheApp) return;
    wxWindow* top = wxTheApp->GetTopWindow();
    if (!top) return;
    GtkWidget* widget = top->GetHandle();
    if (!widget || !GTK_IS_WINDOW(widget)) return;
    // 0 is GDK's "current time"; it is used when the window is not an X11 window.
    guint32 time = 0;
    GdkWindow* gdkWindow = gtk_widget_get_window(widget);
    // On X11 a real server timestamp is fetched, so the window manager's focus rules judge the
    // request against a true time.
    if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) time = gdk_x11_get_server_time(gdkWindow);
    gtk_window_present_with_time(GTK_WINDOW(widget), time);
}

bool PathsCaseSensitive() {
    return true;
}

wxString PlatformName() {
    return "linux";
}

wxString DefaultMountFolder() {
    return "/mnt/quil";
}

int TaskBarIconType() {
    return wxTBI_DEFAULT_TYPE;
}

namespace {

// A label with the toolkit's mnemonic mark ('&') in GTK's form ('_').
std::string GtkMnemonicLabel(const wxString& label) {
    wxString out;
    for (size_t i = 0; i < label.length(); ++i) {
        const wxUniChar c = label[i];
        // Only an '&' that has a character after it is a mark; a lone trailing '&' falls through
        // and is copied as it is.
        if (c == '&' && i + 1 < label.length()) {
            // "&Save" becomes "_Save", while "&&" becomes a single literal "&".
            out += label[i + 1] == '&' ? wxString("&") : wxString("_") + label[i + 1];
            ++i;
        } else if (c == '_') {
            // A literal underscore is doubled, because with use-underline on GTK would otherwise
            // take it as a mnemonic mark: "a_b" becomes "a__b".
            out += "__";
        } else {
            out += c;
        }
    }
    return std::string(out.utf8_str());
}

}  // namespace

void UseTranslatedStockLabels(wxWindow* dialog, std::initializer_list<int> ids) {
    if (!dialog) return;
    for (int id : ids) {
        auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
        if (!button) continue;
        // wxWidgets' own translated stock text, with its '&' mnemonic, which follows the program's
        // language.
        const wxString label = wxGetStockLabel(id, wxSTOCK_WITH_MNEMONIC);
        button->SetLabel(label);
        // The toolkit keeps GTK's stock item for a label that reads like the stock one, and GTK words
        // that in the desktop's language: the label goes to GTK as plain text.
        GtkWidget* widget = button->GetHandle();
        if (!widget || !GTK_IS_BUTTON(widget)) continue;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_button_set_use_stock(GTK_BUTTON(widget), FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_button_set_use_underline(GTK_BUTTON(widget), TRUE);
        gtk_button_set_label(GTK_BUTTON(widget), GtkMnemonicLabel(label).c_str());
        // The translated text can differ in length from GTK's stock label, so the cached best size
        // is dropped.
        button->InvalidateBestSize();
    }
}
