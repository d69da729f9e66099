// Mount, Unmount, Mount All, Unmount All, Delete and Reload from their menu items against the scripted
// service: the requests sent and the messages shown for success and for each failure status, the
// question before an unmount that loses contents, and the requests running off the GUI thread while
// the window keeps answering.
#include "desktop/foundation/texts.h"
#include "desktop/foundation/volume_bounds.h"
#include "desktop/mainwindow/message_box.h"
#include "desktop/mainwindow/startup.h"
#include "desktop/mainwindow/volume_command_rules.h"
#include "desktop/mainwindow/volume_edit_rules.h"
#include "tests/desktop/gui/command_fixture.h"

#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/menu.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

FakeVolume Work() { return FakeVolume("/mnt/quil/Work").image("/home/ada/work.qli").size(1 << 30); }
FakeVolume Docs() { return FakeVolume("/home/ada/Docs").folderBacked().source("/home/ada/Docs"); }
FakeVolume Scratch() { return FakeVolume("/mnt/quil/Scratch"); }

// ---- Mount

struct MountCase {
    const char* name;
    FakeVolume volume;
    int32_t detailsStatus;  // CMD_DETAILS fails with this (0: answered)
    int32_t createStatus;
    std::vector<int32_t> sent;
    std::vector<std::string> boxes;  // headlines
    std::string detail;              // of the one box
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

const char kGuard[] =
    "A folder named \"/home/ada/Docs.quilmem\" holds the contents of a source folder from a previous session that "
    "ended without restoring it, usually after a crash or a forced shutdown. To protect your data, Quillory does "
    "not touch it.\n\n"
    "Check its contents first and keep anything you need, then remove that folder and try again. It may belong to "
    "a different source folder that was mounted here before, in which case mounting that folder again restores it.";

const MountCase kMountCases[] = {
    {"Mounted", Work(), 0, 0, {CMD_DETAILS, CMD_CREATE}, {}, ""},
    {"ConfigurationUnreadable", Work(), -13, 0, {CMD_DETAILS}, {"Could not read the volume configuration."},
     "access denied (error 13)"},
    {"LeftoverGuardFolder", Docs(), 0, -17, {CMD_DETAILS, CMD_CREATE}, {"Could not mount the source folder."}, kGuard},
    {"MountPointTaken", Work(), 0, -17, {CMD_DETAILS, CMD_CREATE}, {"/mnt/quil/Work is already in use."},
     "Choose a different name and try again."},
    {"AccessDenied", Work(), 0, -13, {CMD_DETAILS, CMD_CREATE}, {"Could not mount the volume."},
     "access denied (error 13)"},
    {"OutOfMemory", Work(), 0, -12, {CMD_DETAILS, CMD_CREATE}, {"Could not mount the volume."},
     "out of memory (error 12)"},
};

class MountCommand : public CommandTest, public testing::WithParamInterface<MountCase> {};

TEST_P(MountCommand, SendsAndReports) {
    const MountCase& c = GetParam();
    MainFrame* f = OpenWith({c.volume}, c.volume.info.mount_point);
    if (c.detailsStatus != 0) volumes.fail(CMD_DETAILS, c.detailsStatus);
    fake.set_answer_for(CMD_CREATE, {.status = c.createStatus});
    if (!c.boxes.empty()) recorder.Answer(wxID_OK);
    const size_t polls = fake.count(CMD_LIST);
    Run(ID_MOUNT);
    EXPECT_EQ(SentCodes(), c.sent);
    EXPECT_EQ(Headlines(), c.boxes);
    if (!c.boxes.empty()) {
        EXPECT_EQ(Detail(0), c.detail);
        EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x204);
    }
    if (c.sent.size() == 2) {
        // The stored configuration goes back as it was read.
        const auto config = Payload<quil_wire_volume_config>(Sent()[1]);
        EXPECT_STREQ(config.mount_point, c.volume.info.mount_point);
        EXPECT_STREQ(config.image, c.volume.info.image);
        EXPECT_STREQ(config.source, c.volume.sourcePath.c_str());
        EXPECT_EQ(config.size, c.volume.info.size);
    }
    EXPECT_TRUE(PumpUntil([&] { return fake.count(CMD_LIST) > polls; }, kPatience));  // the list is asked again
    (void)f;
}

INSTANTIATE_TEST_SUITE_P(Statuses, MountCommand, testing::ValuesIn(kMountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Unmount

TEST_F(CommandTest, UnmountSendsOneRequestAndSaysNothing) {
    OpenWith({Work().mounted()}, "/mnt/quil/Work");
    Run(ID_UNMOUNT);
    ASSERT_EQ(SentCodes(), std::vector<int32_t>{CMD_DESTROY});
    const auto request = Payload<quil_destroy_request>(Sent()[0]);
    EXPECT_STREQ(request.mount_point, "/mnt/quil/Work");
    EXPECT_EQ(request.flags, 0u);
    EXPECT_TRUE(recorder.Seen().empty());
}

// An unmount whose volume does not save asks first, says what is lost, and No keeps the volume
// mounted; an unmount that saves asks nothing (above).
TEST_F(CommandTest, UnmountThatLosesContentsAsksFirst) {
    OpenWith({Work().mounted().noAutoSave(), Scratch().mounted()}, "/mnt/quil/Work");
    recorder.Answer(wxID_NO);
    Run(ID_UNMOUNT);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Unmount volume Work?"});
    EXPECT_EQ(Detail(0),
              "\"Save changes at shutdown\" is off, so any changes made since the volume was mounted will be "
              "discarded.");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x18A);
    EXPECT_EQ(U(recorder.Seen()[0].yes), "Unmount");
    EXPECT_EQ(U(recorder.Seen()[0].no), "Cancel");

    recorder.ClearSeen();
    recorder.Answer(wxID_YES);
    Run(ID_UNMOUNT);
    ASSERT_EQ(SentCodes(), std::vector<int32_t>{CMD_DESTROY});
    EXPECT_EQ(Payload<quil_destroy_request>(Sent()[0]).flags, 0u);

    // A plain volume: all of it goes.
    fake.clear_requests();
    recorder.ClearSeen();
    frame->SelectVolumeByName("/mnt/quil/Scratch");
    recorder.Answer(wxID_CANCEL);  // the box closed
    Run(ID_UNMOUNT);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Unmount volume Scratch?"});
    EXPECT_EQ(Detail(0), "All its contents will be lost.");
}

TEST_F(CommandTest, UnmountOfABusyVolumeShowsItsUsersAndForceUnmounts) {
    OpenWith({Work().mounted()}, "/mnt/quil/Work");
    Script(CMD_DESTROY, {{.status = -16}, {.status = -16}, {.status = 0}});
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"bash", "vim", "bash"})});
    recorder.Answer(wxID_YES);  // Retry: the same request again
    recorder.Answer(wxID_NO);   // Force Unmount
    Run(ID_UNMOUNT);
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_USERS, CMD_DESTROY, CMD_USERS, CMD_DESTROY}));
    const std::vector<FakeRequest> sent = Sent();
    EXPECT_EQ(Payload<quil_destroy_request>(sent[2]).flags, 0u);
    EXPECT_EQ(Payload<quil_destroy_request>(sent[4]).flags, QUIL_DESTROY_FORCE);
    ASSERT_EQ(recorder.Seen().size(), 2u);
    const RecordedDialog& box = recorder.Seen()[0];
    EXPECT_EQ(U(box.message),
              "Volume Work is in use by: bash, vim.\n\n"
              "Close the program or window using it, then choose Retry.\n\n"
              "Force Unmount detaches the volume now. Programs using it keep their open files until they close "
              "them, but nothing they write after this point is saved.\n"
              "Its contents will be saved to the image file first. If that fails, the volume is unmounted anyway "
              "and those changes are lost.");
    EXPECT_EQ(box.style & 0xFFF, 0x11A);
    EXPECT_EQ(U(box.yes), "Retry");
    EXPECT_EQ(U(box.no), "Force Unmount");
    EXPECT_EQ(U(box.cancel), "&Cancel");
}

TEST_F(CommandTest, UnmountCancelledOrFailing) {
    OpenWith({Work().mounted(), Docs().mounted()}, "/mnt/quil/Work");
    fake.set_answer_for(CMD_DESTROY, {.status = -16});
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({})});
    recorder.Answer(wxID_CANCEL);
    Run(ID_UNMOUNT);
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_USERS}));
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Volume Work is in use by another program."});

    // A write-back that failed for want of space: Retry or Force for a folder-backed volume.
    frame->SelectVolumeByName("/home/ada/Docs");
    fake.set_answer_for(CMD_DESTROY, {.status = -28});
    recorder.Answer(wxID_CANCEL);
    Run(ID_UNMOUNT);
    EXPECT_EQ(Headlines().back(), "There is not enough space to write volume Docs back to its source folder.");

    // Any other failure of an image volume is an error.
    frame->SelectVolumeByName("/mnt/quil/Work");
    fake.set_answer_for(CMD_DESTROY, {.status = -997});
    recorder.Answer(wxID_OK);
    Run(ID_UNMOUNT);
    EXPECT_EQ(Headlines().back(), "Could not unmount the volume.");
    EXPECT_EQ(Detail(recorder.Seen().size() - 1), "sync failed");
}

// A folder-backed volume that kept changing while the service wrote it back (-11): the unmount and
// Unmount All say so, and that it will be written back again, not that the transport failed.
TEST_F(CommandTest, AVolumeThatKeptChangingDuringItsWritebackIsNamedSo) {
    const std::string kept = "The volume kept changing during the write-back; it will be written back again.";
    OpenWith({Work().mounted(), Docs().mounted()}, "/home/ada/Docs");
    fake.set_answer_for(CMD_DESTROY, {.status = -11});
    recorder.Answer(wxID_OK);
    Run(ID_UNMOUNT);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Could not unmount the volume."});
    EXPECT_EQ(Detail(0), kept);

    recorder.ClearSeen();
    recorder.Answer(wxID_OK);
    Run(ID_UNMOUNT_ALL);
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Some volumes could not be unmounted"});
    // Only the folder-backed volume's -11 is its write-back's: the image volume's keeps its own words.
    EXPECT_EQ(Detail(0), "Docs: " + kept + "\nWork: Resource temporarily unavailable (error 11)\n");

    ScreenshotInBothLanguages(ID_UNMOUNT, "unmount_kept_changing");  // as GTK shows it
}

// ---- Mount All and Unmount All

TEST_F(CommandTest, MountAllMountsEveryUnmountedVolumeAndSumsUpTheFailures) {
    OpenWith({Work(), Docs(), Scratch().mountable(false), FakeVolume("/mnt/quil/On").mounted()}, nullptr);
    fake.set_responder(CMD_CREATE, [](const FakeRequest& r) {
        quil_wire_volume_config config{};
        memcpy(&config, r.payload.data(), std::min(r.payload.size(), sizeof config));
        if (strcmp(config.mount_point, "/home/ada/Docs") == 0) return FakeAnswer{.status = -17};
        if (strcmp(config.mount_point, "/mnt/quil/Work") == 0) return FakeAnswer{.status = -13};
        return FakeAnswer{};
    });
    recorder.Answer(wxID_OK);
    Run(ID_MOUNT_ALL);
    std::vector<std::string> created;
    for (const FakeRequest& r : Sent())
        if (r.code == CMD_CREATE) created.push_back(Payload<quil_wire_volume_config>(r).mount_point);
    // In list order; a volume that is not mounted at start-up is mounted all the same.
    EXPECT_EQ(created, (std::vector<std::string>{"/home/ada/Docs", "/mnt/quil/Scratch", "/mnt/quil/Work"}));
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Some volumes could not be mounted"});
    EXPECT_EQ(Detail(0),
              "Docs: Already in use, or a previous session's guard folder (.quilmem) blocks it.\n"
              "Work: access denied (error 13)\n");
}

TEST_F(CommandTest, MountAllAndUnmountAllWithNothingToDoShowNothing) {
    OpenWith({FakeVolume("/mnt/quil/On").mounted()}, nullptr);
    const size_t polls = fake.count(CMD_LIST);
    Run(ID_MOUNT_ALL);
    EXPECT_TRUE(Sent().empty());
    volumes.set_volumes({FakeVolume("/mnt/quil/Off")});
    ASSERT_TRUE(PumpUntil([&] { return !frame->ListModel()->Rows()[0].mounted; }, kPatience));
    Run(ID_UNMOUNT_ALL);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(recorder.Seen().empty());
    EXPECT_GT(fake.count(CMD_LIST), polls);
}

TEST_F(CommandTest, UnmountAllOffersRetryForTheBusyVolumesOnly) {
    OpenWith({Work().mounted(), Docs().mounted(), Scratch().mounted()}, nullptr);
    // Docs is busy twice, Scratch fails for another reason, Work goes at once.
    auto docs = std::make_shared<std::atomic<int>>(0);
    fake.set_responder(CMD_DESTROY, [docs](const FakeRequest& r) {
        quil_destroy_request request{};
        memcpy(&request, r.payload.data(), std::min(r.payload.size(), sizeof request));
        if (strcmp(request.mount_point, "/home/ada/Docs") == 0) return FakeAnswer{.status = ++*docs <= 2 ? -16 : 0};
        if (strcmp(request.mount_point, "/mnt/quil/Scratch") == 0) return FakeAnswer{.status = -5};
        return FakeAnswer{};
    });
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"make"})});
    recorder.Answer(wxID_YES);  // Unmount All, Scratch's contents too
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_OK);
    Run(ID_UNMOUNT_ALL);
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"Unmounting these volumes loses data:",
                                                     "Some volumes are still in use:", "Some volumes are still in use:",
                                                     "Some volumes could not be unmounted"}));
    EXPECT_EQ(Detail(1),
              "    Volume Docs is in use by: make.\n\nClose the programs or windows using them, then choose Retry.\n\n"
              "Force Unmount unmounts them anyway. Programs using them keep their open files, but nothing they write "
              "after this point is saved, and changes that could not be saved are lost.");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x11A);
    EXPECT_EQ(U(recorder.Seen()[1].yes), "Retry");
    EXPECT_EQ(U(recorder.Seen()[1].no), "Force Unmount");
    EXPECT_EQ(Detail(3), "Scratch: Input/output error (error 5)\n");  // retried, never forced: flags 0
    for (const FakeRequest& r : Sent())
        if (r.code == CMD_DESTROY) EXPECT_EQ(Payload<quil_destroy_request>(r).flags, 0u);
    EXPECT_EQ(docs->load(), 3);
}

// Unmount All asks first when some volumes lose contents: Cancel unmounts nothing, Keep Them Mounted
// (the default) unmounts the others only, Unmount All unmounts them all.
TEST_F(CommandTest, UnmountAllAsksForTheVolumesThatLoseContents) {
    OpenWith({Work().mounted().noAutoSave(), Docs().mounted(), Scratch().mounted(), FakeVolume("/mnt/quil/Off")},
             nullptr);
    const auto unmounted = [&] {
        std::vector<std::string> out;
        for (const FakeRequest& r : Sent())
            if (r.code == CMD_DESTROY) out.push_back(Payload<quil_destroy_request>(r).mount_point);
        return out;
    };
    recorder.Answer(wxID_CANCEL);
    Run(ID_UNMOUNT_ALL);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Unmounting these volumes loses data:"});
    EXPECT_EQ(Detail(0),
              "    Scratch: All its contents will be lost.\n"
              "    Work: \"Save changes at shutdown\" is off, so any changes made since the volume was mounted will be "
              "discarded.\n\n"
              "Unmount All unmounts them too. Keep Them Mounted unmounts only the other volumes.");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x19A);

    ShownBox shown;
    recorder.ShowReal([&](GtkWidget* box) {
        shown = DescribeBox(box);
        EXPECT_TRUE(SaveWidgetScreenshot(box, "question_unmount_all"));
        PressEnter(box);
    });
    Run(ID_UNMOUNT_ALL);
    EXPECT_EQ(shown.defaultAnswer, wxID_NO);
    EXPECT_EQ(shown.no, "Keep Them Mounted");
    EXPECT_EQ(unmounted(), std::vector<std::string>{"/home/ada/Docs"});

    fake.clear_requests();
    recorder.Answer(wxID_YES);
    Run(ID_UNMOUNT_ALL);
    EXPECT_EQ(unmounted(), (std::vector<std::string>{"/home/ada/Docs", "/mnt/quil/Scratch", "/mnt/quil/Work"}));
}

TEST_F(CommandTest, UnmountAllCancelEndsWithTheOtherFailures) {
    OpenWith({Work().mounted(), Docs().mounted()}, nullptr);
    fake.set_responder(CMD_DESTROY, [](const FakeRequest& r) {
        quil_destroy_request request{};
        memcpy(&request, r.payload.data(), std::min(r.payload.size(), sizeof request));
        return FakeAnswer{.status = strcmp(request.mount_point, "/home/ada/Docs") == 0 ? -16 : 0};
    });
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({})});
    recorder.Answer(wxID_CANCEL);
    Run(ID_UNMOUNT_ALL);
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Some volumes are still in use:"});
    EXPECT_TRUE(U(recorder.Seen()[0].message).find("    Volume Docs is in use by another program.\n\n") !=
                std::string::npos);
    // The users of a busy volume are asked right after its answer.
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_USERS, CMD_DESTROY}));
}

// The details of a mounted image-backed volume whose last save attempt failed with `result`.
std::string DetailsWithFailedSave(const FakeVolume& volume, int32_t result) {
    std::string payload = DetailsReply(volume);
    quil_wire_volume_details details{};
    memcpy(&details, payload.data(), std::min(payload.size(), sizeof details));
    details.last_save_result = result;
    memcpy(payload.data(), &details, std::min(payload.size(), sizeof details));
    return payload;
}

TEST_F(CommandTest, UnmountAllOffersForceForTheVolumesItCouldNotUnmount) {
    // Work's final save fails for want of space (the service keeps it mounted), Docs is busy, Scratch
    // goes at once; Force Unmount sends the two again with the force flag.
    OpenWith({Work().mounted(), Docs().mounted(), Scratch().mounted()}, nullptr);
    fake.set_responder(CMD_DESTROY, [](const FakeRequest& r) {
        const auto request = Payload<quil_destroy_request>(r);
        if (request.flags & QUIL_DESTROY_FORCE) return FakeAnswer{};
        if (strcmp(request.mount_point, "/mnt/quil/Work") == 0) return FakeAnswer{.status = -28};
        if (strcmp(request.mount_point, "/home/ada/Docs") == 0) return FakeAnswer{.status = -16};
        return FakeAnswer{};
    });
    fake.set_answer_for(CMD_DETAILS, {.payload = DetailsWithFailedSave(Work().mounted(), -28)});
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"make"})});
    recorder.Answer(wxID_YES);  // Unmount All, Scratch's contents too
    recorder.Answer(wxID_NO);   // Force Unmount
    Run(ID_UNMOUNT_ALL);
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"Unmounting these volumes loses data:",
                                                     "Some volumes are still mounted:"}));
    EXPECT_EQ(Detail(1),
              "    Volume Docs is in use by: make.\n"
              "    Volume Work could not be saved to its image file (out of space (error 28)).\n\n"
              "Close the programs or windows using them, then choose Retry. The volumes that could not be saved are "
              "still mounted and intact: free some space, or keep their changes elsewhere with Save As, then choose "
              "Retry.\n\n"
              "Force Unmount unmounts them anyway. Programs using them keep their open files, but nothing they write "
              "after this point is saved, and changes that could not be saved are lost.");
    std::vector<std::string> forced;
    for (const FakeRequest& r : Sent()) {
        if (r.code != CMD_DESTROY) continue;
        const auto request = Payload<quil_destroy_request>(r);
        if (request.flags == QUIL_DESTROY_FORCE) forced.push_back(request.mount_point);
    }
    EXPECT_EQ(forced, (std::vector<std::string>{"/home/ada/Docs", "/mnt/quil/Work"}));  // in list order
}

// A forced unmount that fails too is reported in the closing summary, and not offered again.
TEST_F(CommandTest, UnmountAllReportsAForcedUnmountThatFailed) {
    OpenWith({Work().mounted(), Docs().mounted()}, nullptr);
    fake.set_responder(CMD_DESTROY, [](const FakeRequest& r) {
        const auto request = Payload<quil_destroy_request>(r);
        if (!(request.flags & QUIL_DESTROY_FORCE)) return FakeAnswer{.status = -16};
        return FakeAnswer{.status = strcmp(request.mount_point, "/home/ada/Docs") == 0 ? -5 : 0};
    });
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"make"})});
    recorder.Answer(wxID_NO);  // Force Unmount
    recorder.Answer(wxID_OK);
    Run(ID_UNMOUNT_ALL);
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"Some volumes are still in use:",
                                                     "Some volumes could not be unmounted"}));
    EXPECT_EQ(Detail(1), "Docs: Input/output error (error 5)\n");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x204);
    size_t forced = 0;
    for (const FakeRequest& r : Sent())
        if (r.code == CMD_DESTROY && Payload<quil_destroy_request>(r).flags == QUIL_DESTROY_FORCE) ++forced;
    EXPECT_EQ(forced, 2u);
}

// An image-backed volume whose final save failed stays mounted with its contents: the unmount says so
// and offers Retry and Force Unmount, as for a folder whose write-back failed.
TEST_F(CommandTest, UnmountOfAnImageVolumeWhoseSaveFailedOffersRetryAndForce) {
    OpenWith({Work().mounted()}, "/mnt/quil/Work");
    Script(CMD_DESTROY, {{.status = -28}, {.status = -28}, {.status = 0}});
    fake.set_answer_for(CMD_DETAILS, {.payload = DetailsWithFailedSave(Work().mounted(), -28)});
    ShownBox shown;
    recorder.ShowReal([&](GtkWidget* box) {
        shown = DescribeBox(box);
        EXPECT_TRUE(SaveWidgetScreenshot(box, "unmount_save_failed"));
        RespondTo(box, wxID_YES);  // Retry: the same request again
    });
    recorder.Answer(wxID_NO);  // Force Unmount
    Run(ID_UNMOUNT);
    ASSERT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_DETAILS, CMD_DESTROY, CMD_DETAILS, CMD_DESTROY}));
    const std::vector<FakeRequest> sent = Sent();
    EXPECT_EQ(Payload<quil_destroy_request>(sent[2]).flags, 0u);
    EXPECT_EQ(Payload<quil_destroy_request>(sent[4]).flags, QUIL_DESTROY_FORCE);
    ASSERT_EQ(Headlines(), (std::vector<std::string>{"There is not enough space to save volume Work to its image file.",
                                                     "There is not enough space to save volume Work to its image file."}));
    EXPECT_EQ(Detail(0),
              "Nothing has been changed. The volume is still mounted and its contents are intact.\n\n"
              "Free some space on the image file's disk and choose Retry. To keep the changes elsewhere, choose "
              "Cancel and save the volume to another image file with Save As. Force Unmount unmounts it anyway and "
              "loses the changes made since the last save.");
    EXPECT_EQ(shown.yes, "Retry");
    EXPECT_EQ(shown.no, "Force Unmount");
    EXPECT_EQ(shown.cancel, "_Cancel");
    EXPECT_EQ(shown.defaultAnswer, wxID_YES);  // Enter retries; nothing is lost by it

    // Another failure of the save: its reason is named; Cancel leaves the volume mounted.
    fake.clear_requests();
    recorder.ClearSeen();
    fake.set_answer_for(CMD_DESTROY, {.status = -EIO});
    fake.set_answer_for(CMD_DETAILS, {.payload = DetailsWithFailedSave(Work().mounted(), -EIO)});
    recorder.Answer(wxID_CANCEL);
    Run(ID_UNMOUNT);
    EXPECT_EQ(Headlines(),
              std::vector<std::string>{"Volume Work could not be saved to its image file (Input/output error (error 5))."});
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_DETAILS}));

    // A failure that is no failed save (the last save went well) stays an error.
    fake.clear_requests();
    recorder.ClearSeen();
    fake.set_answer_for(CMD_DETAILS, {.payload = DetailsWithFailedSave(Work().mounted(), 0)});
    recorder.Answer(wxID_OK);
    Run(ID_UNMOUNT);
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Could not unmount the volume."});
    EXPECT_EQ(Detail(0), "Input/output error (error 5)");
}

// Every question whose Yes drops contents that exist nowhere else has No as its default button: Enter
// in the real box answers No, and nothing is sent.
TEST_F(CommandTest, EnterAnswersNoWhereYesWouldDropContents) {
    const time_t savedAt = time(nullptr) - 600;
    const auto saved = std::chrono::system_clock::from_time_t(savedAt);
    OpenWith({Work().mounted().lastSave(static_cast<uint64_t>(savedAt)), Scratch().mounted()}, "/mnt/quil/Scratch");
    struct Question {
        int command;
        const char* select;
        const char* headline;
        const char* screenshot;
    };
    const Question questions[] = {
        {ID_DELETE, "/mnt/quil/Scratch", "Volume Scratch is mounted.", "question_delete_plain"},
        {ID_RELOAD, "/mnt/quil/Scratch", "Remove all files from volume Scratch?", "question_clear"},
        {ID_UNMOUNT, "/mnt/quil/Scratch", "Unmount volume Scratch?", "question_unmount_plain"},
        {ID_RELOAD, "/mnt/quil/Work", "Reload volume Work from its image file?", "question_reload_image"},
    };
    std::chrono::system_clock::time_point asked, answered;  // around the last question
    for (const Question& q : questions) {
        frame->SelectVolumeByName(q.select);
        fake.clear_requests();
        recorder.ClearSeen();
        ShownBox shown;
        recorder.ShowReal([&](GtkWidget* box) {
            shown = DescribeBox(box);
            EXPECT_TRUE(SaveWidgetScreenshot(box, q.screenshot));
            PressEnter(box);
        });
        asked = std::chrono::system_clock::now();
        Run(q.command);
        answered = std::chrono::system_clock::now();
        ASSERT_EQ(Headlines(), std::vector<std::string>{q.headline});
        EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x18A) << q.headline;
        EXPECT_EQ(shown.defaultAnswer, wxID_NO) << q.headline;
        EXPECT_EQ(shown.focusedAnswer, wxID_NO) << q.headline;
        for (const FakeRequest& r : Sent()) EXPECT_NE(r.code, CMD_DESTROY) << q.headline;
    }
    // The question gives the save's age in whole minutes as it was when asked: ten minutes after the
    // window opened, more when a busy machine took a minute or more to get there.
    const auto minutesAt = [&](std::chrono::system_clock::time_point t) {
        const auto age = std::chrono::floor<std::chrono::milliseconds>(t) - saved;  // the program's clock is in ms
        return std::chrono::floor<std::chrono::minutes>(age).count();
    };
    std::vector<std::string> details;
    for (auto minutes = minutesAt(asked); minutes <= minutesAt(answered); ++minutes)
        details.push_back("Changes made since the last save (" + std::to_string(minutes) +
                          " min ago) will be discarded.\n\nImage file: /home/ada/work.qli");
    EXPECT_NE(std::find(details.begin(), details.end(), Detail(0)), details.end()) << Detail(0);
}

// ---- Delete

TEST_F(CommandTest, DeleteAsksThenRemovesTheConfiguration) {
    OpenWith({Work()}, "/mnt/quil/Work");
    recorder.Answer(wxID_NO);
    Run(ID_DELETE);
    EXPECT_TRUE(Sent().empty());
    recorder.Answer(wxID_YES);
    Run(ID_DELETE);
    ASSERT_EQ(SentCodes(), std::vector<int32_t>{CMD_CONFIG_REMOVE});
    EXPECT_STREQ(Payload<quil_path_request>(Sent()[0]).path, "/mnt/quil/Work");
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"Delete the configuration for volume Work?",
                                                     "Delete the configuration for volume Work?"}));

    fake.set_answer_for(CMD_CONFIG_REMOVE, {.status = -13});
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_OK);
    Run(ID_DELETE);
    EXPECT_EQ(Headlines().back(), "Could not delete the configuration.");
}

TEST_F(CommandTest, DeleteOfAMountedVolumeUnmountsFirstAndKeepsTheConfigurationWhenThatIsCancelled) {
    OpenWith({Work().mounted()}, "/mnt/quil/Work");
    recorder.Answer(wxID_YES);
    Run(ID_DELETE);
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_CONFIG_REMOVE}));
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Volume Work is mounted."});
    EXPECT_EQ(Detail(0), "Unmount it and delete its configuration?\n\nIts contents will be saved to the image file first.");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x10A);  // nothing is lost: Yes stays the default

    fake.clear_requests();
    fake.set_answer_for(CMD_DESTROY, {.status = -16});
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"bash"})});
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_CANCEL);
    Run(ID_DELETE);
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DESTROY, CMD_USERS}));
}

// A command keeps the row it took: a poll that replaces the list while its question is open changes
// nothing of what it sends afterwards.
TEST_F(CommandTest, CommandsUseTheRowTheyTookAcrossTheirQuestion) {
    OpenWith({Work().mounted(), Scratch()}, "/mnt/quil/Work");
    auto replaceList = [this](wxDialog*) {
        volumes.set_volumes({FakeVolume("/mnt/quil/Other"), FakeVolume("/mnt/quil/Zeta")});
        frame->WakePoller();
        ASSERT_TRUE(PumpUntil([&] { return frame->ListModel()->Rows()[0].mountPoint == "/mnt/quil/Other"; }, kPatience));
    };
    recorder.Answer(wxID_YES, replaceList);
    Run(ID_RELOAD);
    ASSERT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DETAILS, CMD_DESTROY, CMD_CREATE}));
    EXPECT_STREQ(Payload<quil_destroy_request>(Sent()[1]).mount_point, "/mnt/quil/Work");

    volumes.set_volumes({Work(), Scratch()});
    ASSERT_TRUE(PumpUntil([&] { return frame->ListModel()->Rows()[0].mountPoint == "/mnt/quil/Scratch"; }, kPatience));
    frame->SelectVolumeByName("/mnt/quil/Work");
    fake.clear_requests();
    recorder.Answer(wxID_YES, replaceList);
    Run(ID_DELETE);
    ASSERT_EQ(SentCodes(), std::vector<int32_t>{CMD_CONFIG_REMOVE});
    EXPECT_STREQ(Payload<quil_path_request>(Sent()[0]).path, "/mnt/quil/Work");
}

// ---- Reload and Clear

TEST_F(CommandTest, ReloadDiscardsAndMountsAgain) {
    OpenWith({Work().mounted()}, "/mnt/quil/Work");
    EXPECT_EQ(U(frame->GetMenuBar()->FindItem(ID_RELOAD)->GetItemLabel()), "Reload from &Image");
    recorder.Answer(wxID_YES);
    Run(ID_RELOAD);
    ASSERT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DETAILS, CMD_DESTROY, CMD_CREATE}));
    EXPECT_EQ(Payload<quil_destroy_request>(Sent()[1]).flags, QUIL_DESTROY_DISCARD);
    EXPECT_STREQ(Payload<quil_wire_volume_config>(Sent()[2]).image, "/home/ada/work.qli");
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Reload volume Work from its image file?"});
    EXPECT_EQ(Detail(0), "All changes made since the volume was mounted will be discarded.\n\n"
                         "Image file: /home/ada/work.qli");
    EXPECT_EQ(U(recorder.Seen()[0].yes), "Reload");
    EXPECT_EQ(U(recorder.Seen()[0].no), "Cancel");
}

TEST_F(CommandTest, ClearOfATransientVolumeAndAFailedRemount) {
    OpenWith({Scratch().mounted()}, "/mnt/quil/Scratch");
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_EQ(U(frame->GetMenuBar()->FindItem(ID_RELOAD)->GetItemLabel()), "&Clear");
    fake.set_answer_for(CMD_CREATE, {.status = -12});
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_OK);
    Run(ID_RELOAD);
    EXPECT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DETAILS, CMD_DESTROY, CMD_CREATE}));
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"Remove all files from volume Scratch?",
                                                     "Volume /mnt/quil/Scratch could not be remounted."}));
    EXPECT_EQ(U(recorder.Seen()[0].yes), "Clear");
    EXPECT_EQ(Detail(1), "out of memory (error 12)\n\nThe volume's changes have been discarded and it is no longer "
                         "mounted. Its configuration is unchanged, so you can mount it again once the problem is "
                         "resolved.");
}

TEST_F(CommandTest, ReloadOfABusyVolumeShowsTheReloadHintAndKeepsDiscardWhenForced) {
    OpenWith({Docs().mounted()}, "/home/ada/Docs");
    Script(CMD_DESTROY, {{.status = -16}, {.status = 0}});
    fake.set_answer_for(CMD_USERS, {.payload = UsersReply({"code"})});
    recorder.Answer(wxID_YES);
    recorder.Answer(wxID_NO);  // Force Unmount
    Run(ID_RELOAD);
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"Reload volume Docs from its source folder?",
                                                     "Volume Docs is in use by: code."}));
    EXPECT_EQ(Detail(1), "Nothing has been changed. Close the program or window using it, then choose Retry.\n\n"
                         "Force Unmount detaches the volume now. Programs using it keep their open files until they "
                         "close them, but nothing they write after this point is saved.");
    std::vector<uint32_t> flags;
    for (const FakeRequest& r : Sent())
        if (r.code == CMD_DESTROY) flags.push_back(Payload<quil_destroy_request>(r).flags);
    EXPECT_EQ(flags, (std::vector<uint32_t>{QUIL_DESTROY_DISCARD, QUIL_DESTROY_DISCARD | QUIL_DESTROY_FORCE}));
    EXPECT_EQ(SentCodes().back(), CMD_CREATE);
}

TEST_F(CommandTest, CommandsWithoutASelectionSendNothing) {
    OpenWith({Work()}, nullptr);
    const size_t polls = fake.count(CMD_LIST);
    frame->ProcessCommand(ID_MOUNT);  // disabled items do nothing; the handler alone wakes the poll
    wxCommandEvent mount(wxEVT_MENU, ID_MOUNT);
    frame->ProcessWindowEvent(mount);
    for (int id : {ID_UNMOUNT, ID_DELETE, ID_RELOAD, ID_SAVE, ID_BROWSE}) {
        wxCommandEvent event(wxEVT_MENU, id);
        frame->ProcessWindowEvent(event);
    }
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(recorder.Seen().empty());
    EXPECT_TRUE(PumpUntil([&] { return fake.count(CMD_LIST) > polls; }, kPatience));
}

// ---- In the background

// A slow request of each command runs off the GUI thread: while the service holds it, the command has
// returned, the window serves its events, the row it acts on shows what is under way and so does the
// status line, and the volume commands wait; the answer then reaches the window.
struct BackgroundCase {
    const char* name;
    int command;
    std::vector<FakeVolume> list;
    const char* select;
    int32_t held;       // the request the service holds (the first of its kind)
    int questions;      // answered Yes before the request
    const char* row;    // the row that shows the mark
    const char* mark;   // its path text while the request is held
    const char* status;
};

void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }

const BackgroundCase kBackgroundCases[] = {
    {"Mount", ID_MOUNT, {Work()}, "/mnt/quil/Work", CMD_CREATE, 0, "/mnt/quil/Work",
     "/home/ada/work.qli Mounting\xE2\x80\xA6", "Mounting Work..."},
    {"Unmount", ID_UNMOUNT, {Work().mounted()}, "/mnt/quil/Work", CMD_DESTROY, 0, "/mnt/quil/Work",
     "/home/ada/work.qli Unmounting\xE2\x80\xA6", "Unmounting Work..."},
    {"UnmountPlain", ID_UNMOUNT, {Scratch().mounted()}, "/mnt/quil/Scratch", CMD_DESTROY, 1, "/mnt/quil/Scratch",
     "Unmounting\xE2\x80\xA6", "Unmounting Scratch..."},
    {"Reload", ID_RELOAD, {Work().mounted()}, "/mnt/quil/Work", CMD_DESTROY, 1, "/mnt/quil/Work",
     "/home/ada/work.qli Reloading\xE2\x80\xA6", "Reloading Work..."},
    {"Remount", ID_RELOAD, {Work().mounted()}, "/mnt/quil/Work", CMD_CREATE, 1, "/mnt/quil/Work",
     "/home/ada/work.qli Reloading\xE2\x80\xA6", "Reloading Work..."},
    {"MountAll", ID_MOUNT_ALL, {Work(), Scratch()}, nullptr, CMD_CREATE, 0, "/mnt/quil/Work",
     "/home/ada/work.qli Mounting\xE2\x80\xA6", "Mounting volumes..."},
    {"UnmountAll", ID_UNMOUNT_ALL, {Work().mounted(), Docs().mounted()}, nullptr, CMD_DESTROY, 0, "/home/ada/Docs",
     "/home/ada/Docs Unmounting\xE2\x80\xA6", "Unmounting volumes..."},
};

class InBackground : public CommandTest, public testing::WithParamInterface<BackgroundCase> {};

TEST_P(InBackground, TheWindowAnswersWhileTheServiceHoldsTheRequest) {
    const BackgroundCase& c = GetParam();
    OpenWith(c.list, c.select);
    Script(c.held, {{.hold = true}, {}});
    for (int i = 0; i < c.questions; ++i) recorder.Answer(wxID_YES);

    // A request sent on the GUI thread would keep the command from returning until the service
    // answers: here the service answers only when the patience has run out before the command
    // returned, and then the test fails.
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false, waitedForTheAnswer = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, kPatience, [&] { return returned; })) return;
        waitedForTheAnswer = true;
        fake.release_held();
    });
    Start(c.command);
    {
        std::lock_guard<std::mutex> lock(mutex);
        returned = true;
    }
    changed.notify_all();
    releaser.join();
    ASSERT_FALSE(waitedForTheAnswer) << "the command waited for the service's answer on the GUI thread";
    // (A remount follows its unmount's answer, which the window takes in its event loop.)
    ASSERT_TRUE(PumpUntil([&] { return fake.wait_for_held(1, 0ms); }, kPatience));

    // The window serves its events meanwhile, and shows what is under way.
    bool served = false;
    frame->CallAfter([&served] { served = true; });
    EXPECT_TRUE(PumpUntil([&] { return served; }, kPatience));
    EXPECT_TRUE(fake.wait_for_held(1, 0ms));  // still held
    const auto rowText = [&] {
        for (const VolumeRow& row : frame->ListModel()->Rows())
            if (row.mountPoint == c.row) return U(row.pathText);
        return std::string("(no row)");
    };
    EXPECT_EQ(rowText(), c.mark);
    EXPECT_EQ(U(StatusText()), c.status);
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_FALSE(frame->GetMenuBar()->FindItem(ID_MOUNT_ALL)->IsEnabled());
    EXPECT_TRUE(frame->GetMenuBar()->FindItem(ID_REFRESH)->IsEnabled());
    EXPECT_TRUE(frame->WorkUnderWay());

    fake.release_held();
    ASSERT_TRUE(PumpUntil([&] { return !frame->WorkUnderWay(); }, kPatience));
    EXPECT_EQ(rowText().find("\xE2\x80\xA6"), std::string::npos) << rowText();
    EXPECT_NE(U(StatusText()), c.status);
    EXPECT_EQ(fake.count(c.held), c.command == ID_MOUNT_ALL || c.command == ID_UNMOUNT_ALL ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, InBackground, testing::ValuesIn(kBackgroundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing the window while the service holds an unmount ends at once; the answer that comes later
// reaches no window.
TEST_F(CommandTest, ClosingWhileTheServiceHoldsAnUnmountEndsAtOnceAndDropsTheAnswer) {
    OpenWith({Work().mounted()}, "/mnt/quil/Work");
    fake.set_answer_for(CMD_DESTROY, {.status = -5, .hold = true});
    Start(ID_UNMOUNT);
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    frame->Close(true);
    EXPECT_TRUE(WaitUntilGone(kPatience));
    fake.release_held();
    PumpFor(300ms);
    EXPECT_TRUE(recorder.Seen().empty());  // no "Could not unmount the volume." for a window that is gone
}

// The new questions and texts as the user sees them, in English and in German.
TEST_F(CommandTest, NewQuestionsAndTextsInEnglishAndGerman) {
    for (const char* language : {"en", "de"}) {
        WriteSetting("Language", language);
        InstallTranslations();
        const std::string suffix = std::string(language) == "de" ? "_de" : "";
        OpenWith({Work().mounted().noAutoSave(), Scratch().mounted(), Docs().mounted()}, "/mnt/quil/Work");
        frame->SetClientSize(900, 260);
        frame->Centre();
        PumpFor(200ms);

        // The window while an unmount runs.
        fake.set_answer_for(CMD_DESTROY, {.hold = true});
        recorder.Answer(wxID_YES);
        Start(ID_UNMOUNT);
        ASSERT_TRUE(fake.wait_for_held(1, kPatience));
        EXPECT_TRUE(SaveScreenshot(frame, "main_window_unmounting" + suffix));
        fake.set_answer_for(CMD_DESTROY, {});
        fake.release_held();
        ASSERT_TRUE(PumpUntil([&] { return !frame->WorkUnderWay(); }, kPatience));

        VolumeRow work, scratch;
        work.mountPoint = "/mnt/quil/Work";
        strcpy(work.info.imagePath, "/home/ada/work.qli");
        work.info.noAutoSave = 1;
        scratch.mountPoint = "/mnt/quil/Scratch";
        EditProgress pending;
        pending.pendingName = "/mnt/quil/pictures";
        BoundFacts user;
        user.memoryTotal = 24ull << 30;
        user.requestedSize = 20ull << 30;
        const std::pair<CommandMessage, const char*> boxes[] = {
            {UnmountQuestion(work), "question_unmount_noautosave"},
            {UnmountAllQuestion({scratch, work}), "question_unmount_all"},
            {EditStoreFailedMessage(StatusErrorText(SVC_ACCESS_DENIED, 13), pending), "edit_store_failed"},
            {ResizeNotStoredMessage("/mnt/quil/photos", StatusErrorText(SVC_ACCESS_DENIED, 13), 64 << 20, 2ull << 30,
                                    64 << 20, false),
             "resize_not_stored"},
            {CommandMessage{wxGetTranslation("Could not mount the volume."),
                            ServiceBoundText(kErrnoUserShare, true, user), kStyleError},
             "mount_user_share"},
            {CommandMessage{wxGetTranslation("Could not mount the volume."), ServiceBoundText(kErrnoNoPlace, true, user),
                            kStyleError},
             "mount_no_place"},
        };
        for (const auto& [message, name] : boxes) {
            recorder.ShowReal([&, name = name](GtkWidget* box) {
                EXPECT_TRUE(SaveWidgetScreenshot(box, name + suffix));
                RespondTo(box, (message.style & wxCANCEL) ? wxID_CANCEL : (message.style & wxYES_NO) ? wxID_NO : wxID_OK);
            });
            ShowCommandMessage(frame, message);
        }
        if (suffix == "_de") {
            EXPECT_EQ(U(UnmountQuestion(work).yesLabel), "Aushängen");
            EXPECT_EQ(U(WorkRowMark(WorkKind::Unmount)), "Wird ausgeh\xC3\xA4ngt\xE2\x80\xA6");
        }
        ASSERT_TRUE(CloseFrame());
        recorder.ClearSeen();
    }
    WriteSetting("Language", "");
    InstallTranslations();
}

// ---- Volumes of other holders

// `v` as the service lists it to a user who holds neither its configuration nor its volume.
FakeVolume HeldBy(FakeVolume v, uint32_t holder) {
    v.info.holders = holder << QUIL_HOLDERS_RECIPE_SHIFT | (v.info.mounted ? holder << QUIL_HOLDERS_VOLUME_SHIFT : 0);
    return v;
}

// Only what the service would let the user do is offered; a command reached all the same (a row
// activated, a menu that had not caught up) is refused by its reason before anything is sent; Mount
// All names the volumes it leaves alone and why.
TEST_F(CommandTest, VolumesOfOtherHoldersOfferOnlyWhatTheUserMayDo) {
    const FakeVolume roots = HeldBy(Work().mounted(), QUIL_HELD_BY_ROOT);
    const FakeVolume theirs = HeldBy(FakeVolume("/mnt/quil/Theirs").size(64 << 20), QUIL_HELD_BY_OTHER);
    const FakeVolume own = Scratch();
    OpenWith({roots, theirs, own}, "/mnt/quil/Work");
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    wxMenuBar* bar = frame->GetMenuBar();
    for (int id : {ID_PROPERTIES, ID_DELETE, ID_RESIZE, ID_RELOAD}) EXPECT_FALSE(bar->IsEnabled(id)) << id;
    for (int id : {ID_UNMOUNT, ID_SAVE}) EXPECT_TRUE(bar->IsEnabled(id)) << id;  // they save first

    // Delete sent all the same: refused, nothing sent (no unmount of the administrator's volume).
    recorder.Answer(wxID_OK);
    wxCommandEvent del(wxEVT_MENU, ID_DELETE);
    frame->ProcessWindowEvent(del);
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Could not delete the configuration."});
    EXPECT_EQ(Detail(0), "This volume belongs to the administrator.");
    EXPECT_TRUE(Sent().empty());

    frame->SelectVolumeByName("/mnt/quil/Theirs");
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    for (int id : {ID_PROPERTIES, ID_DELETE, ID_MOUNT}) EXPECT_FALSE(bar->IsEnabled(id)) << id;

    // Mount All mounts the user's own volume and says why the other one stays as it is.
    recorder.ClearSeen();
    recorder.Answer(wxID_OK);
    Run(ID_MOUNT_ALL);
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Some volumes could not be mounted"});
    EXPECT_EQ(Detail(0), "Theirs: This volume belongs to another user.\n");
    ASSERT_EQ(SentCodes(), (std::vector<int32_t>{CMD_DETAILS, CMD_CREATE}));
    EXPECT_STREQ(Payload<quil_path_request>(Sent()[0]).path, "/mnt/quil/Scratch");
    EXPECT_STREQ(Payload<quil_wire_volume_config>(Sent()[1]).mount_point, "/mnt/quil/Scratch");

    // A row activated opens no Properties for it: the refusal, as the user sees it in both languages.
    for (const char* language : {"en", "de"}) {
        WriteSetting("Language", language);
        InstallTranslations();
        frame->SelectVolumeByName(std::string(language) == "en" ? "/mnt/quil/Work" : "/mnt/quil/Theirs");
        const std::string shot = std::string(language) == "en" ? "refusal_administrators" : "refusal_other_users_de";
        recorder.ClearSeen();
        recorder.ShowReal([shot](GtkWidget* box) {
            EXPECT_TRUE(SaveWidgetScreenshot(box, shot));
            RespondTo(box, wxID_OK);
        });
        wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, frame->VolumeList(), frame->VolumeList()->GetSelection());
        frame->VolumeList()->ProcessWindowEvent(activated);
        ASSERT_EQ(recorder.Seen().size(), 1u);
        EXPECT_EQ(Detail(0), std::string(language) == "en" ? "This volume belongs to the administrator."
                                                           : "Dieses Volume geh\xC3\xB6rt einem anderen Benutzer.");
    }
    WriteSetting("Language", "");
    InstallTranslations();
    EXPECT_EQ(fake.count(CMD_DETAILS), 1u);  // Mount All's, of the user's own volume
}

}  // namespace
