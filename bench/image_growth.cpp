// Growth of an image file when a volume's whole content is rewritten again and again. A tree of about
// N MiB (text and incompressible files of 4 KiB to 8 MiB in 64 folders) is saved, then every file is
// rewritten with new bytes of the same size and the tree saved again, R times. After each save the
// image's size, and the largest size it reached during the save (looked at by a second thread every
// millisecond), are set against the content's size and against a fresh image of the same content
// written in the same run (what one generation needs). Goal: at most what two generations need.
//
//   image_growth [--mib N] [--rewrites R] [--level L] [--shm DIR] [--disk DIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module/image.h"

namespace {

struct file_plan {
  std::string path;
  size_t size;
  bool text;
};

// New content for every file: text of a small vocabulary (compresses about 3:1) or random bytes.
void write_content(const std::vector<file_plan>& plan, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* const words[] = {"volume ", "memory ", "image ", "save ", "tree ", "block\n", "file ", "data "};
  std::string buf;
  for (const file_plan& f : plan) {
    buf.resize(f.size);
    if (f.text) {
      for (size_t i = 0; i < f.size;) {
        const char* w = words[rng() % 8];
        size_t n = std::min(strlen(w), f.size - i);
        std::memcpy(buf.data() + i, w, n);
        i += n;
      }
    } else {
      for (size_t i = 0; i < f.size; i += 8) {
        uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, std::min<size_t>(8, f.size - i));
      }
    }
    int fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      perror(f.path.c_str());
      exit(1);
    }
    close(fd);
  }
}

std::vector<file_plan> plan_tree(const std::string& root, uint64_t bytes) {
  std::mt19937_64 rng(5);
  std::vector<file_plan> plan;
  mkdir(root.c_str(), 0755);
  for (int d = 0; d < 64; ++d) mkdir((root + "/d" + std::to_string(d)).c_str(), 0755);
  uint64_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    // Sizes spread over 4 KiB to 8 MiB, evenly on a log scale.
    size_t size = static_cast<size_t>(4096.0 * std::pow(2048.0, static_cast<double>(rng() % 1000) / 1000.0));
    plan.push_back({root + "/d" + std::to_string(i % 64) + "/f" + std::to_string(i), size, rng() % 3 != 0});
    total += size;
  }
  return plan;
}

uint64_t size_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t size_at(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Saves the tree into `image`; the largest size the file reached meanwhile in *peak.
void save(const std::string& tree, const std::string& image, uint32_t level, bool fresh, uint64_t* peak) {
  int root = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int img = open(image.c_str(), O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0) | O_CLOEXEC, 0600);
  if (root < 0 || img < 0) {
    perror("open");
    exit(1);
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> largest{size_of(img)};
  std::thread watch([&] {
    while (!done) {
      largest = std::max<uint64_t>(largest, size_of(img));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  image_header_info info{};
  uint64_t gen = image_read_header(img, &info) == 0 ? info.generation + 1 : 1;
  image_save_result res{};
  int r = image_save(root, img, gen, 0, level, false, &res, nullptr);
  done = true;
  watch.join();
  if (r != 0) {
    fprintf(stderr, "image_save: %s\n", strerror(-r));
    exit(1);
  }
  if (peak) *peak = std::max<uint64_t>(largest, res.bytes);
  close(root);
  close(img);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shm = "/dev/shm", disk = "/var/tmp";
  uint64_t mib = 1024;
  int rewrites = 5;
  uint32_t level = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--shm")) shm = argv[i + 1];
    else if (!strcmp(argv[i], "--disk")) disk = argv[i + 1];
    else if (!strcmp(argv[i], "--mib")) mib = strtoull(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--rewrites")) rewrites = std::max(1, atoi(argv[i + 1]));
    else if (!strcmp(argv[i], "--level")) level = static_cast<uint32_t>(std::min(3, std::max(0, atoi(argv[i + 1]))));
  }
  const std::string tree = shm + "/quil-image-growth-" + std::to_string(getpid());
  const std::string out = disk + "/quil-image-growth-" + std::to_string(getpid());
  mkdir(out.c_str(), 0755);
  const std::string image = out + "/volume.img", single = out + "/fresh.img";

  std::vector<file_plan> plan = plan_tree(tree, mib << 20);
  uint64_t content = 0;
  for (const file_plan& f : plan) content += f.size;
  printf("tree: %zu files, %.1f MiB, level %u, %d full rewrites\n", plan.size(), content / 1048576.0, level, rewrites);

  write_content(plan, 1);
  uint64_t peak = 0;
  save(tree, image, level, true, &peak);
  uint64_t worst = 0, last = 0, one = 0;
  for (int round = 1; round <= rewrites; ++round) {
    write_content(plan, 1 + round);
    save(tree, image, level, false, &peak);
    worst = std::max(worst, peak);
    // What one generation of this content needs: the same tree saved into a new file.
    save(tree, single, level, true, nullptr);
    last = size_at(image);
    one = size_at(single);
    printf("rewrite %d: image %7.1f MiB = %.2fx content, %.2fx one generation; largest during the save %.2fx one "
           "generation\n",
           round, last / 1048576.0, static_cast<double>(last) / content, static_cast<double>(last) / one,
           static_cast<double>(peak) / one);
  }
  printf("\nafter %d full rewrites: image / content = %.2f, image / one generation = %.2f (goal <= 2), largest during "
         "any save / one generation = %.2f (goal <= 2)\n",
         rewrites, static_cast<double>(last) / content, static_cast<double>(last) / one,
         static_cast<double>(worst) / one);
  std::string cleanup = "rm -rf " + tree + " " + out;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
