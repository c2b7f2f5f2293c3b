#pragma once

#include <string>

namespace nimbrel::containers {

// Why the system would refuse to start `program` through PATH, as execvp
// searches it: ENOENT when no directory of PATH holds it, EACCES when those
// that do hold no executable file of that name; 0 when one does, or when the
// name holds a "/" (it is not searched then). posix_spawnp reports the same
// from its child, but under an emulator of another architecture (qemu-user,
// as Docker runs foreign images) the child is a fork and its report is lost:
// a program that is not there would look like one that ran and printed nothing.
int program_search_error(const std::string& program);

}  // namespace nimbrel::containers
