// Image saves and restores against tar and zstd on the same tree in the same run. Two trees: "mixed",
// about 1 GiB of small sources, documents, media-like and binary files; "small", 120,000 files of
// 0.1 to 4 KB in 600 folders. The tree and the restored copies live in a tmpfs (/dev/shm, as a volume
// would), the image and the archives in a folder on disk. Every output is made durable before its
// clock stops (the save syncs the image itself, the archive gets `sync`).
//
// For each level asked for: the full save against `tar -c | zstd -1` (best of the rounds), the image's
// size against the archive of the same tar at the same strength (Fast: lz4 -1, Normal: lz4 -9, Max:
// zstd -9, as the image compresses; zstd -1 is shown as well), the restore against `zstd -d | tar -x`,
// and a save after a change of 1% (1% of the files rewritten, picked at random, and in the mixed tree
// a new file of 1% of the bytes) against the full save: its time and the bytes it wrote. Goals: save and restore at most 1.0x, image at most 1.15x, the 1% save at most 10% of the
// time and 5% of the bytes.
//
//   image_bench [--tree mixed|small] [--levels 1,2] [--rounds N] [--shm DIR] [--disk DIR] [--mib N] [--keep 1]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Text of a 2,000-word vocabulary in lines of varying length: compresses about 3:1, like prose or code.
std::string text_data(size_t n, std::mt19937_64& rng) {
  static const std::vector<std::string> words = [] {
    std::mt19937_64 r(1);
    std::vector<std::string> w;
    for (int i = 0; i < 2000; ++i) {
      std::string s;
      size_t len = 2 + r() % 9;
      for (size_t k = 0; k < len; ++k) s += static_cast<char>('a' + r() % 26);
      w.push_back(s);
    }
    return w;
  }();
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % words.size()];
    s += rng() % 9 ? ' ' : '\n';
    if (rng() % 17 == 0) s += std::to_string(rng() % 100000) + (rng() % 2 ? "; " : " = ");
  }
  s.resize(n);
  return s;
}

// Binary data that compresses about 2:1: random runs mixed with repeats of earlier bytes.
std::string mixed_data(size_t n, std::mt19937_64& rng) {
  std::string s = noise_data(n, rng);
  for (size_t i = 4096; i + 512 < n; i += 1024) std::memcpy(s.data() + i, s.data() + i - 4096, 512);
  return s;
}

std::vector<std::string> g_files;  // every regular file of the tree
std::vector<std::string> g_large;  // files of 32 MiB and more

void add(const std::string& path, const std::string& data) {
  put(path, data);
  g_files.push_back(path);
}

void build_mixed(const std::string& root, uint64_t mib) {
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
      add(dir + "/f" + std::to_string(f) + (f % 3 ? ".c" : ".o"), f % 3 ? text_data(n, rng) : noise_data(n, rng));
    }
  }
  // Documents (~350 MiB of text, 100 KiB each).
  mkdir((root + "/docs").c_str(), 0755);
  for (int f = 0; f < count(3600); ++f) add(root + "/docs/d" + std::to_string(f) + ".txt", text_data(100 * 1024, rng));
  // Media-like incompressible data (5 x 64 MiB) and mixed binaries (8 x 32 MiB).
  mkdir((root + "/media").c_str(), 0755);
  for (int f = 0; f < count(5); ++f) {
    add(root + "/media/m" + std::to_string(f) + ".bin", noise_data(64 << 20, rng));
    g_large.push_back(g_files.back());
  }
  mkdir((root + "/bin").c_str(), 0755);
  for (int f = 0; f < count(8); ++f) {
    add(root + "/bin/b" + std::to_string(f), mixed_data(32 << 20, rng));
    g_large.push_back(g_files.back());
  }
}

// 120,000 files of 0.1 to 4 KB: 30 folders of 20 folders of 200 files; most text, a fifth binary.
void build_small(const std::string& root) {
  std::mt19937_64 rng(11);
  mkdir(root.c_str(), 0755);
  for (int a = 0; a < 30; ++a) {
    std::string top = root + "/p" + std::to_string(a);
    mkdir(top.c_str(), 0755);
    for (int b = 0; b < 20; ++b) {
      std::string dir = top + "/m" + std::to_string(b);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 200; ++f) {
        size_t n = 100 + rng() % 3997;
        bool binary = f % 5 == 0;
        add(dir + "/f" + std::to_string(f) + (binary ? ".bin" : ".txt"), binary ? mixed_data(n, rng) : text_data(n, rng));
      }
    }
  }
}

// Rewrites 1% of the files, picked at random among all but the large ones, and in the mixed tree adds
// one new file of 1% of the tree's bytes. (A change inside a large file costs reading that whole file
// again: nothing tells which part of it changed.)
void change_one_percent(const std::string& tree, uint64_t tree_bytes, bool mixed, uint32_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < g_files.size() / 100; ++i) {
    const std::string& p = g_files[rng() % g_files.size()];
    if (std::find(g_large.begin(), g_large.end(), p) != g_large.end()) continue;
    struct stat st;
    if (stat(p.c_str(), &st) == 0) put(p, text_data(static_cast<size_t>(st.st_size), rng));
  }
  if (mixed) put(tree + "/new-" + std::to_string(seed) + ".bin", noise_data(static_cast<size_t>(tree_bytes / 100), rng));
}

double run(const std::string& cmd) {
  double t = now();
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return now() - t;
}

uint64_t output_of(const std::string& cmd) {
  unsigned long long v = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (fscanf(p, "%llu", &v) != 1) v = 0;
    pclose(p);
  }
  return v;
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

int save(const std::string& tree, const std::string& image, bool fresh, uint64_t gen, uint32_t level,
         image_save_result* res, double* seconds) {
  int root = open_dir(tree);
  int img = open(image.c_str(), O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0) | O_CLOEXEC, 0600);
  double t = now();
  int r = image_save(root, img, gen, 0, level, false, res, nullptr);
  *seconds = now() - t;
  close(root);
  close(img);
  return r;
}

const char* const kLevelNames[] = {"Off", "Fast", "Normal", "Max"};
const char* const kSameStrength[] = {"cat", "lz4 -1 -q -c", "lz4 -9 -q -c", "zstd -9 -q -c"};

}  // namespace

int main(int argc, char** argv) {
  std::string shm = "/dev/shm", disk = "/var/tmp", kind = "mixed", levels_arg = "1,2";
  uint64_t mib = 1024;
  int rounds = 2;
  bool keep = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--shm")) shm = argv[i + 1];
    else if (!strcmp(argv[i], "--disk")) disk = argv[i + 1];
    else if (!strcmp(argv[i], "--mib")) mib = strtoull(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--tree")) kind = argv[i + 1];
    else if (!strcmp(argv[i], "--levels")) levels_arg = argv[i + 1];
    else if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
    else if (!strcmp(argv[i], "--keep")) keep = atoi(argv[i + 1]) != 0;
  }
  std::vector<uint32_t> levels;
  for (char c : levels_arg)
    if (c >= '0' && c <= '3') levels.push_back(static_cast<uint32_t>(c - '0'));
  const std::string work = shm + "/quil-image-bench-" + std::to_string(getpid());
  const std::string out = disk + "/quil-image-bench-" + std::to_string(getpid());
  mkdir(work.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  const std::string tree = work + "/tree", image = out + "/volume.img", archive = out + "/volume.tar.zst";

  printf("building the %s tree in %s ...\n", kind.c_str(), tree.c_str());
  if (kind == "small") build_small(tree);
  else build_mixed(tree, mib);
  run("sync");
  const uint64_t tree_bytes = output_of("du -sb " + tree);
  const uint64_t tar_bytes = output_of("tar -C " + tree + " -cf - . | wc -c");
  printf("tree: %zu files, %.1f MiB (tar %.1f MiB)\n", g_files.size(), tree_bytes / 1048576.0, tar_bytes / 1048576.0);

  double best_tar = 1e9, best_untar = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_tar = std::min(best_tar, run("tar -C " + tree + " -cf - . | zstd -1 -q -f -o " + archive + " && sync " + archive));
    std::string udst = work + "/untar";
    mkdir(udst.c_str(), 0755);
    best_untar = std::min(best_untar, run("zstd -d -q -c " + archive + " | tar -C " + udst + " -xf -"));
    run("rm -rf " + udst);
  }
  const uint64_t zstd1_bytes = output_of("stat -c %s " + archive);
  printf("tar | zstd -1: %.2f s, %.1f MiB; zstd -d | tar -x: %.2f s\n\n", best_tar, zstd1_bytes / 1048576.0, best_untar);

  uint32_t seed = 99;
  for (uint32_t level : levels) {
    double best_save = 1e9, best_restore = 1e9;
    image_save_result res{};
    for (int round = 0; round < rounds; ++round) {
      double t;
      if (save(tree, image, true, 1, level, &res, &t) != 0) return fprintf(stderr, "image_save failed\n"), 1;
      best_save = std::min(best_save, t);
      std::string dst = work + "/restore";
      int d = open_dir(dst);
      int img = open(image.c_str(), O_RDONLY | O_CLOEXEC);
      t = now();
      if (image_restore(img, d, nullptr, nullptr) != 0) return fprintf(stderr, "image_restore failed\n"), 1;
      best_restore = std::min(best_restore, now() - t);
      close(d);
      close(img);
      if (round == 0) run("diff -r " + tree + " " + dst + " >/dev/null");  // the restored tree is the tree
      run("rm -rf " + dst);
    }
    const uint64_t peer_bytes = output_of("tar -C " + tree + " -cf - . | " + std::string(kSameStrength[level]) + " | wc -c");
    // The 1% change, saved on top of the last full save.
    change_one_percent(tree, tree_bytes, kind != "small", seed++);
    image_save_result inc{};
    double t_inc;
    if (save(tree, image, false, 2, level, &inc, &t_inc) != 0) return fprintf(stderr, "1%% save failed\n"), 1;

    printf("level %s (%u)\n", kLevelNames[level], level);
    printf("  save      %6.2f s   tar|zstd -1 %6.2f s   ratio %.2fx (goal <= 1.0x)\n", best_save, best_tar,
           best_save / best_tar);
    printf("  image     %6.1f MiB tar|%-12s %6.1f MiB ratio %.2fx (goal <= 1.15x); against tar|zstd -1 %.2fx\n",
           res.bytes / 1048576.0, kSameStrength[level], peer_bytes / 1048576.0,
           static_cast<double>(res.bytes) / static_cast<double>(peer_bytes),
           static_cast<double>(res.bytes) / static_cast<double>(zstd1_bytes));
    printf("  restore   %6.2f s   zstd -d|tar %6.2f s   ratio %.2fx (goal <= 1.0x)\n", best_restore, best_untar,
           best_restore / best_untar);
    printf("  1%% change %6.3f s   full save   %6.2f s   ratio %.3f (goal <= 0.10); wrote %.2f of %.2f MiB: %.3f "
           "(goal <= 0.05), kept %.1f MiB\n\n",
           t_inc, best_save, t_inc / best_save, inc.written / 1048576.0, res.written / 1048576.0,
           static_cast<double>(inc.written) / static_cast<double>(res.written), inc.reused / 1048576.0);
    fflush(stdout);
  }
  if (keep) printf("kept %s and %s\n", work.c_str(), out.c_str());
  else run("rm -rf " + work + " " + out);
  return 0;
}
