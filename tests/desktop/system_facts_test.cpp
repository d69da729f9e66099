// Memory facts from /proc/meminfo fixtures, free space of paths that do not exist yet, and the image
// header probe over generated header files.
#include "desktop/foundation/system_facts.h"

#include "tests/support/child.h"
#include "tests/support/sandbox.h"

#include "tests/desktop/wx_asserts.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <string>

using quil::test::run_as_user;
using quil::test::sandbox_bind_file;
using quil::test::sandbox_scratch;
using quil::test::write_file;

namespace {

// ---- /proc/meminfo

struct MemCase {
    const char* name;
    const char* meminfo;
    svc_status status;
    uint64_t total;
    uint64_t available;
};

// Each fixture's kB figures are scaled by 1024, so 16318480 kB is expected as 16710123520 bytes.
// MemFree is never taken and the lines may come in any order. MemAvailable above MemTotal is
// clamped to the total, and a missing MemAvailable yields 0. A missing MemTotal, or an empty file,
// fails the call.
const MemCase kMemCases[] = {
    {"both_lines", "MemTotal:       16318480 kB\nMemFree:         1234 kB\nMemAvailable:    8159240 kB\n", SVC_OK,
     16318480ull * 1024, 8159240ull * 1024},
    {"no_available", "MemTotal:       2048 kB\nMemFree:        1024 kB\n", SVC_OK, 2048 * 1024, 0},
    {"available_above_total", "MemAvailable: 4096 kB\nMemTotal: 1024 kB\n", SVC_OK, 1024 * 1024, 1024 * 1024},
    {"no_total", "MemFree: 1024 kB\nMemAvailable: 512 kB\n", SVC_TRANSPORT_ERROR, 0, 0},
    {"empty", "", SVC_TRANSPORT_ERROR, 0, 0},
    {"long_lines_around",
     "Hugepagesize:   2048 kB xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\nMemTotal: 100 kB\nMemAvailable: 50 kB\n",
     SVC_OK, 100 * 1024, 50 * 1024},
};

// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const MemCase& c, std::ostream* os) { *os << c.name; }

class MemInfo : public testing::TestWithParam<MemCase> {};

TEST_P(MemInfo, ParsesTheFixture) {
    const MemCase& c = GetParam();
    // The fixture text is what sys_mem_info reads at /proc/meminfo for this test. If it cannot be
    // placed there, the case stops before anything is parsed.
    ASSERT_EQ(sandbox_bind_file("/proc/meminfo", c.meminfo), 0);
    // Both fields start at 1, a value no case expects, so a success that leaves either field
    // unwritten fails the comparisons below.
    quil_mem_info info{1, 1};
    EXPECT_EQ(sys_mem_info(&info), c.status);
    if (c.status == SVC_OK) {
        EXPECT_EQ(info.totalBytes, c.total);
        EXPECT_EQ(info.availableBytes, c.available);
    }
    // The boolean wrapper must agree with the status: true exactly when the fixture parses.
    EXPECT_EQ(GetMemoryInfo(info), c.status == SVC_OK);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MemInfo, testing::ValuesIn(kMemCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemInfoArguments, NullRecordIsRefused) { EXPECT_EQ(sys_mem_info(nullptr), SVC_INVALID_ARGUMENT); }

// ---- Free space

TEST(FreeBytes, MissingTailReportsTheNearestExistingAncestor) {
    // A fresh tmpfs limited to 4 MiB gives the paths below a file system of their own, so its free
    // space can be measured on its own.
    ASSERT_EQ(mkdir("/mnt/space", 0755), 0);
    ASSERT_EQ(mount("quil-test", "/mnt/space", "tmpfs", 0, "size=4m"), 0);
    ASSERT_EQ(write_file("/mnt/space/file", "x"), 0);
    struct statvfs vfs;
    ASSERT_EQ(statvfs("/mnt/space", &vfs), 0);
    // Space available to unprivileged users, counted in fragment-size units and converted to
    // bytes; this is the figure every call below must report.
    const uint64_t expected = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Checks the figure itself: a 4 MiB tmpfs holding one one-byte file must report more than 3
    // MiB free.
    ASSERT_GT(expected, 3u << 20);

    // The paths are the mount itself, a chain of three missing directories, a missing directory
    // with a trailing slash, and a name below a regular file. Each resolves to /mnt/space's file
    // system and the same free figure.
    for (const char* path : {"/mnt/space", "/mnt/space/a/b/c", "/mnt/space/missing/", "/mnt/space/file/below"}) {
        // Starts at 1, which never equals the measured figure, so an output left untouched fails.
        uint64_t free = 1;
        EXPECT_EQ(sys_free_bytes(path, &free), SVC_OK) << path;
        EXPECT_EQ(free, expected) << path;
    }
    uint64_t free = 0;
    EXPECT_TRUE(GetFreeSpace("/mnt/space/new.qli", free));
    EXPECT_EQ(free, expected);
}

TEST(FreeBytes, RefusesWhatIsNotAnAbsolutePath) {
    // A sentinel: the first four refusals must leave the output alone.
    uint64_t free = 7;
    EXPECT_EQ(sys_free_bytes("relative/path", &free), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(sys_free_bytes("", &free), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(sys_free_bytes(nullptr, &free), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(sys_free_bytes("/", nullptr), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(free, 7u);
    // deep is built from "/a" steps. 2047 steps make only 4094 bytes, so the loop stops at 4096,
    // which is cut to 4095 bytes ending in "/".
    std::string deep;
    while (deep.size() < 4095) deep += "/a";
    deep.resize(4095);
    // 4096 bytes of path is one too many, and the call refuses it as an invalid argument.
    EXPECT_EQ(sys_free_bytes((deep + "a").c_str(), &free), SVC_INVALID_ARGUMENT);
    // Unlike the earlier refusals, the over-long path is expected to set the output to 0 rather
    // than leave the sentinel 7.
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(sys_free_bytes(deep.c_str(), &free), SVC_OK);  // walks up to "/"
    // The previous call left the free space of "/" in free, and after this refusal it is expected
    // to be 0.
    EXPECT_FALSE(GetFreeSpace("relative", free));
    EXPECT_EQ(free, 0u);
}

// ---- Image header probe

struct Copy {
    // The defaults form a copy the probe accepts. Each case overrides only the fields it tests,
    // and the compression and aux defaults are the values checked on every success.
    uint64_t generation = 1;
    uint16_t version = 1;
    uint8_t state = 2;
    uint64_t volumeSize = 64 << 20;
    uint32_t compression = 2;
    uint16_t aux = 0x1234;
    uint32_t headerSize = 4096;
    bool badChecksum = false;
};

// Writes value's bytes at offset at in host byte order. The width comes from T, so each Copy
// field's type fixes how many header bytes it fills.
template <typename T>
void Put(std::string& block, size_t at, T value) {
    memcpy(block.data() + at, &value, sizeof value);
}

// Builds one block of kImageHeaderSize bytes in order: the pattern, the magic, the fields at their
// offsets, and last the checksum over everything written before it.
std::string Header(const Copy& c) {
    std::string block(kImageHeaderSize, '\0');
    for (size_t i = 100; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);  // covered by the checksum
    memcpy(block.data(), kImageMagic, sizeof kImageMagic);
    Put(block, kImageHeaderVersionAt, c.version);
    Put(block, kImageHeaderAuxAt, c.aux);
    Put(block, kImageHeaderSizeAt, c.headerSize);
    Put(block, kImageHeaderGenerationAt, c.generation);
    block[kImageHeaderStateAt] = static_cast<char>(c.state);
    Put(block, kImageHeaderVolumeSizeAt, c.volumeSize);
    Put(block, kImageHeaderCompressionAt, c.compression);
    // XXH64 with seed 0 over the whole block as it stands, including whatever bytes the checksum
    // field still holds before it is written.
    uint64_t sum = XXH64(block.data(), block.size(), 0);
    // A bad checksum differs from the right one only in its lowest bit.
    Put(block, kImageHeaderChecksumAt, c.badChecksum ? sum ^ 1 : sum);
    return block;
}

struct ProbeCase {
    const char* name;
    std::string content;
    svc_status status;
    uint64_t generation;  // of the chosen copy when the status is 0
    uint64_t volumeSize;
};

const std::string kBody(16384, 'd');  // what the module writes after the headers; never read

// Copies are concatenated, with the second starting right after the first block. The higher
// generation wins, and a tie goes to the first copy. A copy is skipped when its checksum is bad,
// when its header size is 512 instead of 4096, or when it is cut short as a second copy. A version
// 2 copy yields SVC_NOT_SUPPORTED even beside garbage or with a bad checksum. A newest copy in a
// state other than 2 also yields SVC_NOT_SUPPORTED, with no fallback to the older copy.
const ProbeCase kProbeCases[] = {
    {"newer_second", Header({.generation = 5, .volumeSize = 1}) + Header({.generation = 7, .volumeSize = 2}) + kBody,
     SVC_OK, 7, 2},
    {"newer_first", Header({.generation = 7, .volumeSize = 1}) + Header({.generation = 5, .volumeSize = 2}), SVC_OK,
     7, 1},
    {"equal_first_wins", Header({.generation = 6, .volumeSize = 1}) + Header({.generation = 6, .volumeSize = 2}),
     SVC_OK, 6, 1},
    {"bad_checksum_first", Header({.generation = 9, .badChecksum = true}) + Header({.generation = 3, .volumeSize = 3}),
     SVC_OK, 3, 3},
    {"wrong_header_size", Header({.generation = 9, .headerSize = 512}) + Header({.generation = 3, .volumeSize = 3}),
     SVC_OK, 3, 3},
    {"only_first_copy", Header({.generation = 4, .volumeSize = 4}), SVC_OK, 4, 4},
    {"partial_second", Header({.generation = 4, .volumeSize = 4}) + Header({.generation = 8}).substr(0, 1000), SVC_OK,
     4, 4},
    {"short_first", Header({.generation = 4}).substr(0, 4095), SVC_INVALID_ARGUMENT, 0, 0},
    {"empty", "", SVC_INVALID_ARGUMENT, 0, 0},
    {"other_kind", std::string(8192, 'z'), SVC_INVALID_ARGUMENT, 0, 0},
    {"both_bad_checksum", Header({.badChecksum = true}) + Header({.badChecksum = true}), SVC_INVALID_ARGUMENT, 0, 0},
    {"version_2", Header({.version = 2}) + Header({.version = 2}), SVC_NOT_SUPPORTED, 0, 0},
    {"version_2_beside_garbage", std::string(4096, 'z') + Header({.version = 2, .badChecksum = true}),
     SVC_NOT_SUPPORTED, 0, 0},
    {"newest_incomplete", Header({.generation = 8, .state = 1}) + Header({.generation = 7}), SVC_NOT_SUPPORTED, 0, 0},
    {"only_copy_incomplete", Header({.state = 0}), SVC_NOT_SUPPORTED, 0, 0},
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ImageProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(ImageProbe, ChoosesTheNewestValidCopy) {
    const ProbeCase& c = GetParam();
    const std::string path = sandbox_scratch() + "/volume.qli";
    ASSERT_EQ(write_file(path, c.content), 0);
    // Every field starts at 9, so both a filled success record and the all-zero failure record
    // differ visibly from the start.
    quil_image_info info{9, 9, 9, 9};
    EXPECT_EQ(image_probe_header(path.c_str(), &info), c.status);
    if (c.status == SVC_OK) {
        EXPECT_EQ(info.generation, c.generation);
        EXPECT_EQ(info.volumeSize, c.volumeSize);
        EXPECT_EQ(info.compression, 2u);
        EXPECT_EQ(info.headerAux, 0x1234u);
    } else {
        // On any failure the probe must leave the whole record zeroed, which is compared byte by
        // byte against a value-initialised record.
        const quil_image_info zero{};
        EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ImageProbe, testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageProbeOpen, FoldersMissingFilesAndArguments) {
    const std::string scratch = sandbox_scratch();
    quil_image_info info;
    EXPECT_EQ(image_probe_header(scratch.c_str(), &info), SVC_TRANSPORT_ERROR);  // a folder: the read fails
    // A missing file and a path whose parent is a regular file are both reported as not found.
    EXPECT_EQ(image_probe_header((scratch + "/missing.qli").c_str(), &info), SVC_NOT_FOUND);
    ASSERT_EQ(write_file(scratch + "/file", "x"), 0);
    EXPECT_EQ(image_probe_header((scratch + "/file/below.qli").c_str(), &info), SVC_NOT_FOUND);
    EXPECT_EQ(image_probe_header("", &info), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(image_probe_header(nullptr, &info), SVC_INVALID_ARGUMENT);
    EXPECT_EQ(image_probe_header(scratch.c_str(), nullptr), SVC_INVALID_ARGUMENT);
    // Opening a FIFO for reading blocks until a writer appears unless it is opened non-blocking.
    // This case pins that the probe returns at once instead.
    ASSERT_EQ(mkfifo((scratch + "/pipe").c_str(), 0644), 0);
    EXPECT_EQ(image_probe_header((scratch + "/pipe").c_str(), &info), SVC_TRANSPORT_ERROR);  // no wait for a writer

    ASSERT_EQ(write_file(scratch + "/good.qli", Header({.generation = 3})), 0);
    EXPECT_EQ(ProbeImageFile(wxString::FromUTF8((scratch + "/good.qli").c_str()), info), SVC_OK);
    EXPECT_EQ(info.generation, 3u);
}

TEST(ImageProbeOpen, UnreadableFileIsAccessDeniedForOtherUsers) {
    const std::string path = sandbox_scratch() + "/private.qli";
    ASSERT_EQ(write_file(path, Header({}), 0600), 0);
    // The lambda runs as uid and gid 65534 and returns 0 only when the probe answers access
    // denied; rc carries that result back to the test.
    int rc = run_as_user(65534, 65534, [&] {
        quil_image_info info;
        return image_probe_header(path.c_str(), &info) == SVC_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
