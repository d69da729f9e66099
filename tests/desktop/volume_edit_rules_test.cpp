// What an edited volume configuration leads to: which fields count as a change, when a rename is
// sent, and whether the edit is stored, applied live or needs a remount; and what the message says
// when a later step of an edit fails after earlier ones took effect.
#include "desktop/mainwindow/volume_edit_rules.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Starting from a zero-initialised record, only the mount point, a 1 GiB size (1 << 30),
// compression 1, mountable, a 300 s period and the image path are set; every other field stays
// zero. Each test copies this base and changes one field, so any difference in outcome comes from
// that field alone.
quil_volume_config Base() {
    quil_volume_config c{};
    strcpy(c.mountPoint, "/mnt/quil/Work");
    c.sizeBytes = 1ull << 30;
    c.compression = 1;
    c.mountable = 1;
    c.autoSavePeriodSec = 300;
    strcpy(c.imagePath, "/home/ada/work.qli");
    return c;
}

// One single-field edit and the result SameVolumeSettings is expected to give for it; sameSettings
// true means the field is not counted as a change of settings.
struct Change {
    const char* name;
    std::function<void(quil_volume_config&)> apply;
    bool sameSettings;
};

// The first six edits (size, compression, mountable, period, image, source) must count as changes.
// The last five (mount point, flags, noAutoSave, mode, pending mount point) must not be seen by
// SameVolumeSettings at all.
const Change kChanges[] = {
    {"size", [](quil_volume_config& c) { c.sizeBytes *= 2; }, false},
    {"compression", [](quil_volume_config& c) { c.compression = 3; }, false},
    {"mountable", [](quil_volume_config& c) { c.mountable = 0; }, false},
    {"period", [](quil_volume_config& c) { c.autoSavePeriodSec = 60; }, false},
    {"image", [](quil_volume_config& c) { strcpy(c.imagePath, "/home/ada/other.qli"); }, false},
    {"source", [](quil_volume_config& c) { strcpy(c.sourcePath, "/home/ada/Work"); }, false},
    {"mount_point", [](quil_volume_config& c) { strcpy(c.mountPoint, "/mnt/quil/Other"); }, true},
    {"flags", [](quil_volume_config& c) { c.flags = QUIL_VOLUME_WIPE; }, true},
    {"no_autosave", [](quil_volume_config& c) { c.noAutoSave = 1; }, true},
    {"mode", [](quil_volume_config& c) { c.mode = 0700; }, true},
    {"pending", [](quil_volume_config& c) { strcpy(c.pendingMountPoint, "/mnt/quil/Next"); }, true},
};

TEST(VolumeEditRules, WhichFieldsCountAsSettings) {
    const quil_volume_config base = Base();
    // Identical records with identical folder text compare equal, but one trailing newline makes
    // them differ, so the folder text is not trimmed or normalised before comparing.
    EXPECT_TRUE(SameVolumeSettings(base, "a\nb", base, "a\nb"));
    EXPECT_FALSE(SameVolumeSettings(base, "a\nb", base, "a\nb\n"));  // folders compared exactly
    for (const Change& change : kChanges) {
        // A fresh copy for each edit keeps earlier edits from leaking into later checks; the
        // streamed name tells which row failed.
        quil_volume_config changed = base;
        change.apply(changed);
        EXPECT_EQ(SameVolumeSettings(base, "", changed, ""), change.sameSettings) << change.name;
    }
}

TEST(VolumeEditRules, RenameToSend) {
    // current is the mount point in use, pending the name deferred to the next mount (empty when
    // none), wanted the name the user typed.
    struct Case {
        const char* current;
        const char* pending;
        const char* wanted;
        RenameAction action;
    };
    // Traced by row: wanted equals current with nothing pending gives None; a new name gives
    // Rename; the pending name again gives None because it is already recorded; back to the
    // current name while one is pending gives CancelPending; a third name gives Rename, replacing
    // the pending one.
    const Case cases[] = {
        {"/mnt/quil/A", "", "/mnt/quil/A", RenameAction::None},
        {"/mnt/quil/A", "", "/mnt/quil/B", RenameAction::Rename},
        {"/mnt/quil/A", "/mnt/quil/B", "/mnt/quil/B", RenameAction::None},           // the pending name again
        {"/mnt/quil/A", "/mnt/quil/B", "/mnt/quil/A", RenameAction::CancelPending},  // back to the present name
        {"/mnt/quil/A", "/mnt/quil/B", "/mnt/quil/C", RenameAction::Rename},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlanRename(c.current, c.pending, c.wanted), c.action) << c.pending << " -> " << c.wanted;
}

TEST(VolumeEditRules, StoreResizeOrRemount) {
    const quil_volume_config stored = Base();
    // Four edits of the stored record: size alone (2 GiB), compression alone, both together, and
    // the wipe flag alone.
    quil_volume_config resized = stored;
    resized.sizeBytes = 2ull << 30;
    quil_volume_config recompressed = stored;
    recompressed.compression = 3;
    quil_volume_config both = resized;
    both.compression = 3;
    quil_volume_config wiped = stored;
    wiped.flags = QUIL_VOLUME_WIPE;

    struct Case {
        const char* name;
        bool mounted;
        bool deferred;
        // A reference: each row binds one of the local records above, which live until the loop
        // ends.
        const quil_volume_config& edited;
        const char* folders;
        EditAction action;
    };
    // Expected plans: no change gives Nothing, mounted or not; a deferred rename alone on a
    // mounted volume gives Remount; any change on an unmounted volume gives Store; on a mounted
    // volume a size change alone gives ResizeLive, while size with folders or compression,
    // compression alone or flags give Remount. Flags give Remount here even though
    // SameVolumeSettings ignores them.
    const Case cases[] = {
        {"unchanged", true, false, stored, "", EditAction::Nothing},
        {"unchanged_unmounted", false, false, stored, "", EditAction::Nothing},
        {"deferred_rename_alone", true, true, stored, "", EditAction::Remount},
        {"unmounted_any_change", false, false, both, "", EditAction::Store},
        {"size_only", true, false, resized, "", EditAction::ResizeLive},
        {"size_and_folders", true, false, resized, "docs", EditAction::Remount},
        {"size_and_compression", true, false, both, "", EditAction::Remount},
        {"compression", true, false, recompressed, "", EditAction::Remount},
        {"flags", true, false, wiped, "", EditAction::Remount},
        {"folders", false, false, stored, "docs", EditAction::Store},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlanEdit(c.mounted, c.deferred, stored, "", c.edited, c.folders), c.action) << c.name;
}

// Converts to UTF-8 bytes so messages can be compared with plain string literals.
std::string U(const wxString& text) { return std::string(text.utf8_str()); }

// Which steps took effect and which did not, for each step that may fail after a rename.
TEST(EditFailures, SayWhichStepsTookEffect) {
    // The reason is passed through unchanged as the first paragraph of each detail.
    const char* reason = "access denied (error 13)";
    // Each progress record differs from the default in one field: no step taken, a rename done, a
    // name deferred to the next mount, or a deferred name dropped.
    EditProgress none;
    EditProgress renamed;
    renamed.renamedTo = "/mnt/quil/pictures";
    EditProgress pending;
    pending.pendingName = "/mnt/quil/pictures";
    EditProgress dropped;
    dropped.pendingDropped = true;

    struct Case {
        const char* name;
        CommandMessage message;
        const char* headline;
        const char* detail;
    };
    // With no step taken the detail is the reason alone; otherwise a blank line follows, then a
    // sentence for the step that took effect and one for what did not. Names appear as the last
    // path part, "pictures" from "/mnt/quil/pictures". For a resize, true (size set back) adds
    // nothing about size, while false reports the stored 2ull << 30 as "2 GB".
    const Case cases[] = {
        {"store alone", EditStoreFailedMessage(reason, none), "Could not update the volume.", reason},
        {"store after a rename", EditStoreFailedMessage(reason, renamed), "Could not update the volume.",
         "access denied (error 13)\n\nThe volume was renamed to pictures. Its other changes were not stored."},
        {"store after a deferred rename", EditStoreFailedMessage(reason, pending), "Could not update the volume.",
         "access denied (error 13)\n\nIts new name pictures was recorded and takes effect when it is next mounted. "
         "Its other changes were not stored."},
        {"store after a cancelled rename", EditStoreFailedMessage(reason, dropped), "Could not update the volume.",
         "access denied (error 13)\n\nThe new name it was to get at its next mount was dropped. Its other changes "
         "were not stored."},
        {"resize, size set back", EditResizeFailedMessage(reason, none, true, 2ull << 30),
         "Could not resize the volume.", reason},
        {"resize after a deferred rename, size set back", EditResizeFailedMessage(reason, pending, true, 2ull << 30),
         "Could not resize the volume.",
         "access denied (error 13)\n\nIts new name pictures was recorded and takes effect when it is next mounted. "
         "Its size was not changed."},
        {"resize, size left stored", EditResizeFailedMessage(reason, none, false, 2ull << 30),
         "Could not resize the volume.",
         "access denied (error 13)\n\nThe new size of 2 GB was stored, but the volume keeps its present size until "
         "it is next mounted."},
        {"configuration lost", ConfigurationLostMessage(reason, "transport error", none), "Could not update the volume.",
         "access denied (error 13)\n\nIts previous configuration could not be put back either (transport error), so "
         "it is no longer configured. Add it again with its settings."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U(c.message.headline), c.headline) << c.name;
        EXPECT_EQ(U(c.message.detail), c.detail) << c.name;
        // Every edit failure carries this same style value.
        EXPECT_EQ(c.message.style, 0x204) << c.name;
    }
}

// The Resize dialog's size that could not be stored: set back, or said plainly.
TEST(EditFailures, ResizeNotStoredIsUndoneOrSaid) {
    // 64 MiB and 2 GiB in bytes.
    const uint64_t mb64 = 64ull << 20, gb2 = 2ull << 30;
    // With true the detail reports the set-back to 64 MB; with false it says the volume has 2 GB
    // now while its configuration keeps 64 MB. The style value differs from the edit-failure
    // messages.
    CommandMessage m = ResizeNotStoredMessage("/mnt/quil/photos", "access denied (error 13)", mb64, gb2, mb64, true);
    EXPECT_EQ(U(m.headline), "The new size of volume photos could not be stored.");
    EXPECT_EQ(U(m.detail), "access denied (error 13)\n\nThe volume was set back to its previous size (64 MB).");
    EXPECT_EQ(m.style, 0x104);
    m = ResizeNotStoredMessage("/mnt/quil/photos", "access denied (error 13)", mb64, gb2, mb64, false);
    EXPECT_EQ(U(m.detail), "access denied (error 13)\n\nThe volume has 2 GB now, but its configuration keeps 64 MB: "
                           "it gets that again when it is next mounted.");
    // A size of 0 is written as "no size limit", not as "0 MB".
    m = ResizeNotStoredMessage("/mnt/quil/photos", "busy", 0, gb2, 0, false);
    EXPECT_EQ(U(m.detail), "busy\n\nThe volume has 2 GB now, but its configuration keeps no size limit: it gets that "
                           "again when it is next mounted.");
}

}  // namespace
