#include "containers/engine/cgroup_figures.hpp"

#include "core/read_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::containers {

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void fail(int error, const std::string& path) {
    // A process that ended leaves its directory open but its files unreadable.
    if (error == ESRCH) throw CgroupUnreadable("the process is gone: " + path);
    // A cgroup removed since its files were opened.
    if (error == ENODEV) throw CgroupUnreadable("the cgroup is gone: " + path);
    try {
        core::throw_file_error(error, path);
    } catch (const core::FileError& e) {
        throw CgroupUnreadable(e.what());
    }
}

// A file open for reading, read whole from its start as often as asked: the
// kernel writes a cgroup or /proc file anew for every read from offset 0.
class OpenFile {
public:
    OpenFile() = default;
    // `name` relative to the open directory `at`, or a whole path with AT_FDCWD.
    OpenFile(int at, const std::string& name, std::string path) : path_(std::move(path)) {
        fd_ = ::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(errno, path_);
    }
    explicit OpenFile(const std::string& path) : OpenFile(AT_FDCWD, path, path) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(OpenFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            path_ = std::move(other.path_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // To its end, never by the size it reports (0 or 4096 for these files).
    // A cgroup file is one record to the kernel, written whole into a buffer
    // that grows to hold it: a read shorter than asked has all of it, and the
    // read that would say so costs a system call per file (of a regular file,
    // a fixture's, alike). Other /proc files come a page at a time.
    std::string read(bool one_record = false) const {
        std::string text;
        char chunk[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
                at += n;
                if (one_record && static_cast<std::size_t>(n) < sizeof chunk) break;
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                fail(errno, path_);
            }
        }
        return text;
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string read_file(const std::string& path) { return OpenFile(path).read(); }

// An open /proc/PID: the files opened through it are that process's even if
// it ends and its number is given to another meanwhile (they fail instead).
class ProcessDir {
public:
    ProcessDir(const std::string& proc_root, long pid) : path_(proc_root + "/" + std::to_string(pid)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT) throw CgroupUnreadable("the process is gone or not visible: no " + path_);
            fail(errno, path_);
        }
    }
    ~ProcessDir() { ::close(fd_); }
    ProcessDir(const ProcessDir&) = delete;
    ProcessDir& operator=(const ProcessDir&) = delete;

    const std::string& path() const { return path_; }
    OpenFile open(const std::string& name) const { return OpenFile(fd_, name, path_ + "/" + name); }
    std::string read(const std::string& name) const { return open(name).read(); }

private:
    std::string path_;
    int fd_ = -1;
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!trimmed(line).empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

std::optional<std::uint64_t> count_of(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t count_in(std::string_view text, const std::string& path) {
    if (auto value = count_of(text)) return *value;
    throw CgroupUnreadable("not a count: '" + std::string(text) + "' in " + path);
}

// A file holding one count ("max" where a limit can be none).
std::uint64_t read_count(const OpenFile& file) {
    const std::string text = file.read(true);
    const std::string_view value = trimmed(text);
    if (value == "max") return kNoLimit;
    return count_in(value, file.path());
}

// The values of `keys` in "key value" lines, as memory.stat and cpu.stat
// are; every line is checked. Read for every container at every scrape: the
// lines are scanned in place, with nothing allocated per line.
template <std::size_t N>
std::array<std::optional<std::uint64_t>, N> read_key_values(const OpenFile& file,
                                                            const std::array<std::string_view, N>& keys) {
    const std::string text = file.read(true);
    const std::string& path = file.path();
    std::array<std::optional<std::uint64_t>, N> values;
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string_view whole = trimmed(line);
        if (whole.empty()) continue;
        std::size_t key_end = 0;
        while (key_end < whole.size() && !is_space(whole[key_end])) ++key_end;
        const std::string_view key = whole.substr(0, key_end), value = trimmed(whole.substr(key_end));
        if (value.empty() || std::find_if(value.begin(), value.end(), is_space) != value.end())
            throw CgroupUnreadable("a line that is no key and value: '" + std::string(line) + "' in " + path);
        const std::uint64_t count = count_in(value, path);
        for (std::size_t i = 0; i < N; ++i)
            if (key == keys[i] && !values[i]) values[i] = count;
    }
    return values;
}

// The memory the daemon calls the machine's: MemTotal, read once per /proc.
std::uint64_t machine_memory(const std::string& proc_root) {
    static std::mutex mutex;
    static std::map<std::string, std::uint64_t> totals;
    std::lock_guard lock(mutex);
    if (auto found = totals.find(proc_root); found != totals.end()) return found->second;
    const std::string path = proc_root + "/meminfo";
    const std::string text = read_file(path);
    for (std::string_view line : lines_of(text)) {
        const auto fields = fields_of(line);
        if (fields.size() >= 2 && fields[0] == "MemTotal:") {
            const std::uint64_t bytes = count_in(fields[1], path) * 1024;
            totals.emplace(proc_root, bytes);
            return bytes;
        }
    }
    throw CgroupUnreadable("no MemTotal in " + path);
}

// The paths of a /proc/PID/cgroup: "0::/path" under v2, "4:memory:/path" per
// v1 hierarchy (controllers joined by commas).
struct ProcessCgroups {
    std::string unified;
    std::map<std::string, std::string, std::less<>> by_controller;
};

ProcessCgroups parse_process_cgroups(std::string_view text, const std::string& path) {
    ProcessCgroups cgroups;
    for (std::string_view line : lines_of(text)) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) throw CgroupUnreadable("a line with no cgroup: '" + std::string(line) + "' in " + path);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string cgroup(trimmed(line.substr(second + 1)));
        if (controllers.empty()) {
            cgroups.unified = cgroup;
            continue;
        }
        while (!controllers.empty()) {
            const auto comma = controllers.find(',');
            cgroups.by_controller.emplace(controllers.substr(0, comma), cgroup);
            if (comma == std::string_view::npos) break;
            controllers.remove_prefix(comma + 1);
        }
    }
    return cgroups;
}

// A container's cgroup from its process's: up to the last step naming the
// container (its own processes may sit in cgroups below it). Empty when no
// step names it.
std::string container_part(const std::string& cgroup, std::string_view id) {
    std::size_t end = std::string::npos;
    for (std::size_t at = cgroup.find(id); at != std::string::npos; at = cgroup.find(id, at + 1)) {
        end = cgroup.find('/', at);
        if (end == std::string::npos) end = cgroup.size();
    }
    return end == std::string::npos ? std::string() : cgroup.substr(0, end);
}

// The directory of `cgroup` (a /proc/PID/cgroup path) under a hierarchy
// mounted at `mount`. The path is relative to the root of the reader's cgroup
// namespace, the mount may show a hierarchy from below that root (the service
// in a container of its own): the first of the path's tails that is there.
std::optional<std::string> directory_under(const std::string& mount, std::string_view cgroup) {
    while (!cgroup.empty() && cgroup.front() == '/') cgroup.remove_prefix(1);
    for (;;) {
        if (cgroup.empty()) return std::nullopt;
        if (!cgroup.starts_with("../") && cgroup != "..") {
            std::string candidate = mount + "/" + std::string(cgroup);
            if (is_directory(candidate)) return candidate;
        }
        const auto slash = cgroup.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        cgroup.remove_prefix(slash + 1);
    }
}

bool is_container_id(std::string_view id) {
    if (id.size() < 12 || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The first full container id (64 hex digits standing alone) in `text`.
std::string id_named_in(std::string_view text) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (std::size_t at = 0; at < text.size();) {
        if (!hex(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && hex(text[end])) ++end;
        if (end - at == 64) return std::string(text.substr(at, 64));
        at = end;
    }
    return {};
}

// The container's cgroup under one hierarchy: where the daemon's drivers put
// it (cgroupfs: docker/<id>, systemd: system.slice/docker-<id>.scope), else
// where its init process says it is.
std::string container_directory(const std::string& mount, std::string_view id, const std::string& process_cgroup,
                                const std::string& cgroup_file) {
    for (const std::string& guess :
         {mount + "/docker/" + std::string(id), mount + "/system.slice/docker-" + std::string(id) + ".scope"})
        if (is_directory(guess)) return guess;
    if (auto found = directory_under(mount, process_cgroup)) return *found;
    throw CgroupUnreadable("no cgroup of it under " + mount + " (its process is in " + process_cgroup + " by " +
                           cgroup_file + ")");
}

// Usage less the inactive page cache, by the same rule as read_container_stats
// applies to the daemon's memory.stat figures.
double memory_in_use(double usage, std::optional<std::uint64_t> total_inactive_file,
                     std::optional<std::uint64_t> inactive_file) {
    if (total_inactive_file && static_cast<double>(*total_inactive_file) < usage)
        return usage - static_cast<double>(*total_inactive_file);
    if (inactive_file && static_cast<double>(*inactive_file) < usage) return usage - static_cast<double>(*inactive_file);
    return usage;
}

// v1 block I/O lines: "8:0 Read 4096" per device and operation, and "Total
// N". Returns the number of device lines.
std::size_t add_v1_block_bytes(const OpenFile& file, ContainerFigures& figures) {
    const std::string text = file.read(true);
    const std::string& path = file.path();
    std::size_t devices = 0;
    for (std::string_view line : lines_of(text)) {
        const auto fields = fields_of(line);
        if (fields.size() == 2 && fields[0] == "Total") continue;
        ++devices;
        if (fields.size() == 2) continue;  // a device's count with no operation: neither read nor write
        if (fields.size() != 3) throw CgroupUnreadable("a line with no device, operation and count: '" + std::string(line) + "' in " + path);
        const double bytes = static_cast<double>(count_in(fields[2], path));
        if (fields[1] == "Read") figures.block_read_bytes += bytes;
        if (fields[1] == "Write") figures.block_write_bytes += bytes;
    }
    return devices;
}

// v2 io.stat lines: "8:0 rbytes=4096 wbytes=0 rios=1 wios=0 dbytes=0 dios=0" per device.
void add_v2_block_bytes(const OpenFile& file, ContainerFigures& figures) {
    const std::string text = file.read(true);
    const std::string& path = file.path();
    for (std::string_view line : lines_of(text)) {
        const auto fields = fields_of(line);
        if (fields.size() < 2) throw CgroupUnreadable("a device with no counters: '" + std::string(line) + "' in " + path);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            const auto equals = fields[i].find('=');
            if (equals == std::string_view::npos)
                throw CgroupUnreadable("a counter with no value: '" + std::string(fields[i]) + "' in " + path);
            const std::string_view key = fields[i].substr(0, equals);
            const std::string_view value = fields[i].substr(equals + 1);
            if (key == "rbytes") figures.block_read_bytes += static_cast<double>(count_in(value, path));
            if (key == "wbytes") figures.block_write_bytes += static_cast<double>(count_in(value, path));
        }
    }
}

// /proc/PID/net/dev: two heading lines, then "  eth0: rx_bytes rx_packets ... (8 receive) tx_bytes ...".
void add_network_bytes(std::string_view text, const std::string& path, ContainerFigures& figures) {
    const auto lines = lines_of(text);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) throw CgroupUnreadable("a line with no interface: '" + std::string(line) + "' in " + path);
        // The daemon counts the interfaces it made for the container's networks, never its loopback.
        if (trimmed(line.substr(0, colon)) == "lo") continue;
        const auto counts = fields_of(line.substr(colon + 1));
        if (counts.size() < 16) throw CgroupUnreadable("a line of fewer than 16 counts: '" + std::string(line) + "' in " + path);
        figures.network_receive_bytes += static_cast<double>(count_in(counts[0], path));
        figures.network_transmit_bytes += static_cast<double>(count_in(counts[8], path));
    }
}

}  // namespace

CgroupLayout find_cgroup_layout(const CgroupHost& host) {
    CgroupLayout layout;
    if (exists(host.cgroup_root + "/cgroup.controllers")) {
        layout.unified = true;
        return layout;
    }
    // v1: each controller's hierarchy at its name, or in a directory of joined
    // names (cpu,cpuacct) where no link of its own name leads there.
    for (const char* controller : {"cpuacct", "memory", "blkio", "pids"}) {
        std::string mount = host.cgroup_root + "/" + controller;
        if (!is_directory(mount)) {
            mount.clear();
            if (DIR* dir = ::opendir(host.cgroup_root.c_str())) {
                while (const dirent* entry = ::readdir(dir)) {
                    std::string_view names = entry->d_name;
                    while (!names.empty() && mount.empty()) {
                        const auto comma = names.find(',');
                        if (names.substr(0, comma) == controller) mount = host.cgroup_root + "/" + entry->d_name;
                        if (comma == std::string_view::npos) break;
                        names.remove_prefix(comma + 1);
                    }
                }
                ::closedir(dir);
            }
            if (!mount.empty() && !is_directory(mount)) mount.clear();
        }
        layout.v1_mounts.emplace(controller, mount);
    }
    return layout;
}

std::string CgroupLayout::problem(const CgroupHost& host) const {
    if (unified) return {};
    std::string missing;
    for (const auto& [controller, mount] : v1_mounts)
        if (mount.empty()) missing += (missing.empty() ? "" : ", ") + controller;
    if (missing.empty()) return {};
    const bool none = std::all_of(v1_mounts.begin(), v1_mounts.end(), [](const auto& m) { return m.second.empty(); });
    if (none) return "no cgroups are mounted at " + host.cgroup_root;
    return "the cgroup controllers " + missing + " are not mounted under " + host.cgroup_root;
}

// A container's files, open: its figures are read from them as often as asked.
struct ContainerFiles {
    bool unified = false;
    OpenFile cpu, memory_usage, memory_stat, memory_limit, io, io_throttled, pids;
    // Its init process, open: its net/dev is opened for each read, as an open
    // one would keep the container's network namespace alive after it ends.
    std::unique_ptr<ProcessDir> process;
    bool on_host_network = false;
    std::uint64_t machine_memory = 0;
};

namespace {

ContainerFiles open_container_files(const CgroupHost& host, const CgroupLayout& layout,
                                    const ContainerListing& container, long init_pid) {
    if (init_pid <= 0) throw CgroupUnreadable("it has no process (pid " + std::to_string(init_pid) + ")");
    const std::string_view id = container.id;
    if (!is_container_id(id)) throw CgroupUnreadable("'" + container.id + "' is no container id");
    if (std::string problem = layout.problem(host); !problem.empty()) throw CgroupUnreadable(problem);

    auto process_dir = std::make_unique<ProcessDir>(host.proc_root, init_pid);
    const ProcessDir& process = *process_dir;
    const std::string cgroup_file = process.path() + "/cgroup";
    const ProcessCgroups cgroups = parse_process_cgroups(process.read("cgroup"), cgroup_file);
    // Its cgroup, as its init process says: a process that is not in the
    // container's cgroups is another's that was given the number since.
    auto cgroup_of = [&](const std::string& process_cgroup) {
        std::string part = container_part(process_cgroup, id);
        if (part.empty())
            throw CgroupUnreadable("process " + std::to_string(init_pid) + " is not the container's: it is in " +
                                   (process_cgroup.empty() ? std::string("no such cgroup") : process_cgroup) +
                                   " by " + cgroup_file);
        return part;
    };
    auto directory_of = [&](const char* controller) {
        if (layout.unified)
            return container_directory(host.cgroup_root, id, cgroup_of(cgroups.unified), cgroup_file);
        auto found = cgroups.by_controller.find(controller);
        const std::string cgroup = cgroup_of(found == cgroups.by_controller.end() ? std::string() : found->second);
        return container_directory(layout.v1_mounts.at(controller), id, cgroup, cgroup_file);
    };

    ContainerFiles files;
    files.unified = layout.unified;
    if (layout.unified) {
        const std::string directory = directory_of("");
        files.cpu = OpenFile(directory + "/cpu.stat");
        files.memory_usage = OpenFile(directory + "/memory.current");
        files.memory_stat = OpenFile(directory + "/memory.stat");
        files.memory_limit = OpenFile(directory + "/memory.max");
        files.io = OpenFile(directory + "/io.stat");
        files.pids = OpenFile(directory + "/pids.current");
    } else {
        files.cpu = OpenFile(directory_of("cpuacct") + "/cpuacct.usage");
        const std::string memory = directory_of("memory");
        files.memory_usage = OpenFile(memory + "/memory.usage_in_bytes");
        files.memory_stat = OpenFile(memory + "/memory.stat");
        files.memory_limit = OpenFile(memory + "/memory.limit_in_bytes");
        // The daemon reads the scheduler's recursive figures where the kernel
        // keeps them and they hold any device, else the throttling layer's.
        const std::string io = directory_of("blkio");
        if (exists(io + "/blkio.io_serviced_recursive")) files.io = OpenFile(io + "/blkio.io_service_bytes_recursive");
        files.io_throttled = OpenFile(io + "/blkio.throttle.io_service_bytes");
        files.pids = OpenFile(directory_of("pids") + "/pids.current");
    }
    files.machine_memory = machine_memory(host.proc_root);

    // A container on the host's network has none of its own to the daemon:
    // the same network namespace shows the same net/dev file.
    const OpenFile network = process.open("net/dev");
    struct stat own{}, host_network{};
    files.on_host_network = init_pid != 1 && ::fstat(network.fd(), &own) == 0 &&
                            ::stat((host.proc_root + "/1/net/dev").c_str(), &host_network) == 0 &&
                            own.st_dev == host_network.st_dev && own.st_ino == host_network.st_ino;
    files.process = std::move(process_dir);
    return files;
}

ContainerFigures read_container_files(const ContainerFiles& files, const ContainerListing& container) {
    ContainerFigures figures;
    figures.id = container.id.substr(0, 12);
    figures.name = container.name;
    if (files.unified) {
        const auto [usec] = read_key_values<1>(files.cpu, {"usage_usec"});
        if (!usec) throw CgroupUnreadable("no usage_usec in " + files.cpu.path());
        figures.cpu_seconds = static_cast<double>(*usec) / 1e6;
        const double usage = static_cast<double>(read_count(files.memory_usage));
        const auto [inactive_file] = read_key_values<1>(files.memory_stat, {"inactive_file"});
        figures.memory_usage_bytes = memory_in_use(usage, std::nullopt, inactive_file);
        add_v2_block_bytes(files.io, figures);
    } else {
        figures.cpu_seconds = static_cast<double>(read_count(files.cpu)) / 1e9;
        const double usage = static_cast<double>(read_count(files.memory_usage));
        const auto [total_inactive_file, inactive_file] =
            read_key_values<2>(files.memory_stat, {"total_inactive_file", "inactive_file"});
        figures.memory_usage_bytes = memory_in_use(usage, total_inactive_file, inactive_file);
        if (!files.io.is_open() || add_v1_block_bytes(files.io, figures) == 0)
            add_v1_block_bytes(files.io_throttled, figures);
    }
    // No limit, or one above the machine's memory, is the machine's memory to the daemon.
    const std::uint64_t limit = read_count(files.memory_limit);
    figures.memory_limit_bytes =
        static_cast<double>(limit > files.machine_memory && files.machine_memory > 0 ? files.machine_memory : limit);
    figures.pids = static_cast<double>(read_count(files.pids));
    if (!files.on_host_network) {
        const OpenFile network = files.process->open("net/dev");
        add_network_bytes(network.read(), network.path(), figures);
    }
    return figures;
}

ContainerFigures read_figures(const CgroupHost& host, const CgroupLayout& layout, const ContainerListing& container,
                              long init_pid) {
    return read_container_files(open_container_files(host, layout, container, init_pid), container);
}

}  // namespace

ContainerFigures read_cgroup_figures(const CgroupHost& host, const CgroupLayout& layout,
                                     const ContainerListing& container, long init_pid) {
    try {
        return read_figures(host, layout, container, init_pid);
    } catch (const CgroupUnreadable& e) {
        throw CgroupUnreadable("container " + container.name + ": " + e.what());
    }
}

ContainerFigures read_cgroup_figures(const CgroupHost& host, const ContainerListing& container, long init_pid) {
    return read_cgroup_figures(host, find_cgroup_layout(host), container, init_pid);
}

struct HeldCgroupFigures::Held {
    long pid = 0;
    std::unique_ptr<ContainerFiles> files;
    bool read = false;
};

HeldCgroupFigures::HeldCgroupFigures(CgroupHost host) : host_(std::move(host)), layout_(find_cgroup_layout(host_)) {}

HeldCgroupFigures::~HeldCgroupFigures() = default;

ContainerFigures HeldCgroupFigures::read(const ContainerListing& container, long init_pid) {
    std::lock_guard lock(mutex_);
    if (auto found = held_.find(container.id); found != held_.end()) {
        found->second.read = true;
        if (found->second.pid == init_pid) {
            try {
                return read_container_files(*found->second.files, container);
            } catch (const CgroupUnreadable&) {
                // Its cgroups moved or its files went stale: found afresh below.
            }
        }
        held_.erase(found);
    }
    // Cgroups mounted since, a controller added: looked for again until they are there.
    if (!layout_.problem(host_).empty()) layout_ = find_cgroup_layout(host_);
    try {
        auto files = std::make_unique<ContainerFiles>(open_container_files(host_, layout_, container, init_pid));
        ContainerFigures figures = read_container_files(*files, container);
        held_.emplace(container.id, Held{init_pid, std::move(files), true});
        return figures;
    } catch (const CgroupUnreadable& e) {
        throw CgroupUnreadable("container " + container.name + ": " + e.what());
    }
}

void HeldCgroupFigures::drop_unread() {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [](const auto& entry) { return !entry.second.read; });
    for (auto& [id, held] : held_) held.read = false;
}

std::size_t HeldCgroupFigures::containers_held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::string cgroup_reading_problem(const CgroupHost& host, long sample_init_pid) {
    const CgroupLayout layout = find_cgroup_layout(host);
    if (std::string problem = layout.problem(host); !problem.empty()) return problem;
    if (sample_init_pid <= 0) return {};
    try {
        // The container's id, as its process's cgroups name it.
        const std::string process_path = host.proc_root + "/" + std::to_string(sample_init_pid);
        if (struct stat st{}; ::stat(process_path.c_str(), &st) != 0 && errno == ENOENT)
            return "a running container's process (" + std::to_string(sample_init_pid) + ") is not in " +
                   host.proc_root + ": the host's processes are not visible here";
        const ProcessDir process(host.proc_root, sample_init_pid);
        const std::string cgroups = process.read("cgroup");
        ContainerListing sample{id_named_in(cgroups), "of process " + std::to_string(sample_init_pid), {}, {}};
        if (sample.id.empty())
            return "process " + std::to_string(sample_init_pid) + " is in no container's cgroup by " + process.path() +
                   "/cgroup";
        read_figures(host, layout, sample, sample_init_pid);
    } catch (const CgroupUnreadable& e) {
        return std::string("a container's figures cannot be read: ") + e.what();
    }
    return {};
}

}  // namespace nimbrel::containers
