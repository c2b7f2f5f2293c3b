// Reading a container's figures from fixture trees of the host's cgroups and
// /proc: each cgroup version and driver, found by the container's id or by its
// init process; and the files that are missing, unreadable or malformed.
#include "containers/cgroup_figures.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/floors.hpp"

namespace fs = std::filesystem;

namespace {

// Sixty-four hex digits, as in the names of the fixtures' cgroup directories. The figures carry
// only the first twelve, "4f2a9c1e07b3".
const std::string kId = "4f2a9c1e07b3d2e5f6a7b8c9d0e1f2a34f2a9c1e07b3d2e5f6a7b8c9d0e1f2a3";
// Several cases spell this number out, in "proc/4242" and in the messages they expect, so it
// cannot be changed here alone.
constexpr long kPid = 4242;
const ContainerListing kWeb{kId, "web", "running", "nginx"};
// meminfo counts in units of 1024 bytes: 8052000 of them are 8245248000 bytes, the limit expected
// of a container that has none of its own.
constexpr double kMachineMemory = 8052000.0 * 1024;  // the fixtures' MemTotal

CgroupHost host_of(const fs::path& tree) {
    return CgroupHost{(tree / "sys/fs/cgroup").string(), (tree / "proc").string()};
}

fs::path fixture(const std::string& name) { return fs::path(FIXTURES_DIR) / "cgroup" / name; }

// The iteration holds a descriptor of its own on the directory and counts it too, so only the
// difference between two calls means anything.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A copy of a fixture tree the test may spoil; removed with it.
struct TreeCopy {
    fs::path root;
    // mkdtemp writes the name it chose over the X's, so the pattern is a writable array and not a
    // literal.
    explicit TreeCopy(const std::string& name) {
        char pattern[] = "/tmp/cgroup-figures-XXXXXX";
        root = ::mkdtemp(pattern);
        // The target exists already, so the fixture's contents land directly in it. Links stay
        // links: followed, they would become separate copies, and spoiling a file under one name
        // would leave it whole under the other.
        fs::copy(fixture(name), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // The tree goes with the object, so a TreeCopy is handed on by reference: a copy's destructor
    // would delete the files while the original still uses them.
    ~TreeCopy() { fs::remove_all(root); }
    // Replaces the whole text but keeps the same file, so a descriptor already open on it sees the
    // new text. The stream is a temporary, flushed and closed before the next statement reads.
    // Missing directories are not created.
    void write(const std::string& path, const std::string& text) const { std::ofstream(root / path) << text; }
};

// Relative to a tree's root, and right for the cgroupfs driver only: under systemd the directory
// is system.slice/docker-ID.scope.
std::string v1(const std::string& controller) { return "sys/fs/cgroup/" + controller + "/docker/" + kId; }
// In v2 one directory holds the files of all controllers, so there is no controller to name.
std::string v2() { return "sys/fs/cgroup/docker/" + kId; }

}  // namespace

TEST(cgroup_figures, each_cgroup_version_and_driver_gives_the_daemons_figures) {
    struct {
        const char* tree;
        // Rows of one version share their sums, written out in the first and mostly as totals
        // later: 40960 + 4096 is the 45056 of v1-nested, 5242880 - 786432 the 4456448 of
        // v2-systemd, and 2097152 + 4096 its 2101248.
        double cpu_seconds, memory, limit, read, written, pids, received, sent;
    } cases[] = {
        // cgroupfs driver, cpu and cpuacct joined in one hierarchy; usage less total_inactive_file;
        // the throttling layer's bytes summed over devices, "Total" and Sync/Async left out; lo left out.
        {"v1-cgroupfs", 12.5, 3145728 - 32768, 268435456, 40960 + 4096, 8192, 3, 1200 + 800, 340 + 60},
        // systemd driver; the scheduler's recursive bytes where the kernel keeps them; no limit is
        // the machine's memory.
        {"v1-systemd", 12.5, 3145728 - 32768, kMachineMemory, 1048576, 524288, 3, 2000, 400},
        // The daemon's cgroups below a parent of the owner's: found by /proc/PID/cgroup alone.
        {"v1-nested", 12.5, 3145728 - 32768, 268435456, 45056, 8192, 3, 2000, 400},
        // v2: usage_usec, memory.current less inactive_file, io.stat's rbytes and wbytes over devices.
        {"v2-cgroupfs", 7.25, 5242880 - 786432, 134217728, 2097152 + 4096, 65536 + 4096, 2, 2000, 400},
        // systemd driver, memory.max "max", its processes in a cgroup below its own; on the host's
        // network, which the daemon counts as no network of its own.
        {"v2-systemd", 7.25, 4456448, kMachineMemory, 2101248, 69632, 2, 0, 0},
        // Seen from a cgroup namespace of our own (/proc says /../../machines/...).
        {"v2-namespaced", 7.25, 4456448, kMachineMemory, 2101248, 69632, 2, 1200, 340},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        const ContainerFigures figures = read_cgroup_figures(host_of(fixture(c.tree)), kWeb, kPid);
        EXPECT_EQ(figures.id, kId.substr(0, 12));
        EXPECT_EQ(figures.name, "web");
        // Seconds are scaled down from a finer counter, so a last-digit rounding is allowed. The
        // byte counts are whole numbers far below 2^53, which a double holds exactly, and are
        // compared as such.
        EXPECT_DOUBLE_EQ(figures.cpu_seconds, c.cpu_seconds);
        EXPECT_EQ(figures.memory_usage_bytes, c.memory);
        EXPECT_EQ(figures.memory_limit_bytes, c.limit);
        EXPECT_EQ(figures.block_read_bytes, c.read);
        EXPECT_EQ(figures.block_write_bytes, c.written);
        EXPECT_EQ(figures.pids, c.pids);
        EXPECT_EQ(figures.network_receive_bytes, c.received);
        EXPECT_EQ(figures.network_transmit_bytes, c.sent);
        // The check made beforehand has to agree with the reading: a problem reported here would
        // turn away a host whose figures can be read.
        EXPECT_EQ(cgroup_reading_problem(host_of(fixture(c.tree)), kPid), "");
    }
}

TEST(cgroup_figures, the_layout_found_once_reads_the_same) {
    const CgroupHost host = host_of(fixture("v1-cgroupfs"));
    const CgroupLayout layout = find_cgroup_layout(host);
    EXPECT_FALSE(layout.unified);
    // The mounts are keyed by single controller, so cpuacct is looked up by its own name although
    // its directory is the joined one. A controller that was not found makes at() throw, which
    // fails the test.
    EXPECT_EQ(layout.v1_mounts.at("cpuacct"), host.cgroup_root + "/cpu,cpuacct");
    EXPECT_EQ(read_cgroup_figures(host, layout, kWeb, kPid).cpu_seconds, 12.5);
    EXPECT_TRUE(find_cgroup_layout(host_of(fixture("v2-systemd"))).unified);
}

// A cache figure is taken off only when it is strictly below the usage of 3145728. In the first
// case the total equals the usage, so the next key counts: 3145728 - 8192 = 3137536. In the second
// both are too large and in the third neither is there, so the usage stands whole.
TEST(cgroup_figures, the_memory_cache_is_left_in_when_it_is_not_below_the_usage) {
    // As the daemon's figures are read: total_inactive_file first, then the cgroup's own inactive_file.
    struct {
        const char* stat;
        double usage;
    } cases[] = {
        {"total_inactive_file 3145728\ninactive_file 8192\n", 3145728 - 8192},
        {"total_inactive_file 9999999\ninactive_file 9999999\n", 3145728},
        {"rss 4096\n", 3145728},
    };
    for (const auto& c : cases) {
        TreeCopy tree("v1-cgroupfs");
        tree.write(v1("memory") + "/memory.stat", c.stat);
        EXPECT_EQ(read_cgroup_figures(host_of(tree.root), kWeb, kPid).memory_usage_bytes, c.usage) << c.stat;
    }
}

TEST(cgroup_figures, the_schedulers_block_bytes_without_a_device_give_way_to_the_throttling_layers) {
    // As the daemon reads them: the scheduler's recursive file when it lists a device, else the throttling layer's.
    TreeCopy tree("v1-systemd");
    const std::string blkio = "sys/fs/cgroup/blkio/system.slice/docker-" + kId + ".scope";
    // A device line decides, not its bytes: 8:0 is listed with zeros, so the zeros are the answer
    // and the throttling layer is not consulted.
    tree.write(blkio + "/blkio.io_service_bytes_recursive", "8:0 Read 0\n8:0 Write 0\nTotal 0\n");
    ContainerFigures figures = read_cgroup_figures(host_of(tree.root), kWeb, kPid);
    EXPECT_EQ(figures.block_read_bytes, 0);
    EXPECT_EQ(figures.block_write_bytes, 0);
    // "Total" is no device, so now the other file is read.
    tree.write(blkio + "/blkio.io_service_bytes_recursive", "Total 0\n");
    figures = read_cgroup_figures(host_of(tree.root), kWeb, kPid);
    // The fixture's throttling files say 1, unlike the 0 just written and the 1048576 the
    // scheduler's file held at first, so the figure tells which file it came from.
    EXPECT_EQ(figures.block_read_bytes, 1);
    EXPECT_EQ(figures.block_write_bytes, 1);
}

TEST(cgroup_figures, a_file_missing_unreadable_or_malformed_names_the_file_and_leaves_nothing_open) {
    struct {
        const char* what;
        const char* tree;
        // Run on a fresh copy for each case, so one case's damage never reaches the next.
        std::function<void(const TreeCopy&)> spoil;
        std::string said;  // in what() of the CgroupUnreadable
    } cases[] = {
        {"memory.stat missing", "v1-cgroupfs", [](auto& t) { fs::remove(t.root / v1("memory") / "memory.stat"); },
         "memory.stat"},
        {"the memory controller not mounted", "v1-cgroupfs",
         [](auto& t) { fs::remove_all(t.root / "sys/fs/cgroup/memory"); }, "memory are not mounted"},
        {"no cgroups at all", "v1-cgroupfs", [](auto& t) { fs::remove_all(t.root / "sys/fs/cgroup"); },
         "no cgroups are mounted"},
        {"pids.current unreadable (a directory)", "v1-cgroupfs",
         [](auto& t) {
             // A directory can be opened for reading on Linux and only the read fails, so this
             // error comes with a descriptor already open, where one could be left behind. It also
             // fails for root, whom file permissions would not stop.
             fs::remove(t.root / v1("pids") / "pids.current");
             fs::create_directory(t.root / v1("pids") / "pids.current");
         },
         "Is a directory: '" },
        {"a memory.stat line with no value", "v1-cgroupfs",
         [](auto& t) { t.write(v1("memory") + "/memory.stat", "cache 4096\ntotal_inactive_file\n"); },
         "memory.stat"},
        {"cpuacct.usage no number", "v1-cgroupfs",
         [](auto& t) { t.write("sys/fs/cgroup/cpu,cpuacct/docker/" + kId + "/cpuacct.usage", "12x\n"); },
         "cpuacct.usage"},
        {"an empty cpuacct.usage", "v1-cgroupfs",
         [](auto& t) { t.write("sys/fs/cgroup/cpu,cpuacct/docker/" + kId + "/cpuacct.usage", ""); },
         "cpuacct.usage"},
        {"a blkio line cut short", "v1-cgroupfs",
         [](auto& t) { t.write(v1("blkio") + "/blkio.throttle.io_service_bytes", "8:0 Read 4096 extra\n"); },
         "blkio.throttle.io_service_bytes"},
        {"an io.stat device with no counters", "v2-cgroupfs",
         [](auto& t) { t.write(v2() + "/io.stat", "8:0 rbytes=1 wbytes=2\n259:0\n"); }, "io.stat"},
        {"an io.stat counter with no value", "v2-cgroupfs",
         [](auto& t) { t.write(v2() + "/io.stat", "8:0 rbytes wbytes=2\n"); }, "io.stat"},
        {"cpu.stat without usage_usec", "v2-cgroupfs",
         [](auto& t) { t.write(v2() + "/cpu.stat", "user_usec 5\nsystem_usec 2\n"); }, "cpu.stat"},
        {"memory.max no number", "v2-cgroupfs", [](auto& t) { t.write(v2() + "/memory.max", "-1\n"); },
         "memory.max"},
        {"the container's cgroup gone", "v2-cgroupfs", [](auto& t) { fs::remove_all(t.root / v2()); },
         "no cgroup of it under"},
        {"its process gone", "v2-cgroupfs", [](auto& t) { fs::remove_all(t.root / "proc/4242"); },
         "/proc/4242"},
        {"its number now another's process", "v2-cgroupfs",
         [](auto& t) { t.write("proc/4242/cgroup", "0::/user.slice/session-3.scope\n"); },
         "process 4242 is not the container's"},
        {"a /proc/PID/cgroup line with no cgroup", "v2-cgroupfs",
         [](auto& t) { t.write("proc/4242/cgroup", "0\n"); }, "/proc/4242/cgroup"},
        {"a net/dev line of too few counts", "v2-cgroupfs",
         [](auto& t) {
             // Two heading lines, then an interface with three counts. The bytes sent are the
             // ninth count of such a line, so they cannot be had from this one.
             t.write("proc/4242/net/dev", "Inter-| head\n face |head\n  eth0: 1 2 3\n");
         },
         "net/dev"},
        {"no MemTotal in meminfo", "v2-cgroupfs", [](auto& t) { t.write("proc/meminfo", "MemFree: 4 kB\n"); },
         "meminfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TreeCopy tree(c.tree);
        c.spoil(tree);
        // Counted after the spoiling and just before the read, so that a difference can only come
        // from the read.
        const int before = open_descriptors();
        try {
            read_cgroup_figures(host_of(tree.root), kWeb, kPid);
            // Records the failure without leaving the loop, so the descriptors are still compared
            // and the remaining cases still run.
            ADD_FAILURE() << "no CgroupUnreadable";
        } catch (const CgroupUnreadable& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("container web: "), std::string::npos) << what;
            EXPECT_NE(what.find(c.said), std::string::npos) << what;
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(cgroup_figures, a_container_id_or_process_that_is_none_is_refused_before_any_path_is_made) {
    const CgroupHost host = host_of(fixture("v2-cgroupfs"));
    // In turn: a path upwards, capital hex digits, eleven digits where the short form has twelve,
    // a good short id with a path after it, and nothing.
    for (const std::string id : {"../../../etc", "4F2A9C1E07B3", "4f2a9c1e07b", "4f2a9c1e07b3/../x", ""}) {
        ContainerListing odd = kWeb;
        odd.id = id;
        EXPECT_THROW(read_cgroup_figures(host, odd, kPid), CgroupUnreadable) << id;
    }
    // Zero is refused here, while cgroup_reading_problem takes it to mean that no container is
    // running.
    EXPECT_THROW(read_cgroup_figures(host, kWeb, 0), CgroupUnreadable);
    EXPECT_THROW(read_cgroup_figures(host, kWeb, -1), CgroupUnreadable);
}

// The check returns its finding as text instead of throwing. It is given a process but no
// container, so it can only tell that a process is in no container's cgroup, not that it is in the
// wrong one's.
TEST(cgroup_figures, the_reading_problem_says_what_is_not_visible) {
    struct {
        const char* what;
        const char* tree;
        std::function<void(const TreeCopy&)> spoil;
        // With 0 there is no process to look at, but the mounts are still checked: the case
        // without pids and blkio is reported all the same.
        long pid;
        std::string said;  // empty: no problem
    } cases[] = {
        {"all there", "v1-cgroupfs", [](auto&) {}, kPid, ""},
        {"no container running to look at", "v1-cgroupfs", [](auto&) {}, 0, ""},
        {"no cgroups", "v1-cgroupfs", [](auto& t) { fs::remove_all(t.root / "sys/fs/cgroup"); }, kPid,
         "no cgroups are mounted at"},
        {"v1 without pids and blkio", "v1-cgroupfs",
         [](auto& t) {
             // Both missing controllers are named in one message, in alphabetical order and not in
             // the order they were removed.
             fs::remove_all(t.root / "sys/fs/cgroup/pids");
             fs::remove_all(t.root / "sys/fs/cgroup/blkio");
         },
         0, "the cgroup controllers blkio, pids are not mounted"},
        {"the host's processes not shown", "v2-cgroupfs", [](auto& t) { fs::remove_all(t.root / "proc/4242"); },
         kPid, "the host's processes are not visible"},
        {"a process of no container", "v2-cgroupfs",
         [](auto& t) { t.write("proc/4242/cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n"); }, kPid,
         "process 4242 is in no container's cgroup"},
        {"its files unreadable", "v2-cgroupfs", [](auto& t) { fs::remove(t.root / v2() / "memory.stat"); }, kPid,
         "memory.stat"},
        {"the containers' cgroups not shown", "v2-cgroupfs", [](auto& t) { fs::remove_all(t.root / v2()); }, kPid,
         "no cgroup of it under"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TreeCopy tree(c.tree);
        c.spoil(tree);
        const std::string problem = cgroup_reading_problem(host_of(tree.root), c.pid);
        // Kept apart because find("") succeeds in any text: an unexpected problem would pass for
        // none.
        if (c.said.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
    }
}

TEST(cgroup_figures, held_files_read_the_figures_anew_and_close_with_the_container) {
    for (const char* name : {"v1-cgroupfs", "v2-cgroupfs"}) {
        SCOPED_TRACE(name);
        TreeCopy tree(name);
        const bool unified = std::string(name) == "v2-cgroupfs";
        const int before = open_descriptors();
        {
            // The inner block ends this object's life before the last count, which shows that its
            // destructor closes what it holds.
            KeptCgroupFigures kept(host_of(tree.root));
            const ContainerFigures first = kept.read(kWeb, kPid);
            EXPECT_EQ(first.pids, read_cgroup_figures(host_of(tree.root), kWeb, kPid).pids);
            // The one-off read above closes its files again, so what is open beyond the first
            // count is held by `kept`.
            EXPECT_GT(open_descriptors(), before);

            // The same files, written anew: the next read sees what they say now.
            const std::string pids = (unified ? v2() : v1("pids")) + "/pids.current";
            tree.write(pids, "9\n");
            // The held descriptor has been read to its end once, so the new text is only seen if
            // each read starts from the beginning.
            EXPECT_EQ(kept.read(kWeb, kPid).pids, 9);

            // Another process (a restart of the container): its cgroups are found afresh.
            fs::copy(tree.root / "proc/4242", tree.root / "proc/4343", fs::copy_options::recursive);
            // The copied /proc entry names the same cgroup, hence the same 9. The count of one
            // below shows that the new process replaced the container's old entry and did not add
            // a second.
            EXPECT_EQ(kept.read(kWeb, 4343).pids, 9);
            EXPECT_EQ(kept.containers_kept(), 1u);

            // A file gone bad: the read fails and the container's files are closed.
            tree.write(pids, "nine\n");
            EXPECT_THROW(kept.read(kWeb, 4343), CgroupUnreadable);
            EXPECT_EQ(kept.containers_kept(), 0u);
            tree.write(pids, "4\n");
            // The failure is not remembered: with the file good again, the next read opens
            // everything afresh.
            EXPECT_EQ(kept.read(kWeb, 4343).pids, 4);

            // Kept while read in each collection, closed after one without it.
            kept.drop_unread();
            EXPECT_EQ(kept.containers_kept(), 1u);
            kept.drop_unread();
            EXPECT_EQ(kept.containers_kept(), 0u);
            EXPECT_EQ(open_descriptors(), before);
            // Opened once more, so that the destructor has something to close at the end of the
            // block.
            kept.read(kWeb, 4343);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST(cgroup_figures, a_file_this_user_may_not_read_names_the_file_and_why) {
    TreeCopy tree("v1-cgroupfs");
    // mkdtemp gives the directory to its owner alone. Without this the child could not enter the
    // tree at all, and the error would not be about memory.stat.
    fs::permissions(tree.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    // The tree can still be removed afterwards: deleting a file takes rights on its directory, not
    // on the file.
    fs::permissions(tree.root / v1("memory") / "memory.stat", fs::perms::none);
    // Root reads any file: the read is made by an unprivileged child, as the sandboxed service is.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so no destructor runs in it: the tree stays for the parent to
    // remove, and the test runner does not carry on in two processes.
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string said = "read as root";
        // The group goes first, since a process that has given up root may no longer change it. A
        // user who is not root stays as he is. If the change fails, the text remains "read as
        // root" and the parent's check fails with it.
        if (::getuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
            try {
                read_cgroup_figures(host_of(tree.root), kWeb, kPid);
                said = "no CgroupUnreadable";
            } catch (const CgroupUnreadable& e) {
                said = e.what();
            }
        }
        [[maybe_unused]] auto written = ::write(pipe_ends[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string said;
    char chunk[512];
    // Ends when read returns 0, which takes every write end closed: the parent's own, closed just
    // before, and the child's at its exit. With its own still open the parent would wait forever.
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    // The system's reason and the full path are both expected, so a message naming only the
    // container or the directory would not do.
    EXPECT_NE(said.find("[Errno 13] Permission denied: '" + (tree.root / v1("memory") / "memory.stat").string() + "'"),
              std::string::npos)
        << said;
}
