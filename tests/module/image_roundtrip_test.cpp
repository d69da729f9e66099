// Image save and restore of a rich tree at every level: the restored tree matches byte for byte and
// attribute for attribute, and both header copies read as the desktop's probe reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Entries whose restore cannot rest on what creating a file gives (the restoring user and group, the
// mode less the umask, the size the data sets): every one comes back exact under any umask.
//   hole-*       files that end in a hole (packed with others, alone in a block, in pieces over several
//                blocks, linked twice, and no data at all);
//   set*         set-user-ID and set-group-ID files, owned by root and by others (a change of owner
//                clears those bits);
//   mode-*       modes the umask would narrow, none at all, the sticky bit;
//   sgid/        a set-group-ID folder: its files get its group unless the entry says otherwise;
//   acl/         a folder with a default ACL, whose ACL a new entry inherits in place of the umask,
//                holding entries made before the ACL was set (no ACL of their own) and after (theirs).
std::string acl_value(uint32_t named_user, uint16_t named_perm) {
  // The kernel's ACL attribute: version 2, then (tag, permissions, id) for user, named user, group,
  // mask and other.
  struct ace {
    uint16_t tag, perm;
    uint32_t id;
  };
  const ace list[] = {{0x01, 7, ~0u}, {0x02, named_perm, named_user}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
  uint32_t version = 2;
  std::string v(reinterpret_cast<const char*>(&version), 4);
  v.append(reinterpret_cast<const char*>(list), sizeof list);
  return v;
}

void build_creation_tree(int dfd) {
  auto sparse = [&](const char* name, std::initializer_list<std::pair<off_t, size_t>> data, off_t size) {
    int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    uint32_t seed = 50;
    for (auto [at, n] : data) {
      std::string b = random_bytes(n, seed++);
      (void)!pwrite(fd, b.data(), b.size(), at);
    }
    (void)!ftruncate(fd, size);
    close(fd);
  };
  for (int i = 0; i < 20; ++i) put_file(dfd, ("small" + std::to_string(i)).c_str(), text_bytes(3000, 60 + i));
  sparse("hole-end-small", {{0, 10}}, 40000);
  sparse("hole-end-alone", {{0, 100 * 1024}}, (3 << 20) + 5);
  sparse("hole-end-pieces", {{0, 1 << 20}, {(3 << 20) / 2, 200 * 1024}}, 5 << 20);
  sparse("hole-only", {}, 70000);
  sparse("hole-linked", {{4096, 5000}}, 1 << 20);
  linkat(dfd, "hole-linked", dfd, "hole-linked-too", 0);

  struct owned {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  static const owned kOwned[] = {
      {"setuid-user", 04755, 1000, 1000}, {"setuid-root", 04711, 0, 0},   {"setgid-group", 02750, 0, 1234},
      {"setboth-user", 06755, 1000, 1234}, {"mode-0666", 0666, 0, 0},      {"mode-0777", 0777, 0, 0},
      {"mode-0", 0, 0, 0},                 {"mode-sticky", 01644, 0, 0},   {"other-owner", 0644, 1000, 1001},
      {"sgid/inherits", 0644, 0, 1234},    {"sgid/root-group", 0640, 0, 0},
  };
  mkdirat(dfd, "sgid", 0755);
  fchownat(dfd, "sgid", 0, 1234, 0);
  fchmodat(dfd, "sgid", 02775, 0);
  for (const owned& o : kOwned) {
    put_file(dfd, o.name, text_bytes(200, 70));
    fchownat(dfd, o.name, o.uid, o.gid, 0);
    fchmodat(dfd, o.name, o.mode, 0);  // after the owner, which clears the set-ID bits
  }

  mkdirat(dfd, "acl", 0755);
  put_file(dfd, "acl/before", text_bytes(300, 80), 0666);
  fchmodat(dfd, "acl/before", 0666, 0);
  mkdirat(dfd, "acl/sub-before", 0750);
  mkfifoat(dfd, "acl/pipe-before", 0640);
  const std::string acl = acl_value(4321, 7);
  int a = openat(dfd, "acl", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsetxattr(a, "system.posix_acl_default", acl.data(), acl.size(), 0);
  put_file(a, "after", text_bytes(300, 81), 0640);
  mkdirat(a, "sub-after", 0750);
  close(a);

  struct timespec ts[2] = {{1200000000, 5}, {1300000000, 6}};
  for (const char* d : {"sgid", "acl/sub-before", "acl/sub-after", "acl"}) utimensat(dfd, d, ts, 0);
  futimens(dfd, ts);
}

class CreationShortcuts : public testing::TestWithParam<mode_t> {};

TEST_P(CreationShortcuts, RestoreIsExactUnderTheUmask) {
  Dirs d;
  build_creation_tree(d.src);
  const std::string before = tree_digest(d.src);
  auto line = [&](const std::string& path) {
    size_t at = before.find("\n" + path + ": ");
    return at == std::string::npos ? std::string() : before.substr(at + 1, before.find('\n', at + 1) - at - 1);
  };
  EXPECT_NE(line("setuid-user").find("35309 1000:1000"), std::string::npos) << before;  // 0104755
  EXPECT_NE(line("sgid/root-group").find(" 0:0 "), std::string::npos) << before;
  EXPECT_NE(line("hole-end-small").find("size40000 links1 [0,4096)"), std::string::npos) << before;
  EXPECT_NE(line("acl").find("x:system.posix_acl_default"), std::string::npos) << before;
  EXPECT_NE(line("acl/after").find("x:system.posix_acl_access"), std::string::npos) << before;
  EXPECT_EQ(line("acl/before").find("x:system"), std::string::npos) << before;
  EXPECT_NE(line("acl/before").find("33206 "), std::string::npos) << before;  // 0100666
  EXPECT_EQ(line("acl/pipe-before").find("x:system"), std::string::npos) << before;
  EXPECT_EQ(line("acl/sub-before").find("x:system"), std::string::npos) << before;
  ASSERT_EQ(image_save(d.src, d.image, 1, 0, 1, false, nullptr, nullptr), 0);

  const mode_t was = umask(GetParam());
  const int r = image_restore(d.image, d.dst, nullptr, nullptr);
  umask(was);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(tree_digest(d.dst), before);
}

std::string umask_name(const testing::TestParamInfo<mode_t>& i) {
  char n[16];
  std::snprintf(n, sizeof n, "umask%04o", i.param);
  return n;
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreationShortcuts, testing::Values(mode_t{022}, mode_t{077}, mode_t{0}), umask_name);

// The inode flags an image keeps, each on a file in a block of its own, on another name of that file,
// on a folder holding entries, and on the root. They come back after the contents, the times and the
// other names, which each of them could refuse; the root keeps no-dump and no-atime only (the service
// sets its mode and makes folders in it after the mount).
struct FlagCase {
  const char* name;
  int flag;
  bool on_root;  // the restored root has it too
};

const FlagCase kFlags[] = {{"Immutable", FS_IMMUTABLE_FL, false},
                           {"AppendOnly", FS_APPEND_FL, false},
                           {"NoDump", FS_NODUMP_FL, true},
                           {"NoAtime", FS_NOATIME_FL, true}};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class InodeFlags : public testing::TestWithParam<FlagCase> {};

int flags_at(int dfd, const char* name) {
  int fd = openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) flags = -errno;
  if (fd >= 0) close(fd);
  return flags;
}

int set_flags_at(int dfd, const char* name, int flags) {
  int fd = openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int r = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : -errno;
  if (fd >= 0) close(fd);
  return r;
}

// The digest without its root line.
std::string below_root(const std::string& digest) { return digest.substr(digest.find('\n', digest.find("\n.: ") + 1)); }

TEST_P(InodeFlags, ComeBackOnFilesAndFolders) {
  const int flag = GetParam().flag;
  Dirs d;
  mkdirat(d.src, "dir", 0750);
  put_file(d.src, "dir/inside", text_bytes(3000, 1));
  put_file(d.src, "file", random_bytes(200 * 1024, 2));
  linkat(d.src, "file", d.src, "dir/file-too", 0);
  put_file(d.src, "plain", "no flags");
  for (const char* name : {"file", "dir/inside", "dir"}) set_times(d.src, name, 1200000000, 1300000000);
  const int set = set_flags_at(d.src, "file", flag);
  if (set == -ENOTTY || set == -EOPNOTSUPP) GTEST_SKIP() << "this kernel's tmpfs keeps no inode flags";
  ASSERT_EQ(set, 0);
  ASSERT_EQ(set_flags_at(d.src, "dir", flag), 0);
  ASSERT_EQ(set_flags_at(d.src, ".", flag), 0);
  const std::string before = tree_digest(d.src);
  ASSERT_EQ(flags_at(d.src, "dir/file-too"), flag);

  ASSERT_EQ(image_save(d.src, d.image, 1, 0, 1, false, nullptr, nullptr), 0);
  ASSERT_EQ(image_restore(d.image, d.dst, nullptr, nullptr), 0);
  EXPECT_EQ(flags_at(d.dst, "file"), flag);
  EXPECT_EQ(flags_at(d.dst, "dir"), flag);
  EXPECT_EQ(flags_at(d.dst, "plain"), 0);
  EXPECT_EQ(flags_at(d.dst, "."), GetParam().on_root ? flag : 0);
  EXPECT_EQ(below_root(tree_digest(d.dst)), below_root(before));
  if (flag == FS_APPEND_FL) {
    int fd = openat(d.dst, "file", O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_LT(fd, 0) << "an append-only file was cut after its restore";
    if (fd >= 0) close(fd);
  }
  for (int dir : {d.src, d.dst})
    for (const char* name : {"file", "dir", "."}) (void)set_flags_at(dir, name, 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, InodeFlags, testing::ValuesIn(kFlags),
                         [](const testing::TestParamInfo<FlagCase>& i) { return std::string(i.param.name); });

// Hard links between symbolic links, between fifos, between device nodes and between sockets come
// back linked, as those between regular files do: names in one folder and across folders.
TEST(Image, HardLinksOfLinksAndNodesStayLinked) {
  Dirs d;
  mkdirat(d.src, "other", 0755);
  ASSERT_EQ(symlinkat("target", d.src, "sym"), 0);
  ASSERT_EQ(mkfifoat(d.src, "pipe", 0640), 0);
  ASSERT_EQ(mknodat(d.src, "dev", S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknodat(d.src, "blk", S_IFBLK | 0600, makedev(7, 0)), 0);
  ASSERT_EQ(mknodat(d.src, "sock", S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(fchownat(d.src, "pipe", 1000, 1001, 0), 0);
  for (const char* name : {"sym", "pipe", "dev", "blk", "sock"}) {
    ASSERT_EQ(linkat(d.src, name, d.src, (std::string("other/") + name + "-too").c_str(), 0), 0) << name;
    set_times(d.src, name, 1200000000, 1300000000);
  }
  ASSERT_EQ(linkat(d.src, "pipe", d.src, "pipe-3", 0), 0);
  ASSERT_EQ(mkfifoat(d.src, "lone-pipe", 0600), 0);
  set_times(d.src, "other", 1200000000, 1300000000);
  const std::string before = tree_digest(d.src);
  size_t groups = 0;
  for (size_t at = 0; (at = before.find(" group(", at)) != std::string::npos; ++at) ++groups;
  ASSERT_EQ(groups, 11u) << before;

  ASSERT_EQ(image_save(d.src, d.image, 1, 0, 1, false, nullptr, nullptr), 0);
  ASSERT_EQ(image_restore(d.image, d.dst, nullptr, nullptr), 0);
  EXPECT_EQ(tree_digest(d.dst), before);
}

// A small tree of fixed content, modes and times: data/normal-lz4hc.img holds it, saved at Normal
// when Normal compressed with lz4hc (stored as lz4 blocks).
void build_fixed_tree(int dfd) {
  struct file {
    const char* name;
    mode_t mode;
    std::string data;
  };
  mkdirat(dfd, "code", 0750);
  const file files[] = {{"notes.txt", 0644, text_bytes(30000, 31)},
                        {"code/a.c", 0600, text_bytes(5000, 32)},
                        {"code/b.bin", 0644, random_bytes(3000, 33)},
                        {"code/run.sh", 0755, text_bytes(700, 34)}};
  time_t t = 1500000000;
  for (const file& f : files) {
    put_file(dfd, f.name, f.data);
    fchmodat(dfd, f.name, f.mode, 0);
    set_times(dfd, f.name, t, t + 60), t += 3600;
  }
  fchmodat(dfd, "code", 0750, 0);
  set_times(dfd, "code", t, t);
  struct timespec ts[2] = {{t, 1}, {t, 2}};
  futimens(dfd, ts);
}

// Images saved with earlier settings of a level keep restoring, and a save on top of one keeps their
// blocks beside its own.
TEST(Image, NormalImageOfTheEarlierCodecRestoresAndTakesNewSaves) {
  Dirs d;
  build_fixed_tree(d.src);
  int old = open(QUIL_SOURCE_DIR "/tests/module/data/normal-lz4hc.img", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  std::string bytes(64 * 1024, '\0');
  ssize_t n = read(old, bytes.data(), bytes.size());
  close(old);
  ASSERT_GT(n, 8192);
  ASSERT_EQ(pwrite(d.image, bytes.data(), static_cast<size_t>(n), 0), n);

  image_header_info info{};
  ASSERT_EQ(image_restore(d.image, d.dst, &info, nullptr), 0);
  EXPECT_EQ(info.level, 2u);
  EXPECT_EQ(tree_digest(d.dst), tree_digest(d.src));

  put_file(d.src, "code/new.txt", text_bytes(20000, 36));
  set_times(d.src, "code/new.txt", 1600000000, 1600000000);
  set_times(d.src, "code", 1600000000, 1600000000);
  image_save_result res{};
  ASSERT_EQ(image_save(d.src, d.image, 2, 64ull << 20, 2, false, &res, nullptr), 0);
  EXPECT_GT(res.reused, 9000u);  // the old data block
  // Until the next save the other header copy still names the earlier body's generation.
  EXPECT_NE(read_copy(d.image, 0).generation, read_copy(d.image, 1).generation);
  EXPECT_EQ(std::min(read_copy(d.image, 0).generation, read_copy(d.image, 1).generation), info.generation);
  std::string again = d.base + "/again";
  mkdir(again.c_str(), 0755);
  int dst = open_dir_at(again);
  ASSERT_EQ(image_restore(d.image, dst, nullptr, nullptr), 0);
  EXPECT_EQ(tree_digest(dst), tree_digest(d.src));
  close(dst);
}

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
