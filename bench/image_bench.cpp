// Image save and restore of a ~1 GiB tree of mixed files at level Fast, against `tar -c | zstd -1` and
// `zstd -d | tar -x` on the same tree in the same run. The tree and the restored copies live in a tmpfs
// (/dev/shm, as a volume would), the image and the archive in a folder on disk. Every output is made
// durable before its clock stops (the save syncs the image itself, the archive gets `sync`).
//
//   image_bench [--shm DIR] [--disk DIR] [--mib N] [--keep 1]   (--keep leaves the tree and files behind)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "module/image.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void put(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    perror(path.c_str());
    exit(1);
  }
  close(fd);
}

std::string noise_data(size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

std::string text_data(size_t n, std::mt19937_64& rng) {
  static const char* words[] = {"the ", "volume ", "memory ", "of ", "and ", "image ", "saved ", "file ",
                                "folder ", "restore\n", "quilmem ", "data ", "42 ", "to ", "a ", "user "};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % 16];
  s.resize(n);
  return s;
}

// Binary data that compresses about 2:1: random runs mixed with repeats of earlier bytes.
std::string mixed_data(size_t n, std::mt19937_64& rng) {
  std::string s = noise_data(n, rng);
  for (size_t i = 4096; i + 512 < n; i += 1024) std::memcpy(s.data() + i, s.data() + i - 4096, 512);
  return s;
}

void build_tree(const std::string& root, uint64_t mib) {
  std::mt19937_64 rng(7);
  const double scale = static_cast<double>(mib) / 1024.0;
  auto count = [&](int n) { return std::max(1, static_cast<int>(n * scale)); };
  mkdir(root.c_str(), 0755);
  // Many small files in 200 folders (~90 MiB): text and binary, 1 to 8 KiB.
  for (int d = 0; d < 200; ++d) {
    std::string dir = root + "/src" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < count(100); ++f) {
      size_t n = 1024 + rng() % (7 * 1024);
      put(dir + "/f" + std::to_string(f) + (f % 3 ? ".c" : ".o"), f % 3 ? text_data(n, rng) : noise_data(n, rng));
    }
  }
  // Documents (~350 MiB of text, 100 KiB each).
  mkdir((root + "/docs").c_str(), 0755);
  for (int f = 0; f < count(3600); ++f) put(root + "/docs/d" + std::to_string(f) + ".txt", text_data(100 * 1024, rng));
  // Media-like incompressible data (5 x 64 MiB) and mixed binaries (8 x 32 MiB).
  mkdir((root + "/media").c_str(), 0755);
  for (int f = 0; f < count(5); ++f) put(root + "/media/m" + std::to_string(f) + ".bin", noise_data(64 << 20, rng));
  mkdir((root + "/bin").c_str(), 0755);
  for (int f = 0; f < count(8); ++f) put(root + "/bin/b" + std::to_string(f), mixed_data(32 << 20, rng));
}

double run(const std::string& cmd) {
  double t = now();
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return now() - t;
}

int open_dir(const std::string& p) {
  mkdir(p.c_str(), 0755);
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(p.c_str());
    exit(1);
  }
  return fd;
}

uint64_t file_size(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shm = "/dev/shm", disk = "/var/tmp";
  uint64_t mib = 1024;
  bool keep = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--shm")) shm = argv[i + 1];
    else if (!strcmp(argv[i], "--disk")) disk = argv[i + 1];
    else if (!strcmp(argv[i], "--mib")) mib = strtoull(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--keep")) keep = atoi(argv[i + 1]) != 0;
  }
  const std::string work = shm + "/quil-image-bench-" + std::to_string(getpid());
  const std::string out = disk + "/quil-image-bench-" + std::to_string(getpid());
  mkdir(work.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  const std::string tree = work + "/tree", image = out + "/volume.img", archive = out + "/volume.tar.zst";

  printf("building a tree of about %llu MiB in %s ...\n", static_cast<unsigned long long>(mib), tree.c_str());
  build_tree(tree, mib);
  run("sync");
  uint64_t tree_bytes = 0;
  if (FILE* p = popen(("du -sb " + tree).c_str(), "r")) {
    unsigned long long v = 0;
    if (fscanf(p, "%llu", &v) == 1) tree_bytes = v;
    pclose(p);
  }

  double best_save = 1e9, best_tar = 1e9, best_restore = 1e9, best_untar = 1e9;
  image_save_result res{};
  for (int round = 0; round < 2; ++round) {
    // Save: image at level Fast against tar piped to zstd -1.
    unlink(image.c_str());
    int root = open_dir(tree);
    int img = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    double t = now();
    if (image_save(root, img, 1, 0, 1, false, &res, nullptr) != 0) return fprintf(stderr, "image_save failed\n"), 1;
    best_save = std::min(best_save, now() - t);
    close(root);
    best_tar = std::min(best_tar, run("tar -C " + tree + " -cf - . | zstd -1 -q -f -o " + archive + " && sync " + archive));

    // Restore: into fresh folders of the tmpfs.
    std::string dst = work + "/restore" + std::to_string(round);
    int d = open_dir(dst);
    t = now();
    if (image_restore(img, d, nullptr, nullptr) != 0) return fprintf(stderr, "image_restore failed\n"), 1;
    best_restore = std::min(best_restore, now() - t);
    close(d);
    close(img);
    std::string udst = work + "/untar" + std::to_string(round);
    mkdir(udst.c_str(), 0755);
    best_untar = std::min(best_untar, run("zstd -d -q -c " + archive + " | tar -C " + udst + " -xf -"));
    run("diff -r " + tree + " " + dst + " >/dev/null");  // the restored tree is the tree
    run("rm -rf " + dst + " " + udst);
  }

  // An incremental save after changing about 1% of the bytes.
  {
    std::mt19937_64 rng(99);
    std::string patch = noise_data(static_cast<size_t>(tree_bytes / 100), rng);
    put(tree + "/changed.bin", patch);
    int root = open_dir(tree);
    int img = open(image.c_str(), O_RDWR | O_CLOEXEC);
    image_save_result inc{};
    double t = now();
    if (image_save(root, img, 2, 0, 1, false, &inc, nullptr) != 0) return fprintf(stderr, "incremental save failed\n"), 1;
    double ti = now() - t;
    printf("incremental save after a 1%% change: %.2f s, wrote %.1f MiB of %.1f MiB, kept %.1f MiB\n", ti,
           inc.written / 1048576.0, inc.bytes / 1048576.0, inc.reused / 1048576.0);
    close(root);
    close(img);
  }

  printf("tree: %.1f MiB; image: %.1f MiB; tar.zst: %.1f MiB\n", tree_bytes / 1048576.0, res.bytes / 1048576.0,
         file_size(archive) / 1048576.0);
  printf("save    image fast %.2f s   tar|zstd -1  %.2f s   ratio %.2fx (goal <= 1.0x)\n", best_save, best_tar,
         best_save / best_tar);
  printf("restore image fast %.2f s   zstd -d|tar  %.2f s   ratio %.2fx (goal <= 1.0x)\n", best_restore, best_untar,
         best_restore / best_untar);
  if (keep) printf("kept %s and %s\n", work.c_str(), out.c_str());
  else run("rm -rf " + work + " " + out);
  return 0;
}
