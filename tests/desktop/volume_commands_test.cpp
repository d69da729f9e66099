// The volume commands' rules without a display: the unmount procedure's decision table, the mount
// failure texts by status, the reload or clear question by the kind of volume, and Delete's question.
#include "desktop/mainwindow/unmount_procedure.h"
#include "desktop/mainwindow/volume_command_rules.h"
#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// UTF-8 copy of a toolkit text for comparisons in gtest.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// ---- The unmount procedure

// One scripted run: the statuses the service answers in turn, what the last poll knows, and the
// answers the user gives in turn; what was sent and asked.
struct UnmountCase {
    const char* name;
    // Flags of the first request. A forced retry adds QUIL_DESTROY_FORCE to them, so bits such as
    // QUIL_DESTROY_DISCARD carry over.
    uint32_t flags;
    // Replies are taken in order, one per request, and a request beyond them gets
    // SVC_TRANSPORT_ERROR.
    std::vector<svc_status> replies;
    bool folderBacked;
    // Answers to the boxes, taken in order; once they run out, every box is answered with cancel.
    std::vector<int> answers;
    // expected
    bool unmounted;
    std::vector<uint32_t> sent;  // flags of each request
    std::string asked;           // one letter per box: I in use, W write-back, S image save (w, s: no space)
    int errors;                  // "Could not unmount the volume." boxes
    bool saveFailed = false;     // the service says the image-backed volume's final save failed
};

void PrintTo(const UnmountCase& c, std::ostream* os) { *os << c.name; }

// Each row gives the name, first flags, replies, whether the volume is folder-backed and the
// answers, then the expected outcome. An in-use box follows SVC_BUSY. A write-back box follows
// SVC_OUT_OF_SPACE or SVC_SYNC_FAILED on a folder-backed volume, and a save box follows any
// failure that comes with saveFailed. Retry resends the same flags, Force adds QUIL_DESTROY_FORCE,
// and Cancel ends without an error box. A failure after Force, or one without a box of its own,
// gives one error box.
const UnmountCase kUnmountCases[] = {
    {"Unmounted", 0, {SVC_OK}, false, {}, true, {0}, "", 0},
    {"BusyRetryThenUnmounted", 0, {SVC_BUSY, SVC_OK}, false, {kUnmountRetry}, true, {0, 0}, "I", 0},
    {"BusyRetriesAsOftenAsAsked", 0, {SVC_BUSY, SVC_BUSY, SVC_BUSY, SVC_OK}, false,
     {kUnmountRetry, kUnmountRetry, kUnmountRetry}, true, {0, 0, 0, 0}, "III", 0},
    {"BusyForce", 0, {SVC_BUSY, SVC_OK}, false, {kUnmountForce}, true, {0, QUIL_DESTROY_FORCE}, "I", 0},
    {"ReloadForceKeepsDiscard", QUIL_DESTROY_DISCARD, {SVC_BUSY, SVC_OK}, false, {kUnmountForce}, true,
     {QUIL_DESTROY_DISCARD, QUIL_DESTROY_DISCARD | QUIL_DESTROY_FORCE}, "I", 0},
    {"BusyCancelSaysNothing", 0, {SVC_BUSY}, false, {kUnmountCancel}, false, {0}, "I", 0},
    {"ForceFailsIsReportedOnce", 0, {SVC_BUSY, SVC_BUSY}, false, {kUnmountForce}, false, {0, QUIL_DESTROY_FORCE},
     "I", 1},
    {"WritebackNoSpaceRetry", 0, {SVC_OUT_OF_SPACE, SVC_OK}, true, {kUnmountRetry}, true, {0, 0}, "w", 0},
    {"WritebackSyncFailedForce", 0, {SVC_SYNC_FAILED, SVC_OK}, true, {kUnmountForce}, true,
     {0, QUIL_DESTROY_FORCE}, "W", 0},
    {"WritebackCancel", 0, {SVC_SYNC_FAILED}, true, {kUnmountCancel}, false, {0}, "W", 0},
    {"SyncFailedOfAnImageVolumeIsAnError", 0, {SVC_SYNC_FAILED}, false, {}, false, {0}, "", 1},
    {"NoSpaceOfAnImageVolumeIsAnError", 0, {SVC_OUT_OF_SPACE}, false, {}, false, {0}, "", 1},
    // An image-backed volume kept mounted because its final save failed: Retry or Force, as for a
    // write-back; a save as the owner that ran out of time answers "busy", and is no in-use case.
    {"ImageSaveNoSpaceRetry", 0, {SVC_OUT_OF_SPACE, SVC_OK}, false, {kUnmountRetry}, true, {0, 0}, "s", 0, true},
    {"ImageSaveFailedForce", 0, {SVC_TRANSPORT_ERROR, SVC_OK}, false, {kUnmountForce}, true,
     {0, QUIL_DESTROY_FORCE}, "S", 0, true},
    {"ImageSaveTimedOutIsNoInUseCase", 0, {SVC_BUSY}, false, {kUnmountCancel}, false, {0}, "S", 0, true},
    {"ImageSaveForceFails", 0, {SVC_ACCESS_DENIED, SVC_ACCESS_DENIED}, false, {kUnmountForce}, false,
     {0, QUIL_DESTROY_FORCE}, "S", 1, true},
    {"OtherFailure", 0, {SVC_ACCESS_DENIED}, false, {}, false, {0}, "", 1},
    {"ServiceGone", 0, {SVC_DAEMON_NOT_RUNNING}, true, {}, false, {0}, "", 1},
    {"RetryThenOtherFailure", 0, {SVC_BUSY, SVC_NOT_FOUND}, false, {kUnmountRetry}, false, {0, 0}, "I", 1},
};

class UnmountProcedure : public testing::TestWithParam<UnmountCase> {};

TEST_P(UnmountProcedure, FollowsTheTable) {
    const UnmountCase& c = GetParam();
    // Cursors into the scripted replies and answers.
    size_t reply = 0, answer = 0;
    std::vector<uint32_t> sent;
    std::string asked;
    int errors = 0;
    int finished = 0;
    bool unmounted = false;
    // RunUnmountProcedure takes the steps by shared_ptr. Every reply here arrives before that call
    // returns, so capturing the test's locals by reference stays valid.
    auto steps = std::make_shared<UnmountSteps>();
    // The request's attempt comes back at once here; in the window it comes from the background job.
    steps->unmount = [&](uint32_t flags, std::function<void(const UnmountAttempt&)> next) {
        sent.push_back(flags);
        UnmountAttempt attempt;
        // Past the script the service fails with a transport error, so an unexpected extra request
        // shows up in sent and in the outcome.
        attempt.status = reply < c.replies.size() ? c.replies[reply++] : SVC_TRANSPORT_ERROR;
        // A final save failure is reported only on unforced requests, so a forced attempt after a
        // save box is judged by its status alone.
        attempt.saveFailed = c.saveFailed && (flags & QUIL_DESTROY_FORCE) == 0;
        next(attempt);
    };
    steps->folderBacked = c.folderBacked;
    // Every box takes the next scripted answer, or cancel once the script is spent, so an
    // unexpected extra box ends the run.
    auto next = [&] { return answer < c.answers.size() ? c.answers[answer++] : kUnmountCancel; };
    steps->askWriteback = [&](bool noSpace) {
        asked += noSpace ? "w" : "W";
        return next();
    };
    steps->askInUse = [&](const UnmountAttempt&) {
        asked += "I";
        return next();
    };
    steps->askSaveFailed = [&](bool noSpace, const UnmountAttempt&) {
        asked += noSpace ? "s" : "S";
        return next();
    };
    steps->reportError = [&](const UnmountAttempt&) { ++errors; };
    // finished must be called exactly once, with whether the volume ended up unmounted.
    steps->finished = [&](bool result) {
        ++finished;
        unmounted = result;
    };
    RunUnmountProcedure(c.flags, steps);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(unmounted, c.unmounted);
    // sent lists the flags of every request, so a missing or extra retry, or flags lost on Force,
    // fail here.
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmountProcedure, testing::ValuesIn(kUnmountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnmountProcedure, BoxAnswers) {
    // Yes retries, No forces, and Cancel or any other button cancels.
    EXPECT_EQ(UnmountAnswerOf(wxYES), kUnmountRetry);
    EXPECT_EQ(UnmountAnswerOf(wxNO), kUnmountForce);
    EXPECT_EQ(UnmountAnswerOf(wxCANCEL), kUnmountCancel);
    EXPECT_EQ(UnmountAnswerOf(wxOK), kUnmountCancel);
}

TEST(UnmountProcedure, InUseBoxWithUsersAndConsequence) {
    // The arguments are the mount point, the programs using it, a hint and the consequence
    // sentence; the name shown is the mount point's last component.
    const CommandMessage m = VolumeInUseQuestion("/mnt/quil/Work", "bash, vim", "", "All its contents will be lost.");
    EXPECT_EQ(U(m.headline), "Volume Work is in use by: bash, vim.");
    EXPECT_EQ(U(m.detail),
              "Close the program or window using it, then choose Retry.\n\n"
              "Force Unmount detaches the volume now. Programs using it keep their open files until they close "
              "them, but nothing they write after this point is saved.\n"
              "All its contents will be lost.");
    // The same style value carried by every Retry and Force Unmount box in this file.
    EXPECT_EQ(m.style, 0x11A);
    EXPECT_EQ(U(m.yesLabel), "Retry");
    EXPECT_EQ(U(m.noLabel), "Force Unmount");
}

TEST(UnmountProcedure, InUseBoxWithHintHasNoConsequence) {
    // With a hint and no program names, the headline says another program. The detail opens with
    // "Nothing has been changed.", and the consequence passed in is not shown.
    const CommandMessage m = VolumeInUseQuestion("/mnt/quil/Work", "", ReloadInUseHint(), "All its contents will be lost.");
    EXPECT_EQ(U(m.headline), "Volume Work is in use by another program.");
    EXPECT_EQ(U(m.detail),
              "Nothing has been changed. Close the program or window using it, then choose Retry.\n\n"
              "Force Unmount detaches the volume now. Programs using it keep their open files until they close "
              "them, but nothing they write after this point is saved.");
}

TEST(UnmountProcedure, WritebackBoxes) {
    // The second argument selects the no-space headline. The detail is the same for both, and the
    // name comes from the source folder's last component.
    const CommandMessage space = WritebackFailedQuestion("/home/ada/Docs", true);
    EXPECT_EQ(U(space.headline), "There is not enough space to write volume Docs back to its source folder.");
    const CommandMessage other = WritebackFailedQuestion("/home/ada/Docs", false);
    EXPECT_EQ(U(other.headline), "Volume Docs could not be written back to its source folder.");
    EXPECT_EQ(space.detail, other.detail);
    EXPECT_EQ(U(other.detail),
              "Nothing has been changed. The volume is still mounted and its contents are intact.\n\n"
              "Free some space on the source folder's disk and choose Retry, or unmount anyway and lose the changes "
              "made since the volume was mounted.");
    EXPECT_EQ(other.style, 0x11A);
    EXPECT_EQ(U(other.noLabel), "Force Unmount");
}

TEST(UnmountProcedure, FinalSaveFailedReadsTheDetails) {
    // Builds details with only the fields FinalSaveFailed is given to read: mounted, folderBacked,
    // imagePath and lastSaveResult.
    const auto details = [](uint32_t mounted, uint32_t folderBacked, const char* image, int32_t lastSave) {
        quil_volume_details d{};
        d.info.mounted = mounted;
        d.info.folderBacked = folderBacked;
        strcpy(d.info.imagePath, image);
        d.lastSaveResult = lastSave;
        return d;
    };
    // True only for a mounted, image-backed volume that is not folder-backed and whose last save
    // result is the negated errno given, as -28 matches 28.
    EXPECT_TRUE(FinalSaveFailed(details(1, 0, "/home/ada/w.qli", -28), 28));
    EXPECT_TRUE(FinalSaveFailed(details(1, 0, "/home/ada/w.qli", -5), 5));
    EXPECT_FALSE(FinalSaveFailed(details(1, 0, "/home/ada/w.qli", -28), 5));  // another failure
    EXPECT_FALSE(FinalSaveFailed(details(1, 0, "/home/ada/w.qli", 0), 28));   // the last save went well
    EXPECT_FALSE(FinalSaveFailed(details(0, 0, "/home/ada/w.qli", -28), 28)); // no longer mounted
    EXPECT_FALSE(FinalSaveFailed(details(1, 0, "", -28), 28));                // no image
    EXPECT_FALSE(FinalSaveFailed(details(1, 1, "/home/ada/w.qli", -28), 28)); // a folder write-back
    // A zero errno never matches, even though a result of 0 equals its own negation.
    EXPECT_FALSE(FinalSaveFailed(details(1, 0, "/home/ada/w.qli", 0), 0));    // no errno to compare
}

TEST(UnmountProcedure, SaveFailedBoxes) {
    // The reason text appears only in the headline of the other failure; the no-space box says
    // there is not enough space instead.
    const CommandMessage space = SaveFailedQuestion("/mnt/quil/Work", true, "out of space (error 28)");
    EXPECT_EQ(U(space.headline), "There is not enough space to save volume Work to its image file.");
    EXPECT_EQ(U(space.detail),
              "Nothing has been changed. The volume is still mounted and its contents are intact.\n\n"
              "Free some space on the image file's disk and choose Retry. To keep the changes elsewhere, choose "
              "Cancel and save the volume to another image file with Save As. Force Unmount unmounts it anyway "
              "and loses the changes made since the last save.");
    EXPECT_EQ(space.style, 0x11A);  // Retry, the harmless answer, is the default
    EXPECT_EQ(U(space.yesLabel), "Retry");
    EXPECT_EQ(U(space.noLabel), "Force Unmount");
    const CommandMessage other = SaveFailedQuestion("/mnt/quil/Work", false, "Input/output error (error 5)");
    EXPECT_EQ(U(other.headline), "Volume Work could not be saved to its image file (Input/output error (error 5)).");
    // For other failures the detail asks the user to solve the problem rather than to free space.
    EXPECT_NE(U(other.detail).find("Solve the problem and choose Retry."), std::string::npos);
}

// ---- Mount failures

quil_volume_config Config(const char* mountPoint, const char* image = "", const char* source = "") {
    // Only the three paths are set; strcpy needs each argument to fit its field together with its
    // NUL.
    quil_volume_config c{};
    strcpy(c.mountPoint, mountPoint);
    strcpy(c.imagePath, image);
    strcpy(c.sourcePath, source);
    return c;
}

// Expected for source /home/ada/Docs: the guard folder named is the source path with ".quilmem"
// appended.
const char kGuardText[] =
    "A folder named \"/home/ada/Docs.quilmem\" holds the contents of a source folder from a previous session that "
    "ended without restoring it, usually after a crash or a forced shutdown. To protect your data, Quillory does "
    "not touch it.\n\n"
    "Check its contents first and keep anything you need, then remove that folder and try again. It may belong to "
    "a different source folder that was mounted here before, in which case mounting that folder again restores it.";

struct MountErrorCase {
    const char* name;
    svc_status status;
    const char* source;
    const char* headline;
    const char* detail;
};

void PrintTo(const MountErrorCase& c, std::ostream* os) { *os << c.name; }

// SVC_ALREADY_EXISTS with a real source folder blames a leftover guard folder. With no source, or
// the "-" mark, it says the mount point is taken. Every other status keeps the generic headline
// and shows the client's text as the detail, with or without a source.
const MountErrorCase kMountErrors[] = {
    {"LeftoverGuardFolder", SVC_ALREADY_EXISTS, "/home/ada/Docs", "Could not mount the source folder.", kGuardText},
    {"NameTaken", SVC_ALREADY_EXISTS, "", "/mnt/quil/Work is already in use.", "Choose a different name and try again."},
    {"NoneMarkIsNoSource", SVC_ALREADY_EXISTS, "-", "/mnt/quil/Work is already in use.",
     "Choose a different name and try again."},
    {"Busy", SVC_BUSY, "", "Could not mount the volume.", "busy (error 16)"},
    {"OutOfMemory", SVC_OUT_OF_MEMORY, "/home/ada/Docs", "Could not mount the volume.", "busy (error 16)"},
    {"ProtectedPath", SVC_PROTECTED_PATH, "", "Could not mount the volume.", "busy (error 16)"},
};

class MountErrors : public testing::TestWithParam<MountErrorCase> {};

TEST_P(MountErrors, TextByStatus) {
    const MountErrorCase& c = GetParam();
    const CommandMessage m = MountErrorMessage(Config("/mnt/quil/Work", "", c.source), c.status, "busy (error 16)");
    EXPECT_EQ(U(m.headline), c.headline);
    EXPECT_EQ(U(m.detail), c.detail);
    // Every mount failure box has the same style.
    EXPECT_EQ(m.style, 0x204);
}

INSTANTIATE_TEST_SUITE_P(Statuses, MountErrors, testing::ValuesIn(kMountErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MountErrors, RemountCarriesTheFullMountPointAndTheDiscardNote) {
    const char note[] =
        "\n\nThe volume's changes have been discarded and it is no longer mounted. Its configuration is unchanged, "
        "so you can mount it again once the problem is resolved.";
    // A remount headline names the full mount point, not just its last component, and the discard
    // note follows every detail.
    CommandMessage m = RemountErrorMessage(Config("/mnt/quil/Work"), SVC_NOT_FOUND, "not found");
    EXPECT_EQ(U(m.headline), "Volume /mnt/quil/Work could not be remounted.");
    EXPECT_EQ(U(m.detail), std::string("not found") + note);
    EXPECT_EQ(m.style, 0x204);
    m = RemountErrorMessage(Config("/mnt/quil/Work"), SVC_ALREADY_EXISTS, "exists");
    // A mount point already in use is worded in the detail here, not in the headline as on a first
    // mount.
    EXPECT_EQ(U(m.detail), std::string("/mnt/quil/Work is already in use.") + note);
    m = RemountErrorMessage(Config("/home/ada/Docs", "", "/home/ada/Docs"), SVC_ALREADY_EXISTS, "exists");
    EXPECT_EQ(U(m.detail), std::string(kGuardText) + note);
}

TEST(MountErrors, MountAllReasons) {
    // The Mount All summary gives the short guard reason for a source folder and the client's text
    // otherwise, and SummaryLine ends each entry with a newline.
    EXPECT_EQ(U(MountAllFailureReason(Config("/home/ada/Docs", "", "/home/ada/Docs"), SVC_ALREADY_EXISTS, "exists")),
              "Already in use, or a previous session's guard folder (.quilmem) blocks it.");
    EXPECT_EQ(U(MountAllFailureReason(Config("/mnt/quil/A"), SVC_ALREADY_EXISTS, "already exists")), "already exists");
    EXPECT_EQ(U(SummaryLine("A", "busy")), "A: busy\n");
}

// ---- Reload and clear

struct ReloadCase {
    const char* name;
    const char* image;
    const char* source;
    uint64_t lastSave;
    ReloadKind kind;
    const char* headline;
    const char* detail;
    const char* yes;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

// The clock is in milliseconds while lastSave is in seconds, so 1'700'000'000 - 600 lies 10
// minutes back.
constexpr int64_t kNowMs = 1'700'000'000'000;

// A source folder outranks an image when both are set. With neither, or with "-" in both, the
// volume is cleared instead, and lastSave then plays no part in the text.
const ReloadCase kReloadCases[] = {
    {"SourceFolderFirst", "/home/ada/w.qli", "/home/ada/Work", 0, ReloadKind::SourceFolder,
     "Reload volume Work from its source folder?",
     "All changes made since the volume was mounted will be discarded.\n\nSource folder: /home/ada/Work", "Reload"},
    {"ImageSavedBefore", "/home/ada/w.qli", "", 1'700'000'000 - 600, ReloadKind::Image,
     "Reload volume Work from its image file?",
     "Changes made since the last save (10 min ago) will be discarded.\n\nImage file: /home/ada/w.qli", "Reload"},
    {"NeitherClears", "", "", 1'700'000'000 - 600, ReloadKind::Clear, "Remove all files from volume Work?",
     "The volume will be unmounted and recreated in its initial state.", "Clear"},
    {"NoneMarksClear", "-", "-", 0, ReloadKind::Clear, "Remove all files from volume Work?",
     "The volume will be unmounted and recreated in its initial state.", "Clear"},
};

class ReloadQuestions : public testing::TestWithParam<ReloadCase> {};

TEST_P(ReloadQuestions, ByKind) {
    const ReloadCase& c = GetParam();
    const quil_volume_config config = Config("/mnt/quil/Work", c.image, c.source);
    // The kind is derived from the config alone.
    EXPECT_EQ(ReloadKindOf(config), c.kind);
    const CommandMessage m = ReloadQuestion(config, c.lastSave, kNowMs);
    EXPECT_EQ(U(m.headline), c.headline);
    EXPECT_EQ(U(m.detail), c.detail);
    EXPECT_EQ(m.style, 0x18A);  // Yes discards what changed since the last save: No is the default
    EXPECT_EQ(U(m.yesLabel), c.yes);
    EXPECT_EQ(U(m.noLabel), "Cancel");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReloadQuestions, testing::ValuesIn(kReloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// saveAtShutdown is stored inverted, as noAutoSave 1 when saving at shutdown is off; mounted is
// set on the row, not in info.
VolumeRow Row(const char* mountPoint, bool mounted, const char* image, bool folderBacked, bool saveAtShutdown) {
    VolumeRow row;
    row.mountPoint = mountPoint;
    row.mounted = mounted;
    strcpy(row.info.imagePath, image);
    row.info.folderBacked = folderBacked ? 1 : 0;
    row.info.noAutoSave = saveAtShutdown ? 0 : 1;
    return row;
}

// Questions whose Yes drops contents that exist nowhere else say so, and have No as their default.
struct DestructiveCase {
    const char* name;
    VolumeRow row;
    const char* consequence;
    long style;
};

void PrintTo(const DestructiveCase& c, std::ostream* os) { *os << c.name; }

// Style 0x18A goes with the lost and discarded consequences, and 0x10A with the saved and
// written-back ones.
const DestructiveCase kDestructiveCases[] = {
    {"Plain", Row("/mnt/quil/Work", true, "", false, true), "All its contents will be lost.", 0x18A},
    {"ImageSaved", Row("/mnt/quil/Work", true, "/home/ada/w.qli", false, true),
     "Its contents will be saved to the image file first.", 0x10A},
    {"ImageNotSaved", Row("/mnt/quil/Work", true, "/home/ada/w.qli", false, false),
     "\"Save changes at shutdown\" is off, so any changes made since the volume was mounted will be discarded.",
     0x18A},
    {"FolderWrittenBack", Row("/home/ada/Work", true, "", true, true),
     "Its contents will be written back to the source folder first.", 0x10A},
};

class DestructiveQuestions : public testing::TestWithParam<DestructiveCase> {};

TEST_P(DestructiveQuestions, SayWhatIsLostAndDefaultToNo) {
    const DestructiveCase& c = GetParam();
    // Delete of a mounted volume and both remount questions append the same consequence after a
    // blank line and take the same style.
    const CommandMessage del = DeleteQuestion(c.row);
    EXPECT_EQ(U(del.headline), "Volume Work is mounted.");
    EXPECT_EQ(U(del.detail), std::string("Unmount it and delete its configuration?\n\n") + c.consequence);
    EXPECT_EQ(del.style, c.style);
    EXPECT_TRUE(del.yesLabel.empty());

    // true gives the saved-configuration form; false gives the moved form with its own Remount and
    // Cancel labels.
    const CommandMessage stored = RemountQuestion(c.row, true);
    EXPECT_EQ(U(stored.headline), "The volume configuration has been saved.");
    EXPECT_EQ(U(stored.detail), std::string("Remount the volume to apply the changes now?\n\n") + c.consequence);
    EXPECT_EQ(stored.style, c.style);
    EXPECT_TRUE(stored.yesLabel.empty());

    const CommandMessage moved = RemountQuestion(c.row, false);
    EXPECT_EQ(U(moved.headline), "This change requires the volume to be remounted.");
    EXPECT_EQ(U(moved.detail), std::string("Remount it now to apply the change?\n\n") + c.consequence);
    EXPECT_EQ(moved.style, c.style);
    EXPECT_EQ(U(moved.yesLabel), "Remount");
    EXPECT_EQ(U(moved.noLabel), "Cancel");

    // Unmount asks by the same rule, and only where contents are lost.
    EXPECT_EQ(UnmountLosesContents(c.row), c.style == 0x18A);
    // Unmount's own question always carries the 0x18A style and the Unmount and Cancel labels,
    // whatever the row.
    const CommandMessage unmount = UnmountQuestion(c.row);
    EXPECT_EQ(U(unmount.headline), "Unmount volume Work?");
    EXPECT_EQ(U(unmount.detail), c.consequence);
    EXPECT_EQ(unmount.style, 0x18A);
    EXPECT_EQ(U(unmount.yesLabel), "Unmount");
    EXPECT_EQ(U(unmount.noLabel), "Cancel");
}

TEST(UnmountAll, QuestionNamesWhatEachVolumeLoses) {
    // Each listed volume gets an indented line with its last path component and its consequence.
    const CommandMessage m = UnmountAllQuestion(
        {Row("/mnt/quil/Scratch", true, "", false, true), Row("/mnt/quil/Work", true, "/home/ada/w.qli", false, false)});
    EXPECT_EQ(U(m.headline), "Unmounting these volumes loses data:");
    EXPECT_EQ(U(m.detail),
              "    Scratch: All its contents will be lost.\n"
              "    Work: \"Save changes at shutdown\" is off, so any changes made since the volume was mounted will be "
              "discarded.\n\n"
              "Unmount All unmounts them too. Keep Them Mounted unmounts only the other volumes.");
    EXPECT_EQ(m.style, 0x19A);  // Yes, No and Cancel; No (keep them mounted) the default
    EXPECT_EQ(U(m.yesLabel), "Unmount All");
    EXPECT_EQ(U(m.noLabel), "Keep Them Mounted");
}

INSTANTIATE_TEST_SUITE_P(Volumes, DestructiveQuestions, testing::ValuesIn(kDestructiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeleteQuestion, OfAnUnmountedVolumeDeletesOnlyItsConfiguration) {
    // An unmounted volume's question has no detail and takes the 0x10A style.
    const CommandMessage m = DeleteQuestion(Row("/mnt/quil/Work", false, "", false, true));
    EXPECT_EQ(U(m.headline), "Delete the configuration for volume Work?");
    EXPECT_TRUE(m.detail.empty());
    EXPECT_EQ(m.style, 0x10A);
}

TEST(UnmountAll, StillMountedBox) {
    const char force[] =
        "\n\nForce Unmount unmounts them anyway. Programs using them keep their open files, but nothing they write "
        "after this point is saved, and changes that could not be saved are lost.";
    // An empty program list becomes "another program", and each line is indented four spaces and
    // ends in a newline.
    const wxString busy = StillInUseLine("A", "bash") + StillInUseLine("B", "");
    EXPECT_EQ(U(busy), "    Volume A is in use by: bash.\n    Volume B is in use by another program.\n");
    // The third argument says whether some lines report failed saves; false keeps the in-use
    // headline and the plain Retry advice.
    CommandMessage m = StillMountedQuestion(busy, true, false);
    EXPECT_EQ(U(m.headline), "Some volumes are still in use:");
    EXPECT_EQ(U(m.detail), U(busy) + "\nClose the programs or windows using them, then choose Retry." + force);
    EXPECT_EQ(m.style, 0x11A);
    EXPECT_EQ(U(m.yesLabel), "Retry");
    EXPECT_EQ(U(m.noLabel), "Force Unmount");

    // The second argument picks folder write-back wording over image save wording, and the reason
    // goes in parentheses.
    const wxString notSaved = NotSavedLine("C", false, "out of space (error 28)") + NotSavedLine("D", true, "sync failed");
    EXPECT_EQ(U(notSaved),
              "    Volume C could not be saved to its image file (out of space (error 28)).\n"
              "    Volume D could not be written back to its source folder (sync failed).\n");
    // With failed saves listed, the headline becomes still mounted, and a sentence about freeing
    // space or using Save As comes before the force text.
    m = StillMountedQuestion(busy + notSaved, true, true);
    EXPECT_EQ(U(m.headline), "Some volumes are still mounted:");
    EXPECT_EQ(U(m.detail), U(busy + notSaved) +
                               "\nClose the programs or windows using them, then choose Retry. The volumes that could "
                               "not be saved are still mounted and intact: free some space, or keep their changes "
                               "elsewhere with Save As, then choose Retry." +
                               force);
}

}  // namespace
