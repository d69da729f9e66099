// Small file-system workloads for bench/standin_io.sh, timed inside the process so that no program
// start counts. Prints the seconds taken.
//
//   fs_ops meta DIR N     create N empty files, stat each, delete each
//   fs_ops fsync DIR N    N times: write 4 KiB at the next offset of one file, then fsync
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(1);
}

void meta(int dfd, long n) {
  char name[32];
  for (long i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "m%ld", i);
    int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("create");
    close(fd);
  }
  struct stat st;
  for (long i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "m%ld", i);
    if (fstatat(dfd, name, &st, 0) < 0) fail("stat");
  }
  for (long i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "m%ld", i);
    if (unlinkat(dfd, name, 0) < 0) fail("unlink");
  }
}

void fsync_loop(int dfd, long n) {
  int fd = openat(dfd, "synced", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("create");
  char block[4096];
  memset(block, 'q', sizeof block);
  for (long i = 0; i < n; ++i) {
    if (pwrite(fd, block, sizeof block, static_cast<off_t>(i) * 4096) != 4096) fail("write");
    if (fsync(fd) < 0) fail("fsync");
  }
  close(fd);
  unlinkat(dfd, "synced", 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fs_ops meta|fsync DIR N\n");
    return 2;
  }
  int dfd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail(argv[2]);
  long n = strtol(argv[3], nullptr, 10);
  auto t0 = std::chrono::steady_clock::now();
  if (!strcmp(argv[1], "meta")) meta(dfd, n);
  else if (!strcmp(argv[1], "fsync")) fsync_loop(dfd, n);
  else return 2;
  printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
