// The read-only switch of a folder-backed volume's mount: an unmount makes the volume read-only for its
// final write-back, so that nothing written after it is lost, and the start-up pass makes a volume that
// an unmount cut short left read-only writable again.
#pragma once

// Makes the mount at `mount_point` read-only (`readonly` true) or writable again: this mount only, its
// other attributes as they are. 0 or -errno (-16 while a file is open for writing on it).
int volume_set_readonly(const char* mount_point, bool readonly);
