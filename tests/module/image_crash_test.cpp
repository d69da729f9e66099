// Crash safety of image saves: a child saving in a loop is killed with SIGKILL at random moments, and
// after every kill the image restores to a whole generation, never older than one seen before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "module/image.h"
#include "tests/module/image_fixture.h"
#include "tests/support/sandbox.h"

namespace {

using namespace image_test;

constexpr size_t kDataSize = 1 << 20;

// The tree of generation g: its number, data that changes completely with g (so compactions run
// often), and data that never changes (so chunks are kept).
void write_generation(int dfd, uint64_t g) {
  if (faccessat(dfd, "stable", F_OK, 0) != 0) put_file(dfd, "stable", random_bytes(1 << 20, 1));
  put_file(dfd, "data", random_bytes(kDataSize, static_cast<uint32_t>(g)));
  put_file(dfd, "marker", std::to_string(g));
}

[[noreturn]] void save_forever(int src, int image) {
  for (;;) {
    image_header_info info{};
    uint64_t g = image_read_header(image, &info) == 0 ? info.generation + 1 : 1;
    write_generation(src, g);
    if (image_save(src, image, g, 0, g % 4, false, nullptr, nullptr) != 0) _exit(1);
  }
}

TEST(ImageCrash, KilledSavesLeaveAWholeGeneration) {
  const std::string base = quil::test::sandbox_scratch();
  mkdir((base + "/src").c_str(), 0755);
  int src = open((base + "/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int image = open((base + "/volume.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(src, 0);
  ASSERT_GE(image, 0);

  std::mt19937 rng(std::random_device{}());
  uint64_t seen = 0;
  int kills = 0, restores = 0;
  std::chrono::microseconds cycle{0};  // how long one generation takes here
  for (int round = 0; round < 200 && kills < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) save_forever(src, image);
    // The first round waits for a first generation and times it; every other round waits for one more
    // generation, so the saves progress however loaded the machine is; each kill then comes at a
    // random moment within about one save.
    // The waits are bounded only so that a saver that stopped making progress ends the test.
    image_header_info info{};
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + std::chrono::minutes(2);
    if (seen == 0) {
      while (image_read_header(image, &info) != 0 && std::chrono::steady_clock::now() < give_up) usleep(5000);
      cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    } else if (round % 2 == 1) {
      while ((image_read_header(image, &info) != 0 || info.generation <= seen) && std::chrono::steady_clock::now() < give_up)
        usleep(5000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (2 * cycle.count() + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;
    ++kills;

    ASSERT_EQ(image_read_header(image, &info), 0) << "after kill " << kills;
    ASSERT_GE(info.generation, seen) << "after kill " << kills;
    std::string dst = base + "/dst" + std::to_string(round);
    mkdir(dst.c_str(), 0755);
    int dfd = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(image_restore(image, dfd, &info, nullptr), 0) << "after kill " << kills;
    std::string marker(32, '\0');
    int mfd = openat(dfd, "marker", O_RDONLY | O_CLOEXEC);
    marker.resize(static_cast<size_t>(std::max<ssize_t>(0, read(mfd, marker.data(), marker.size()))));
    close(mfd);
    EXPECT_EQ(marker, std::to_string(info.generation)) << "after kill " << kills;
    int ref = open((base + "/ref").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ref < 0) {
      mkdir((base + "/ref").c_str(), 0755);
      ref = open((base + "/ref").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    write_generation(ref, info.generation);
    EXPECT_EQ(file_hash(dfd, "data"), file_hash(ref, "data")) << "after kill " << kills;
    EXPECT_EQ(file_hash(dfd, "stable"), file_hash(ref, "stable")) << "after kill " << kills;
    close(ref);
    close(dfd);
    seen = info.generation;
    ++restores;
  }
  EXPECT_GE(kills, 20);
  EXPECT_GT(seen, 3u) << "the saves made too little progress to test anything";
  close(src);
  close(image);
}

}  // namespace
