// Save and save-as from the menu against the scripted service: the save in the background with its
// status line and row mark, its messages, the image path a save-as records (unless the service has
// recorded it), and closing the window while the service still holds a save.
#include "desktop/mainwindow/volume_list_model.h"
#include "tests/desktop/gui/command_fixture.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace quil::test;
using namespace std::chrono_literals;

namespace {

const std::string kSaveResult(sizeof(quil_save_result), '\0');

FakeVolume Work() { return FakeVolume("/mnt/quil/Work").image("/home/ada/work.qli").mounted(); }
FakeVolume Scratch() { return FakeVolume("/mnt/quil/Scratch").mounted().folders("docs,src"); }

class SaveCommand : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        char dir[] = "/tmp/quil-save-as-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
    }
    void TearDown() override {
        CommandTest::TearDown();
        (void)system(("rm -rf '" + folder + "'").c_str());
    }
    // Waits for the save's outcome: the job has ended (its message, if any, is flashed by then).
    bool WaitSaved() {
        return PumpUntil([&] { return frame && !frame->WorkUnderWay(); }, kPatience);
    }
    std::vector<FakeRequest> Of(int32_t code) const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : Sent())
            if (r.code == code) out.push_back(r);
        return out;
    }

    std::string folder;
};

TEST_F(SaveCommand, SavesInTheBackgroundWithTheStatusLineAndTheRowMark) {
    OpenWith({Work(), Scratch()}, "/mnt/quil/Work");
    fake.set_answer_for(CMD_SAVE, {.payload = kSaveResult, .hold = true});
    Start(ID_SAVE);
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    EXPECT_EQ(U(StatusText()), "Saving Work...");
    for (const VolumeRow& row : frame->ListModel()->Rows()) {
        if (row.mountPoint == "/mnt/quil/Work")
            EXPECT_EQ(U(row.pathText), "/home/ada/work.qli Saving\xE2\x80\xA6");
    }
    // While it runs the volume commands are disabled, and a second save does nothing.
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(ID_SAVE));
    EXPECT_TRUE(frame->GetMenuBar()->IsEnabled(ID_REFRESH));
    wxCommandEvent again(wxEVT_MENU, ID_SAVE);
    frame->ProcessWindowEvent(again);
    PumpFor(300ms);  // polls come and go; the status line stays
    EXPECT_EQ(U(StatusText()), "Saving Work...");

    fake.release_held();
    ASSERT_TRUE(WaitSaved());
    EXPECT_EQ(FlashedText(), "Volume Work saved.");
    ASSERT_EQ(Of(CMD_SAVE).size(), 1u);
    const auto request = Payload<quil_save_request>(Of(CMD_SAVE)[0]);
    EXPECT_STREQ(request.mount_point, "/mnt/quil/Work");
    EXPECT_STREQ(request.image, "");
    EXPECT_TRUE(recorder.Seen().empty());
}

TEST_F(SaveCommand, AFailedSaveShowsTheServicesReason) {
    OpenWith({Work()}, "/mnt/quil/Work");
    fake.set_answer_for(CMD_SAVE, {.status = -28});
    recorder.Answer(wxID_OK);
    Run(ID_SAVE);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Seen().empty(); }, kPatience));
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Saving volume Work failed."});
    EXPECT_EQ(Detail(0), "out of space (error 28)");
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x204);
}

// A folder-backed volume that kept changing while the service wrote it back (-11).
TEST_F(SaveCommand, AWritebackOfAVolumeThatKeptChangingIsNamedSo) {
    OpenWith({FakeVolume("/home/ada/Docs").folderBacked().source("/home/ada/Docs").mounted()}, "/home/ada/Docs");
    fake.set_answer_for(CMD_SAVE, {.status = -11});
    recorder.Answer(wxID_OK);
    Run(ID_SAVE);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Seen().empty(); }, kPatience));
    EXPECT_EQ(Headlines(), std::vector<std::string>{"Saving volume Docs failed."});
    EXPECT_EQ(Detail(0), "The volume kept changing during the write-back; it will be written back again.");
}

TEST_F(SaveCommand, AVolumeNotSavedAutomaticallyAsksFirst) {
    OpenWith({Work().noAutoSave()}, "/mnt/quil/Work");
    recorder.Answer(wxID_NO);
    Run(ID_SAVE);
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(Headlines(), std::vector<std::string>{"Save the volume contents to its image file?"});
    EXPECT_EQ(recorder.Seen()[0].style & 0xFFF, 0x80A);
    recorder.Answer(wxID_YES);
    Run(ID_SAVE);
    ASSERT_TRUE(WaitSaved());
    EXPECT_EQ(Of(CMD_SAVE).size(), 1u);
}

// Save of a volume without an image, and Save As of one that has an image (the way to keep its changes
// when its own image's disk is full): the file chosen becomes its image.
TEST_F(SaveCommand, SaveAsRecordsTheNewImagePathAndKeepsTheFolders) {
    struct Case {
        FakeVolume volume;
        int command;
        const char* name;
        const char* folders;
    };
    const Case cases[] = {{Scratch(), ID_SAVE, "Scratch", "docs,src"},
                          {Work().folders("notes"), ID_SAVE_AS, "Work", "notes"}};
    for (const Case& c : cases) {
        OpenWith({c.volume}, c.volume.info.mount_point);
        recorder.ClearSeen();
        const std::string image = folder + "/" + c.name + "-new.qli";
        recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(image)));
        Run(c.command);
        ASSERT_TRUE(WaitSaved());
        ASSERT_EQ(recorder.Seen().size(), 1u);
        const RecordedDialog& dialog = recorder.Seen()[0];
        EXPECT_TRUE(dialog.isFileDialog);
        EXPECT_EQ(U(dialog.caption), "Save Volume to Image");
        EXPECT_EQ(U(dialog.message), std::string(c.name) + ".qli");
        EXPECT_EQ(U(dialog.wildcard), "Quillory images (*.qli)|*.qli");
        EXPECT_EQ(dialog.style & 0xFF, 6);

        ASSERT_EQ(Of(CMD_SAVE).size(), 1u);
        EXPECT_STREQ(Payload<quil_save_request>(Of(CMD_SAVE)[0]).image, image.c_str());
        ASSERT_EQ(Of(CMD_CONFIG_ADD).size(), 1u);
        const auto stored = Payload<quil_wire_volume_config>(Of(CMD_CONFIG_ADD)[0]);
        EXPECT_STREQ(stored.mount_point, c.volume.info.mount_point);
        EXPECT_STREQ(stored.image, image.c_str());
        EXPECT_STREQ(stored.folders, c.folders);
        EXPECT_EQ(FlashedText(), std::string("Volume ") + c.name + " saved.");
        ASSERT_TRUE(CloseFrame());
    }
}

TEST_F(SaveCommand, SaveAsCancelledSendsNothing) {
    OpenWith({Scratch()}, "/mnt/quil/Scratch");
    recorder.Answer(wxID_CANCEL);
    Run(ID_SAVE);
    PumpFor(100ms);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SaveCommand, SaveAsWhosePathCannotBeRecordedSaysSo) {
    OpenWith({Scratch()}, "/mnt/quil/Scratch");
    // A path of 256 bytes or more saves the image but does not fit the stored configuration.
    const std::string deep = folder + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    const std::string image = deep + "/" + std::string(60, 'i') + ".qli";
    ASSERT_GE(image.size(), 256u);
    recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(image)));
    recorder.Answer(wxID_OK);
    Run(ID_SAVE);
    ASSERT_TRUE(WaitSaved());
    EXPECT_STREQ(Payload<quil_save_request>(Of(CMD_SAVE)[0]).image, image.c_str());
    EXPECT_TRUE(Of(CMD_CONFIG_ADD).empty());
    EXPECT_EQ(Headlines(), (std::vector<std::string>{"[Save Volume to Image]", "The volume was saved"}));
    EXPECT_EQ(Detail(1), "The new image path could not be stored in its configuration. It may revert to its "
                         "previous image the next time it is mounted.");
    EXPECT_EQ(recorder.Seen()[1].style & 0xFFF, 0x104);
    EXPECT_EQ(FlashedText(), "Volume Scratch saved.");

    // A store the service refuses is shown the same way.
    fake.set_answer_for(CMD_CONFIG_ADD, {.status = -13});
    recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(folder + "/short.qli")));
    recorder.Answer(wxID_OK);
    Run(ID_SAVE);
    ASSERT_TRUE(WaitSaved());
    EXPECT_EQ(Headlines().back(), "The volume was saved");
}

// The service records the image of a save-as itself: a configuration that holds the new path already
// is not stored again, and no warning says it was not (a store an ordinary user is refused would).
TEST_F(SaveCommand, SaveAsWhosePathTheServiceRecordedIsNotStoredAgain) {
    OpenWith({Work()}, "/mnt/quil/Work");
    const std::string image = folder + "/moved.qli";
    fake.set_responder(CMD_SAVE, [&](const FakeRequest&) {
        volumes.set_volumes({Work().image(image)});
        return FakeAnswer{.payload = kSaveResult};
    });
    fake.set_answer_for(CMD_CONFIG_ADD, {.status = -13});
    recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(image)));
    Run(ID_SAVE_AS);
    ASSERT_TRUE(WaitSaved());
    EXPECT_EQ(Headlines(), std::vector<std::string>{"[Save Volume to Image]"});
    EXPECT_TRUE(Of(CMD_CONFIG_ADD).empty());
    EXPECT_EQ(FlashedText(), "Volume Work saved.");
}

TEST_F(SaveCommand, AFailedSaveAsRecordsNothing) {
    OpenWith({Scratch()}, "/mnt/quil/Scratch");
    fake.set_answer_for(CMD_SAVE, {.status = -13});
    recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(folder + "/scratch.qli")));
    recorder.Answer(wxID_OK);
    Run(ID_SAVE);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Seen().size() == 2; }, kPatience));
    EXPECT_EQ(Headlines().back(), "Saving volume Scratch failed.");
    EXPECT_TRUE(Of(CMD_DETAILS).empty());
    EXPECT_TRUE(Of(CMD_CONFIG_ADD).empty());
}

TEST_F(SaveCommand, SaveAsOfAVolumeWithoutStoredConfigurationSaysNothingMore) {
    OpenWith({Scratch()}, "/mnt/quil/Scratch");
    volumes.fail(CMD_DETAILS, -2);
    recorder.Answer(wxID_OK, ChoosePath(wxString::FromUTF8(folder + "/scratch.qli")));
    Run(ID_SAVE);
    ASSERT_TRUE(WaitSaved());
    EXPECT_EQ(recorder.Seen().size(), 1u);
    EXPECT_TRUE(Of(CMD_CONFIG_ADD).empty());
    EXPECT_EQ(FlashedText(), "Volume Scratch saved.");
}

TEST_F(SaveCommand, ClosingWhileTheServiceHoldsASaveEndsAtOnceAndDropsTheOutcome) {
    OpenWith({Work()}, "/mnt/quil/Work");
    fake.set_answer_for(CMD_SAVE, {.status = -5, .hold = true});
    Start(ID_SAVE);
    ASSERT_TRUE(fake.wait_for_held(1, kPatience));
    frame->Close(true);
    EXPECT_TRUE(WaitUntilGone(kPatience));
    // The window is gone while the service still holds the save unanswered: the close did not wait for it.
    EXPECT_TRUE(fake.wait_for_held(1, 0ms));
    fake.release_held();
    PumpFor(300ms);
    EXPECT_TRUE(recorder.Seen().empty());  // no "Saving volume Work failed." for a window that is gone
}

}  // namespace
