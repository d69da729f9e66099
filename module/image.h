// Image files of the stand-in: a volume's tree saved into one regular file and restored from it.
//
// Layout: two 4,096-byte header copies at offsets 0 and 4,096 (magic "QUIL_IMG", version 1, XXH64
// seed 0 over the block with its checksum field zeroed, generation, state 2 = complete, volume size,
// compression level); from offset 8,192 the body: checksummed blocks of file data (small files packed
// together), of the manifest that names the whole tree, and per generation one index. Saves keep what
// the newest complete generation holds in place, write new blocks only where it keeps nothing (the
// space of older generations first, then after the end), and switch generations by rewriting the
// header copy that holds the older one, so a crash at any moment leaves the previous generation
// restorable, and the file holds at most two generations.
//
// Every function returns 0 or -errno. Compression levels: 0 none, 1 fast (lz4), 2 normal (zstd),
// 3 max (zstd, stronger).
#pragma once

#include <cstddef>
#include <cstdint>

// Volume traffic of the image code, added to and never reset: bytes and files read from the volume
// to save it, bytes and files written into the volume to restore it.
struct image_io {
  uint64_t read_bytes, write_bytes, reads, writes;
};

// bytes = the image file's size after the save; generation = the generation saved; written = bytes
// written to the image file by this save; reused = bytes of the previous generation kept unrewritten;
// vanished = entries that went away or changed their kind between the listing of their folder and
// their reading (left out; a folder removed while it was read stays as the empty folder it was then);
// damaged = blocks of the previous generation found damaged (their stored bytes no longer match their
// checksums, or they no longer read back), which the save did not build on: what they held was taken
// from the tree again. A save that fails after it found damage sets `damaged` alone (the previous
// generation, which stays the newest, then does not restore); no other field is set on failure.
struct image_save_result {
  uint64_t bytes, generation, written, reused, vanished, damaged;
};

struct image_header_info {
  uint64_t generation, volume_size;
  uint32_t level;
  // The other header copy is damaged and recorded a newer generation (damaged_generation; 0 when it
  // cannot be read): `generation` is the older one, used in its place.
  bool newer_damaged;
  uint64_t damaged_generation;
};

// What a save may take from the previous generation without reading the file again: a regular file
// whose inode, size, modification and change times are those recorded then (on the same file
// system) keeps its recorded data and attributes. Without this record every such file is trusted.
struct image_reuse {
  bool reread = false;              // read every file all the same
  // Check every data block of the previous generation against its checksum before keeping any of it,
  // and take what a damaged one held from the tree again (without this, a block is kept unread: its
  // head and member table are checked, its stored bytes are not).
  bool verify = false;
  const uint64_t* mapped = nullptr; // inode numbers of files mapped shared by some process: always read
  size_t mapped_count = 0;
};

// The newest complete generation's header. -ENODATA for an empty file; -EBADMSG when no header copy
// is valid and complete (a copy holding the generation counter's end, 2^64-1, counts as damaged).
// When the copy of the newest generation is damaged and the other is whole (as a save interrupted
// while writing that copy leaves it), the other is used and newer_damaged set.
int image_read_header(int image_fd, image_header_info* out);

// Saves the tree below the directory root_fd into image_fd as `generation`. Crash-safe: on any failure
// or kill the newest complete generation already in the file stays restorable. With `zeroelide`,
// blocks of zeros are stored as holes. A generation not above the newest one in the file is raised to
// that one + 1 (out->generation tells which); a generation at the counter's end (2^64-1) starts the
// counter again at 1. A file without a valid header copy is started afresh. A tree that changes during
// the save is saved as each entry was when it was read: an entry that vanished or changed its kind
// between the listing of its folder and its reading is left out and counted (out->vanished).
// image_fd must be a regular file open for reading and writing without O_APPEND (-EBADF, -EINVAL);
// a level above 3 gives -EINVAL. A save that fails gives back the space it appended: the file is cut
// to the end of what its valid header copies name, and a file that was empty is left empty. An image
// of an older body format is replaced by a whole new generation, as crash-safe as any other save.
int image_save(int root_fd, int image_fd, uint64_t generation, uint64_t volume_size, uint32_t level,
               bool zeroelide, image_save_result* out, image_io* io, const image_reuse* reuse = nullptr);

// Restores the newest complete generation into the empty directory root_fd (-ENOTEMPTY otherwise) and
// verifies every part it reads: the whole manifest before anything is created, each chunk before it is
// written; -EBADMSG on a corrupt or truncated body, -ENODATA for an empty file, -EPROTONOSUPPORT for
// an image whose body has an older format (written by an earlier stand-in). Never writes the image
// file. After a failure part of the tree may exist below root_fd. `out` tells, as image_read_header
// does, when an older generation was restored in place of one whose header copy is damaged.
int image_restore(int image_fd, int root_fd, image_header_info* out, image_io* io);
