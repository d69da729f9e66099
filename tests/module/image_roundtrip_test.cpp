// Image save and restore of a rich tree at every level: the restored tree matches byte for byte and
// attribute for attribute, and both header copies read as the desktop's probe reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module/image.h"
#include "tests/module/image_fixture.h"
#include "tests/support/sandbox.h"

namespace {

using namespace image_test;

int open_dir_at(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

struct Dirs {
  std::string base = quil::test::sandbox_scratch();
  int src = -1, dst = -1, image = -1;
  Dirs() {
    mkdir((base + "/src").c_str(), 0755);
    mkdir((base + "/dst").c_str(), 0755);
    src = open_dir_at(base + "/src");
    dst = open_dir_at(base + "/dst");
    image = open((base + "/volume.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~Dirs() {
    close(src);
    close(dst);
    close(image);
  }
};

class ImageLevel : public testing::TestWithParam<uint32_t> {};

TEST_P(ImageLevel, RoundTripKeepsEveryAttribute) {
  const uint32_t level = GetParam();
  Dirs d;
  build_rich_tree(d.src);
  const std::string before = tree_digest(d.src);
  for (const char* feature : {"x:trusted.pipe", "x:user.comment", "x:trusted.folder", "group(a/hl1)", "-> ..", " [5242880,"})
    ASSERT_NE(before.find(feature), std::string::npos) << "the tree lacks " << feature;

  image_save_result res{};
  image_io io{};
  ASSERT_EQ(image_save(d.src, d.image, 1, 64ull << 20, level, false, &res, &io), 0);
  EXPECT_EQ(res.generation, 1u);
  struct stat st;
  ASSERT_EQ(fstat(d.image, &st), 0);
  EXPECT_EQ(res.bytes, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(res.written, res.bytes);  // a first save writes the whole file
  EXPECT_EQ(res.reused, 0u);
  EXPECT_GE(io.read_bytes, 8000000u);
  EXPECT_GT(io.reads, 300u);
  if (level > 0) {
    EXPECT_LT(res.bytes, 10ull << 20);  // text and small files compress
  }

  for (int slot = 0; slot < 2; ++slot) {
    header_copy h = read_copy(d.image, slot);
    EXPECT_TRUE(h.valid) << "copy " << slot;
    EXPECT_EQ(h.state, 2) << "copy " << slot;
    EXPECT_EQ(h.generation, 1u);
    EXPECT_EQ(h.volume_size, 64ull << 20);
    EXPECT_EQ(h.level, level);
  }
  image_header_info info{};
  ASSERT_EQ(image_read_header(d.image, &info), 0);
  EXPECT_EQ(info.generation, 1u);
  EXPECT_EQ(info.volume_size, 64ull << 20);
  EXPECT_EQ(info.level, level);

  EXPECT_EQ(tree_digest(d.src), before) << "saving changed the tree";
  image_header_info restored{};
  image_io rio{};
  ASSERT_EQ(image_restore(d.image, d.dst, &restored, &rio), 0);
  EXPECT_EQ(restored.generation, 1u);
  EXPECT_EQ(restored.level, level);
  EXPECT_GE(rio.write_bytes, 8000000u);
  EXPECT_GT(rio.writes, 300u);
  EXPECT_EQ(tree_digest(d.dst), before);
}

std::string level_name(const testing::TestParamInfo<uint32_t>& i) {
  static const char* const kNames[] = {"Off", "Fast", "Normal", "Max"};
  return kNames[i.param];
}

INSTANTIATE_TEST_SUITE_P(Levels, ImageLevel, testing::Values(0u, 1u, 2u, 3u), level_name);

TEST(Image, ZeroElideStoresZeroBlocksAsHoles) {
  Dirs d;
  std::string data = random_bytes(8192, 1) + std::string(1 << 20, '\0') + random_bytes(4096, 2);
  put_file(d.src, "f", data);
  put_file(d.src, "allzero", std::string(3 << 20, '\0'));
  image_save_result res{};
  ASSERT_EQ(image_save(d.src, d.image, 1, 0, 0, true, &res, nullptr), 0);
  EXPECT_LT(res.bytes, 200u * 1024);  // neither megabyte of zeros is stored
  ASSERT_EQ(image_restore(d.image, d.dst, nullptr, nullptr), 0);
  EXPECT_EQ(tree_digest(d.dst, {.holes = false}), tree_digest(d.src, {.holes = false}));
  struct stat st;
  ASSERT_EQ(fstatat(d.dst, "f", &st, 0), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
  ASSERT_EQ(fstatat(d.dst, "allzero", &st, 0), 0);
  EXPECT_EQ(st.st_blocks, 0);
}

// Small files are packed into shared blocks before they are compressed, so what they have in common
// compresses away, and identical ones are stored once.
TEST(Image, SmallFilesCompressTogether) {
  Dirs d;
  const std::string common = random_bytes(300, 9);  // incompressible on its own
  for (int i = 0; i < 3000; ++i) put_file(d.src, ("f" + std::to_string(i)).c_str(), std::to_string(i) + common);
  for (int i = 0; i < 50; ++i) put_file(d.src, ("same" + std::to_string(i)).c_str(), random_bytes(20000, 10));
  image_save_result res{};
  ASSERT_EQ(image_save(d.src, d.image, 1, 0, 1, false, &res, nullptr), 0);
  EXPECT_LT(res.bytes, 250u * 1024) << "of " << 3000 * 304 + 50 * 20000 << " bytes of data";
  ASSERT_EQ(image_restore(d.image, d.dst, nullptr, nullptr), 0);
  EXPECT_EQ(tree_digest(d.dst), tree_digest(d.src));
}

// More folders side by side than the walk keeps open ahead of the save, under a descriptor limit
// below their number: the rest are opened by name when their turn comes, and a second save keeps
// every file.
TEST(Image, ManyFoldersSideBySide) {
  Dirs d;
  for (int i = 0; i < 1500; ++i) {
    std::string dir = "d" + std::to_string(i);
    mkdirat(d.src, dir.c_str(), 0750);
    put_file(d.src, (dir + "/f").c_str(), text_bytes(100 + i, i));
    if (i % 7 == 0) mkdirat(d.src, (dir + "/sub").c_str(), 0700);
  }
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 600);
  image_save_result first{}, second{};
  int saved = -1, again = -1, restored = -1;
  if (setrlimit(RLIMIT_NOFILE, &low) == 0) {
    saved = image_save(d.src, d.image, 1, 0, 1, false, &first, nullptr);
    again = image_save(d.src, d.image, 2, 0, 1, false, &second, nullptr);
    restored = image_restore(d.image, d.dst, nullptr, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  }
  ASSERT_EQ(saved, 0);
  ASSERT_EQ(again, 0);
  EXPECT_LT(second.written, 64u * 1024);
  ASSERT_EQ(restored, 0);
  EXPECT_EQ(tree_digest(d.dst), tree_digest(d.src));
}

TEST(Image, EmptyTreeAndEmptyImage) {
  Dirs d;
  image_header_info info{};
  EXPECT_EQ(image_read_header(d.image, &info), -ENODATA);
  EXPECT_EQ(image_restore(d.image, d.dst, &info, nullptr), -ENODATA);
  ASSERT_EQ(image_save(d.src, d.image, 7, 0, 1, false, nullptr, nullptr), 0);
  ASSERT_EQ(image_read_header(d.image, &info), 0);
  EXPECT_EQ(info.generation, 7u);
  ASSERT_EQ(image_restore(d.image, d.dst, nullptr, nullptr), 0);
  EXPECT_EQ(tree_digest(d.dst), tree_digest(d.src));
}

TEST(Image, RefusesBadArguments) {
  Dirs d;
  EXPECT_EQ(image_save(d.src, d.image, 1, 0, 4, false, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(image_save(d.src, d.src, 1, 0, 1, false, nullptr, nullptr), -EBADF);  // a folder, read-only
  int append = open((d.base + "/append.img").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(image_save(d.src, append, 1, 0, 1, false, nullptr, nullptr), -EINVAL);
  close(append);
  int readonly = open((d.base + "/append.img").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(image_save(d.src, readonly, 1, 0, 1, false, nullptr, nullptr), -EBADF);
  close(readonly);
  int dev = open("/dev/null", O_RDWR | O_CLOEXEC);
  EXPECT_EQ(image_save(d.src, dev, 1, 0, 1, false, nullptr, nullptr), -EINVAL);  // not a regular file
  EXPECT_EQ(image_restore(dev, d.dst, nullptr, nullptr), -EINVAL);
  close(dev);
  ASSERT_EQ(image_save(d.src, d.image, 1, 0, 1, false, nullptr, nullptr), 0);
  put_file(d.dst, "occupied", "x");
  EXPECT_EQ(image_restore(d.image, d.dst, nullptr, nullptr), -ENOTEMPTY);
}

}  // namespace
