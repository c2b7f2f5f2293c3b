// The three container routes over HTTP against the real server, with the fake
// docker program standing in for the tool: answers, and every failure with its
// status, body and log lines.
#include "tests/support/fake_docker.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/floors.hpp"

using namespace std::chrono_literals;

namespace {

// Tests below append further lines straight to this text, so it has to end with a line feed;
// otherwise the first added record would run on from the db record.
const std::string kTwoContainers = canned("stats_web_db.out");
const std::string kDaemon = canned("info.json");

// Builds the expected error body through the serialiser, so quotes or other characters in the text
// are escaped by the same rules as in other JSON text.
std::string detail(std::string_view text) {
    return to_json_text(JsonObject{{"detail", text}});
}

// The body for a failure that no fetcher turned into its own message. It differs from the
// fetchers' texts, so comparing bodies also shows which layer answered.
constexpr std::string_view kGeneric500 = R"({"detail":"Internal Server Error"})";

}  // namespace

TEST(docker_containers_route, answers_one_record_per_line_with_the_exact_arguments) {
    DockerServer s;
    s.docker.set("stats.out", kTwoContainers);
    LogCapture log;
    auto r = http_get(s.port(), "/api/docker/containers");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, "[" + kWebRecord + "," + kDbRecord + "]");
    auto runs = s.docker.runs();
    ASSERT_EQ(runs.size(), 1u);
    // A recorded run is a number, a space, then the arguments. Cutting after the first space, "812
    // a b" leaves "a b", so the comparison does not depend on the number, which changes from run
    // to run.
    EXPECT_EQ(runs[0].substr(runs[0].find(' ') + 1), kStatsArgs);
    EXPECT_TRUE(error_messages(log).empty());
}

TEST(docker_containers_route, output_with_no_lines_is_an_empty_array) {
    // Blank output has to be recognised before the records are parsed, because read_stats_lines
    // throws on empty text. The third case holds a no-break space, so trimming ASCII white space
    // alone would leave something to parse and give a 500 instead of an empty array.
    for (std::string out : {"", " \n\t\r\n  ", "\n\xC2\xA0\n"}) {
        SCOPED_TRACE(out);
        DockerServer s;
        s.docker.set("stats.out", out);
        auto r = http_get(s.port(), "/api/docker/containers");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "[]");
    }
}

TEST(docker_containers_route, the_exit_status_is_not_looked_at) {
    // The output is complete in both cases, so it alone settles the answer: neither exit status 1
    // nor death by a signal turns two good records into a failure.
    for (auto [file, content] : {std::pair{"stats.status", "1"}, {"stats.signal", "KILL"}}) {
        SCOPED_TRACE(file);
        DockerServer s;
        s.docker.set("stats.out", kTwoContainers);
        s.docker.set(file, content);
        auto r = http_get(s.port(), "/api/docker/containers");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "[" + kWebRecord + "," + kDbRecord + "]");
    }
}

TEST(docker_containers_route, large_output_passes_whole) {
    DockerServer s;
    std::string out;
    // The longest rows are 62 bytes with their line feed, which brings the total to about 1.84 MB.
    // That must stay below the tool's default output limit, or the request would fail instead of
    // returning the records.
    for (int i = 0; i < 30000; ++i)
        out += "\"" + std::to_string(i) + ",container-" + std::to_string(i) + ",0.01%,1MiB / 2GiB,1kB / 2kB,0B / 0B,1\"\n";
    s.docker.set("stats.out", out);  // about 2 MB
    auto r = http_get(s.port(), "/api/docker/containers");
    ASSERT_EQ(r.status, 200);
    auto records = boost::json::parse(r.body).as_array();
    ASSERT_EQ(records.size(), 30000u);
    // The count and the last name together show that nothing was lost at the tail: cut output
    // would have fewer rows or end in a broken one.
    EXPECT_EQ(records.back().at("name").as_string(), "container-29999");
}

TEST(docker_containers_route, text_on_the_error_stream_fails_even_with_good_output_and_status_0) {
    struct Case {
        std::string err, logged;
    };
    // The error stream is tested for being empty, not for being blank, so a single space is enough
    // to fail the request. Its text is logged untrimmed: the first case keeps its line feed, and
    // the third ends in two spaces, one from the prefix and one from the stream. The client sees
    // only the fixed detail.
    const Case cases[] = {
        {"WARNING: No swap limit support\n", "Error executing docker stats: WARNING: No swap limit support\n"},
        {"first line\nsecond line", "Error executing docker stats: first line\nsecond line"},
        {" ", "Error executing docker stats:  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        DockerServer s;
        s.docker.set("stats.out", kTwoContainers);
        s.docker.set("stats.err", c.err);
        LogCapture log;
        auto r = http_get(s.port(), "/api/docker/containers");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, detail("Error retrieving Docker container information"));
        EXPECT_EQ(error_messages(log), std::vector<std::string>{c.logged});
    }
}

TEST(docker_containers_route, failures_nothing_catches_are_the_generic_500_without_a_log_line_of_ours) {
    struct Case {
        std::string name;
        std::string program;
        std::string out, err;
    };
    // Good records do not rescue a bad one: the first case has two before the short line. The
    // empty line survives because trimming touches only the ends of the whole output. In
    // "warn\xC3(" the byte C3 opens a two-byte sequence that "(" cannot complete. The last case
    // fails before there is any output to read.
    const Case cases[] = {
        {"a line of six fields", "docker", kTwoContainers + "\"a,b,c,d,e,f\"\n", ""},
        {"an empty line between records", "docker", "\"a,b,c,d,e,f,g\"\n\n\"a,b,c,d,e,f,g\"", ""},
        {"output that is not UTF-8", "docker", "\"a,b\xFF,c,d,e,f,g\"", ""},
        {"error stream that is not UTF-8", "docker", kTwoContainers, "warn\xC3("},
        {"docker missing from PATH", "nimbrel-test-docker-missing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DockerServer s(DockerTool{.program = c.program});
        s.docker.set("stats.out", c.out);
        if (!c.err.empty()) s.docker.set("stats.err", c.err);
        LogCapture log;
        auto r = http_get(s.port(), "/api/docker/containers");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, kGeneric500);
        auto errors = error_messages(log);
        ASSERT_EQ(errors.size(), 1u);  // the server's own report, nothing from the fetcher
        // Only the start is compared, since what follows the colon depends on the failure. The
        // handler's name and the route are part of the expected text, so renaming either means
        // changing this line.
        EXPECT_TRUE(errors[0].starts_with("Exception in get_docker_containers for GET /api/docker/containers: "))
            << errors[0];
    }
}

TEST(docker_container_route, answers_the_first_record_whose_name_matches_exactly) {
    DockerServer s;
    // The added web record comes after the fixture's own, so a lookup that took the last match
    // would return "aaaa". The Web record differs only in case, so ignoring case would answer /Web
    // with the first web record and /WEB with a 200.
    s.docker.set("stats.out", kTwoContainers + "\"aaaa,web,9%,x,y,z,1\"\n\"bbbb,Web,1%,x,y,z,1\"\n");
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The name is percent-decoded before the lookup, so my%20app is reported as "my app". Neither
    // a prefix such as "we" nor a container id finds a record.
    const Case cases[] = {
        {"/api/docker/container/web", 200, kWebRecord},
        {"/api/docker/container/db", 200, kDbRecord},
        {"/api/docker/container/Web", 200, R"({"container_id":"bbbb","name":"Web","cpu_usage":"1%","memory_usage":"x","network_io":"y","block_io":"z","pids":"1"})"},
        {"/api/docker/container/WEB", 404, detail("Container WEB not found")},
        {"/api/docker/container/4f2a9c1e07b3", 404, detail("Container 4f2a9c1e07b3 not found")},  // ids are not names
        {"/api/docker/container/my%20app", 404, detail("Container my app not found")},
        {"/api/docker/container/we", 404, detail("Container we not found")},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = http_get(s.port(), c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_TRUE(error_messages(log).empty());  // not found is no failure of ours
    // The server's clocks are never advanced here, so the seven lookups share one run, and the
    // 404s among them do not drop the cached list.
    EXPECT_EQ(s.docker.run_count(), 1u);       // and the list stayed cached throughout
    // The list route reads the same cached records as the lookups, so this eighth request does not
    // start docker either.
    EXPECT_EQ(http_get(s.port(), "/api/docker/containers").status, 200);
    EXPECT_EQ(s.docker.run_count(), 1u);
}

TEST(docker_container_route, shares_the_stats_failures) {
    DockerServer s;
    s.docker.set("stats.out", kTwoContainers);
    s.docker.set("stats.err", "Cannot connect to the Docker daemon\n");
    // The web record is in the output, yet the answer is a 500: a failed fetch is reported before
    // any name is looked for, and is not passed off as a 404.
    auto r = http_get(s.port(), "/api/docker/container/web");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, detail("Error retrieving Docker container information"));
}

TEST(docker_info_route, summarises_the_daemon_with_the_exact_arguments) {
    DockerServer s;
    // The added line feed shows that white space after the JSON object is accepted.
    s.docker.set("info.out", kDaemon + "\n");
    LogCapture log;
    auto r = http_get(s.port(), "/api/docker/info");
    EXPECT_EQ(r.status, 200);
    // These figures are those of the info.json fixture, so the two have to change together.
    EXPECT_EQ(r.body,
              R"({"containers":{"total":5,"running":3,"paused":1,"stopped":1},"images":14,"storage_driver":"overlay2"})");
    auto runs = s.docker.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].substr(runs[0].find(' ') + 1), kInfoArgs);
    EXPECT_TRUE(error_messages(log).empty());
}

TEST(docker_info_route, absent_members_default_and_present_ones_are_copied_whatever_their_type) {
    struct Case {
        std::string daemon, answer;
    };
    // Types pass through unconverted: 1.0 stays 1.0, "1" stays a string, and an explicit null
    // stays null instead of becoming the default 0. For ServerErrors the content decides, not its
    // presence: an empty array, null and an array holding only an empty string all leave a normal
    // answer.
    const Case cases[] = {
        {R"({"Containers":2,"ContainersRunning":2,"ContainersStopped":0,"Images":3,"Driver":"overlay2"})",
         R"({"containers":{"total":2,"running":2,"paused":0,"stopped":0},"images":3,"storage_driver":"overlay2"})"},
        {"  {}  ", R"({"containers":{"total":0,"running":0,"paused":0,"stopped":0},"images":0,"storage_driver":""})"},
        {R"({"Containers":1.0,"ContainersRunning":"1","ContainersPaused":null,"ContainersStopped":false,"Images":[],"Driver":7})",
         R"({"containers":{"total":1.0,"running":"1","paused":null,"stopped":false},"images":[],"storage_driver":7})"},
        // ServerErrors that hold no text tell of no failure.
        {R"({"ServerErrors":[],"Containers":1})",
         R"({"containers":{"total":1,"running":0,"paused":0,"stopped":0},"images":0,"storage_driver":""})"},
        {R"({"ServerErrors":null,"Images":2})",
         R"({"containers":{"total":0,"running":0,"paused":0,"stopped":0},"images":2,"storage_driver":""})"},
        {R"({"ServerErrors":[""],"Driver":"vfs"})",
         R"({"containers":{"total":0,"running":0,"paused":0,"stopped":0},"images":0,"storage_driver":"vfs"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.daemon);
        DockerServer s;
        s.docker.set("info.out", c.daemon);
        s.docker.set("info.status", "1");  // not looked at
        auto r = http_get(s.port(), "/api/docker/info");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.answer);
    }
}

TEST(docker_info_route, every_failure_is_a_logged_500) {
    // The process id in the name keeps test processes running side by side from sharing the file.
    // It has content but no execute bit, so starting it fails with error 13, permission denied,
    // even when the tests run as root.
    std::string not_executable = (std::filesystem::temp_directory_path() / ("docker-" + std::to_string(::getpid()))).string();
    std::ofstream(not_executable) << "#!/bin/sh\n";
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::string name;
        DockerTool tool;
        std::string out, err, sleep;
        // What the client is told and what is logged are kept apart. Limit failures give the same
        // full sentence in both, while error stream text and start-up errors appear only in the
        // log, with a general message in the body.
        std::string detail, logged;
    };
    // Error stream text fails the request even beside valid JSON, and so does ServerErrors text
    // beside real counts. An array of two errors is joined with a line feed; a plain string is
    // used as it stands. Text that does not parse, including "{} {}", is a decoding error, while
    // valid JSON that is not an object counts as unexpected. The byte offset 11 follows from
    // {"Driver":" being 11 bytes long, numbered 0 to 10. The output limit case needs a fixture
    // longer than 100 bytes.
    const Case cases[] = {
        {"text on the error stream, however good the output", {}, kDaemon, "WARNING: bridge-nf-call-iptables is disabled", "",
         "Error retrieving Docker info", "Error executing docker info: WARNING: bridge-nf-call-iptables is disabled"},
        {"empty output", {}, "", "", "", "Error retrieving Docker info: JSON decoding error",
         "Error decoding JSON response from docker info"},
        // What older docker tools print, with status 0, for a daemon they cannot reach.
        {"the daemon unreachable, told in ServerErrors",
         {},
         R"({"ServerErrors":["Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker )"
         R"(daemon running?"],"ClientInfo":{"Debug":false,"Context":"default","Plugins":[],"Warnings":null}})",
         "",
         "",
         "Error retrieving Docker info",
         "Error executing docker info: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
         "docker daemon running?"},
        {"two ServerErrors, one a line", {}, R"({"ServerErrors":["first fault","second fault"],"Containers":3})", "",
         "", "Error retrieving Docker info", "Error executing docker info: first fault\nsecond fault"},
        {"a ServerErrors text alone", {}, R"({"ServerErrors":"no daemon"})", "", "", "Error retrieving Docker info",
         "Error executing docker info: no daemon"},
        {"output that is not JSON", {}, "{\"Containers\": 1,", "", "", "Error retrieving Docker info: JSON decoding error",
         "Error decoding JSON response from docker info"},
        {"two JSON values", {}, "{} {}", "", "", "Error retrieving Docker info: JSON decoding error",
         "Error decoding JSON response from docker info"},
        {"time limit", {.time_limit = 300ms}, kDaemon, "", "5",
         "Error retrieving Docker info: 'docker info' did not finish within 300 ms and was killed",
         "Error retrieving Docker info: 'docker info' did not finish within 300 ms and was killed"},
        {"output limit", {.output_limit = 100}, kDaemon, "", "",
         "Error retrieving Docker info: 'docker info' wrote more than 100 bytes to its standard output and was killed",
         "Error retrieving Docker info: 'docker info' wrote more than 100 bytes to its standard output and was killed"},
        {"docker missing from PATH", {.program = "nimbrel-test-docker-missing"}, "", "", "",
         "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: [Errno 2] No such file or directory: 'nimbrel-test-docker-missing'"},
        {"docker not executable", {.program = not_executable}, "", "", "", "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: [Errno 13] Permission denied: '" + not_executable + "'"},
        {"output that is not UTF-8", {}, "{\"Driver\":\"\xE9t\xE9\"}", "", "", "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: docker info's output is not UTF-8: byte 11 cannot be decoded"},
        {"error stream that is not UTF-8", {}, kDaemon, "\xFF", "", "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: docker info's error stream is not UTF-8: byte 0 cannot be decoded"},
        {"a JSON array", {}, "[1, 2]", "", "", "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: docker info printed JSON that is not an object"},
        {"a JSON number", {}, "42", "", "", "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: docker info printed JSON that is not an object"},
        {"JSON null", {}, "null", "", "", "Unexpected error retrieving Docker info",
         "Unexpected error retrieving Docker info: docker info printed JSON that is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DockerServer s(c.tool);
        s.docker.set("info.out", c.out);
        if (!c.err.empty()) s.docker.set("info.err", c.err);
        if (!c.sleep.empty()) s.docker.set("info.sleep", c.sleep);
        LogCapture log;
        auto r = http_get(s.port(), "/api/docker/info");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, detail(c.detail));
        // Comparing the whole list requires exactly one ERROR line with exactly this text, so a
        // second report of the same failure would also fail the test.
        EXPECT_EQ(error_messages(log), std::vector<std::string>{c.logged});
    }
    // The checks in the loop are EXPECTs, so a failing case still reaches this removal. An ASSERT
    // there would return early and leave the file behind.
    std::filesystem::remove(not_executable);
}

TEST(docker_routes, time_limit_kills_the_tool_and_answers_the_fetchers_failure) {
    struct Case {
        std::string command, target, detail, logged;
    };
    // The same time limit is reported differently: the stats route keeps the reason to the log
    // behind its fixed detail, while the info route repeats it to the client.
    const Case cases[] = {
        {"stats", "/api/docker/containers", "Error retrieving Docker container information",
         "Error executing docker stats: 'docker stats' did not finish within 300 ms and was killed"},
        {"info", "/api/docker/info", "Error retrieving Docker info: 'docker info' did not finish within 300 ms and was killed",
         "Error retrieving Docker info: 'docker info' did not finish within 300 ms and was killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        DockerServer s(DockerTool{.time_limit = 300ms});
        // The sleep is far longer than the 300 ms limit, and the 5 s bound below lies between the
        // two. A request that waited for the tool to end by itself would take about 20 s and fail
        // that bound, while a slow machine still has room to pass.
        s.docker.set(c.command + ".sleep", "20");
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        auto r = http_get(s.port(), c.target);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, detail(c.detail));
        EXPECT_EQ(error_messages(log), std::vector<std::string>{c.logged});
        EXPECT_LT(elapsed, 5s);
        // The fake and the sleep it started are gone: nothing of the group is left.
        auto runs = s.docker.runs();
        // Exactly one run also shows that a tool killed at its limit is not started again for the
        // same request.
        ASSERT_EQ(runs.size(), 1u);
        // std::stoi stops at the space, so "812 a b" gives 812, which is used as the process
        // group's id. The group has to be looked at as well as the children, because the sleep is
        // the fake's child, not this process's, and could outlive it unseen.
        EXPECT_EQ(live_processes_in_group(std::stoi(runs[0])), 0u);
        EXPECT_EQ(children_of_this_process().all, 0u);
    }
}

namespace {

// Lists the open descriptors that a newly executed program would inherit, read from Linux's /proc.
// Standard input, output and error are left out, as they are meant to be passed on.
std::vector<int> descriptors_without_close_on_exec() {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        // A descriptor can be closed by another thread between the listing and this call. fcntl
        // then returns -1, and testing for that first keeps -1 from being read as a set of flags.
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(fd);
    }
    // Directory order is not guaranteed, and the caller compares two of these lists for equality.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

TEST(docker_routes, no_descriptor_of_the_service_is_inheritable) {
    // Whatever way a child is started, it cannot inherit the listening socket,
    // a client's connection or the I/O machinery: all are close-on-exec. (What
    // the test process itself inherited does not count.)
    const auto inherited = descriptors_without_close_on_exec();
    // The server is created only after the first list is taken. The other way round, an
    // inheritable descriptor opened at start-up would be in both lists and go unnoticed.
    DockerServer s;
    s.docker.set("stats.out", kTwoContainers);
    // Holds the run open for a second, so that the second list can be taken while docker is still
    // running.
    s.docker.set("stats.sleep", "1");
    int idle = connect_loopback(s.port());  // a connection the server holds open meanwhile
    // This check comes before the thread is created because a failed ASSERT returns from the test,
    // and destroying a std::thread that has not been joined terminates the process.
    ASSERT_GE(idle, 0);
    std::thread client([&] { EXPECT_EQ(http_get(s.port(), "/api/docker/containers").status, 200); });
    // Waits up to 200 times 5 ms, one second in all, for the fake to record its run, so that the
    // list covers the descriptors opened for the tool and for the client's request.
    for (int i = 0; i < 200 && s.docker.run_count() == 0; ++i) std::this_thread::sleep_for(5ms);
    const auto during_a_run = descriptors_without_close_on_exec();
    client.join();
    ::close(idle);
    // Compared after the join, and by descriptor number. An extra number means something the
    // server opened could be inherited.
    EXPECT_EQ(during_a_run, inherited);
}
