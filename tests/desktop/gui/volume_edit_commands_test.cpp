// The Add, Properties (also from an activated row) and Resize commands of the main window against the
// scripted service: the dialogs run for real, driven by the test; the requests each command sends, in
// order, and the message each failure status shows.
#include "desktop/mainwindow/command_ids.h"
#include "tests/desktop/gui/command_fixture.h"
#include "tests/desktop/gui/dialog_controls.h"

#include <gtest/gtest.h>
#include <wx/dataview.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

// Writes text into a fixed char field of a wire record, zero-filled and cut to size - 1 bytes, so
// the field always ends in NUL and size must be at least 1. For example, "abcdef" in a 4-byte
// field becomes "abc" and one NUL.
void CopyField(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The service's stored configurations, each as a volume record whose size, flags and no-autosave
// setting are the stored ones: answers CMD_DETAILS from them, and keeps what CMD_CONFIG_ADD,
// CMD_CONFIG_REMOVE and CMD_DESTROY change, so a command sees the effects of its own requests. Each of
// those codes can be made to fail.
class StoredConfigs {
public:
    // Registers itself as the responder for every code in kCodes. The lambdas capture this, so the
    // object must outlive every request the fake answers.
    explicit StoredConfigs(FakeService& fake) : fake_(fake) {
        for (int32_t code : kCodes)
            fake_.set_responder(code, [this](const FakeRequest& request) { return Answer(request); });
    }
    // Unregisters each responder so the fake no longer calls into a destroyed object.
    ~StoredConfigs() {
        for (int32_t code : kCodes) fake_.set_responder(code, nullptr);
    }

    // Stores or replaces the record under its mount point, so a second Put for the same mount
    // point overwrites the first.
    void Put(const FakeVolume& stored) {
        std::lock_guard<std::mutex> lock(mutex_);
        configs_.insert_or_assign(stored.info.mount_point, stored);
    }
    // Makes every later request with that code answer with status. A status of 0 turns the failure
    // off again, because Answer skips zero entries.
    void Fail(int32_t code, int32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_[code] = status;
    }
    // When on, rename replies carry 1 rather than 0.
    void RenameDeferred(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        deferred_ = on;
    }
    bool Has(const std::string& mountPoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        return configs_.count(mountPoint) != 0;
    }

private:
    // CMD_RENAME, CMD_CREATE and CMD_RESIZE are registered only so they can be failed and answered
    // here. Create and resize otherwise get an empty successful answer.
    static constexpr int32_t kCodes[] = {CMD_DETAILS, CMD_CONFIG_ADD, CMD_CONFIG_REMOVE, CMD_DESTROY, CMD_RENAME,
                                         CMD_CREATE, CMD_RESIZE};

    // Reads a fixed-size wire struct from a payload. It is value-initialized first and then at
    // most sizeof bytes are copied, so a short payload leaves the rest zero and a long one is cut.
    template <typename T>
    static T Record(const std::string& payload) {
        T record{};
        memcpy(&record, payload.data(), std::min(payload.size(), sizeof record));
        return record;
    }

    // Holds the same lock as the setters for the whole answer, so a request never sees a half-made
    // change to configs, failures or the deferred setting.
    FakeAnswer Answer(const FakeRequest& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A non-zero failure for the code wins over its normal effect, so a failed CMD_CONFIG_ADD
        // stores nothing and a failed CMD_DESTROY leaves the volume mounted.
        if (auto failure = failures_.find(request.code); failure != failures_.end() && failure->second != 0)
            return FakeAnswer{.status = failure->second};
        switch (request.code) {
            case CMD_DETAILS: {
                const auto found = configs_.find(Record<quil_path_request>(request.payload).path);
                // A path with no stored record answers status -2 with no payload.
                if (found == configs_.end()) return FakeAnswer{.status = -2};
                return FakeAnswer{.payload = DetailsReply(found->second)};
            }
            case CMD_CONFIG_ADD: {
                const auto wire = Record<quil_wire_volume_config>(request.payload);
                // try_emplace creates a fresh record only for a new mount point. An existing
                // record stays in place, so any of its fields not set below keep their stored
                // values.
                FakeVolume& s = configs_.try_emplace(wire.mount_point, FakeVolume(wire.mount_point)).first->second;
                s.size(wire.size).flags(wire.flags).noAutoSave(wire.noautosave != 0).compression(wire.compress);
                // The wire record uses "-" for an empty source or image, and it is stored back as
                // an empty string.
                s.source(strcmp(wire.source, "-") == 0 ? "" : wire.source).folders(wire.folders);
                CopyField(s.info.image, sizeof s.info.image, strcmp(wire.image, "-") == 0 ? "" : wire.image);
                s.info.mountable = wire.mountable;
                s.info.autosave = wire.autosave;
                return FakeAnswer{};
            }
            case CMD_CONFIG_REMOVE:
                // Erasing a path that was never stored does nothing and still succeeds.
                configs_.erase(Record<quil_path_request>(request.payload).path);
                return FakeAnswer{};
            case CMD_DESTROY: {
                const auto found = configs_.find(Record<quil_destroy_request>(request.payload).mount_point);
                // Destroy marks a stored volume unmounted but keeps its configuration. An unknown
                // mount point is ignored, yet the answer still succeeds.
                if (found != configs_.end()) found->second.mounted(false);
                return FakeAnswer{};
            }
            case CMD_RENAME: {
                quil_rename_reply reply{deferred_ ? 1u : 0u};
                return FakeAnswer{.payload = std::string(reinterpret_cast<const char*>(&reply), sizeof reply)};
            }
            default:
                return FakeAnswer{};
        }
    }

    // The fixture's fake service, which must outlive this object.
    FakeService& fake_;
    std::mutex mutex_;
    // Keyed by mount point, and read by CMD_DETAILS.
    std::map<std::string, FakeVolume> configs_;
    // Maps a request code to the status it fails with, where 0 means it does not fail.
    std::map<int32_t, int32_t> failures_;
    bool deferred_ = false;
};

class VolumeEditCommandsTest : public CommandTest {
protected:
    // Lists `listed` and stores a configuration for each, then opens the window with the first selected.
    MainFrame* OpenStored(const std::vector<FakeVolume>& listed) {
        for (const FakeVolume& s : listed) configs.Put(s);
        // When nothing is listed, the window opens with no selection.
        return OpenWith(listed, listed.empty() ? nullptr : listed[0].info.mount_point);
    }

    // The requests of the command, without the poll's and the dialog's background folder probes.
    std::vector<FakeRequest> CommandRequests() const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : Sent())
            if (r.code != CMD_VET_FOLDER) out.push_back(r);
        return out;
    }
    std::vector<int32_t> CommandCodes() const {
        std::vector<int32_t> codes;
        for (const FakeRequest& r : CommandRequests()) codes.push_back(r.code);
        return codes;
    }

    // 1 << 30 bytes is the size later messages show as "1 GB". Compression 1 is the level marked
    // "Fast" in the compression test.
    static FakeVolume Plain(const std::string& mountPoint, bool mounted) {
        return FakeVolume(mountPoint).mounted(mounted).size(1ull << 30).compression(1).folders("docs,music");
    }

    // The recorder of the window's dialogs, with what it saw before forgotten.
    DialogRecorder& FreshRecorder() {
        // Clearing before each command makes the recorder's boxes and dialogs those of that
        // command alone.
        recorder.ClearSeen();
        return recorder;
    }

    // Built after the base fixture's fake, so every test answers details, store, remove, destroy,
    // rename, create and resize from these stored records.
    StoredConfigs configs{fake};
};

using Codes = std::vector<int32_t>;

TEST_F(VolumeEditCommandsTest, AddStoresTheVolumeThenMountsIt) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Scratch");
        // A value of 64 with unit 0 is sent as 64 << 20 bytes. The folder lines "docs" and
        // "cache/tmp/" are joined with a comma and lose the trailing slash.
        SetSize(d, 64, 0);
        SetText(d, "folders", "docs\ncache/tmp/");
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    // With startup left as the dialog sets it, the add stores first and then mounts.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_CONFIG_ADD, CMD_CREATE}));
    const auto stored = Payload<quil_wire_volume_config>(CommandRequests()[0]);
    // The typed name becomes a mount point under /mnt/quil.
    EXPECT_STREQ(stored.mount_point, "/mnt/quil/Scratch");
    EXPECT_EQ(stored.size, 64ull << 20);
    EXPECT_STREQ(stored.folders, "docs,cache/tmp");
    // The image and the source are empty, so both go out as "-".
    EXPECT_STREQ(stored.image, "-");
    EXPECT_STREQ(stored.source, "-");
    EXPECT_EQ(stored.mountable, 1u);
    const auto mounted = Payload<quil_wire_volume_config>(CommandRequests()[1]);
    EXPECT_STREQ(mounted.mount_point, "/mnt/quil/Scratch");
    EXPECT_STREQ(mounted.folders, "docs,cache/tmp");
    EXPECT_TRUE(driver.MessageBoxes().empty());
}

TEST_F(VolumeEditCommandsTest, AddWithoutStartupOnlyStores) {
    OpenStored({});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Later");
        // With startup unchecked, only the store is sent and nothing is mounted.
        SetChecked(d, "startup", false);
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    EXPECT_EQ(CommandCodes(), (Codes{CMD_CONFIG_ADD}));
}

TEST_F(VolumeEditCommandsTest, AddCancelledSendsNothing) {
    OpenStored({});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) { Press(d, wxID_CANCEL); });
    Run(ID_ADD);
    // Cancelling the dialog sends no request at all.
    EXPECT_TRUE(CommandCodes().empty());
}

// One status case: the code that fails, the status it fails with, the requests expected in order,
// the text of the one error box, and whether the dialog comes back.
struct AddFailure {
    const char* name;
    int32_t code;
    int32_t status;
    Codes sent;
    const char* message;
    bool staysOpen;  // the store was refused: the dialog stays, with what was typed
};

class AddFailures : public VolumeEditCommandsTest, public testing::WithParamInterface<AddFailure> {};

// Fails one code with one status, then checks the requests sent and the single error box, which
// must have OK and the error icon. It also checks whether the dialog stayed open with the typed
// name.
TEST_P(AddFailures, ShowTheirMessage) {
    const AddFailure& c = GetParam();
    OpenStored({});
    configs.Fail(c.code, c.status);
    DialogRecorder& driver = FreshRecorder();
    bool stayedOpen = false;
    wxString nameAfter;
    driver.Drive([&](wxDialog* d) {
        SetText(d, "name", "Scratch");
        SetSize(d, 64, 0);
        Press(d, wxID_OK);
        // After OK, a refused store leaves the dialog modal. Its fields are then read, and it is
        // cancelled so Run can return.
        stayedOpen = d->IsModal();
        if (!stayedOpen) return;
        nameAfter = Control<wxTextCtrl>(d, "name")->GetValue();
        // The entered 64 is still in the size field.
        EXPECT_EQ(U(SizeText(d)), "64");
        Press(d, wxID_CANCEL);
    });
    // Answers the single error box with OK.
    driver.Answer(wxID_OK);
    Run(ID_ADD);
    EXPECT_EQ(CommandCodes(), c.sent);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message), c.message);
    EXPECT_EQ(driver.MessageBoxes()[0].style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
    EXPECT_EQ(stayedOpen, c.staysOpen);
    if (c.staysOpen) EXPECT_EQ(U(nameAfter), "Scratch");
}

// Store failures keep the dialog open with what was typed. Mount failures close it, because the
// configuration was already stored.
const AddFailure kAddFailures[] = {
    {"store_denied", CMD_CONFIG_ADD, -13, {CMD_CONFIG_ADD}, "Could not add the volume.\n\naccess denied (error 13)", true},
    {"store_invalid", CMD_CONFIG_ADD, -22, {CMD_CONFIG_ADD}, "Could not add the volume.\n\ninvalid argument (error 22)",
     true},
    // The bounds of the stored configurations are worded by their rule, as those of mounted volumes.
    {"store_beyond_the_users_eight", CMD_CONFIG_ADD, -122, {CMD_CONFIG_ADD},
     "Could not add the volume.\n\nA user other than the administrator may have at most 8 volumes configured. "
     "Delete one of them to add another.",
     true},
    {"store_no_place_left", CMD_CONFIG_ADD, -28, {CMD_CONFIG_ADD},
     "Could not add the volume.\n\nAt most 32 volumes can be configured.", true},
    {"mount_point_taken", CMD_CREATE, -17, {CMD_CONFIG_ADD, CMD_CREATE},
     "/mnt/quil/Scratch is already in use.\n\nChoose a different name and try again.", false},
    // The administrator meets "no place left" only when every place is taken.
    {"mount_out_of_space", CMD_CREATE, -28, {CMD_CONFIG_ADD, CMD_CREATE},
     "Could not mount the volume.\n\nAt most 32 volumes can be mounted at once.", false},
    {"mount_unsupported", CMD_CREATE, -38, {CMD_CONFIG_ADD, CMD_CREATE},
     "Could not mount the volume.\n\nnot supported (error 38)", false},
};
// Names each instance after its case, for example
// Statuses/AddFailures.ShowTheirMessage/store_denied.
INSTANTIATE_TEST_SUITE_P(Statuses, AddFailures, testing::ValuesIn(kAddFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// 1500000000 bytes is not a whole number of MB. Unchanged, it still sends no store, so only the
// details read is sent.
TEST_F(VolumeEditCommandsTest, PropertiesWithNothingChangedSendsNothing) {
    // Shown as 1430 MB and "Maximum", kept as they are.
    const FakeVolume work = Plain("/mnt/quil/Work", true).size(1500000000).compression(3);
    OpenStored({work});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        EXPECT_EQ(U(d->GetTitle()), "Volume Properties");
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS}));
}

TEST_F(VolumeEditCommandsTest, RenamingAnUnmountedVolumeSendsTheRenameAlone) {
    OpenStored({Plain("/mnt/quil/Work", false)});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Projects");
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    // An unmounted volume is renamed by the rename request alone, with no store and no remount.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME}));
    const auto rename = Payload<quil_rename_request>(CommandRequests()[1]);
    EXPECT_STREQ(rename.mount_point, "/mnt/quil/Work");
    EXPECT_STREQ(rename.new_mount_point, "/mnt/quil/Projects");
}

// The volume just added, and one whose rename took effect, is the selected row once the list shows it.
TEST_F(VolumeEditCommandsTest, TheVolumeAddedOrRenamedIsSelectedOnceListed) {
    OpenStored({Plain("/mnt/quil/Work", false)});
    // Reports "(none)" when no row is selected.
    const auto selected = [&] {
        const VolumeRow* row = frame->GetSelectedVolume();
        return row != nullptr ? U(row->mountPoint) : std::string("(none)");
    };
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Scratch");
        SetChecked(d, "startup", false);
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    // The fake lists the added volume only now, so selecting it must wait for the poll that sees
    // it.
    volumes.set_volumes({Plain("/mnt/quil/Scratch", false), Plain("/mnt/quil/Work", false)});
    frame->WakePoller();
    // WakePoller asks for a poll at once, and PumpUntil runs the event loop until the row appears
    // or kPatience runs out.
    ASSERT_TRUE(PumpUntil([&] { return frame->FindVolume("/mnt/quil/Scratch") != nullptr; }, kPatience));
    EXPECT_EQ(selected(), "/mnt/quil/Scratch");

    // Work is selected so that Properties edits it rather than the newly added volume.
    frame->SelectVolumeByName("/mnt/quil/Work");
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Projects");
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    // Work is gone from the listing and Projects takes its place.
    volumes.set_volumes({Plain("/mnt/quil/Projects", false), Plain("/mnt/quil/Scratch", false)});
    frame->WakePoller();
    ASSERT_TRUE(PumpUntil([&] { return frame->FindVolume("/mnt/quil/Projects") != nullptr; }, kPatience));
    EXPECT_EQ(selected(), "/mnt/quil/Projects");
}

// A compression level stored for the next mount shows beside the level the volume runs with.
TEST_F(VolumeEditCommandsTest, ACompressionChangeDeclinedForNowIsMarkedAsWaiting) {
    OpenStored({Plain("/mnt/quil/Work", true)});  // Fast
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        // Choice position 3 is the level the list later shows as Max.
        Control<wxChoice>(d, "compression")->SetSelection(3);
        Press(d, wxID_OK);
    });
    // This answer goes to the remount question that follows the store.
    driver.Answer(wxID_NO);  // "The volume configuration has been saved." Remount it now? No.
    Run(ID_PROPERTIES);
    // Declining the remount leaves the store as the only change.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD}));
    // The service lists the stored level from now on; the volume runs with the old one.
    FakeVolume listed = Plain("/mnt/quil/Work", true);
    listed.info.compress = 3;
    volumes.set_volumes({listed});
    frame->WakePoller();
    ASSERT_TRUE(PumpUntil(
        [&] {
            // The text is re-read inside the pump because it changes only once the poll delivers
            // the new listing. On timeout, the last text is printed.
            return !frame->ListModel()->Rows().empty() &&
                   U(frame->ListModel()->Rows()[0].compressionText) == "Fast \xE2\x86\x92 Max";
        },
        kPatience))
        << U(frame->ListModel()->Rows()[0].compressionText);
}

TEST_F(VolumeEditCommandsTest, RenameFailuresShowTheirMessage) {
    OpenStored({Plain("/mnt/quil/Work", false)});
    struct Case {
        int32_t status;
        const char* message;
    };
    // -17 names the new mount point as taken. Any other status gets the general update message
    // with its reason.
    const Case cases[] = {
        {-17, "/mnt/quil/Projects is already in use.\n\nChoose a different name and try again."},
        {-13, "Could not update the volume.\n\naccess denied (error 13)"},
    };
    for (const Case& c : cases) {
        // Each case replaces the previous status, and the request log and recorder are cleared so
        // each case is checked on its own.
        configs.Fail(CMD_RENAME, c.status);
        fake.clear_requests();
        DialogRecorder& driver = FreshRecorder();
        driver.Drive([](wxDialog* d) {
            SetText(d, "name", "Projects");
            Press(d, wxID_OK);
        });
        // Answers the error box with OK.
        driver.Answer(wxID_OK);
        Run(ID_PROPERTIES);
        EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME})) << c.status;
        ASSERT_EQ(driver.MessageBoxes().size(), 1u);
        EXPECT_EQ(U(driver.MessageBoxes()[0].message), c.message);
    }
}

// A rename of a mounted volume is recorded by the service: nothing more is stored (a store an
// ordinary user may be refused would report the recorded rename as failed), and the remount applies it.
TEST_F(VolumeEditCommandsTest, RenamingAMountedVolumeRecordsTheRenameThenOffersTheRemount) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    // The fake now answers every rename with 1, and the command then asks about the remount
    // instead of ending.
    configs.RenameDeferred(true);
    // Reused for both rounds, with Enter and then Yes.
    const auto rename = [](wxDialog* d) {
        SetText(d, "name", "Projects");
        Press(d, wxID_OK);
    };
    // The remount of a plain volume drops everything in it: the question says so and has No as its
    // default button, so Enter in the real box leaves the volume mounted with its files.
    DialogRecorder& driver = FreshRecorder();
    driver.Drive(rename);
    ShownBox shown;
    // ShowReal lets the box appear as a real GTK widget. The callback records its default and
    // focused buttons, saves a screenshot, and presses Enter.
    driver.ShowReal([&](GtkWidget* box) {
        shown = DescribeBox(box);
        EXPECT_TRUE(SaveWidgetScreenshot(box, "question_remount_plain"));
        PressEnter(box);
    });
    Run(ID_PROPERTIES);
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME}));  // no store, no unmount
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "The volume configuration has been saved.\n\nRemount the volume to apply the changes now?\n\n"
              "All its contents will be lost.");
    // Only the low 12 bits of the style are compared, and they must match exactly.
    EXPECT_EQ(driver.MessageBoxes()[0].style & 0xFFF, 0x18A);
    EXPECT_EQ(shown.defaultAnswer, wxID_NO);
    // Enter answered No, since No is both the default and the focused button.
    EXPECT_EQ(shown.focusedAnswer, wxID_NO);

    // Yes: the rename waits for the next mount; the remount mounts the configuration of the present
    // mount point, and the service applies the rename then.
    fake.clear_requests();
    // The second round clears the log and the recorder, renames again, and answers the question
    // with Yes.
    FreshRecorder().Drive(rename);
    driver.Answer(wxID_YES);
    Run(ID_PROPERTIES);
    // Yes adds the unmount and the mount after the recorded rename, still with no store.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME, CMD_DESTROY, CMD_CREATE}));
    EXPECT_STREQ(Payload<quil_wire_volume_config>(CommandRequests()[3]).mount_point, "/mnt/quil/Work");
}

TEST_F(VolumeEditCommandsTest, AFailedStoreIsShownAndNothingIsRemounted) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    // Status -28 must show as "out of space (error 28)".
    configs.Fail(CMD_CONFIG_ADD, -28);
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        Control<wxChoice>(d, "compression")->SetSelection(3);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    Run(ID_PROPERTIES);
    // No "saved" question, no unmount: the contents of a plain volume would be lost for nothing.
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD}));
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message), "Could not update the volume.\n\nout of space (error 28)");
}

TEST_F(VolumeEditCommandsTest, AnyOtherChangeOfAMountedVolumeIsStoredAndTheRemountMayBeDeclined) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        // Typing the unchanged name is not a rename, so no CMD_RENAME is sent.
        SetText(d, "name", "Work");
        Control<wxChoice>(d, "compression")->SetSelection(2);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_NO);
    Run(ID_PROPERTIES);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD}));
    // The store carries the chosen choice position, 2, as its compress value.
    EXPECT_EQ(Payload<quil_wire_volume_config>(CommandRequests()[1]).compress, 2u);
}

// The remount's unmount is the Unmount command's: a busy volume names its users and offers Retry and
// Force Unmount; cancelling leaves the volume mounted with its change stored for the next mount.
TEST_F(VolumeEditCommandsTest, TheRemountOfABusyVolumeNamesItsUsersAndMayBeForced) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    // Every users query answers with two programs, which the in-use box lists.
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"bash", "vim"})});
    // Makes a dialog driver that sets the compression choice to the given position and presses OK.
    const auto edit = [](int level) {
        return [level](wxDialog* d) {
            Control<wxChoice>(d, "compression")->SetSelection(level);
            Press(d, wxID_OK);
        };
    };

    // Destroy answers in order: -16 first, then success.
    Script(CMD_DESTROY, {{.status = -16}, {.status = 0}});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive(edit(2));
    driver.Answer(wxID_YES);  // remount now
    driver.Answer(wxID_NO);   // Force Unmount
    Run(ID_PROPERTIES);
    // After the busy answer, the users are asked for and shown, then the forced destroy and the
    // mount follow.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD, CMD_DESTROY, CMD_USERS, CMD_DESTROY, CMD_CREATE}));
    // The first unmount is sent without flags, and only Force Unmount sends QUIL_DESTROY_FORCE.
    EXPECT_EQ(Payload<quil_destroy_request>(CommandRequests()[2]).flags, 0u);
    EXPECT_EQ(Payload<quil_destroy_request>(CommandRequests()[4]).flags, QUIL_DESTROY_FORCE);
    EXPECT_EQ(Payload<quil_wire_volume_config>(CommandRequests()[5]).compress, 2u);
    ASSERT_EQ(driver.MessageBoxes().size(), 2u);
    // The second box is the in-use one, and the first was the remount question.
    const RecordedDialog inUse = driver.MessageBoxes()[1];
    EXPECT_TRUE(inUse.message.StartsWith("Volume Work is in use by: bash, vim.\n\n")) << U(inUse.message);
    EXPECT_EQ(U(inUse.yes), "Retry");
    EXPECT_EQ(U(inUse.no), "Force Unmount");

    // Cancelled at the in-use box: stored, not remounted.
    fake.clear_requests();
    // Only a busy answer is scripted, so this round's unmount fails at once.
    Script(CMD_DESTROY, {{.status = -16}});
    driver.ClearSeen();
    driver.Drive(edit(3));
    driver.Answer(wxID_YES);
    driver.Answer(wxID_CANCEL);
    Run(ID_PROPERTIES);
    // After Cancel, no second destroy and no mount are sent.
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD, CMD_DESTROY, CMD_USERS}));
    EXPECT_EQ(driver.MessageBoxes().size(), 2u);
}

TEST_F(VolumeEditCommandsTest, ChangingOnlyTheSizeOfAMountedVolumeResizesItLive) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        // 3 with unit 1 is 3 << 30 bytes.
        SetSize(d, 3, 1);
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    // A size-only change is stored and then resized in place, with no destroy and no create.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD, CMD_RESIZE}));
    EXPECT_EQ(Payload<quil_wire_volume_config>(CommandRequests()[1]).size, 3ull << 30);
    const auto resize = Payload<quil_resize_request>(CommandRequests()[2]);
    EXPECT_STREQ(resize.mount_point, "/mnt/quil/Work");
    EXPECT_EQ(resize.size, 3ull << 30);
    EXPECT_TRUE(driver.MessageBoxes().empty());  // no remount question
}

TEST_F(VolumeEditCommandsTest, AFailedLiveResizePutsTheStoredSizeBack) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    configs.Fail(CMD_RESIZE, -16);
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        // 512 with unit 0 is 512 << 20 bytes.
        SetSize(d, 512, 0);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    Run(ID_PROPERTIES);
    // After the resize fails, a second store puts back the size the configuration had.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD, CMD_RESIZE, CMD_CONFIG_ADD}));
    EXPECT_EQ(Payload<quil_wire_volume_config>(CommandRequests()[1]).size, 512ull << 20);
    // That size is Plain's 1 << 30.
    EXPECT_EQ(Payload<quil_wire_volume_config>(CommandRequests()[3]).size, 1ull << 30);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message), "Could not resize the volume.\n\nbusy (error 16)");
}

TEST_F(VolumeEditCommandsTest, AVolumeWithoutStoredConfigurationHasNothingToEdit) {
    FakeVolume loose = Plain("/mnt/quil/Loose", true);
    OpenStored({loose});
    // Putting this record after OpenStored replaces the stored one, so the details answer built
    // from it reports no configuration while the list still shows the volume.
    loose.info.has_config = 0;
    configs.Put(loose);
    DialogRecorder& driver = FreshRecorder();
    driver.Answer(wxID_OK);
    Run(ID_PROPERTIES);
    ASSERT_EQ(driver.Seen().size(), 1u);  // no dialog
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "This volume has no stored configuration.\n\nIt was mounted outside Quillory, so there is nothing to "
              "edit. It can still be unmounted.");
    // This is an information box, not an error box.
    EXPECT_EQ(driver.MessageBoxes()[0].style & (wxOK | wxICON_INFORMATION), wxOK | wxICON_INFORMATION);
}

TEST_F(VolumeEditCommandsTest, ChangingTheSourceFolderOfAMountedVolumeAsksForTheRemount) {
    // Both folders must not exist yet, or the test stops here.
    ASSERT_EQ(mkdir("/run/music", 0755), 0);
    ASSERT_EQ(mkdir("/run/songs", 0755), 0);
    // A folder-backed volume whose mount point is its source folder.
    const FakeVolume music = FakeVolume("/run/music").mounted(true).folderBacked().source("/run/music");
    OpenStored({music});
    const auto edit = [](wxDialog* d) {
        SetText(d, "path", "/run/songs");
        Press(d, wxID_OK);
    };

    // Cancel: nothing is stored, nothing unmounted.
    {
        DialogRecorder& driver = FreshRecorder();
        driver.Drive(edit);
        // No at the remount question is the Cancel button, whose label is checked below.
        driver.Answer(wxID_NO);
        Run(ID_PROPERTIES);
        // Declining the remount stores nothing, so only the details read was sent.
        EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS}));
        ASSERT_EQ(driver.MessageBoxes().size(), 1u);
        const RecordedDialog box = driver.MessageBoxes()[0];
        EXPECT_TRUE(box.message.StartsWith("This change requires the volume to be remounted.\n\nRemount it now to "
                                           "apply the change?\n\n"))
            << U(box.message);
        EXPECT_EQ(U(box.yes), "Remount");
        EXPECT_EQ(U(box.no), "Cancel");
    }

    // Remount: unmounted, the configuration moved to the new folder, mounted there.
    fake.clear_requests();
    DialogRecorder& driver = FreshRecorder();
    driver.Drive(edit);
    driver.Answer(wxID_YES);
    Run(ID_PROPERTIES);
    // Unmounted first, details read again, the old configuration removed and the new one added
    // under the new folder, then mounted there.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_DESTROY, CMD_DETAILS, CMD_CONFIG_REMOVE, CMD_CONFIG_ADD,
                                     CMD_CREATE}));
    EXPECT_STREQ(Payload<quil_wire_volume_config>(CommandRequests()[4]).source, "/run/songs");
    // The mount point follows the source folder, so the configuration is keyed anew.
    EXPECT_STREQ(Payload<quil_wire_volume_config>(CommandRequests()[5]).mount_point, "/run/songs");
    EXPECT_FALSE(configs.Has("/run/music"));
    EXPECT_TRUE(configs.Has("/run/songs"));
}

TEST_F(VolumeEditCommandsTest, ActivatingARowOpensTheProperties) {
    OpenStored({Plain("/mnt/quil/Work", false)});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        EXPECT_EQ(U(d->GetTitle()), "Volume Properties");
        Press(d, wxID_CANCEL);
    });
    bool done = false;
    // The activation is sent from a CallAfter and the loop is pumped until it returns, so the
    // modal properties dialog it opens runs inside the pumped loop.
    frame->CallAfter([&] {
        wxDataViewCtrl* list = frame->VolumeList();
        // Sent for the selected row, which is Work.
        wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, list, list->GetSelection());
        list->ProcessWindowEvent(activated);
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done; }, kPatience));
    // The dialog was cancelled, so only the details read was sent.
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS}));
}

TEST_F(VolumeEditCommandsTest, ResizeResizesTheLiveVolumeThenStoresTheSize) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        EXPECT_EQ(U(d->GetTitle()), "Resize Volume");
        SetSize(d, 3, 1);
        Press(d, wxID_OK);
    });
    Run(ID_RESIZE);
    // The dialog's resize, then the stored configuration with the new size and its stored folders.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE, CMD_DETAILS, CMD_CONFIG_ADD}));
    // The resize carries 3 << 30 bytes, from 3 with unit 1.
    EXPECT_EQ(Payload<quil_resize_request>(CommandRequests()[1]).size, 3ull << 30);
    const auto stored = Payload<quil_wire_volume_config>(CommandRequests()[3]);
    EXPECT_EQ(stored.size, 3ull << 30);
    // The folders come from the second details read, as Plain stored them.
    EXPECT_STREQ(stored.folders, "docs,music");
}

TEST_F(VolumeEditCommandsTest, ResizeOfAVolumeWithoutStoredConfigurationStoresNothing) {
    FakeVolume loose = Plain("/mnt/quil/Loose", true);
    OpenStored({loose});
    loose.info.has_config = 0;
    configs.Put(loose);
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        SetSize(d, 2, 1);
        Press(d, wxID_OK);
    });
    Run(ID_RESIZE);
    // Without a configuration, neither a second details read nor a store follows the resize.
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE}));
}

TEST_F(VolumeEditCommandsTest, ResizeFailuresShowTheirMessageInTheDialog) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    struct Case {
        int32_t status;
        int value;
        int unit;
        const char* shown;
    };
    // Shrinking from 1 GB to 512 MB turns -16 and -22 into the message about data. Growing to 2 GB
    // shows the plain reason.
    const Case cases[] = {
        {-16, 512, 0, "Could not resize: the volume holds more data than the new size - free some space and try again."},
        {-16, 2, 1, "Could not resize: busy (error 16)."},  // growing: the plain reason
        {-13, 2, 1, "Could not resize: access denied (error 13)."},
        {-22, 2, 1, "Could not resize: invalid argument (error 22)."},
        // What a file system answers for a size below what the volume holds.
        {-22, 512, 0, "Could not resize: the volume holds more data than the new size - free some space and try again."},
    };
    for (const Case& c : cases) {
        // Each case replaces the previous status.
        configs.Fail(CMD_RESIZE, c.status);
        fake.clear_requests();
        DialogRecorder& driver = FreshRecorder();
        driver.Drive([&c](wxDialog* d) {
            SetSize(d, c.value, c.unit);
            Press(d, wxID_OK);
            // Line breaks in the error label become spaces, so the wrapping of the label does not
            // affect the match.
            wxString shown = LabelOf(d, "error");
            shown.Replace("\n", " ");
            EXPECT_EQ(U(shown), c.shown);
            // Cancelling closes the dialog so Run can return.
            Press(d, wxID_CANCEL);
        });
        Run(ID_RESIZE);
        EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE})) << c.status;  // nothing stored
    }
}

// The dialog resized the live volume, but its size cannot be stored: the volume is set back to the size
// its configuration keeps, and the message says so; when that fails too, it says what the volume has.
TEST_F(VolumeEditCommandsTest, ASizeThatCannotBeStoredIsSetBackOrSaid) {
    OpenStored({Plain("/mnt/quil/Work", true)});
    // Every store fails with -13 for the rest of the test.
    configs.Fail(CMD_CONFIG_ADD, -13);
    DialogRecorder& driver = FreshRecorder();
    driver.Drive([](wxDialog* d) {
        SetSize(d, 2, 1);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    Run(ID_RESIZE);
    // The failed store is followed by a second resize that sets the volume back.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE, CMD_DETAILS, CMD_CONFIG_ADD, CMD_RESIZE}));
    EXPECT_EQ(Payload<quil_resize_request>(CommandRequests()[1]).size, 2ull << 30);
    EXPECT_EQ(Payload<quil_resize_request>(CommandRequests()[4]).size, 1ull << 30);  // set back
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "The new size of volume Work could not be stored.\n\naccess denied (error 13)\n\n"
              "The volume was set back to its previous size (1 GB).");
    // Only the low 12 bits of the style are compared, and they must match exactly.
    EXPECT_EQ(driver.MessageBoxes()[0].style & 0xFFF, 0x104);

    // The size cannot be set back either (the volume was filled meanwhile): said plainly.
    fake.clear_requests();
    // The first resize succeeds and the set-back one fails with -16, while the store still fails
    // from the earlier Fail.
    Script(CMD_RESIZE, {{.status = 0}, {.status = -16}});
    DialogRecorder& again = FreshRecorder();
    again.Drive([](wxDialog* d) {
        SetSize(d, 2, 1);
        Press(d, wxID_OK);
    });
    again.Answer(wxID_OK);
    Run(ID_RESIZE);
    ASSERT_EQ(again.MessageBoxes().size(), 1u);
    // The message gives the live 2 GB against the stored 1 GB.
    EXPECT_EQ(U(again.MessageBoxes()[0].message),
              "The new size of volume Work could not be stored.\n\naccess denied (error 13)\n\n"
              "The volume has 2 GB now, but its configuration keeps 1 GB: it gets that again when it is next "
              "mounted.");
}

}  // namespace
