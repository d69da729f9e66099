// Generations of one image file: incremental saves write little and keep the previous generation
// restorable, compaction bounds the file, and damaged files are refused without being changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "module/image.h"
#include "module/image_internal.h"
#include "tests/module/image_fixture.h"
#include "tests/support/sandbox.h"

namespace {

using namespace image_test;

class ImageFile : public testing::Test {
 protected:
  void SetUp() override {
    base_ = quil::test::sandbox_scratch();
    mkdir((base_ + "/src").c_str(), 0755);
    src_ = open((base_ + "/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    image_ = open((base_ + "/volume.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(src_, 0);
    ASSERT_GE(image_, 0);
  }
  void TearDown() override {
    close(src_);
    close(image_);
  }
  // A fresh empty folder to restore into.
  int fresh_dir() {
    std::string p = base_ + "/dst" + std::to_string(++dirs_);
    mkdir(p.c_str(), 0755);
    return open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // Restores the image into a fresh folder; the result and, on success, the tree's digest.
  int restore(std::string* digest, image_header_info* info = nullptr) {
    int dst = fresh_dir();
    int r = image_restore(image_, dst, info, nullptr);
    if (r == 0 && digest) *digest = tree_digest(dst);
    close(dst);
    return r;
  }
  uint64_t image_size() {
    struct stat st;
    fstat(image_, &st);
    return static_cast<uint64_t>(st.st_size);
  }
  void fill(uint32_t seed) {
    for (int i = 0; i < 40; ++i) put_file(src_, ("data" + std::to_string(i)).c_str(), random_bytes(512 * 1024, seed + i));
    put_file(src_, "notes.txt", text_bytes(200 * 1024, seed));
  }

  std::string base_;
  int src_ = -1, image_ = -1, dirs_ = 0;
};

TEST_F(ImageFile, SmallChangeWritesLittleAndKeepsPreviousGeneration) {
  fill(1);
  image_save_result first{}, second{};
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, &first, nullptr), 0);
  const std::string gen1 = tree_digest(src_);

  // About 1%: 200 KiB rewritten inside one file, and one new file.
  int fd = openat(src_, "data7", O_WRONLY | O_CLOEXEC);
  std::string patch = random_bytes(200 * 1024, 99);
  ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), 100 * 1024), static_cast<ssize_t>(patch.size()));
  close(fd);
  put_file(src_, "new.txt", "new file");
  ASSERT_EQ(image_save(src_, image_, 2, 0, 1, false, &second, nullptr), 0);
  const std::string gen2 = tree_digest(src_);

  EXPECT_EQ(second.generation, 2u);
  EXPECT_GT(second.reused, 18ull << 20);
  EXPECT_LT(second.written * 10, second.bytes) << "written " << second.written << " of " << second.bytes;
  EXPECT_EQ(second.bytes, image_size());
  EXPECT_EQ(read_copy(image_, 0).generation + read_copy(image_, 1).generation, 3u);  // one copy each

  std::string got;
  image_header_info info{};
  ASSERT_EQ(restore(&got, &info), 0);
  EXPECT_EQ(info.generation, 2u);
  EXPECT_FALSE(info.newer_damaged);
  EXPECT_EQ(got, gen2);

  // The copy of generation 2 destroyed: generation 1 is still complete, and the caller learns that it
  // stands in for generation 2.
  int slot2 = read_copy(image_, 0).generation == 2 ? 0 : 1;
  char junk[16] = "broken";
  ASSERT_EQ(pwrite(image_, junk, sizeof junk, slot2 * 4096 + 200), static_cast<ssize_t>(sizeof junk));
  ASSERT_EQ(restore(&got, &info), 0);
  EXPECT_EQ(info.generation, 1u);
  EXPECT_TRUE(info.newer_damaged);
  EXPECT_EQ(info.damaged_generation, 2u);
  EXPECT_EQ(got, gen1);
  image_header_info probe{};
  ASSERT_EQ(image_read_header(image_, &probe), 0);
  EXPECT_TRUE(probe.newer_damaged);
  EXPECT_EQ(probe.damaged_generation, 2u);
  // Even its magic gone, the damaged copy may have been the newer one.
  ASSERT_EQ(pwrite(image_, junk, sizeof junk, slot2 * 4096), static_cast<ssize_t>(sizeof junk));
  ASSERT_EQ(image_read_header(image_, &probe), 0);
  EXPECT_TRUE(probe.newer_damaged);
  EXPECT_EQ(probe.damaged_generation, 0u);

  // A generation not above the newest in the file is raised past it.
  image_save_result third{};
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, &third, nullptr), 0);
  EXPECT_EQ(third.generation, 2u);
  ASSERT_EQ(restore(&got, &info), 0);
  EXPECT_EQ(got, gen2);
}

TEST_F(ImageFile, CompactionBoundsTheFileAcrossRewrites) {
  const uint64_t data = 41 * 512 * 1024;
  std::string got;
  for (uint32_t gen = 1; gen <= 6; ++gen) {
    fill(gen * 1000);  // every byte changes: the previous generation's chunks all die
    image_save_result res{};
    ASSERT_EQ(image_save(src_, image_, gen, 0, 0, false, &res, nullptr), 0);
    EXPECT_EQ(res.generation, gen);
    EXPECT_LT(image_size(), 2 * data + (4u << 20)) << "generation " << gen;
    for (int slot = 0; slot < 2; ++slot) EXPECT_TRUE(read_copy(image_, slot).valid);
    ASSERT_EQ(restore(&got), 0) << "generation " << gen;
    EXPECT_EQ(got, tree_digest(src_)) << "generation " << gen;
  }
}

// The image on a file system with room for two generations and a little more: every full rewrite
// saves, so no save ever needs more than the two generations.
TEST_F(ImageFile, RewritesNeverNeedRoomForMoreThanTwoGenerations) {
  const std::string small = base_ + "/two";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mount("two", small.c_str(), "tmpfs", 0, "size=44m"), 0);  // two generations of 20.5 MiB
  int image = open((small + "/vol.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(image, 0);
  for (uint32_t gen = 1; gen <= 6; ++gen) {
    fill(gen * 1000);
    image_save_result res{};
    ASSERT_EQ(image_save(src_, image, gen, 0, 0, false, &res, nullptr), 0) << "generation " << gen;
    int dst = fresh_dir();
    ASSERT_EQ(image_restore(image, dst, nullptr, nullptr), 0) << "generation " << gen;
    EXPECT_EQ(tree_digest(dst), tree_digest(src_)) << "generation " << gen;
    close(dst);
  }
  close(image);
  ASSERT_EQ(umount2(small.c_str(), MNT_DETACH), 0);
}

TEST_F(ImageFile, TheSpaceOfDeadGenerationsIsUsedAgain) {
  auto files = [&](int count, uint32_t seed) {
    for (int i = 0; i < 40; ++i) unlinkat(src_, ("data" + std::to_string(i)).c_str(), 0);
    for (int i = 0; i < count; ++i) put_file(src_, ("data" + std::to_string(i)).c_str(), random_bytes(1 << 20, seed + i));
  };
  auto save = [&](uint64_t gen) {
    image_save_result res{};
    EXPECT_EQ(image_save(src_, image_, gen, 0, 1, false, &res, nullptr), 0);
    std::string got;
    EXPECT_EQ(restore(&got), 0) << "generation " << gen;
    EXPECT_EQ(got, tree_digest(src_)) << "generation " << gen;
    EXPECT_EQ(res.bytes, image_size());
    return res;
  };
  files(4, 100);
  save(1);
  files(0, 0);
  put_file(src_, "small", "small");
  save(2);  // the 4 MiB of generation 1 are dead now
  files(12, 200);
  save(3);  // they hold 4 of the 12 new MiB
  EXPECT_LT(image_size(), 13ull << 20);
  image_save_result same = save(4);  // nothing changed: only a manifest part, the index and a header copy
  EXPECT_LT(same.written, 64u * 1024);
  EXPECT_GT(same.reused, 11ull << 20);
  files(12, 300);
  save(5);  // beside generation 4, which stays whole until generation 5 is
  EXPECT_LT(image_size(), 26ull << 20);
  files(12, 400);
  save(6);  // in the place of generation 4
  EXPECT_LT(image_size(), 26ull << 20);
  files(2, 500);
  save(7);
  save(8);  // the volume shrank: its two MiB are written afresh at the start and the rest let go
  EXPECT_LT(image_size(), 3ull << 20);
}

TEST_F(ImageFile, AFileWithoutImageHeadersIsStartedAfresh) {
  put_file(image_, ("/proc/self/fd/" + std::to_string(image_)).c_str(), random_bytes(5 << 20, 1));
  fill(3);
  image_header_info info{};
  EXPECT_EQ(image_read_header(image_, &info), -EBADMSG);
  image_save_result res{};
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, &res, nullptr), 0);
  EXPECT_EQ(res.bytes, image_size());
  std::string got;
  ASSERT_EQ(restore(&got), 0);
  EXPECT_EQ(got, tree_digest(src_));
}

// Programs keep changing their tree while it is saved: folders are removed and made again, files are
// replaced by links, files with two names lose one. Every save succeeds, counts what went away while
// it read, and what it restores holds every entry that stayed the whole time, with its content.
TEST_F(ImageFile, ATreeChangingDuringTheSaveIsSavedWithoutWhatVanished) {
  ASSERT_EQ(mkdirat(src_, "keep", 0755), 0);
  int keep = openat(src_, "keep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 300; ++i) put_file(keep, ("f" + std::to_string(i)).c_str(), text_bytes(200 + i * 13, i));
  ASSERT_EQ(linkat(keep, "f1", keep, "f1-again", 0), 0);
  const std::string kept = tree_digest(keep);
  ASSERT_EQ(mkdirat(src_, "churn", 0755), 0);
  int churn = openat(src_, "churn", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (uint32_t round = 0; !stop; ++round) {
      for (int d = 0; d < 16; ++d) {
        const std::string dir = "d" + std::to_string(d);
        (void)mkdirat(churn, dir.c_str(), 0755);
        int fd = openat(churn, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)mkdirat(fd, "sub", 0755);
        put_file(fd, "a", text_bytes(3000, round));
        (void)linkat(fd, "a", fd, "b", 0);
        put_file(fd, "c", "c");
        (void)unlinkat(fd, "a", 0);
        (void)unlinkat(fd, "c", 0);
        (void)symlinkat("a", fd, "c");
        (void)unlinkat(fd, "b", 0);
        (void)unlinkat(fd, "c", 0);
        (void)unlinkat(fd, "sub", AT_REMOVEDIR);
        close(fd);
        (void)unlinkat(churn, dir.c_str(), AT_REMOVEDIR);
      }
    }
  });
  // Forty saves, and more until one has met an entry that went away while it read the tree.
  int failed = 0;
  uint64_t vanished = 0;
  for (int i = 0; i < 40 || (vanished == 0 && i < 1000); ++i) {
    image_save_result res{};
    int r = image_save(src_, image_, 0, 0, 1, false, &res, nullptr);
    vanished += r == 0 ? res.vanished : 0;
    if (r != 0) {
      ADD_FAILURE() << "save " << i << ": " << strerror(-r);
      if (++failed == 3) break;
      continue;
    }
    int dst = fresh_dir();
    r = image_restore(image_, dst, nullptr, nullptr);
    if (r != 0) {
      close(dst);
      ADD_FAILURE() << "restore after save " << i << ": " << strerror(-r);
      if (++failed == 3) break;
      continue;
    }
    int back = openat(dst, "keep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(tree_digest(back), kept) << "save " << i;
    close(back);
    close(dst);
  }
  stop = true;
  changer.join();
  EXPECT_GT(vanished, 0u);
  close(churn);
  close(keep);
}

// Saves with reuse hints; the number of files read.
uint64_t save_reading(int src, int image, const image_reuse* reuse, image_save_result* res = nullptr) {
  image_io io{};
  EXPECT_EQ(image_save(src, image, 1, 0, 1, false, res, &io, reuse), 0);
  return io.reads;
}

// Lets the clock move past every change made so far: a file changed in the same clock tick as the
// save that reads it is read again by the next save.
void let_clock_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST_F(ImageFile, FilesUnchangedSinceTheLastSaveAreNotReadAgain) {
  fill(11);
  mkdirat(src_, "sub", 0755);
  put_file(src_, "sub/inner", "inner");
  let_clock_pass();
  EXPECT_EQ(save_reading(src_, image_, nullptr), 42u);
  EXPECT_EQ(save_reading(src_, image_, nullptr), 0u);

  // A change of content, of attributes only, a rename and a new file: each changed file is read.
  put_file(src_, "data3", random_bytes(512 * 1024, 500));
  int fd = openat(src_, "data4", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(fsetxattr(fd, "user.tag", "1", 1, 0), 0);
  close(fd);
  ASSERT_EQ(renameat(src_, "sub/inner", src_, "moved"), 0);
  put_file(src_, "fresh", "fresh");
  let_clock_pass();
  EXPECT_EQ(save_reading(src_, image_, nullptr), 4u);
  std::string got;
  ASSERT_EQ(restore(&got), 0);
  EXPECT_EQ(got, tree_digest(src_));

  // Told to, or for a file some process maps shared, the save reads all the same.
  image_reuse all{.reread = true};
  EXPECT_EQ(save_reading(src_, image_, &all), 43u);
  struct stat st;
  ASSERT_EQ(fstatat(src_, "data5", &st, 0), 0);
  uint64_t ino = st.st_ino;
  image_reuse mapped{.mapped = &ino, .mapped_count = 1};
  EXPECT_EQ(save_reading(src_, image_, &mapped), 1u);
}

// Once a mapped page is writable, writes through it move no time: a file that was mapped shared at a
// save is read again by the next one, even when nothing maps it any more.
TEST_F(ImageFile, AFileMappedAtASaveIsReadAgainByTheNext) {
  put_file(src_, "mapped", std::string(8192, 'a'));
  int fd = openat(src_, "mapped", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* map = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  memset(map, 'b', 8192);  // the pages are writable from here on
  let_clock_pass();
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  uint64_t ino = st.st_ino;
  image_reuse hint{.mapped = &ino, .mapped_count = 1};
  EXPECT_EQ(save_reading(src_, image_, &hint), 1u);
  memset(map, 'c', 8192);  // no fault, no new time
  ASSERT_EQ(munmap(map, 8192), 0);
  close(fd);
  struct stat now;
  ASSERT_EQ(fstatat(src_, "mapped", &now, 0), 0);
  ASSERT_EQ(now.st_ctim.tv_nsec, st.st_ctim.tv_nsec) << "the kernel moved the time: the case is not shown";
  EXPECT_EQ(save_reading(src_, image_, nullptr), 1u);
  std::string got;
  ASSERT_EQ(restore(&got), 0);
  EXPECT_EQ(got, tree_digest(src_));
  EXPECT_NE(got.find(" h" + std::to_string(file_hash(src_, "mapped"))), std::string::npos);
}

// Many files, one changed: the manifest's parts that did not change are kept.
TEST_F(ImageFile, ASmallChangeInALargeTreeWritesLittleOfTheManifest) {
  for (int d = 0; d < 20; ++d) {
    std::string dir = "d" + std::to_string(d);
    mkdirat(src_, dir.c_str(), 0755);
    for (int f = 0; f < 1000; ++f)
      put_file(src_, (dir + "/file" + std::to_string(f)).c_str(), text_bytes(100 + f % 300, d * 1000 + f));
  }
  let_clock_pass();
  image_save_result first{}, second{};
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, &first, nullptr), 0);
  put_file(src_, "d7/file500", "changed");
  let_clock_pass();
  ASSERT_EQ(image_save(src_, image_, 2, 0, 1, false, &second, nullptr), 0);
  EXPECT_LT(second.written, 64u * 1024) << "of " << first.written;
  EXPECT_GT(second.reused, first.bytes * 9 / 10);
  std::string got;
  ASSERT_EQ(restore(&got), 0);
  EXPECT_EQ(got, tree_digest(src_));
}

// An image of the stand-in's first body format: a restore refuses it and leaves it alone; a save
// writes a whole new generation, switching the header copies only once it is complete.
TEST_F(ImageFile, AnOlderBodyIsRefusedByRestoreAndReplacedBySave) {
  fill(21);
  ASSERT_EQ(image_save(src_, image_, 5, 0, 1, false, nullptr, nullptr), 0);
  for (int slot = 0; slot < 2; ++slot) {
    uint8_t block[4096];
    ASSERT_EQ(pread(image_, block, sizeof block, slot * 4096), 4096);
    quil_image::header h;
    ASSERT_TRUE(quil_image::header_decode(block, &h));
    h.body_format = 0;
    quil_image::header_encode(h, block);
    ASSERT_EQ(pwrite(image_, block, sizeof block, slot * 4096), 4096);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(image_);
  const uint64_t before = file_hash(image_, path.c_str());
  image_header_info info{};
  EXPECT_EQ(image_read_header(image_, &info), 0);  // the header itself is sound
  EXPECT_EQ(info.generation, 5u);
  EXPECT_EQ(restore(nullptr), -EPROTONOSUPPORT);
  EXPECT_EQ(file_hash(image_, path.c_str()), before);

  image_save_result res{};
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, &res, nullptr), 0);
  EXPECT_EQ(res.generation, 6u);
  EXPECT_EQ(res.reused, 0u);
  EXPECT_EQ(res.bytes, image_size());
  for (int slot = 0; slot < 2; ++slot) EXPECT_EQ(read_copy(image_, slot).generation, 6u);
  std::string got;
  ASSERT_EQ(restore(&got), 0);
  EXPECT_EQ(got, tree_digest(src_));
}

// Writes header copy `slot` as `h` with another generation.
void put_header(int image, int slot, quil_image::header h, uint64_t generation) {
  uint8_t block[4096];
  h.generation = generation;
  quil_image::header_encode(h, block);
  ASSERT_EQ(pwrite(image, block, sizeof block, slot * 4096), 4096);
}

// The generation counter's end, 2^64-1: a header copy holding it counts as damaged, and the saves that
// would reach it and go past it start the counter again, so that every restore gives the last save.
TEST_F(ImageFile, TheGenerationCountersEndNeverMakesAnOlderGenerationWin) {
  constexpr uint64_t kEnd = UINT64_MAX;
  fill(31);
  ASSERT_EQ(image_save(src_, image_, 5, 0, 1, false, nullptr, nullptr), 0);
  const std::string first = tree_digest(src_);
  uint8_t block[4096];
  ASSERT_EQ(pread(image_, block, sizeof block, 0), 4096);
  quil_image::header saved;
  ASSERT_TRUE(quil_image::header_decode(block, &saved));
  std::string got;
  image_header_info info{};

  put_header(image_, 0, saved, kEnd);
  put_header(image_, 1, saved, kEnd);
  EXPECT_EQ(image_read_header(image_, &info), -EBADMSG);
  EXPECT_EQ(restore(nullptr), -EBADMSG);

  put_header(image_, 1, saved, kEnd - 1);
  ASSERT_EQ(restore(&got, &info), 0);
  EXPECT_EQ(info.generation, kEnd - 1);
  EXPECT_TRUE(info.newer_damaged);
  EXPECT_EQ(info.damaged_generation, kEnd);
  EXPECT_EQ(got, first);

  // As the stand-in saves: the newest generation in the file, plus one.
  for (uint64_t expect : {1u, 2u}) {
    put_file(src_, "notes.txt", text_bytes(1000, static_cast<uint32_t>(expect)));
    ASSERT_EQ(image_read_header(image_, &info), 0);
    image_save_result res{};
    ASSERT_EQ(image_save(src_, image_, info.generation + 1, 0, 1, false, &res, nullptr), 0);
    EXPECT_EQ(res.generation, expect);
    ASSERT_EQ(restore(&got, &info), 0);
    EXPECT_EQ(info.generation, expect);
    EXPECT_FALSE(info.newer_damaged);
    EXPECT_EQ(got, tree_digest(src_)) << "after the save of generation " << expect;
  }
  for (int slot = 0; slot < 2; ++slot) EXPECT_LE(read_copy(image_, slot).generation, 2u);
}

// A save that fails for want of space (here: the image's file system is full) must give back what it
// appended, and a first save into a new, empty file must leave it empty: a file without headers could
// no longer be mounted.
TEST_F(ImageFile, AFailedSaveGivesItsSpaceBack) {
  const std::string small = base_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  ASSERT_EQ(mount("small", small.c_str(), "tmpfs", 0, "size=6m"), 0);
  int image = open((small + "/vol.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(image, 0);
  auto size_of = [](int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
  };

  put_file(src_, "big", random_bytes(8 << 20, 1));
  EXPECT_EQ(image_save(src_, image, 1, 0, 0, false, nullptr, nullptr), -ENOSPC);
  EXPECT_EQ(size_of(image), 0u) << "the failed first save leaves a new image";

  unlinkat(src_, "big", 0);
  put_file(src_, "small", random_bytes(1 << 20, 2));
  image_save_result first{};
  ASSERT_EQ(image_save(src_, image, 1, 0, 0, false, &first, nullptr), 0);
  const std::string gen1 = tree_digest(src_);
  const uint64_t committed = size_of(image);
  EXPECT_EQ(first.bytes, committed);

  put_file(src_, "big", random_bytes(8 << 20, 3));
  EXPECT_EQ(image_save(src_, image, 2, 0, 0, false, nullptr, nullptr), -ENOSPC);
  EXPECT_EQ(size_of(image), committed) << "the failed save keeps none of the space it took";
  image_header_info info{};
  int dst = fresh_dir();
  ASSERT_EQ(image_restore(image, dst, &info, nullptr), 0);
  EXPECT_EQ(info.generation, 1u);
  EXPECT_EQ(tree_digest(dst), gen1);
  close(dst);
  close(image);
  ASSERT_EQ(umount2(small.c_str(), MNT_DETACH), 0);
}

// Damage outside the stand-in to a block that an earlier generation wrote and the next save keeps
// (64 KiB zeroed in the middle of the image, one byte flipped there): a save that checks what it
// keeps writes what the block held again from the tree, whether it reads every file (as the final
// save does) or only those that changed, and the image restores.
struct KeptDamage {
  const char* name;
  bool reread;
  void (*apply)(int fd, uint64_t size);
};

void PrintTo(const KeptDamage& d, std::ostream* os) { *os << d.name; }

void zero_middle(int fd, uint64_t size) {
  const std::string zeros(64 * 1024, '\0');
  ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(size / 2 - zeros.size() / 2)), ssize_t(zeros.size()));
}

void flip_middle(int fd, uint64_t size) {
  unsigned char c;
  ASSERT_EQ(pread(fd, &c, 1, static_cast<off_t>(size / 2)), 1);
  c ^= 0x01;
  ASSERT_EQ(pwrite(fd, &c, 1, static_cast<off_t>(size / 2)), 1);
}

const KeptDamage kKeptDamages[] = {
    {"ZeroedReadingEveryFile", true, zero_middle},
    {"ZeroedReadingChangedFiles", false, zero_middle},
    {"FlippedReadingEveryFile", true, flip_middle},
    {"FlippedReadingChangedFiles", false, flip_middle},
};

class KeptBlockDamage : public ImageFile, public testing::WithParamInterface<KeptDamage> {};

TEST_P(KeptBlockDamage, IsWrittenAgainByACheckingSave) {
  fill(31);
  let_clock_pass();
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, nullptr, nullptr), 0);
  put_file(src_, "new.txt", text_bytes(5000, 32));
  GetParam().apply(image_, image_size());
  std::string digest;
  ASSERT_EQ(restore(&digest), -EBADMSG);

  image_reuse reuse;
  reuse.reread = GetParam().reread;
  reuse.verify = true;
  image_save_result res{};
  image_io io{};
  ASSERT_EQ(image_save(src_, image_, 2, 0, 1, false, &res, &io, &reuse), 0);
  EXPECT_GE(res.damaged, 1u);
  EXPECT_GT(res.reused, 0u);  // the undamaged blocks stay
  if (!reuse.reread) {
    EXPECT_LE(io.reads, 3u) << "beside the new file, only what the damaged block held is read";
  }
  ASSERT_EQ(restore(&digest), 0);
  EXPECT_EQ(digest, tree_digest(src_));

  // The next save builds on the repaired generation.
  res = {};
  ASSERT_EQ(image_save(src_, image_, 3, 0, 1, false, &res, nullptr, &reuse), 0);
  EXPECT_EQ(res.damaged, 0u);
  ASSERT_EQ(restore(&digest), 0);
  EXPECT_EQ(digest, tree_digest(src_));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptBlockDamage, testing::ValuesIn(kKeptDamages),
                         [](const testing::TestParamInfo<KeptDamage>& i) { return std::string(i.param.name); });

struct Damage {
  const char* name;
  int expect_header;  // result of image_read_header afterwards
  void (*apply)(int fd, uint64_t size);
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

void flip(int fd, uint64_t at) {
  unsigned char c;
  ASSERT_EQ(pread(fd, &c, 1, static_cast<off_t>(at)), 1);
  c ^= 0x5a;
  ASSERT_EQ(pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
}

const Damage kDamages[] = {
    {"TruncatedManifest", 0, [](int fd, uint64_t size) { ASSERT_EQ(ftruncate(fd, size - 100), 0); }},
    {"TruncatedInsideChunks", 0, [](int fd, uint64_t) { ASSERT_EQ(ftruncate(fd, 8192 + 300000), 0); }},
    {"HeadersOnly", 0, [](int fd, uint64_t) { ASSERT_EQ(ftruncate(fd, 8192), 0); }},
    {"ShortFile", -EBADMSG, [](int fd, uint64_t) { ASSERT_EQ(ftruncate(fd, 3000), 0); }},
    {"FlippedChunkByte", 0, [](int fd, uint64_t) { flip(fd, 8192 + 1000); }},
    {"FlippedLastChunkByte", 0, [](int fd, uint64_t size) { flip(fd, size / 2 + 8192); }},
    {"FlippedIndexByte", 0, [](int fd, uint64_t size) { flip(fd, size - 10); }},
    {"FlippedMemberTable", 0, [](int fd, uint64_t) { flip(fd, 8192 + 32 + 5); }},
    {"FlippedManifestPart", 0, [](int fd, uint64_t) {
       // The index is the last block; the manifest's parts lie just before it.
       uint8_t block[4096];
       ASSERT_EQ(pread(fd, block, sizeof block, 0), 4096);
       quil_image::header h;
       ASSERT_TRUE(quil_image::header_decode(block, &h));
       flip(fd, h.base + h.index_off - 40);
     }},
    {"BothHeaderCopies", -EBADMSG, [](int fd, uint64_t) { flip(fd, 100); flip(fd, 4096 + 100); }},
};

class ImageDamage : public ImageFile, public testing::WithParamInterface<Damage> {};

TEST_P(ImageDamage, IsRefusedAndTheFileLeftAlone) {
  fill(7);
  ASSERT_EQ(image_save(src_, image_, 1, 0, 1, false, nullptr, nullptr), 0);
  GetParam().apply(image_, image_size());
  const uint64_t before = file_hash(image_, ("/proc/self/fd/" + std::to_string(image_)).c_str());
  const uint64_t size = image_size();

  image_header_info info{};
  EXPECT_EQ(image_read_header(image_, &info), GetParam().expect_header);
  EXPECT_EQ(restore(nullptr), -EBADMSG);
  EXPECT_EQ(image_size(), size);
  EXPECT_EQ(file_hash(image_, ("/proc/self/fd/" + std::to_string(image_)).c_str()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageDamage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace
