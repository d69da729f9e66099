// Commands of the main window against the scripted service, with every modal dialog recorded and
// answered: open the window on a list of volumes with one selected, script the service's answers
// per command, run a command as its menu item does, and read back what was sent (the poll's own
// requests left out) and what was shown.
#pragma once

#include "desktop/mainwindow/command_ids.h"
#include "desktop/mainwindow/startup.h"
#include "desktop/mainwindow/volume_list_model.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"

#include <gtest/gtest.h>
#include <wx/menu.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quil::test {

inline std::string U(const wxString& text) { return std::string(text.utf8_str()); }

class CommandTest : public MainWindowTest {
protected:
    // A shown window listing `list`, with `select` selected (none when null), and no request recorded.
    MainFrame* OpenWith(const std::vector<FakeVolume>& list, const char* select) {
        volumes.set_volumes(list);
        MainFrame* f = OpenFrame();
        f->Show();
        EXPECT_TRUE(WaitForRows(list.size()));
        if (select) {
            f->SelectVolumeByName(wxString::FromUTF8(select));
            EXPECT_NE(f->GetSelectedVolume(), nullptr) << select;
        }
        fake.clear_requests();
        return f;
    }

    // Answers the requests of `code` with `answers` in turn; the last one repeats.
    void Script(int32_t code, std::vector<FakeAnswer> answers) {
        struct State {
            std::mutex mutex;
            std::vector<FakeAnswer> answers;
            size_t next = 0;
        };
        auto state = std::make_shared<State>();
        state->answers = std::move(answers);
        fake.set_responder(code, [state](const FakeRequest&) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const size_t i = std::min(state->next++, state->answers.size() - 1);
            return state->answers[i];
        });
    }

    // Runs the command `id` as its menu item (or toolbar button) does, only when the item is enabled,
    // and waits until the background work it started (a save, mount, unmount...) has ended, with the
    // boxes it shows on the way.
    void Run(int id) {
        Start(id);
        ASSERT_TRUE(PumpUntil([&] { return !frame || !frame->WorkUnderWay(); }, kPatience)) << id;
    }

    // Runs the command `id` as Run does, without waiting for its background work.
    void Start(int id) {
        ASSERT_TRUE(frame);
        frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
        wxMenuItem* item = frame->GetMenuBar()->FindItem(id);
        if (item == nullptr) {  // a context-menu command
            wxCommandEvent event(wxEVT_MENU, id);
            event.SetEventObject(frame);
            frame->ProcessWindowEvent(event);
            return;
        }
        ASSERT_TRUE(item->IsEnabled()) << id;
        frame->ProcessCommand(id);
    }

    // The requests sent since the window was opened, without the poll's.
    std::vector<FakeRequest> Sent() const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : fake.requests())
            if (r.code != CMD_LIST && r.code != CMD_STATS && r.code != CMD_GET_SETTINGS) out.push_back(r);
        return out;
    }
    std::vector<int32_t> SentCodes() const {
        std::vector<int32_t> codes;
        for (const FakeRequest& r : Sent()) codes.push_back(r.code);
        return codes;
    }

    template <typename T>
    static T Payload(const FakeRequest& request) {
        T record{};
        EXPECT_EQ(request.payload.size(), sizeof record) << request.code;
        memcpy(&record, request.payload.data(), std::min(request.payload.size(), sizeof record));
        return record;
    }

    // The headline (first paragraph) of each message box shown, in order.
    std::vector<std::string> Headlines() const {
        std::vector<std::string> out;
        for (const RecordedDialog& d : recorder.Seen()) {
            const std::string message = U(d.message);
            out.push_back(d.isMessageBox ? message.substr(0, message.find("\n\n")) : "[" + U(d.caption) + "]");
        }
        return out;
    }
    // The detail of message box `i`.
    std::string Detail(size_t i) const {
        const std::string message = U(recorder.Seen().at(i).message);
        const size_t gap = message.find("\n\n");
        return gap == std::string::npos ? std::string() : message.substr(gap + 2);
    }

    // Runs the command `id` in English and then in German; each time `before` queues the steps of the
    // dialogs ahead of the box (may be null), and the box the command ends with is shown for real,
    // saved as the screenshot <name> (<name>_de) and answered with `answer`. The language is reset.
    void ScreenshotInBothLanguages(int id, const std::string& name, int answer = wxID_OK,
                                   const std::function<void()>& before = nullptr) {
        for (const char* language : {"en", "de"}) {
            WriteSetting("Language", language);
            InstallTranslations();
            if (before) before();
            const std::string shot = name + (std::string(language) == "de" ? "_de" : "");
            recorder.ShowReal([shot, answer](GtkWidget* box) {
                EXPECT_TRUE(SaveWidgetScreenshot(box, shot));
                RespondTo(box, answer);
            });
            Run(id);
        }
        WriteSetting("Language", "");
        InstallTranslations();
    }

    DialogRecorder recorder;
};

}  // namespace quil::test
