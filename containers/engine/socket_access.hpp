#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace nimbrel::containers {

// Whether the Docker daemon's socket lets this process in. A socket that is
// there but refuses the process (mostly: in a container, its group is not one
// of the process's) fails every container figure with the daemon's "permission
// denied"; these say what the socket needs and how to give it.

// A socket that refused a connection for want of permission: its path, owner,
// group and whether its group may connect at all.
struct SocketRefusal {
    std::string socket_path;
    uid_t owner = 0;
    gid_t group = 0;
    bool group_may_connect = true;
};

// The refusal when connecting to `socket_path` fails with EACCES or EPERM;
// none when it accepts, is not there, or fails otherwise (a daemon that is
// down is no matter of groups).
std::optional<SocketRefusal> socket_refusal(const std::string& socket_path);

// Whether there is nothing at `socket_path`: no Docker on this machine, which
// is no failure (the container figures are off until a daemon's socket appears).
bool socket_absent(const std::string& socket_path);

// Logs at ERROR, when there is nothing at `socket_path`, that the container
// figures are off until a daemon's socket appears. Call it once, at start.
void report_socket_absence(const std::string& socket_path);

// The log line: which group (or user) the socket needs and how to pass it.
std::string describe_socket_refusal(const SocketRefusal& refusal);

// Logs the first refusal this process meets at ERROR, once: later calls log
// nothing and try no connection. Call it at start-up and where a failure to
// reach the daemon is seen.
void report_socket_refusal_once(const std::string& socket_path);

}  // namespace nimbrel::containers
