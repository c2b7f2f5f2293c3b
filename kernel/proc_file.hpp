#pragma once

#include <string>

// Reads a file of the kernel's /proc whole. The kernel writes such a file anew
// for every read from its start and never replaces it, so each thread keeps the
// file open and reads it again from offset 0: no path lookup, opening and
// closing on every request. Any other path is read as read_whole_file does.
// Throws FileNotFound or FileError as read_whole_file does.
std::string read_proc_file(const std::string& path);
