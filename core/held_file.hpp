#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core {

// Reads a file whole (a state file, one of the kernel's /proc files) from what
// its path names at the moment of the call. Each thread keeps the files it
// read open and reads them again from offset 0 (the kernel writes a /proc file
// anew for every read from its start), which spares the open and close of
// every read: a held descriptor is used only while a stat of the path still
// gives its file (device and inode) with its change time as it was; a file of
// the kernel's /proc, which only a mount can replace, is stat'ed again only
// after the thread's mounts changed (a bind mount over it, as container tools
// make, or one taken away). A path
// that names another file now (a bind mount replaced, a file renamed over it,
// a directory in its place) is opened afresh, and one that names nothing is
// FileNotFound. Throws FileNotFound or FileError as read_whole_file does.
// (bench/proc_file_bench: 2 us less than an open, read and close of
// /proc/loadavg or /proc/uptime, some 8 % of their answers; the same for
// /proc/meminfo, whose reading outweighs it.) The bytes are read into
// `buffer`, whose memory is reused by the next read: it only grows, and the
// bytes read are the returned view of its start.
std::string_view read_held_file(const std::string& path, std::vector<char>& buffer);

// The same into this thread's own buffer: the view lasts until the thread's
// next call of this one.
std::string_view read_held_file(const std::string& path);

}  // namespace nimbrel::core
