// The five state-file routes through the real server on loopback, reading fixture state files.
#include "core/http_error.hpp"
#include "core/read_file.hpp"
#include "statefiles/state_file.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/floors.hpp"

namespace {

// The trailing slash matters: callers append a file name straight to this text, both for paths
// they build and for the path expected in a log line.
std::string state_dir(const std::string& name) {
    return fixture_path("arraymgr/" + name + "/");
}

// Only state_dir is set; the other members of Sources keep their defaults.
Sources state_fixture(const std::string& dir) {
    Sources sources;
    sources.state_dir = dir;
    return sources;
}

// One request target with the status and body due to it. Bodies are compared as text, so the order
// of JSON members and the form of numbers count: 0 and 0.0 are different answers.
struct Exchange {
    std::string target;
    int status;
    std::string body;
};

// Runs one server over dir for the whole list and asks in list order, so a later answer is given
// by a server that has already served the earlier ones. The checks are non-fatal: a wrong answer
// is reported with its target and the rest are still asked.
void expect_answers(const std::string& dir, const std::vector<Exchange>& exchanges) {
    TestServer server(make_routes(state_fixture(dir)));
    for (const auto& e : exchanges) {
        auto answer = http_get(server.port(), e.target);
        EXPECT_EQ(answer.status, e.status) << e.target;
        EXPECT_EQ(answer.body, e.body) << e.target;
        // The content type is checked on successes only; for other statuses the test rests on
        // status and body.
        if (e.status == 200) {
            EXPECT_EQ(answer.headers["content-type"], "application/json") << e.target;
        }
    }
}

// The service's own messages are all at ERROR; the server's start and stop lines are not.
std::vector<std::string> error_lines(const LogCapture& log) {
    std::vector<std::string> errors;
    // The separators around the level are part of the search, so a line that merely has the word
    // ERROR in its message is not counted.
    for (auto& line : log.lines())
        if (line.find(" - ERROR - ") != std::string::npos) errors.push_back(line);
    return errors;
}

// Whatever stands before the level is ignored, while the message must match through to the end of
// the line; extra text after it fails.
bool is_error_line(const std::string& line, const std::string& message) {
    return line.ends_with(" - ERROR - " + message);
}

const std::string kParity =
    R"({"model":"WDC_WD80EFAX-68KNBN0_VAG1XKQL","status":"DISK_OK","total_space":7814026532,"free_space":0,)"
    R"("used_space":0,"percent":0.0,"temperature":34,"errors":0})";
// The percentage is of total_space, not of free plus used, which here add up to less: 5681540672 /
// 7814026532 gives 72.71, whereas dividing by the sum 7811939620 would give 72.73.
const std::string kDisk1 =
    R"({"model":"WDC_WD80EFAX-68KNBN0_VAG2ZP7M","status":"DISK_OK","total_space":7814026532,)"
    R"("free_space":2130398948,"used_space":5681540672,"percent":72.71,"temperature":36,"errors":0})";
// 1234567890 / 3907018532 is 31.599 percent, which rounds to 31.60 at two decimals and is written
// 31.6, without the trailing zero.
const std::string kDisk2 =
    R"({"model":"ST4000VN008-2DR166_ZDH4K1QX","status":"DISK_OK","total_space":3907018532,)"
    R"("free_space":2671380274,"used_space":1234567890,"percent":31.6,"temperature":0,"errors":3})";
const std::string kCache =
    R"({"model":"Samsung_SSD_970_EVO_Plus_500GB_S4EVNX0R","status":"DISK_OK","total_space":488386552,)"
    R"("free_space":367929763,"used_space":120456789,"percent":24.66,"temperature":41,"errors":0})";
// A share's total is the sum of its free and used space, 367929763 + 98234112 = 466163875, and its
// percentage is written unrounded, unlike a disk's.
const std::string kAppdata =
    R"({"total_space":466163875,"free_space":367929763,"used_space":98234112,"percent_used":21.072870994132696})";
const std::string kIsos =
    R"({"total_space":2681947386,"free_space":2671380274,"used_space":10567112,"percent_used":0.3940089225896544})";
const std::string kMedia =
    R"({"total_space":11707320672,"free_space":4801779222,"used_space":6905541450,"percent_used":58.98481508681785})";
// With a total of 0 there is nothing to divide by, and percent_used is the integer 0 and not 0.0.
// The text pins that difference.
const std::string kEmpty = R"({"total_space":0,"free_space":0,"used_space":0,"percent_used":0})";

TEST(statefiles_routes, answer_a_realistic_array) {
    // The fixture's disks.ini has five sections, but /api/disks lists four disks, because disk3
    // has size 0. The answers for one name must equal the matching member of the whole answer,
    // hence the shared constants. The last entry shows that a query string does not change the
    // answer.
    expect_answers(state_dir("realistic"),
                   {
                       {"/api/cpu", 200, R"({"cpu":{"usage":7},"cpu0":{"usage":12},"cpu1":{"usage":3}})"},
                       {"/api/disks", 200,
                        R"({"parity":)" + kParity + R"(,"disk1":)" + kDisk1 + R"(,"disk2":)" + kDisk2 +
                            R"(,"cache":)" + kCache + "}"},
                       {"/api/disk/parity", 200, kParity},
                       {"/api/disk/disk1", 200, kDisk1},
                       {"/api/disk/cache", 200, kCache},
                       {"/api/shares", 200,
                        R"({"appdata":)" + kAppdata + R"(,"isos":)" + kIsos + R"(,"media":)" + kMedia +
                            R"(,"empty":)" + kEmpty + "}"},
                       {"/api/share/appdata", 200, kAppdata},
                       {"/api/share/empty", 200, kEmpty},
                       {"/api/disks?refresh=1", 200,
                        R"({"parity":)" + kParity + R"(,"disk1":)" + kDisk1 + R"(,"disk2":)" + kDisk2 +
                            R"(,"cache":)" + kCache + "}"},
                   });
}

// The file is read in binary so that its bytes reach the comparison unchanged. If it can't be
// opened the result is an empty string, which then fails against the JSON body.
std::string answer_of_30_disks(const std::string& file) {
    std::ifstream in(fixture_path("answers/array_30_disks/" + file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answers for the realistic array as the service gave them before its
// reading was made faster, byte for byte; each asked twice, in turns, so that
// each thread reads files of other sizes into the buffer it reuses.
TEST(statefiles_routes, answer_a_30_disk_array_as_before) {
    std::vector<Exchange> exchanges;
    for (int round = 0; round < 2; ++round) {
        // For disks and shares both the whole answer and that of a single name are asked, so two
        // routes read the same state file with requests for other files in between.
        for (const auto& [target, file] : std::vector<std::pair<std::string, std::string>>{
                 {"/api/disks", "disks.json"},
                 {"/api/cpu", "cpu.json"},
                 {"/api/disk/disk7", "disk_disk7.json"},
                 {"/api/shares", "shares.json"},
                 {"/api/share/media", "share_media.json"},
             }) {
            exchanges.push_back({target, 200, answer_of_30_disks(file)});
        }
    }
    expect_answers(state_dir("array_30_disks"), exchanges);
}

// The name in the request is compared as decoded, without stripping quotes: %22disk1%22 asks for a
// name with quotes around it and misses, though disk1 is found. Letter case counts too. Quotes in
// the name come back escaped in the JSON detail.
TEST(statefiles_routes, names_that_are_not_there_answer_404_without_a_log_line) {
    // The capture starts before expect_answers builds its server, so it also sees lines from
    // starting and stopping; error_lines filters those out by level.
    LogCapture log;
    expect_answers(state_dir("realistic"),
                   {
                       {"/api/disk/disk3", 404, R"({"detail":"Disk disk3 not found"})"},  // in the file, size 0
                       {"/api/disk/%22disk1%22", 404, R"({"detail":"Disk \"disk1\" not found"})"},
                       {"/api/disk/DISK1", 404, R"({"detail":"Disk DISK1 not found"})"},
                       {"/api/share/downloads", 404, R"({"detail":"Share downloads not found"})"},
                       {"/api/share/%22media%22", 404, R"({"detail":"Share \"media\" not found"})"},
                   });
    EXPECT_EQ(error_lines(log), std::vector<std::string>{});
}

// CPU section names keep their quotes in the answer, while disk and share names lose theirs. A
// name that is empty after that is still listed, under the key "".
TEST(statefiles_routes, odd_names_and_a_percent_encoded_space) {
    // 32768 / 30031872 is 0.109 percent, rounded to 0.11.
    const std::string flash =
        R"({"model":"SanDisk_Cruzer_Fit","status":"DISK_OK","total_space":30031872,"free_space":29999104,)"
        R"("used_space":32768,"percent":0.11,"temperature":0,"errors":0})";
    // The last digits depend on the order of the arithmetic: 2 / 3 * 100 gives 66.66666666666666,
    // while 2 * 100 / 3 would end in 7. The 9.999999999999999e-06 below comes from 1 / 10000000 *
    // 100 in the same way.
    const std::string time_machine = R"({"total_space":3,"free_space":1,"used_space":2,"percent_used":66.66666666666666})";
    expect_answers(
        state_dir("odd_names"),
        {
            {"/api/disk/flash%20drive", 200, flash},
            {"/api/disks", 200,
             R"({"flash drive":)" + flash +
                 R"(,"":{"model":"","status":"","total_space":3,"free_space":0,"used_space":1,"percent":33.33,)"
                 R"("temperature":0,"errors":0}})"},
            {"/api/share/Time%20Machine", 200, time_machine},
            {"/api/shares", 200,
             R"({"Time Machine":)" + time_machine +
                 R"(,"only used":{"total_space":10000000,"free_space":9999999,"used_space":1,)"
                 R"("percent_used":9.999999999999999e-06}})"},
            {"/api/cpu", 200, R"({"\"cpu0\"":{"usage":5},"cpu1":{"usage":0}})"},
        });
}

// A directory without the file and a directory that does not exist must look the same to the
// client: both are a 404 that names the file.
TEST(statefiles_routes, a_missing_state_file_answers_404_with_one_log_line) {
    for (const std::string& dir : {state_dir("missing"), state_dir("no_such_directory")}) {
        TestServer server(make_routes(state_fixture(dir)));
        // The targets with a disk or share name expect the file's message, not "Disk disk1 not
        // found": the file has to be read before a name can be looked up.
        const struct {
            const char* target;
            const char* file;
        } cases[] = {{"/api/cpu", "cpuload.ini"}, {"/api/disks", "disks.ini"},   {"/api/disk/disk1", "disks.ini"},
                     {"/api/shares", "shares.ini"}, {"/api/share/media", "shares.ini"}};
        for (const auto& c : cases) {
            // A fresh capture for each request makes the count below mean one line per request,
            // not one line for the first failure only.
            LogCapture log;
            auto answer = http_get(server.port(), c.target);
            EXPECT_EQ(answer.status, 404) << c.target;
            EXPECT_EQ(answer.body, std::string(R"({"detail":")") + c.file + R"( file not found"})") << c.target;
            auto lines = error_lines(log);
            ASSERT_EQ(lines.size(), 1u) << c.target;
            // The log gives the full path, whereas the body above gives just the file name, so the
            // directory does not reach the client.
            EXPECT_TRUE(is_error_line(lines[0], "File " + dir + c.file + " not found")) << lines[0];
        }
    }
}

// Failures other than absence are a 500. The client learns only which file failed; the reason, a
// system error or the decoding error, goes to the log.
TEST(statefiles_routes, an_unreadable_state_file_answers_500_with_one_log_line) {
    // A regular file used as if it were a directory: opening disks.ini/shares.ini fails with error
    // 20, "Not a directory". This must be a 500 and not be taken for a missing file.
    const std::string realistic_disks = state_dir("realistic") + "disks.ini";
    const struct {
        std::string dir;
        const char* target;
        const char* file;
        std::string logged;
    } cases[] = {
        {state_dir("unreadable"), "/api/disks", "disks.ini",
         "[Errno 21] Is a directory: '" + state_dir("unreadable") + "disks.ini'"},
        {state_dir("unreadable"), "/api/cpu", "cpuload.ini",
         "[Errno 21] Is a directory: '" + state_dir("unreadable") + "cpuload.ini'"},
        {state_dir("unreadable"), "/api/share/media", "shares.ini",
         "[Errno 21] Is a directory: '" + state_dir("unreadable") + "shares.ini'"},
        {realistic_disks + "/", "/api/shares", "shares.ini",
         "[Errno 20] Not a directory: '" + realistic_disks + "/shares.ini'"},
        {state_dir("not_utf8"), "/api/disk/disk1", "disks.ini", "'utf-8' codec can't decode byte 0xe9 in position 17"},
    };
    // Each case has its own state directory and therefore its own server. The capture is opened
    // once the server exists and covers the one request.
    for (const auto& c : cases) {
        TestServer server(make_routes(state_fixture(c.dir)));
        LogCapture log;
        auto answer = http_get(server.port(), c.target);
        EXPECT_EQ(answer.status, 500) << c.target;
        EXPECT_EQ(answer.body, std::string(R"({"detail":"Error reading )") + c.file + R"( file"})") << c.target;
        auto lines = error_lines(log);
        ASSERT_EQ(lines.size(), 1u) << c.target;
        EXPECT_TRUE(is_error_line(lines[0], std::string("Error reading ") + c.file + " file: " + c.logged))
            << lines[0];
    }
}

// Here the file is read without trouble and the failure comes from its content, so the answer is
// not the "Error reading cpuload.ini file" of a failed read.
TEST(statefiles_routes, a_host_that_is_not_a_whole_number_is_the_generic_500) {
    TestServer server(make_routes(state_fixture(state_dir("bad_host"))));
    LogCapture log;
    auto answer = http_get(server.port(), "/api/cpu");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"detail":"Internal Server Error"})");
    // All captured lines are looked at, not just those at ERROR, so the file must not be named at
    // any level.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("cpuload.ini"), std::string::npos) << line;
}

// Each request reads its file afresh: a change shows in the next answer, a removal is a 404.
TEST(statefiles_routes, read_the_state_file_afresh_on_every_request) {
    namespace fs = std::filesystem;
    // The process id keeps runs that share the temporary directory from writing into each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("statefiles_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary that is closed at the end of the statement, so the text is on disk
    // before the next request. Opening it this way also truncates, leaving nothing of the previous
    // text.
    auto write = [&](const std::string& text) { std::ofstream(dir / "shares.ini", std::ios::binary) << text; };
    TestServer server(make_routes(state_fixture(dir.string() + "/")));

    write("[\"media\"]\nfree=\"1\"\nused=\"1\"\n");
    EXPECT_EQ(http_get(server.port(), "/api/share/media").body,
              R"({"total_space":2,"free_space":1,"used_space":1,"percent_used":50.0})");
    // The same section with CRLF line ends. The carriage return must not end up in a name or
    // value, or the numbers would not be read: 1 / (3 + 1) gives 25.0.
    write("[\"media\"]\r\nfree=\"3\"\r\nused=\"1\"\r\n");
    EXPECT_EQ(http_get(server.port(), "/api/share/media").body,
              R"({"total_space":4,"free_space":3,"used_space":1,"percent_used":25.0})");
    // The old file has to go first, since create_symlink fails when the path already exists.
    fs::remove(dir / "shares.ini");
    fs::create_symlink(dir / "nowhere.ini", dir / "shares.ini");  // a link that leads nowhere is not there
    EXPECT_EQ(http_get(server.port(), "/api/shares").status, 404);
    fs::remove_all(dir);
}

// With size 100 the used space is also the percentage. Two-digit values of used from 10 to 90
// leave a two-digit rest (10 and 90, 40 and 60), so sections with names of equal length have equal
// sizes.
std::string disk_section(const std::string& name, int used) {
    return "[\"" + name + "\"]\nid=\"M\"\nstatus=\"DISK_OK\"\nsize=\"100\"\nfsUsed=\"" + std::to_string(used) +
           "\"\nfsFree=\"" + std::to_string(100 - used) + "\"\ntemp=\"30\"\nnumErrors=\"0\"\n";
}

// The answer due to disk_section(name, used). Since the size is 100 the percentage is used itself,
// so appending ".0" is enough: 10 becomes 10.0.
std::string disk_json(int used) {
    return R"({"model":"M","status":"DISK_OK","total_space":100,"free_space":)" + std::to_string(100 - used) +
           R"(,"used_space":)" + std::to_string(used) + R"(,"percent":)" + std::to_string(used) +
           R"(.0,"temperature":30,"errors":0})";
}

// The answers remembered from a file's bytes are those made from them: each request
// answers the bytes of its moment, as they change, go and come back, the
// names in them and not in them; failures are reported each time.
TEST(statefiles_routes, answer_the_bytes_of_each_request_as_the_files_change) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("statefiles_memo_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // One server lives through all the steps, so whatever it remembers from one step is still
    // there in the next.
    TestServer server(make_routes(state_fixture(dir.string() + "/")));

    // The same size each, the bytes differing: disk2 or disk3, 10 or 20 used.
    const std::string a = disk_section("disk1", 10) + disk_section("disk2", 40);
    const std::string b = disk_section("disk1", 20) + disk_section("disk3", 40);
    // Equal sizes ensure that the switch between a and b cannot be noticed from the file size;
    // only the bytes tell them apart.
    ASSERT_EQ(a.size(), b.size());
    const std::string all_a = R"({"disk1":)" + disk_json(10) + R"(,"disk2":)" + disk_json(40) + "}";
    const std::string all_b = R"({"disk1":)" + disk_json(20) + R"(,"disk3":)" + disk_json(40) + "}";
    const std::string not_utf8 = disk_section("disk\xe9", 10);
    const std::string share_1 = "[\"media\"]\nfree=\"1\"\nused=\"1\"\n";
    const std::string share_3 = "[\"media\"]\nfree=\"3\"\nused=\"1\"\n";
    const std::string cpu_1 = "[cpu]\nhost=\"1\"\n", cpu_2 = "[cpu]\nhost=\"2\"\n";
    const std::string no_disks = R"({"detail":"disks.ini file not found"})";
    const std::string no_disk1 = R"({"detail":"Disk disk1 not found"})";
    const std::string bad_disks = R"({"detail":"Error reading disks.ini file"})";
    const std::string not_found_line = "File " + (dir / "disks.ini").string() + " not found";
    // Positions count from 0 in bytes: the text begins with [, a quote and the four letters of
    // disk, so the bad byte is at 6.
    const std::string bad_line = "Error reading disks.ini file: 'utf-8' codec can't decode byte 0xe9 in position 6";

    // One step of the sequence: an optional change to a file, then one request and what it must
    // answer and log.
    struct Step {
        const char* file;                 // written before the exchange, or nullptr
        // Without a value the file is removed, which differs from an empty string: that leaves an
        // empty file, which is valid and answers {} for all disks. When file is nullptr this
        // member is not looked at.
        std::optional<std::string> text;  // its bytes; none: removed
        std::string target;
        int status;
        std::string body;
        std::string logged;  // the one error line, or none
    };
    // The order is part of the test, as each step starts from the files the previous ones left.
    // Steps with nullptr repeat or vary the question on unchanged bytes, including a name that is
    // absent, asked twice. The file then goes from a to b and back to a, is removed, comes back,
    // turns undecodable, becomes empty and recovers, so an answer kept from an earlier state would
    // show.
    const Step steps[] = {
        {"disks.ini", a, "/api/disks", 200, all_a, ""},
        {nullptr, {}, "/api/disks", 200, all_a, ""},
        {nullptr, {}, "/api/disk/disk1", 200, disk_json(10), ""},
        {nullptr, {}, "/api/disk/disk2", 200, disk_json(40), ""},
        {nullptr, {}, "/api/disk/disk3", 404, R"({"detail":"Disk disk3 not found"})", ""},
        {nullptr, {}, "/api/disk/disk3", 404, R"({"detail":"Disk disk3 not found"})", ""},
        {nullptr, {}, "/api/disk/disk2", 200, disk_json(40), ""},
        {"disks.ini", b, "/api/disk/disk1", 200, disk_json(20), ""},
        {nullptr, {}, "/api/disk/disk2", 404, R"({"detail":"Disk disk2 not found"})", ""},
        {nullptr, {}, "/api/disk/disk3", 200, disk_json(40), ""},
        {nullptr, {}, "/api/disks", 200, all_b, ""},
        {"disks.ini", a, "/api/disk/disk2", 200, disk_json(40), ""},
        {nullptr, {}, "/api/disks", 200, all_a, ""},
        {"disks.ini", std::nullopt, "/api/disks", 404, no_disks, not_found_line},
        {nullptr, {}, "/api/disk/disk1", 404, no_disks, not_found_line},
        {nullptr, {}, "/api/disks", 404, no_disks, not_found_line},
        {"disks.ini", a, "/api/disk/disk1", 200, disk_json(10), ""},
        {nullptr, {}, "/api/disks", 200, all_a, ""},
        {"disks.ini", not_utf8, "/api/disk/disk1", 500, bad_disks, bad_line},
        {nullptr, {}, "/api/disk/disk1", 500, bad_disks, bad_line},
        {nullptr, {}, "/api/disks", 500, bad_disks, bad_line},
        {"disks.ini", "", "/api/disks", 200, "{}", ""},
        {nullptr, {}, "/api/disk/disk1", 404, no_disk1, ""},
        {"disks.ini", a, "/api/disk/disk1", 200, disk_json(10), ""},
        {"shares.ini", share_1, "/api/share/media", 200,
         R"({"total_space":2,"free_space":1,"used_space":1,"percent_used":50.0})", ""},
        {"shares.ini", share_3, "/api/shares", 200,
         R"({"media":{"total_space":4,"free_space":3,"used_space":1,"percent_used":25.0}})", ""},
        {nullptr, {}, "/api/share/media", 200, R"({"total_space":4,"free_space":3,"used_space":1,"percent_used":25.0})",
         ""},
        {nullptr, {}, "/api/share/music", 404, R"({"detail":"Share music not found"})", ""},
        {"shares.ini", share_1, "/api/share/media", 200,
         R"({"total_space":2,"free_space":1,"used_space":1,"percent_used":50.0})", ""},
        {"cpuload.ini", cpu_1, "/api/cpu", 200, R"({"cpu":{"usage":1}})", ""},
        {nullptr, {}, "/api/cpu", 200, R"({"cpu":{"usage":1}})", ""},
        {"cpuload.ini", cpu_2, "/api/cpu", 200, R"({"cpu":{"usage":2}})", ""},
        {"cpuload.ini", cpu_1, "/api/cpu", 200, R"({"cpu":{"usage":1}})", ""},
    };
    int n = 0;
    for (const auto& step : steps) {
        // The targets repeat many times, so the step number is what tells a failing row from the
        // others.
        const std::string what = "step " + std::to_string(n++) + ": " + step.target;
        if (step.file && step.text) std::ofstream(dir / step.file, std::ios::binary) << *step.text;
        if (step.file && !step.text) fs::remove(dir / step.file);
        // Opened after the file change and anew for each step, so a repeated failure must log its
        // line again instead of relying on the first.
        LogCapture log;
        auto answer = http_get(server.port(), step.target);
        EXPECT_EQ(answer.status, step.status) << what;
        EXPECT_EQ(answer.body, step.body) << what;
        auto lines = error_lines(log);
        if (step.logged.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{}) << what;
        } else {
            // Fatal, because the next line indexes the first element.
            ASSERT_EQ(lines.size(), 1u) << what;
            EXPECT_TRUE(is_error_line(lines[0], step.logged)) << what << ": " << lines[0];
        }
    }
    fs::remove_all(dir);
}

// The answers follow from the bytes alone: two directories asked in turns,
// with files of other bytes or the same, each answers its own.
TEST(statefiles_routes, two_state_directories_asked_in_turns_answer_their_own_files) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("statefiles_two_" + std::to_string(::getpid()));
    // The first and third texts are the same bytes in different directories, the second differs in
    // its numbers only.
    const std::string texts[] = {disk_section("disk1", 10), disk_section("disk1", 20), disk_section("disk1", 10)};
    std::vector<std::unique_ptr<TestServer>> servers;
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const fs::path dir = base / std::to_string(i);
        fs::create_directories(dir);
        std::ofstream(dir / "disks.ini", std::ios::binary) << texts[i];
        // The servers are kept running side by side, so that requests can alternate between them
        // within one process.
        servers.push_back(std::make_unique<TestServer>(make_routes(state_fixture(dir.string() + "/"))));
    }
    const int used[] = {10, 20, 10};
    // In the second round each server is asked again after the others have answered, so an answer
    // carried over from another directory would show: server 1 must still say 20 between two that
    // say 10.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < servers.size(); ++i) {
            EXPECT_EQ(http_get(servers[i]->port(), "/api/disk/disk1").body, disk_json(used[i])) << i;
            EXPECT_EQ(http_get(servers[i]->port(), "/api/disks").body, R"({"disk1":)" + disk_json(used[i]) + "}")
                << i;
        }
    // The servers are stopped before the directories they read are deleted.
    servers.clear();
    fs::remove_all(base);
}

// A file far larger than state files are is read whole; the memory it took is
// given back, and the next, small file is read as any other.
TEST(statefiles_routes, a_very_large_state_file_and_then_a_small_one) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("statefiles_large_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const std::string& text) { std::ofstream(dir / "shares.ini", std::ios::binary) << text; };
    TestServer server(make_routes(state_fixture(dir.string() + "/")));

    std::string large;
    // Sections are added until the text reaches 3 MiB (3 << 20 = 3145728 bytes). The forty zeros
    // in front of the 1 only lengthen the value; at under 70 bytes a section this makes some
    // 45,000 of them.
    for (int i = 0; large.size() < (std::size_t{3} << 20); ++i)
        large += "[\"s" + std::to_string(i) + "\"]\nfree=\"1\"\nused=\"" + std::string(40, '0') + "1\"\n";
    // The section asked for is the very last, so a read that stopped early would not find it.
    large += "[\"last\"]\nfree=\"3\"\nused=\"1\"\n";
    write(large);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(http_get(server.port(), "/api/share/last").body,
                  R"({"total_space":4,"free_space":3,"used_space":1,"percent_used":25.0})");
    // The whole answer is compared, so bytes left over from the large text would show up as
    // further shares beside media.
    write("[\"media\"]\nfree=\"1\"\nused=\"1\"\n");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(http_get(server.port(), "/api/shares").body,
                  R"({"media":{"total_space":2,"free_space":1,"used_space":1,"percent_used":50.0}})");
    fs::remove_all(dir);
}

TEST(state_file, one_scan_for_every_asker_until_the_bytes_change) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("nimbrel-state-file-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The test appends to the file, so it works on a copy of the fixture; overwriting lets it
    // start over from a leftover of the same name.
    fs::copy_file(state_dir("realistic") + "disks.ini", dir / "disks.ini", fs::copy_options::overwrite_existing);
    const StateFile file(dir.string(), "disks.ini");
    const auto first = file.scan();
    // All sections of the text count here, including disk3 with size 0, which the disks answer
    // leaves out.
    EXPECT_EQ(first->scanned.sections.size(), 5u);
    // The handles are compared, not what they point to: a second scan with equal content would not
    // pass.
    EXPECT_EQ(file.scan(), first) << "the same bytes: the same scan";
    // Append mode keeps the existing bytes and adds a sixth section; the stream closes with the
    // statement, so the next scan sees it.
    std::ofstream(dir / "disks.ini", std::ios::app) << "[\"disk9\"]\nsize=\"1\"\n";
    const auto second = file.scan();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->scanned.sections.size(), 6u);
    // The caller's handle keeps the old scan usable after the file has moved on, so a request can
    // finish on the bytes it started with.
    EXPECT_EQ(first->scanned.sections.size(), 5u) << "a scan given out stays as it was";
    fs::remove_all(dir);
}

TEST(state_file, a_failure_is_the_readers_or_the_routes_answer_with_one_log_line) {
    const StateFile missing(state_dir("missing"), "disks.ini");
    // scan lets the reader's own exception through, with a different type for a missing file than
    // for bad bytes. The conversion to an HTTP answer is left to scan_reported.
    EXPECT_THROW(missing.scan(), FileNotFound);
    const StateFile not_utf8(state_dir("not_utf8"), "disks.ini");
    EXPECT_THROW(not_utf8.scan(), std::invalid_argument);
    // Opened after the two failing scans above, so only the line from scan_reported is counted.
    LogCapture log;
    try {
        not_utf8.scan_reported();
        // Reached only if nothing was thrown; without it a successful scan would skip the checks
        // in the handler.
        FAIL() << "bytes that are not UTF-8 were scanned";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status_code, 500);
        EXPECT_EQ(e.detail, "Error reading disks.ini file");
    }
    EXPECT_EQ(error_lines(log).size(), 1u);
}

TEST(statefiles_routes, come_first_in_the_api_description) {
    // Default sources are enough, because the description is served without reading state files.
    TestServer server(make_routes(Sources{}));
    auto description = boost::json::parse(http_get(server.port(), "/openapi.json").body);
    const auto& paths = description.at("paths").as_object();
    const struct {
        const char* path;
        const char* summary;
        const char* tag;
    } expected[] = {
        {"/api/cpu", "Get CPU usage information", "CPU"},
        {"/api/disks", "Get all disks information", "Disks"},
        {"/api/disk/{disk_id}", "Get information for a specific disk", "Disks"},
        {"/api/shares", "Get shares information", "Shares"},
        {"/api/share/{share_name}", "Get information for a specific share", "Shares"},
        {"/api/ram", "Get RAM usage information", "RAM"},
    };
    // Fatal, so that the iterator below cannot run past the end of a shorter list.
    ASSERT_GE(paths.size(), std::size(expected));
    // The parsed object keeps its members in the order of the text, so walking it in step with the
    // table checks the order of the routes as well as their presence.
    auto it = paths.begin();
    for (const auto& e : expected) {
        EXPECT_EQ(it->key(), e.path);
        const auto& get = it->value().at("get");
        EXPECT_EQ(get.at("summary"), e.summary);
        EXPECT_EQ(get.at("tags"), boost::json::array{e.tag});
        // The RAM route is in the table only to pin what follows the five state-file routes; it is
        // not required to document a 404.
        if (it->key() != "/api/ram") {
            EXPECT_TRUE(get.at("responses").as_object().contains("404")) << e.path;
        }
        ++it;
    }
}

}  // namespace
