// What the folder mirror remembers: identity maps, name sets, the mirrored map and the saved state.
#include "service/mirror/foldmap.h"
#include "service/mirror/foldsync.h"
#include "tests/service/log_capture.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace quil::test;

namespace {

// Builds a file_identity whose fields all follow from n, so different n give different identities;
// the checks below rely on the second field being n*10 (id(7) has size 70) and the first being n
// itself.
file_identity id(uint64_t n) { return file_identity{n, int64_t(n) * 10, 1000 + int64_t(n), 2000 + int64_t(n), uint32_t(n), uint32_t(n + 1)}; }

TEST(InodeMap, GrowsAndKeepsEveryEntry) {
    inode_map m{};
    // Inserts 5000 files on device 7 with inodes 1 to 5000; the fourth argument becomes the
    // entry's guard identity and the fifth its vol identity, so file i has guard.size i*10.
    for (uint64_t i = 1; i <= 5000; ++i) ASSERT_EQ(inode_map_insert(&m, {7, i}, ("p" + std::to_string(i)).c_str(), id(i), id(i + 1), 0), 0);
    EXPECT_EQ(m.count, 5000u);
    // After growing, the table is at most half full.
    EXPECT_LE(m.count * 2, m.cap);
    for (uint64_t i = 1; i <= 5000; ++i) {
        tracked_file* t = inode_map_find(&m, {7, i});
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(std::string(t->path), "p" + std::to_string(i));
        EXPECT_EQ(t->guard.size, int64_t(i) * 10);
    }
    // The device is part of the key: the same inode number elsewhere is another file.
    EXPECT_EQ(inode_map_find(&m, {8, 1}), nullptr);
    // Inserting a key that is already there replaces its path and leaves the count at 5000.
    ASSERT_EQ(inode_map_insert(&m, {7, 1}, "renamed", id(9), id(9), TRACK_CHECK_CONTENT), 0);
    EXPECT_EQ(m.count, 5000u);
    EXPECT_STREQ(inode_map_find(&m, {7, 1})->path, "renamed");
    // Inode 0 is refused with -EINVAL.
    EXPECT_EQ(inode_map_insert(&m, {7, 0}, "x", id(1), id(1), 0), -EINVAL);
    inode_map_free(&m);
}

TEST(NameSet, HashAndMembership) {
    // Together the two expectations fix one step of the hash: a one-byte name hashes to the empty
    // name's value xored with the byte and then multiplied by a fixed factor.
    EXPECT_EQ(fold_hash(""), 0x14650fb0739d0383ull);
    EXPECT_EQ(fold_hash("a"), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
    name_set s{};
    // name_set_insert answers 1 for a new name and 0 for one already held, as the next line
    // checks.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(name_set_insert(&s, ("n" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(name_set_insert(&s, "n5"), 0);
    EXPECT_TRUE(name_set_contains(&s, "n999"));
    EXPECT_FALSE(name_set_contains(&s, "n1000"));
    // Clearing empties the set but keeps its capacity, so it can be refilled without reallocating.
    name_set_clear(&s);
    EXPECT_FALSE(name_set_contains(&s, "n5"));
    EXPECT_GT(s.cap, 0u);
    name_set_free(&s);
}

// Erasing every other entry must leave each remaining entry reachable by lookup.
TEST(MirroredMap, ErasingKeepsTheRestFindable) {
    mirrored_map m{};
    for (int i = 0; i < 3000; ++i) {
        file_identity f = id(uint64_t(i) + 1);
        ASSERT_EQ(mirrored_put(&m, ("dir/" + std::to_string(i)).c_str(), MIRROR_FILE, &f), 0);
    }
    for (int i = 0; i < 3000; i += 2) mirrored_erase(&m, ("dir/" + std::to_string(i)).c_str());
    EXPECT_EQ(m.count, 1500u);
    for (int i = 0; i < 3000; ++i) {
        const mirrored_entry* e = mirrored_find(&m, ("dir/" + std::to_string(i)).c_str());
        if (i % 2) {
            ASSERT_NE(e, nullptr) << i;
            // Entry i was put with id(i+1), so its inode is i+1.
            EXPECT_EQ(e->id.ino, uint64_t(i) + 1);
        } else {
            EXPECT_EQ(e, nullptr) << i;
        }
    }
    // Erasing a path that is not in the map is accepted.
    mirrored_erase(&m, "never there");
    mirrored_free(&m);
}

// Builds a track with 300 files on device 3. Each file has guard id(i) and vol id(i*2), and odd
// inodes carry TRACK_CHECK_CONTENT. The mirrored map gets the same 300 files plus the folder "f"
// and the link "l", which makes 302 entries.
folder_track sample() {
    folder_track t{};
    t.notrack = 1;
    for (uint64_t i = 1; i <= 300; ++i) {
        EXPECT_EQ(inode_map_insert(&t.files, {3, i}, ("f/" + std::to_string(i)).c_str(), id(i), id(i * 2), i % 2 ? TRACK_CHECK_CONTENT : 0), 0);
        file_identity g = id(i);
        EXPECT_EQ(mirrored_put(&t.mirrored, ("f/" + std::to_string(i)).c_str(), MIRROR_FILE, &g), 0);
    }
    EXPECT_EQ(mirrored_put(&t.mirrored, "f", MIRROR_DIR, nullptr), 0);
    EXPECT_EQ(mirrored_put(&t.mirrored, "l", MIRROR_LINK, nullptr), 0);
    return t;
}

TEST(TrackState, SerialisesAndParsesBack) {
    folder_track t = sample();
    uint8_t* data = nullptr;
    size_t size = 0;
    // track_serialise allocates the buffer and hands it back through data; it is released with
    // free() at the end of the test.
    ASSERT_EQ(track_serialise(&t, &data, &size), 0);
    folder_track back{};
    ASSERT_EQ(track_parse(&back, data, size), 0);
    EXPECT_EQ(back.notrack, 1u);
    EXPECT_EQ(back.files.count, 300u);
    EXPECT_EQ(back.mirrored.count, 302u);
    // Inode 7 is odd, so it carries TRACK_CHECK_CONTENT, and its vol identity is id(14), so
    // vol.ino is 14.
    tracked_file* f = inode_map_find(&back.files, {3, 7});
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->path, "f/7");
    EXPECT_EQ(f->vol.ino, 14u);
    EXPECT_EQ(f->flags, TRACK_CHECK_CONTENT);
    EXPECT_EQ(mirrored_find(&back.mirrored, "l")->type, MIRROR_LINK);

    // Damage of any kind is refused, never half taken.
    std::string good(reinterpret_cast<char*>(data), size);
    // Each case damages the good bytes in one way. The "counts" case overwrites bytes 16 to 23
    // with 0xff.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing", good + "x"},
        {"magic", "X" + good.substr(1)},
        {"counts", good.substr(0, 16) + std::string(8, '\xff') + good.substr(24)},
    };
    for (const Case& c : cases) {
        folder_track bad{};
        EXPECT_EQ(track_parse(&bad, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), -EINVAL) << c.name;
        // The refused track is still freed, because the parse may have allocated before it failed.
        inode_map_free(&bad.files);
        mirrored_free(&bad.mirrored);
    }
    free(data);
    track_reset(&t);
    track_reset(&back);
}

TEST(TrackState, SavedStateAndItsBusyMarker) {
    folder_track t = sample();
    // The token is filled with 0, 1, 2, and so on; track_load only gives back state saved under
    // the same token.
    for (size_t i = 0; i < FOLD_TOKEN_BYTES; ++i) t.token[i] = uint8_t(i);
    t.has_token = 1;
    ASSERT_EQ(track_save(&t), 0);
    struct stat st;
    ASSERT_EQ(stat(FOLDSYNC_STATE_DIR, &st), 0);
    // The state folder is made readable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    folder_track loaded{};
    ASSERT_EQ(track_load(&loaded, t.token), 0);
    // A save that is not followed by a busy marker loads with full trust.
    EXPECT_EQ(loaded.trust, track_trust::full);
    EXPECT_EQ(loaded.files.count, 300u);

    // Marking the track busy before a walk makes a later load trust the saved state only loosely,
    // until the next save clears the marker.
    ASSERT_EQ(track_mark_busy(&t), 0);
    ASSERT_EQ(track_load(&loaded, t.token), 0);
    EXPECT_EQ(loaded.trust, track_trust::loose);
    ASSERT_EQ(track_save(&t), 0);  // a complete walk clears the marker
    ASSERT_EQ(track_load(&loaded, t.token), 0);
    EXPECT_EQ(loaded.trust, track_trust::full);

    // This token differs from the saved one in its first byte, so nothing is loaded: trust is none
    // and the file map is empty.
    uint8_t other[FOLD_TOKEN_BYTES] = {9};
    ASSERT_EQ(track_load(&loaded, other), 0);
    EXPECT_EQ(loaded.trust, track_trust::none);
    EXPECT_EQ(loaded.files.count, 0u);
    track_reset(&loaded);
    track_reset(&t);
}

// A journal cut by a power cut at any byte reads as the entries whole before the cut, and one damaged
// entry ends the reading there; a journal whose header is not whole, or not this mount's, is refused.
TEST(Journal, ReadsTheWholeEntriesBeforeACutOrADamage) {
    const std::string mp = "/mnt/folder";
    // Of the owner's fields, only guard_ino (8) is checked, after reading back.
    journal_owner owner{7, 8, 1000, 1000, {1, 2, 3}};
    fold_journal j;
    intent_list found{};
    // journal_begin reports in found any intents left by an earlier journal for this mount point;
    // here there are none.
    ASSERT_EQ(journal_begin(&j, mp.c_str(), owner, &found), 0);
    EXPECT_EQ(found.count, 0u);
    const file_identity f = id(5), seen = id(6);
    ASSERT_EQ(journal_note(&j, intent_kind::temporary, MIRROR_FILE, "d/.quil-new-1-1", &f), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::link, MIRROR_FILE, "d/c", &f, &seen, "a"), 0);
    ASSERT_EQ(journal_note(&j, intent_kind::set_aside, MIRROR_LINK, ".quil-new-1-2", &seen, nullptr, "ln"), 0);
    ASSERT_EQ(journal_sync(&j), 0);
    journal_close(&j);
    struct stat st;
    ASSERT_EQ(stat(FOLDSYNC_JOURNAL_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    char name[64];
    // The journal file is named after the mount point's fold_hash, written as 16 hex digits.
    snprintf(name, sizeof name, "/%016llx.journal", static_cast<unsigned long long>(fold_hash(mp.c_str())));
    const std::string path = FOLDSYNC_JOURNAL_DIR + std::string(name);
    std::string whole;
    ASSERT_EQ(read_file(path, whole), 0);
    // The header is 64 bytes plus the mount point's bytes. For "/mnt/folder" that is 75. Each
    // entry is 104 bytes plus the lengths of its path and its other name. The entries therefore
    // end at 75+104+15 = 194, at 194+104+3+1 = 302 and at 302+104+13+2 = 421.
    const size_t header = 64 + mp.size();
    const size_t ends[] = {header + 104 + 15, header + 104 + 15 + 104 + 3 + 1, whole.size()};
    ASSERT_EQ(ends[2], header + 104 + 15 + 104 + 4 + 104 + 13 + 2);
    // Every possible cut is tried, from an empty file up to the whole journal.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        ASSERT_EQ(write_file(path, whole.substr(0, cut), 0600), 0);
        journal_owner read_owner{};
        intent_list got{};
        int rc = journal_read(mp.c_str(), &read_owner, &got);
        if (cut < header) {
            EXPECT_EQ(rc, -EINVAL) << cut;
        } else {
            ASSERT_EQ(rc, 0) << cut;
            size_t want = 0;
            while (want < 3 && ends[want] <= cut) ++want;
            EXPECT_EQ(got.count, want) << cut;
            EXPECT_EQ(read_owner.guard_ino, 8u);
        }
        if (got.count == 3) {
            EXPECT_EQ(got.items[1].kind, intent_kind::link);
            EXPECT_STREQ(got.items[1].path, "d/c");
            EXPECT_STREQ(got.items[1].other, "a");
            EXPECT_TRUE(same_content(got.items[1].id, f) && same_content(got.items[1].seen, seen));
            EXPECT_STREQ(got.items[2].other, "ln");
        }
        intent_list_free(&got);
    }
    // One byte of the second entry changed: the first is all there is.
    std::string damaged = whole;
    // ends[0] is where the second entry starts, so this flips a bit 40 bytes into it.
    damaged[ends[0] + 40] ^= 1;
    ASSERT_EQ(write_file(path, damaged, 0600), 0);
    journal_owner read_owner{};
    intent_list got{};
    ASSERT_EQ(journal_read(mp.c_str(), &read_owner, &got), 0);
    EXPECT_EQ(got.count, 1u);
    intent_list_free(&got);
    // A journal that is not root's, or another mount point's under this one's name, is refused.
    ASSERT_EQ(write_file(path, whole, 0600), 0);
    // The same bytes owned by uid 1000 instead of root are refused.
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
    EXPECT_EQ(journal_read(mp.c_str(), &read_owner, &got), -EINVAL);
    fold_journal other;
    // The header records its mount point, so a journal for /mnt/other renamed under /mnt/folder's
    // file name is refused.
    ASSERT_EQ(journal_begin(&other, "/mnt/other", owner, &found), 0);
    ASSERT_EQ(journal_note(&other, intent_kind::temporary, MIRROR_FILE, ".quil-new-1-1", &f), 0);
    journal_close(&other);
    snprintf(name, sizeof name, "/%016llx.journal", static_cast<unsigned long long>(fold_hash("/mnt/other")));
    ASSERT_EQ(rename((FOLDSYNC_JOURNAL_DIR + std::string(name)).c_str(), path.c_str()), 0);
    EXPECT_EQ(journal_read(mp.c_str(), &read_owner, &got), -EINVAL);
    EXPECT_EQ(journal_drop(mp.c_str()), 0);
    // After journal_drop the file is gone, and reading it answers -ENOENT.
    EXPECT_EQ(journal_read(mp.c_str(), &read_owner, &got), -ENOENT);
}

// The journal's own small disk, of `pages` pages of 4 KiB.
void journal_disk(int pages) {
    (void)mkdir("/var/lib/quilmemd", 0700);
    (void)mkdir(FOLDSYNC_JOURNAL_DIR, 0700);
    // A tmpfs of pages*4 KiB, for example 8k for 2 pages, lets the test run the journal's disk out
    // of room.
    const std::string options = "size=" + std::to_string(pages * 4) + "k,mode=0700";
    ASSERT_EQ(mount("tmpfs", FOLDSYNC_JOURNAL_DIR, "tmpfs", 0, options.c_str()), 0) << strerror(errno);
}

// Fills the journal's disk with a file of its own; the filler's path.
std::string fill_journal_disk() {
    const std::string filler = FOLDSYNC_JOURNAL_DIR + std::string("/filler");
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string page(4096, 'f');
    // Writes pages until write fails or writes nothing, which is when the disk is full.
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
    return filler;
}

// An entry the full disk takes only in part is cut back off the journal and answers the error; the
// entries noted once there is room again are read after the ones before it, and a journal taken up
// after a torn entry goes on after its last whole one.
TEST(Journal, AnEntryNotWrittenWholeIsCutBackOff) {
    // Two pages hold only a few entries of about 600 bytes each.
    journal_disk(2);
    const std::string mp = "/mnt/folder";
    journal_owner owner{7, 8, 1000, 1000, {4, 5, 6}};
    fold_journal j;
    intent_list found{};
    ASSERT_EQ(journal_begin(&j, mp.c_str(), owner, &found), 0);
    const file_identity f = id(5);
    std::vector<std::string> noted;
    auto note = [&](int n) {
        // Each path is "dN/" followed by 500 x's, so an entry takes 104+503 bytes for n below 10
        // and 104+504 bytes from n = 10 up.
        std::string path = "d" + std::to_string(n) + "/" + std::string(500, 'x');
        int rc = journal_note(&j, intent_kind::temporary, MIRROR_FILE, path.c_str(), &f);
        // Only notes that answered 0 are recorded; these are exactly what the journal must read
        // back.
        if (rc == 0) noted.push_back(path);
        return rc;
    };
    ASSERT_EQ(note(0), 0);
    const std::string filler = fill_journal_disk();
    char name[64];
    snprintf(name, sizeof name, "/%016llx.journal", static_cast<unsigned long long>(fold_hash(mp.c_str())));
    const std::string path = FOLDSYNC_JOURNAL_DIR + std::string(name);
    struct stat before, after;
    int rc = 0, n = 1;
    // Notes are added until one fails; before holds the size from just before the failing note.
    for (; rc == 0 && n < 20; ++n) {
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        rc = note(n);
    }
    EXPECT_EQ(rc, -ENOSPC);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "the torn entry stays";
    // The expected size is the header plus 104 plus the path length for each note that succeeded;
    // none of these entries has an other name.
    off_t whole = off_t(64 + mp.size());
    for (const std::string& p : noted) whole += off_t(104 + p.size());
    EXPECT_EQ(after.st_size, whole) << "the journal holds more than its whole entries";
    ASSERT_EQ(unlink(filler.c_str()), 0);
    // Once the filler is gone there is room again, and the new entries must follow the earlier
    // ones.
    EXPECT_EQ(note(n++), 0);
    EXPECT_EQ(note(n++), 0);
    ASSERT_EQ(journal_sync(&j), 0);
    journal_close(&j);

    // Read back: every entry that answered 0, in order.
    auto read_back = [&](const char* why) {
        journal_owner read_owner{};
        intent_list got{};
        ASSERT_EQ(journal_read(mp.c_str(), &read_owner, &got), 0);
        ASSERT_EQ(got.count, noted.size()) << why;
        for (size_t i = 0; i < noted.size(); ++i) EXPECT_EQ(got.items[i].path, noted[i]) << why << ": " << i;
        intent_list_free(&got);
    };
    read_back("after the full disk");

    // A power cut tore the last entry: the write-back that takes the journal up goes on after it.
    std::string bytes;
    ASSERT_EQ(read_file(path, bytes), 0);
    // Appends the journal's last 300 bytes again. That is less than one entry, so it reads as a
    // torn tail after the last whole entry.
    ASSERT_EQ(write_file(path, bytes + bytes.substr(bytes.size() - 300), 0600), 0);
    ASSERT_EQ(journal_begin(&j, mp.c_str(), owner, &found), 0);
    // Taking the journal up reports each whole entry, and the next note must be written after
    // them, where the torn bytes were.
    EXPECT_EQ(found.count, noted.size());
    EXPECT_EQ(note(n++), 0);
    journal_close(&j);
    intent_list_free(&found);
    read_back("after the torn entry");
    EXPECT_EQ(journal_drop(mp.c_str()), 0);
}

// The mount point a journal's log lines name is shown escaped: a C1 control or a line break in it
// reaches the log as text.
TEST(Journal, ItsLogLinesShowTheMountPointEscaped) {
    LogCapture log;
    // The mount point holds the two bytes of a C1 control and a line break, which could inject a
    // forged log line if they were written out as they are.
    const std::string mp = "/mnt/a\xc2\x9b" "31mb\nquilmemd: forged";
    (void)mkdir("/var/lib/quilmemd", 0700);
    (void)mkdir(FOLDSYNC_JOURNAL_DIR, 0700);
    char name[64];
    snprintf(name, sizeof name, "/%016llx.journal", static_cast<unsigned long long>(fold_hash(mp.c_str())));
    // A file that is not a journal, under this mount point's name, makes recovery log the damage;
    // recovery still answers 0.
    ASSERT_EQ(write_file(FOLDSYNC_JOURNAL_DIR + std::string(name), "not a journal", 0600), 0);
    EXPECT_EQ(foldsync_recover(mp.c_str()), 0);
    const std::string got = log.take();
    EXPECT_NE(got.find("foldsync: [/mnt/a\\xc2\\x9b31mb\\nquilmemd: forged]: the journal of a write-back is damaged"),
              std::string::npos)
        << got;
    // The raw control bytes must not reach the log.
    EXPECT_EQ(got.find("\xc2\x9b"), std::string::npos) << got;
}

TEST(TrackTable, SlotsByMountPoint) {
    // With true, foldsync_track takes a slot for a new mount point; with false it only looks one
    // up.
    folder_track* a = foldsync_track("/mnt/a", true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(foldsync_track("/mnt/a", false), a);
    EXPECT_EQ(foldsync_track("/mnt/b", false), nullptr);
    std::vector<std::string> paths;
    // Together with /mnt/a, this fills all FOLDSYNC_TRACK_SLOTS slots.
    for (int i = 1; i < FOLDSYNC_TRACK_SLOTS; ++i) {
        paths.push_back("/mnt/v" + std::to_string(i));
        ASSERT_NE(foldsync_track(paths.back().c_str(), true), nullptr);
    }
    // When every slot is taken, a new mount point gets nullptr.
    EXPECT_EQ(foldsync_track("/mnt/full", true), nullptr);
    // Releasing /mnt/a frees its slot, so /mnt/full then fits.
    foldsync_track_release("/mnt/a");
    EXPECT_EQ(foldsync_track("/mnt/a", false), nullptr);
    EXPECT_NE(foldsync_track("/mnt/full", true), nullptr);
    for (const std::string& p : paths) foldsync_track_release(p.c_str());
    foldsync_track_release("/mnt/full");
}

}  // namespace
