// Every command within the keyboard's reach, with keys delivered as the X server delivers them and
// routed by GTK: Resize from the Volume menu's accelerator, the list's context menu on Shift+F10 and
// the Menu key, Enter in the Add Volume and Volume Properties dialog's fields pressing OK, and the
// dialog's mode link showing its focus and following Enter.
#include "desktop/dialogs/add_volume_dialog.h"
#include "desktop/dialogs/resize_volume_dialog.h"
#include "tests/desktop/gui/command_fixture.h"
#include "tests/desktop/gui/dialog_controls.h"

#include <gtest/gtest.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>
#include <wx/image.h>

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

GtkWidget* TopLevel(wxWindow* window) { return gtk_widget_get_toplevel(window->GetHandle()); }

// Gives `window` the keyboard focus inside its shown top-level window, as Tab would.
void FocusOn(wxWindow* window) {
    window->SetFocus();
    PumpUntil([&] { return wxWindow::FindFocus() == window; }, kPatience);
}

// The popup menu on the screen, if one is.
GtkWidget* ShownPopupMenu() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        GtkWidget* top = GTK_WIDGET(w->data);
        if (!gtk_widget_get_visible(top) || gtk_window_get_window_type(GTK_WINDOW(top)) != GTK_WINDOW_POPUP) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
        if (child != nullptr && GTK_IS_MENU(child)) found = top;
    }
    g_list_free(windows);
    return found;
}

class KeyboardTest : public CommandTest {
protected:
    std::vector<FakeRequest> Of(int32_t code) const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : fake.requests())
            if (r.code == code) out.push_back(r);
        return out;
    }
};

TEST_F(KeyboardTest, ResizeIsInTheVolumeMenuWithAnAccelerator) {
    OpenWith({FakeVolume("/mnt/quil/Work").mounted().size(1 << 30)}, "/mnt/quil/Work");
    wxMenuItem* item = frame->GetMenuBar()->FindItem(ID_RESIZE);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(U(item->GetItemLabel()), "Resi&ze...\tCtrl+R");
    FocusOn(frame->VolumeList());
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    recorder.Answer(wxID_CANCEL);
    ASSERT_TRUE(SendKey(TopLevel(frame), GDK_KEY_r, GDK_CONTROL_MASK));
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Seen().empty(); }, kPatience));
    EXPECT_EQ(Headlines(), std::vector<std::string>{"[Resize Volume]"});
}

struct MenuKey {
    const char* name;
    unsigned keyval, modifiers;
};

void PrintTo(const MenuKey& k, std::ostream* os) { *os << k.name; }

class ContextMenuKey : public KeyboardTest, public testing::WithParamInterface<MenuKey> {};

// The context menu opens from the keyboard, for the selected volume, and its items answer their
// mnemonics: Resize of the selected volume from its "z".
TEST_P(ContextMenuKey, OpensTheListsContextMenu) {
    OpenWith({FakeVolume("/mnt/quil/Alpha"), FakeVolume("/mnt/quil/Work").mounted().size(1 << 30)}, "/mnt/quil/Work");
    FocusOn(frame->VolumeList());
    bool shown = false;
    wxRect menuRect;
    WhenOnScreen(ShownPopupMenu, [&](GtkWidget* menu) {
        shown = true;
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(menu), &x, &y);
        menuRect = wxRect(x, y, 1, 1);
        SendKey(menu, GDK_KEY_z);
    }, "the context menu");
    recorder.Answer(wxID_CANCEL);
    ASSERT_TRUE(SendKey(TopLevel(frame), GetParam().keyval, GetParam().modifiers));
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Seen().empty(); }, kPatience)) << "shown: " << shown;
    EXPECT_TRUE(shown);
    EXPECT_EQ(Headlines(), std::vector<std::string>{"[Resize Volume]"});
    // Beside the selected row, not wherever the mouse pointer happens to be.
    EXPECT_TRUE(frame->VolumeList()->GetScreenRect().Contains(menuRect.GetTopLeft()))
        << menuRect.x << "," << menuRect.y;
}

INSTANTIATE_TEST_SUITE_P(Keys, ContextMenuKey,
                         testing::Values(MenuKey{"shift_f10", GDK_KEY_F10, GDK_SHIFT_MASK},
                                         MenuKey{"menu_key", GDK_KEY_Menu, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The Add Volume and Volume Properties dialog

struct EnterCase {
    const char* name;
    const char* field;  // where Enter is pressed
    bool properties;
};

void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

class EnterPressesOk : public KeyboardTest, public testing::WithParamInterface<EnterCase> {};

TEST_P(EnterPressesOk, InTheField) {
    const EnterCase& c = GetParam();
    ExistingVolume existing;
    strcpy(existing.config.mountPoint, "/mnt/quil/Old");
    existing.config.sizeBytes = 64ull << 20;
    AddVolumeDlg dialog(nullptr, {}, c.properties ? &existing : nullptr);
    recorder.Drive([&](wxDialog* d) {
        SetText(d, "name", "Photos");
        SetSize(d, std::string(c.field) == "size" ? 2 : 64, 0);
        SetText(d, "path", "/run/photos.qli");  // a new image in an existing folder
        FocusOn(wxWindow::FindWindowByName(c.field, d));
        if (std::string(c.field) == "size") {
            // Typed over the 2: Enter takes the number as it stands in the field.
            EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_a, GDK_CONTROL_MASK));
            EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_6));
            EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_4));
        }
        EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_Return));
        // Nothing else ends the dialog: without Enter the test would hang until its time-out.
        PumpUntil([&] { return !d->IsModal(); }, kPatience);
        if (d->IsModal()) d->EndModal(wxID_CANCEL);
    });
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_STREQ(dialog.GetVolumeConfig().mountPoint, "/mnt/quil/Photos");
    EXPECT_EQ(dialog.GetVolumeConfig().sizeBytes, 64ull << 20);
}

INSTANTIATE_TEST_SUITE_P(Fields, EnterPressesOk,
                         testing::Values(EnterCase{"name", "name", false}, EnterCase{"size", "size", false},
                                         EnterCase{"image", "path", false},
                                         EnterCase{"properties_name", "name", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Resize Volume dialog: Enter in its size field presses Resize.
TEST_F(KeyboardTest, EnterInTheResizeFieldResizes) {
    VolumeRow row;
    row.mountPoint = "/mnt/quil/Work";
    row.mounted = true;
    row.info.sizeBytes = 64ull << 20;
    ServiceClient client;
    ResizeVolumeDlg dialog(nullptr, &client, row, nullptr);
    recorder.Drive([&](wxDialog* d) {
        FocusOn(wxWindow::FindWindowByName("size", d));
        EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_a, GDK_CONTROL_MASK));
        for (unsigned key : {GDK_KEY_1, GDK_KEY_2, GDK_KEY_8, GDK_KEY_Return}) EXPECT_TRUE(SendKey(TopLevel(d), key));
        PumpUntil([&] { return !d->IsModal(); }, kPatience);
        if (d->IsModal()) d->EndModal(wxID_CANCEL);
    });
    ASSERT_EQ(dialog.ShowModal(), wxID_OK);
    ASSERT_EQ(Of(CMD_RESIZE).size(), 1u);
    EXPECT_EQ(Payload<quil_resize_request>(Of(CMD_RESIZE)[0]).size, 128ull << 20);
}

// ---- Sizes typed with decimals

struct TypedSize {
    const char* name;
    bool resize;      // the Resize Volume dialog, else Add Volume
    const char* keys;  // typed into the size field over what it holds
    int unit;
    uint64_t bytes;
};

void PrintTo(const TypedSize& c, std::ostream* os) { *os << c.name; }

class SizeTypedWithDecimals : public KeyboardTest, public testing::WithParamInterface<TypedSize> {};

unsigned KeyOf(char c) {
    switch (c) {
        case '.': return GDK_KEY_period;
        case ',': return GDK_KEY_comma;
        default: return GDK_KEY_0 + static_cast<unsigned>(c - '0');
    }
}

// The number typed is the number sent: a decimal point or comma is not dropped ("0.5" GB never
// becomes 5 GB).
TEST_P(SizeTypedWithDecimals, IsTheSizeSent) {
    const TypedSize& c = GetParam();
    VolumeRow row;
    row.mountPoint = "/mnt/quil/Work";
    row.mounted = true;
    row.info.sizeBytes = 64ull << 20;
    ServiceClient client;
    std::unique_ptr<wxDialog> dialog;
    if (c.resize)
        dialog = std::make_unique<ResizeVolumeDlg>(nullptr, &client, row, nullptr);
    else
        dialog = std::make_unique<AddVolumeDlg>(nullptr, std::vector<wxString>{}, nullptr);
    recorder.Drive([&](wxDialog* d) {
        if (!c.resize) SetText(d, "name", "Photos");
        SetSize(d, 1, c.unit);
        FocusOn(wxWindow::FindWindowByName("size", d));
        EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_a, GDK_CONTROL_MASK));
        for (const char* k = c.keys; *k != '\0'; ++k) EXPECT_TRUE(SendKey(TopLevel(d), KeyOf(*k)));
        PumpUntil([&] { return U(SizeText(d)) == c.keys; }, kPatience);
        EXPECT_EQ(U(SizeText(d)), c.keys) << "the field as typed";
        EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_Return));
        PumpUntil([&] { return !d->IsModal(); }, kPatience);
        if (d->IsModal()) d->EndModal(wxID_CANCEL);
    });
    ASSERT_EQ(dialog->ShowModal(), wxID_OK);
    if (c.resize) {
        ASSERT_EQ(Of(CMD_RESIZE).size(), 1u);
        EXPECT_EQ(Payload<quil_resize_request>(Of(CMD_RESIZE)[0]).size, c.bytes);
    } else {
        EXPECT_EQ(static_cast<AddVolumeDlg*>(dialog.get())->GetVolumeConfig().sizeBytes, c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, SizeTypedWithDecimals,
                         testing::Values(TypedSize{"add_half_gb", false, "0.5", kUnitGB, 512ull << 20},
                                         TypedSize{"add_one_and_a_half_gb", false, "1.5", kUnitGB, 1536ull << 20},
                                         TypedSize{"add_comma", false, "2,25", kUnitGB, 2304ull << 20},
                                         TypedSize{"resize_half_gb", true, "0.5", kUnitGB, 512ull << 20},
                                         TypedSize{"resize_comma_mb", true, "2,5", kUnitMB, 2621440}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+Q, the desktop's quit key, ends the program as the File menu's Exit does.
TEST_F(KeyboardTest, CtrlQQuits) {
    OpenWith({FakeVolume("/mnt/quil/Work")}, nullptr);
    FocusOn(frame->VolumeList());
    ASSERT_TRUE(SendKey(TopLevel(frame), GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_TRUE(WaitUntilGone(kPatience));
}

// The part `rect` (screen coordinates) of a screenshot `name` of the top-level window of `window`.
wxImage PartOfShot(wxWindow* window, const std::string& name, const wxRect& rect) {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxImage shot;
    if (!shot.LoadFile(wxString::FromUTF8(QUIL_TEST_DIR "/screenshots/" + name + ".png"), wxBITMAP_TYPE_PNG))
        return wxImage();
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(TopLevel(window)), &x, &y);
    return shot.GetSubImage(wxRect(rect.x - x, rect.y - y, rect.width, rect.height));
}

// A focused link wears the focus mark that every other control of the dialog wears (the list's
// renderer, which hides focus rectangles in the volume list, must not hide it), and Enter follows it.
TEST_F(KeyboardTest, TheModeLinkShowsItsFocusAndFollowsEnter) {
    OpenWith({}, nullptr);  // the main window installs its renderer for the whole program
    AddVolumeDlg dialog(frame, {}, nullptr);
    recorder.Drive([&](wxDialog* d) {
        auto* link = Control<wxGenericHyperlinkCtrl>(d, "mode_link");
        const wxRect around = link->GetScreenRect().Inflate(2);
        FocusOn(Control<wxTextCtrl>(d, "name"));
        ASSERT_TRUE(SaveScreenshot(d, "add_volume_link"));
        const wxImage plain = PartOfShot(d, "add_volume_link", around);
        FocusOn(link);
        ASSERT_TRUE(SaveScreenshot(d, "add_volume_link_focused"));
        const wxImage focused = PartOfShot(d, "add_volume_link_focused", around);
        ASSERT_TRUE(plain.IsOk() && focused.IsOk());
        // A mark one can see: pixels that changed plainly, not a shade lighter than the background.
        int marked = 0;
        for (int y = 0; y < around.height; ++y)
            for (int x = 0; x < around.width; ++x) {
                int change = 0;
                for (int c = 0; c < 3; ++c)
                    change += std::abs(int((&plain.GetData()[(y * around.width + x) * 3])[c]) -
                                       int((&focused.GetData()[(y * around.width + x) * 3])[c]));
                if (change > 150) ++marked;
            }
        EXPECT_GE(marked, around.width / 2) << "no visible focus mark";

        EXPECT_TRUE(SendKey(TopLevel(d), GDK_KEY_Return));
        EXPECT_TRUE(PumpUntil([&] { return U(link->GetLabel()) == "Use an image file instead"; }, kPatience));
        EXPECT_TRUE(d->IsModal());  // Enter on the link is the link's, not OK's
        d->EndModal(wxID_CANCEL);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

}  // namespace
