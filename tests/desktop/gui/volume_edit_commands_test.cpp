// The Add, Properties (also from an activated row) and Resize commands of the main window against the
// scripted service: the dialogs run for real, driven by the test; the requests each command sends, in
// order, and the message each failure status shows.
#include "desktop/mainwindow/command_ids.h"
#include "tests/desktop/gui/dialog_driver.h"
#include "tests/desktop/gui/gui_harness.h"
#include "tests/desktop/gui/main_window_fixture.h"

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

std::string U(const wxString& text) { return std::string(text.utf8_str()); }

template <typename T>
T Record(const std::string& payload) {
    T record{};
    memcpy(&record, payload.data(), std::min(payload.size(), sizeof record));
    return record;
}

void CopyField(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// What the scripted service has stored for one volume, beyond its list record.
struct Stored {
    FakeVolume volume;
    uint64_t configSize = 0;
    uint32_t configFlags = 0;
    uint32_t configNoAutoSave = 0;
    std::string source;
    std::string folders;  // comma form
};

// The service's stored configurations: answers CMD_DETAILS from them, and keeps what CMD_CONFIG_ADD,
// CMD_CONFIG_REMOVE and CMD_DESTROY change, so a command sees the effects of its own requests. Each of
// those codes can be made to fail.
class StoredConfigs {
public:
    explicit StoredConfigs(FakeService& fake) : fake_(fake) {
        for (int32_t code : kCodes)
            fake_.set_responder(code, [this](const FakeRequest& request) { return Answer(request); });
    }
    ~StoredConfigs() {
        for (int32_t code : kCodes) fake_.set_responder(code, nullptr);
    }

    void Put(const Stored& stored) {
        std::lock_guard<std::mutex> lock(mutex_);
        configs_.insert_or_assign(stored.volume.info.mount_point, stored);
    }
    void Fail(int32_t code, int32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_[code] = status;
    }
    void RenameDeferred(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        deferred_ = on;
    }
    bool Has(const std::string& mountPoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        return configs_.count(mountPoint) != 0;
    }

private:
    static constexpr int32_t kCodes[] = {CMD_DETAILS, CMD_CONFIG_ADD, CMD_CONFIG_REMOVE, CMD_DESTROY, CMD_RENAME,
                                         CMD_CREATE, CMD_RESIZE};

    FakeAnswer Answer(const FakeRequest& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto failure = failures_.find(request.code); failure != failures_.end() && failure->second != 0)
            return FakeAnswer{.status = failure->second};
        switch (request.code) {
            case CMD_DETAILS: {
                const auto found = configs_.find(Record<quil_path_request>(request.payload).path);
                if (found == configs_.end()) return FakeAnswer{.status = -2};
                const Stored& s = found->second;
                quil_wire_volume_details details{};
                details.info = s.volume.info;
                details.config_size = s.configSize;
                details.config_flags = s.configFlags;
                details.config_noautosave = s.configNoAutoSave;
                CopyField(details.source, sizeof details.source, s.source);
                CopyField(details.folders, sizeof details.folders, s.folders);
                const char* bytes = reinterpret_cast<const char*>(&details);
                return FakeAnswer{.payload = std::string(bytes, quil_details_reply_size(strlen(details.folders)))};
            }
            case CMD_CONFIG_ADD: {
                const auto wire = Record<quil_wire_volume_config>(request.payload);
                Stored& s = configs_.try_emplace(wire.mount_point, Stored{FakeVolume(wire.mount_point)}).first->second;
                s.configSize = wire.size;
                s.configFlags = wire.flags;
                s.configNoAutoSave = wire.noautosave;
                s.folders = wire.folders;
                s.source = strcmp(wire.source, "-") == 0 ? "" : wire.source;
                CopyField(s.volume.info.image, sizeof s.volume.info.image, strcmp(wire.image, "-") == 0 ? "" : wire.image);
                s.volume.info.compress = wire.compress;
                s.volume.info.mountable = wire.mountable;
                s.volume.info.autosave = wire.autosave;
                return FakeAnswer{};
            }
            case CMD_CONFIG_REMOVE:
                configs_.erase(Record<quil_path_request>(request.payload).path);
                return FakeAnswer{};
            case CMD_DESTROY: {
                const auto found = configs_.find(Record<quil_destroy_request>(request.payload).mount_point);
                if (found != configs_.end()) found->second.volume.mounted(false);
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

    FakeService& fake_;
    std::mutex mutex_;
    std::map<std::string, Stored> configs_;
    std::map<int32_t, int32_t> failures_;
    bool deferred_ = false;
};

class VolumeEditCommandsTest : public MainWindowTest {
protected:
    // Lists `listed` and stores a configuration for each, then opens the window with the first selected.
    MainFrame* OpenWith(const std::vector<Stored>& listed) {
        std::vector<FakeVolume> rows;
        for (const Stored& s : listed) {
            configs.Put(s);
            rows.push_back(s.volume);
        }
        volumes.set_volumes(rows);
        MainFrame* f = OpenFrame();
        f->Show();
        EXPECT_TRUE(WaitForRows(listed.size()));
        if (!listed.empty()) f->SelectVolumeByName(listed[0].volume.info.mount_point);
        fake.clear_requests();
        return f;
    }

    // Runs the command `id` as its menu item would, and waits until it has returned.
    void Run(int id) {
        bool done = false;
        frame->CallAfter([&] {
            wxCommandEvent event(wxEVT_MENU, id);
            frame->ProcessWindowEvent(event);
            done = true;
        });
        ASSERT_TRUE(PumpUntil([&] { return done; }, 30s));
    }

    // The requests since the window opened that are not the poll's, in order.
    std::vector<FakeRequest> CommandRequests() const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : fake.requests())
            if (r.code != CMD_LIST && r.code != CMD_STATS && r.code != CMD_GET_SETTINGS && r.code != CMD_VET_FOLDER)
                out.push_back(r);
        return out;
    }
    std::vector<int32_t> CommandCodes() const {
        std::vector<int32_t> codes;
        for (const FakeRequest& r : CommandRequests()) codes.push_back(r.code);
        return codes;
    }

    static Stored Plain(const std::string& mountPoint, bool mounted) {
        Stored s{FakeVolume(mountPoint)};
        s.volume.mounted(mounted).size(1ull << 30).compression(1);
        s.configSize = 1ull << 30;
        s.folders = "docs,music";
        return s;
    }

    StoredConfigs configs{fake};
};

using Codes = std::vector<int32_t>;

TEST_F(VolumeEditCommandsTest, AddStoresTheVolumeThenMountsIt) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Scratch");
        SetSize(d, 64, 0);
        SetText(d, "folders", "docs\ncache/tmp/");
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_CONFIG_ADD, CMD_CREATE}));
    const auto stored = Record<quil_wire_volume_config>(CommandRequests()[0].payload);
    EXPECT_STREQ(stored.mount_point, "/mnt/quil/Scratch");
    EXPECT_EQ(stored.size, 64ull << 20);
    EXPECT_STREQ(stored.folders, "docs,cache/tmp");
    EXPECT_STREQ(stored.image, "-");
    EXPECT_STREQ(stored.source, "-");
    EXPECT_EQ(stored.mountable, 1u);
    const auto mounted = Record<quil_wire_volume_config>(CommandRequests()[1].payload);
    EXPECT_STREQ(mounted.mount_point, "/mnt/quil/Scratch");
    EXPECT_STREQ(mounted.folders, "docs,cache/tmp");
    EXPECT_TRUE(driver.MessageBoxes().empty());
}

TEST_F(VolumeEditCommandsTest, AddWithoutStartupOnlyStores) {
    OpenWith({});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Later");
        SetChecked(d, "startup", false);
        Press(d, wxID_OK);
    });
    Run(ID_ADD);
    EXPECT_EQ(CommandCodes(), (Codes{CMD_CONFIG_ADD}));
}

TEST_F(VolumeEditCommandsTest, AddCancelledSendsNothing) {
    OpenWith({});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) { Press(d, wxID_CANCEL); });
    Run(ID_ADD);
    EXPECT_TRUE(CommandCodes().empty());
}

struct AddFailure {
    const char* name;
    int32_t code;
    int32_t status;
    Codes sent;
    const char* message;
};

class AddFailures : public VolumeEditCommandsTest, public testing::WithParamInterface<AddFailure> {};

TEST_P(AddFailures, ShowTheirMessage) {
    const AddFailure& c = GetParam();
    OpenWith({});
    configs.Fail(c.code, c.status);
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Scratch");
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    Run(ID_ADD);
    EXPECT_EQ(CommandCodes(), c.sent);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message), c.message);
    EXPECT_EQ(driver.MessageBoxes()[0].style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
}

const AddFailure kAddFailures[] = {
    {"store_denied", CMD_CONFIG_ADD, -13, {CMD_CONFIG_ADD}, "Could not add the volume.\n\naccess denied (error 13)"},
    {"store_invalid", CMD_CONFIG_ADD, -22, {CMD_CONFIG_ADD}, "Could not add the volume.\n\ninvalid argument (error 22)"},
    {"mount_point_taken", CMD_CREATE, -17, {CMD_CONFIG_ADD, CMD_CREATE},
     "/mnt/quil/Scratch is already in use.\n\nChoose a different name and try again."},
    {"mount_out_of_space", CMD_CREATE, -28, {CMD_CONFIG_ADD, CMD_CREATE},
     "Could not mount the volume.\n\nout of space (error 28)"},
    {"mount_unsupported", CMD_CREATE, -38, {CMD_CONFIG_ADD, CMD_CREATE},
     "Could not mount the volume.\n\nnot supported (error 38)"},
};
INSTANTIATE_TEST_SUITE_P(Statuses, AddFailures, testing::ValuesIn(kAddFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VolumeEditCommandsTest, PropertiesWithNothingChangedSendsNothing) {
    Stored work = Plain("/mnt/quil/Work", true);
    work.configSize = 1500000000;  // shown as 1430 MB, kept as it is
    work.volume.compression(3);
    OpenWith({work});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        EXPECT_EQ(U(d->GetTitle()), "Volume Properties");
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS}));
}

TEST_F(VolumeEditCommandsTest, RenamingAnUnmountedVolumeSendsTheRenameAlone) {
    OpenWith({Plain("/mnt/quil/Work", false)});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Projects");
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME}));
    const auto rename = Record<quil_rename_request>(CommandRequests()[1].payload);
    EXPECT_STREQ(rename.mount_point, "/mnt/quil/Work");
    EXPECT_STREQ(rename.new_mount_point, "/mnt/quil/Projects");
}

TEST_F(VolumeEditCommandsTest, RenameFailuresShowTheirMessage) {
    OpenWith({Plain("/mnt/quil/Work", false)});
    struct Case {
        int32_t status;
        const char* message;
    };
    const Case cases[] = {
        {-17, "/mnt/quil/Projects is already in use.\n\nChoose a different name and try again."},
        {-13, "Could not update the volume.\n\naccess denied (error 13)"},
    };
    for (const Case& c : cases) {
        configs.Fail(CMD_RENAME, c.status);
        fake.clear_requests();
        DialogDriver driver;
        driver.Drive([](wxDialog* d) {
            SetText(d, "name", "Projects");
            Press(d, wxID_OK);
        });
        driver.Answer(wxID_OK);
        Run(ID_PROPERTIES);
        EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME})) << c.status;
        ASSERT_EQ(driver.MessageBoxes().size(), 1u);
        EXPECT_EQ(U(driver.MessageBoxes()[0].message), c.message);
    }
}

TEST_F(VolumeEditCommandsTest, RenamingAMountedVolumeStoresFirstThenOffersTheRemount) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    configs.RenameDeferred(true);
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Projects");
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_YES);
    Run(ID_PROPERTIES);
    // The rename waits for the next mount; the configuration is stored under the present mount point,
    // and only then is the remount offered, which applies it.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RENAME, CMD_CONFIG_ADD, CMD_DESTROY, CMD_CREATE}));
    EXPECT_STREQ(Record<quil_wire_volume_config>(CommandRequests()[2].payload).mount_point, "/mnt/quil/Work");
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_TRUE(driver.MessageBoxes()[0].message.StartsWith(
        "The volume configuration has been saved.\n\nRemount the volume to apply the changes now?\n\n"))
        << U(driver.MessageBoxes()[0].message);
}

TEST_F(VolumeEditCommandsTest, AFailedStoreIsShownAndNothingIsRemounted) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    configs.Fail(CMD_CONFIG_ADD, -28);
    DialogDriver driver;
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
    OpenWith({Plain("/mnt/quil/Work", true)});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetText(d, "name", "Work");
        Control<wxChoice>(d, "compression")->SetSelection(2);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_NO);
    Run(ID_PROPERTIES);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD}));
    EXPECT_EQ(Record<quil_wire_volume_config>(CommandRequests()[1].payload).compress, 2u);
}

TEST_F(VolumeEditCommandsTest, ChangingOnlyTheSizeOfAMountedVolumeResizesItLive) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetSize(d, 3, 1);
        Press(d, wxID_OK);
    });
    Run(ID_PROPERTIES);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD, CMD_RESIZE}));
    EXPECT_EQ(Record<quil_wire_volume_config>(CommandRequests()[1].payload).size, 3ull << 30);
    const auto resize = Record<quil_resize_request>(CommandRequests()[2].payload);
    EXPECT_STREQ(resize.mount_point, "/mnt/quil/Work");
    EXPECT_EQ(resize.size, 3ull << 30);
    EXPECT_TRUE(driver.MessageBoxes().empty());  // no remount question
}

TEST_F(VolumeEditCommandsTest, AFailedLiveResizePutsTheStoredSizeBack) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    configs.Fail(CMD_RESIZE, -16);
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetSize(d, 512, 0);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    Run(ID_PROPERTIES);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_CONFIG_ADD, CMD_RESIZE, CMD_CONFIG_ADD}));
    EXPECT_EQ(Record<quil_wire_volume_config>(CommandRequests()[1].payload).size, 512ull << 20);
    EXPECT_EQ(Record<quil_wire_volume_config>(CommandRequests()[3].payload).size, 1ull << 30);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message), "Could not resize the volume.\n\nbusy (error 16)");
}

TEST_F(VolumeEditCommandsTest, AVolumeWithoutStoredConfigurationHasNothingToEdit) {
    Stored loose = Plain("/mnt/quil/Loose", true);
    OpenWith({loose});
    loose.volume.info.has_config = 0;
    configs.Put(loose);
    DialogDriver driver;
    driver.Answer(wxID_OK);
    Run(ID_PROPERTIES);
    ASSERT_EQ(driver.Seen().size(), 1u);  // no dialog
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "This volume has no stored configuration.\n\nIt was mounted outside Quillory, so there is nothing to "
              "edit. It can still be unmounted.");
    EXPECT_EQ(driver.MessageBoxes()[0].style & (wxOK | wxICON_INFORMATION), wxOK | wxICON_INFORMATION);
}

TEST_F(VolumeEditCommandsTest, ChangingTheSourceFolderOfAMountedVolumeAsksForTheRemount) {
    ASSERT_EQ(mkdir("/run/music", 0755), 0);
    ASSERT_EQ(mkdir("/run/songs", 0755), 0);
    Stored music{FakeVolume("/run/music")};
    music.volume.mounted(true).folderBacked();
    music.source = "/run/music";
    OpenWith({music});
    const auto edit = [](wxDialog* d) {
        SetText(d, "path", "/run/songs");
        Press(d, wxID_OK);
    };

    // Cancel: nothing is stored, nothing unmounted.
    {
        DialogDriver driver;
        driver.Drive(edit);
        driver.Answer(wxID_NO);
        Run(ID_PROPERTIES);
        EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS}));
        ASSERT_EQ(driver.MessageBoxes().size(), 1u);
        const SeenDialog box = driver.MessageBoxes()[0];
        EXPECT_TRUE(box.message.StartsWith("This change requires the volume to be remounted.\n\nRemount it now to "
                                           "apply the change?\n\n"))
            << U(box.message);
        EXPECT_EQ(U(box.yes), "Remount");
        EXPECT_EQ(U(box.no), "Cancel");
    }

    // Remount: unmounted, the configuration moved to the new folder, mounted there.
    fake.clear_requests();
    DialogDriver driver;
    driver.Drive(edit);
    driver.Answer(wxID_YES);
    Run(ID_PROPERTIES);
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_DESTROY, CMD_DETAILS, CMD_CONFIG_REMOVE, CMD_CONFIG_ADD,
                                     CMD_CREATE}));
    EXPECT_STREQ(Record<quil_wire_volume_config>(CommandRequests()[4].payload).source, "/run/songs");
    EXPECT_STREQ(Record<quil_wire_volume_config>(CommandRequests()[5].payload).mount_point, "/run/songs");
    EXPECT_FALSE(configs.Has("/run/music"));
    EXPECT_TRUE(configs.Has("/run/songs"));
}

TEST_F(VolumeEditCommandsTest, ActivatingARowOpensTheProperties) {
    OpenWith({Plain("/mnt/quil/Work", false)});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        EXPECT_EQ(U(d->GetTitle()), "Volume Properties");
        Press(d, wxID_CANCEL);
    });
    bool done = false;
    frame->CallAfter([&] {
        wxDataViewCtrl* list = frame->VolumeList();
        wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, list, list->GetSelection());
        list->ProcessWindowEvent(activated);
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done; }, 30s));
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS}));
}

TEST_F(VolumeEditCommandsTest, ResizeResizesTheLiveVolumeThenStoresTheSize) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        EXPECT_EQ(U(d->GetTitle()), "Resize Volume");
        SetSize(d, 3, 1);
        Press(d, wxID_OK);
    });
    Run(ID_RESIZE);
    // The dialog's resize, then the stored configuration with the new size and its stored folders.
    ASSERT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE, CMD_DETAILS, CMD_CONFIG_ADD}));
    EXPECT_EQ(Record<quil_resize_request>(CommandRequests()[1].payload).size, 3ull << 30);
    const auto stored = Record<quil_wire_volume_config>(CommandRequests()[3].payload);
    EXPECT_EQ(stored.size, 3ull << 30);
    EXPECT_STREQ(stored.folders, "docs,music");
}

TEST_F(VolumeEditCommandsTest, ResizeOfAVolumeWithoutStoredConfigurationStoresNothing) {
    Stored loose = Plain("/mnt/quil/Loose", true);
    OpenWith({loose});
    loose.volume.info.has_config = 0;
    configs.Put(loose);
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetSize(d, 2, 1);
        Press(d, wxID_OK);
    });
    Run(ID_RESIZE);
    EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE}));
}

TEST_F(VolumeEditCommandsTest, ResizeFailuresShowTheirMessageInTheDialog) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    struct Case {
        int32_t status;
        int value;
        int unit;
        const char* shown;
    };
    const Case cases[] = {
        {-16, 512, 0, "Could not resize: the volume holds more data than the new size - free some space and try again."},
        {-16, 2, 1, "Could not resize: busy (error 16)."},  // growing: the plain reason
        {-13, 2, 1, "Could not resize: access denied (error 13)."},
        {-22, 2, 1, "Could not resize: invalid argument (error 22)."},
    };
    for (const Case& c : cases) {
        configs.Fail(CMD_RESIZE, c.status);
        fake.clear_requests();
        DialogDriver driver;
        driver.Drive([&c](wxDialog* d) {
            SetSize(d, c.value, c.unit);
            Press(d, wxID_OK);
            wxString shown = LabelOf(d, "error");
            shown.Replace("\n", " ");
            EXPECT_EQ(U(shown), c.shown);
            Press(d, wxID_CANCEL);
        });
        Run(ID_RESIZE);
        EXPECT_EQ(CommandCodes(), (Codes{CMD_DETAILS, CMD_RESIZE})) << c.status;  // nothing stored
    }
}

TEST_F(VolumeEditCommandsTest, AFailedStoreAfterAResizeIsShown) {
    OpenWith({Plain("/mnt/quil/Work", true)});
    configs.Fail(CMD_CONFIG_ADD, -13);
    DialogDriver driver;
    driver.Drive([](wxDialog* d) {
        SetSize(d, 2, 1);
        Press(d, wxID_OK);
    });
    driver.Answer(wxID_OK);
    Run(ID_RESIZE);
    ASSERT_EQ(driver.MessageBoxes().size(), 1u);
    EXPECT_EQ(U(driver.MessageBoxes()[0].message),
              "Could not update the volume configuration.\n\naccess denied (error 13)");
}

}  // namespace
