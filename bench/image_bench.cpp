// Image saves and restores against tar and zstd on the same tree in the same run. Two trees: "mixed",
// about 1 GiB of small sources, documents, media-like and binary files; "small", 120,000 files of
// 0.1 to 4 KB in 600 folders. The tree and the restored copies live in a tmpfs (/dev/shm, as a volume
// would), the image and the archive in a folder on disk. Every output is made durable before its
// clock stops (the save syncs the image itself, the archive gets `sync`). Warm: the tree is in memory,
// and the image and the archive are read back from the page cache that their writing filled.
//
// Interleaved pairs: in each round and for each level, `tar -c | zstd -1` and a full image save run
// back to back (which one first alternates), then `zstd -d | tar -x` and a restore of that image. A
// level's figure is the median over the rounds of its ratio to the peer's run next to it. Shown per
// level: save time / `tar | zstd -1`, restore time / `zstd -d | tar -x` (goals: at most 1.0x; restore
// of the small tree at most 0.3x), image size / the .tar.zst (and / the tar at the strength the image
// uses: lz4 -1 for Fast, zstd -3 for Normal, zstd -9 for Max). Normal's save lies between Fast's and
// Max's, its image below Fast's. The processor time of both sides is compared as well: on a machine
// that other work keeps busy, the wall-clock ratios of the threaded saves and restores against the
// peer's single-threaded pipeline depend on how many processors are left to them.
//
// In each pair the full save is followed by three saves of the unchanged tree on top of it: an
// ordinary one (a request's, a periodic one), which keeps the files its records describe and the
// blocks they lie in unread; the service's last one (at unmount and at stop, kSaveFinal), which reads
// every block it keeps and checks it against its sum; and the stand-in's own at unmount, which also
// reads every file again. Shown: each one's time, the last two / `tar | zstd -1` of the same pair and
// / the full save's, and the service's last save / the ordinary one. With --cold 1 the image's pages
// are dropped from the page cache before each of the three, so that what they read of the image comes
// from the disk, as after a volume was left alone for long (the peer's archive stays warm).
//
// Then, unless --change 0, per level a full save and a save after a change of 1% on top of it (1% of
// the files rewritten, picked at random, and in the mixed tree a new file of 1% of the bytes): its time
// against the level's median full save, and the bytes it wrote against that full save's (goals: at most
// 10% of the time and 5% of the bytes).
//
//   image_bench [--tree mixed|small] [--levels 0,1,2,3] [--rounds N] [--shm DIR] [--disk DIR] [--mib N]
//               [--change 0|1] [--keep 1] [--cold 0|1]
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

// Wall-clock and processor time (user and system, of every thread) of one measured step.
struct span {
  double wall = 0, cpu = 0;
};

double cpu_of(int who) {
  struct rusage u{};
  getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Runs a shell command; its processor time is what its processes used.
span run(const std::string& cmd) {
  span t{now(), cpu_of(RUSAGE_CHILDREN)};
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return span{now() - t.wall, cpu_of(RUSAGE_CHILDREN) - t.cpu};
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

span save(const std::string& tree, const std::string& image, bool fresh, uint64_t gen, uint32_t level,
          image_save_result* res, const image_reuse* reuse = nullptr) {
  int root = open_dir(tree);
  int img = open(image.c_str(), O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0) | O_CLOEXEC, 0600);
  span t{now(), cpu_of(RUSAGE_SELF)};
  int r = image_save(root, img, gen, 0, level, false, res, nullptr, reuse);
  t = span{now() - t.wall, cpu_of(RUSAGE_SELF) - t.cpu};
  close(root);
  close(img);
  if (r != 0) {
    fprintf(stderr, "image_save at level %u: %s\n", level, strerror(-r));
    exit(1);
  }
  return t;
}

// Drops the cached pages of the file (written back first): the next read of it comes from the disk.
void drop_cached(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    perror(path.c_str());
    exit(1);
  }
  close(fd);
}

span restore(const std::string& image, const std::string& dst) {
  int d = open_dir(dst);
  int img = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  span t{now(), cpu_of(RUSAGE_SELF)};
  int r = image_restore(img, d, nullptr, nullptr);
  t = span{now() - t.wall, cpu_of(RUSAGE_SELF) - t.cpu};
  close(d);
  close(img);
  if (r != 0) {
    fprintf(stderr, "image_restore: %s\n", strerror(-r));
    exit(1);
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* const kLevelNames[] = {"Off", "Fast", "Normal", "Max"};
// The peer tool at the strength each level uses, and its label in the table.
const char* const kSameStrength[] = {"cat", "lz4 -1 -q -c", "zstd -3 -q -c", "zstd -9 -q -c"};
const char* const kSameStrengthName[] = {"tar", "lz4 -1", "zstd -3", "zstd -9"};

struct level_runs {
  std::vector<double> save, peer_save, restore, peer_restore, final_save, ordinary_save, checked_save;
  std::vector<double> save_ratio, restore_ratio, save_cpu_ratio, restore_cpu_ratio, final_ratio, final_to_full;
  std::vector<double> checked_ratio, checked_to_full, checked_to_ordinary;
  uint64_t image_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string shm = "/dev/shm", disk = "/var/tmp", kind = "mixed", levels_arg = "0,1,2,3";
  uint64_t mib = 1024;
  int rounds = 5;
  bool keep = false, change = true, cold = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--shm")) shm = argv[i + 1];
    else if (!strcmp(argv[i], "--disk")) disk = argv[i + 1];
    else if (!strcmp(argv[i], "--mib")) mib = strtoull(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--tree")) kind = argv[i + 1];
    else if (!strcmp(argv[i], "--levels")) levels_arg = argv[i + 1];
    else if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
    else if (!strcmp(argv[i], "--change")) change = atoi(argv[i + 1]) != 0;
    else if (!strcmp(argv[i], "--keep")) keep = atoi(argv[i + 1]) != 0;
    else if (!strcmp(argv[i], "--cold")) cold = atoi(argv[i + 1]) != 0;
  }
  std::vector<uint32_t> levels;
  for (char c : levels_arg)
    if (c >= '0' && c <= '3') levels.push_back(static_cast<uint32_t>(c - '0'));
  const std::string work = shm + "/quil-image-bench-" + std::to_string(getpid());
  const std::string out = disk + "/quil-image-bench-" + std::to_string(getpid());
  mkdir(work.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  const std::string tree = work + "/tree", archive = out + "/volume.tar.zst";
  const std::string restored = work + "/restore", untarred = work + "/untar";
  auto image_of = [&](uint32_t level) { return out + "/volume-" + std::to_string(level) + ".img"; };

  printf("building the %s tree in %s ...\n", kind.c_str(), tree.c_str());
  if (kind == "small") build_small(tree);
  else build_mixed(tree, mib);
  run("sync");
  const uint64_t tree_bytes = output_of("du -sb " + tree);
  const uint64_t tar_bytes = output_of("tar -C " + tree + " -cf - . | wc -c");
  printf("tree: %zu files, %.1f MiB (tar %.1f MiB); %d rounds of interleaved pairs, warm%s\n", g_files.size(),
         tree_bytes / 1048576.0, tar_bytes / 1048576.0, rounds,
         cold ? " (the image cold before each save on top of the full save)" : "");
  fflush(stdout);

  const std::string peer_save = "tar -C " + tree + " -cf - . | zstd -1 -q -f -o " + archive + " && sync " + archive;
  const std::string peer_restore = "zstd -d -q -c " + archive + " | tar -C " + untarred + " -xf -";
  std::vector<level_runs> runs(4);
  for (int round = 0; round < rounds; ++round) {
    for (uint32_t level : levels) {
      level_runs& lr = runs[level];
      image_save_result res{};
      const bool peer_first = (round + level) % 2 == 0;
      span ps, s, pr, r;
      if (peer_first) ps = run(peer_save);
      s = save(tree, image_of(level), true, 1, level, &res);
      image_save_result on_top{};
      if (cold) drop_cached(image_of(level));
      const span o = save(tree, image_of(level), false, 2, level, &on_top);
      image_reuse checked_reuse;
      checked_reuse.verify = true;
      if (cold) drop_cached(image_of(level));
      const span c = save(tree, image_of(level), false, 3, level, &on_top, &checked_reuse);
      image_reuse final_reuse;
      final_reuse.reread = true;
      final_reuse.verify = true;
      if (cold) drop_cached(image_of(level));
      const span f = save(tree, image_of(level), false, 4, level, &on_top, &final_reuse);
      if (!peer_first) ps = run(peer_save);
      mkdir(untarred.c_str(), 0755);
      if (peer_first) pr = run(peer_restore);
      r = restore(image_of(level), restored);
      if (!peer_first) pr = run(peer_restore);
      if (round == 0) run("diff -r " + tree + " " + restored + " >/dev/null");  // the restored tree is the tree
      run("rm -rf " + restored + " " + untarred);
      lr.save.push_back(s.wall), lr.peer_save.push_back(ps.wall), lr.restore.push_back(r.wall);
      lr.peer_restore.push_back(pr.wall);
      lr.save_ratio.push_back(s.wall / ps.wall), lr.restore_ratio.push_back(r.wall / pr.wall);
      lr.save_cpu_ratio.push_back(s.cpu / ps.cpu), lr.restore_cpu_ratio.push_back(r.cpu / pr.cpu);
      lr.final_save.push_back(f.wall), lr.final_ratio.push_back(f.wall / ps.wall), lr.final_to_full.push_back(f.wall / s.wall);
      lr.ordinary_save.push_back(o.wall), lr.checked_save.push_back(c.wall);
      lr.checked_ratio.push_back(c.wall / ps.wall), lr.checked_to_full.push_back(c.wall / s.wall);
      lr.checked_to_ordinary.push_back(c.wall / o.wall);
      lr.image_bytes = res.bytes;
      printf("round %d %-6s save %6.2f s, cpu %6.2f s (peer %6.2f s, %6.2f s)  on top: ordinary %6.3f s, checked %6.3f s, "
             "unmount %6.3f s  restore %6.2f s, cpu %6.2f s (peer %6.2f s, %6.2f s)\n",
             round + 1, kLevelNames[level], s.wall, s.cpu, ps.wall, ps.cpu, o.wall, c.wall, f.wall, r.wall, r.cpu, pr.wall,
             pr.cpu);
      fflush(stdout);
    }
  }
  const uint64_t zstd1_bytes = output_of("stat -c %s " + archive);

  printf("\nmedians of %d pairs (%s tree, %.1f MiB; .tar.zst %.1f MiB)\n", rounds, kind.c_str(), tree_bytes / 1048576.0,
         zstd1_bytes / 1048576.0);
  printf("| level  | save / tar|zstd -1 | restore / zstd -d|tar -x | image / .tar.zst | image / tar|same strength | save s | restore s | image MiB |\n");
  printf("|--------|-------------------:|------------------------:|-----------------:|--------------------------:|-------:|----------:|----------:|\n");
  for (uint32_t level : levels) {
    const level_runs& lr = runs[level];
    const uint64_t peer_bytes =
        output_of("tar -C " + tree + " -cf - . | " + std::string(kSameStrength[level]) + " | wc -c");
    printf("| %-6s | %17.2fx | %22.2fx | %15.2fx | %15.2fx (%-7s) | %6.2f | %9.2f | %9.1f |\n", kLevelNames[level],
           median(lr.save_ratio), median(lr.restore_ratio), double(lr.image_bytes) / double(zstd1_bytes),
           double(lr.image_bytes) / double(peer_bytes), kSameStrengthName[level], median(lr.save), median(lr.restore),
           lr.image_bytes / 1048576.0);
  }
  printf("\nprocessor time (user and system, all threads and processes) against the peer's, medians of the same pairs\n");
  printf("| level  | save cpu / tar|zstd -1 | restore cpu / zstd -d|tar -x |\n");
  printf("|--------|-----------------------:|-----------------------------:|\n");
  for (uint32_t level : levels)
    printf("| %-6s | %21.2fx | %27.2fx |\n", kLevelNames[level], median(runs[level].save_cpu_ratio),
           median(runs[level].restore_cpu_ratio));
  printf("\nsaves of the unchanged tree on top of the full save, medians of the same pairs: the service's last save (kept "
         "blocks checked) and the stand-in's own at unmount (every file read again as well)\n");
  printf("| level  | ordinary s | last s | last / ordinary | last / tar|zstd -1 | last / full save | unmount s | unmount / tar|zstd -1 | unmount / full save |\n");
  printf("|--------|-----------:|-------:|----------------:|-------------------:|-----------------:|----------:|----------------------:|--------------------:|\n");
  for (uint32_t level : levels) {
    const level_runs& lr = runs[level];
    printf("| %-6s | %10.3f | %6.3f | %14.2fx | %17.2fx | %15.2fx | %9.3f | %20.2fx | %18.2fx |\n", kLevelNames[level],
           median(lr.ordinary_save), median(lr.checked_save), median(lr.checked_to_ordinary), median(lr.checked_ratio),
           median(lr.checked_to_full), median(lr.final_save), median(lr.final_ratio), median(lr.final_to_full));
  }
  printf("peers: tar|zstd -1 %.2f s, zstd -d|tar -x %.2f s (medians of all their runs)\n",
         median([&] { std::vector<double> v; for (uint32_t l : levels) v.insert(v.end(), runs[l].peer_save.begin(), runs[l].peer_save.end()); return v; }()),
         median([&] { std::vector<double> v; for (uint32_t l : levels) v.insert(v.end(), runs[l].peer_restore.begin(), runs[l].peer_restore.end()); return v; }()));
  fflush(stdout);

  if (change) {
    printf("\n");
    uint32_t seed = 99;
    for (uint32_t level : levels) {
      // A full save of the tree as the earlier levels' changes left it, then the 1% change on top.
      image_save_result full{}, inc{};
      (void)save(tree, image_of(level), true, 1, level, &full);
      change_one_percent(tree, tree_bytes, kind != "small", seed++);
      const double t = save(tree, image_of(level), false, 2, level, &inc).wall;
      const double full_time = median(runs[level].save);
      printf("%-6s 1%% change %6.3f s, full save %6.2f s: %.3f (goal <= 0.10); wrote %.2f of %.2f MiB: %.3f (goal <= 0.05), "
             "kept %.1f MiB\n",
             kLevelNames[level], t, full_time, t / full_time, inc.written / 1048576.0, full.written / 1048576.0,
             double(inc.written) / double(full.written), inc.reused / 1048576.0);
      fflush(stdout);
    }
  }
  if (keep) printf("kept %s and %s\n", work.c_str(), out.c_str());
  else run("rm -rf " + work + " " + out);
  return 0;
}
