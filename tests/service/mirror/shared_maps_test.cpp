// The files of one device that processes map shared, as /proc/PID/maps lists them.
#include "service/mirror/shared_maps.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Copies the set's inodes into a vector, so that a whole set can be compared in one EXPECT_EQ.
std::vector<uint64_t> inos_of(const ino_set& set) { return {set.inos, set.inos + set.count}; }

// Of these lines only 77, 78 and 82 are shared ('s' in the flags) and on device 00:2a. A deleted
// file and a name with spaces still count. Lines that are private, on another minor or major
// number, unparsable, carrying an oversized inode, or cut off before the inode are left out.
TEST(ServiceSharedMaps, OnlySharedMappingsOfTheDeviceCount) {
    const std::string text =
        "55d0c0a00000-55d0c0a21000 r--p 00000000 fd:01 1234                       /usr/bin/prog\n"
        "7f0000000000-7f0000002000 rw-s 00000000 00:2a 77                         /mnt/v/db\n"
        "7f0000002000-7f0000003000 r--s 00001000 00:2a 78                         /mnt/v/ro (deleted)\n"
        "7f0000003000-7f0000004000 rw-p 00000000 00:2a 79                         /mnt/v/private\n"
        "7f0000004000-7f0000005000 rw-s 00000000 00:2b 80                         /other/volume\n"
        "7f0000005000-7f0000006000 rw-s 00000000 103:2a 81                        /major/differs\n"
        "7f0000006000-7f0000007000 rw-s 00000000 00:2a 82                         /mnt/v/a name with spaces\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "garbage line\n"
        "7f0000008000-7f0000009000 rw-s 00000000 00:2a 99999999999999999999999    /mnt/v/too-big\n"
        "7f0000007000-7f0000008000 rw-s 00000000 00:2a";
    ino_set set{};
    // makedev(0, 0x2a) is the "00:2a" field of the text; the major 0x103 line must not match it.
    ASSERT_EQ(shared_maps_parse(text.data(), text.size(), makedev(0, 0x2a), &set), 0);
    EXPECT_EQ(inos_of(set), (std::vector<uint64_t>{77, 78, 82}));
    ino_set_free(&set);
}

// A map this process holds is found through /proc, and looked up by inode.
TEST(ServiceSharedMaps, ThisProcesssMapIsCollected) {
    char path[] = "/tmp/shared-maps-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file needs a page of length so that the one-page shared mapping has a file behind it.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    ino_set set{};
    ASSERT_EQ(shared_maps_collect(st.st_dev, &set), 0);
    EXPECT_TRUE(ino_set_contains(&set, st.st_ino));
    ino_set_free(&set);
    ASSERT_EQ(munmap(p, 4096), 0);
    // Once the page is unmapped, nothing in this process maps the inode shared, so a fresh collect
    // must not hold it.
    ASSERT_EQ(shared_maps_collect(st.st_dev, &set), 0);
    EXPECT_FALSE(ino_set_contains(&set, st.st_ino));
    ino_set_free(&set);
    close(fd);
    unlink(path);
}

}  // namespace
