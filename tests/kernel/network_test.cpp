// The interfaces from /proc/net/dev and sysfs: fixture texts and trees made by the test.
#include "kernel/network.hpp"

#include "core/read_file.hpp"

#include "tests/support/http_client.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scrape.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tests/support/floors.hpp"

namespace {

namespace fs = std::filesystem;

// The tests here follow network interface readings from text to answer: the parser of the counters
// text, the reader of sysfs attributes, the route and the scrape of a running TestServer, and last
// the collector that a sampler feeds. The fixture texts are put together from kHeader, line() and
// kValues, and NetClass holds a sysfs tree for the length of one test. Where a counters file is
// needed it is written as "dev" inside that tree's folder, so the tree's removal takes it along.
// Rewriting that file between two requests shows which reading an answer was made from.
const std::string kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// The name goes in as given, with no quoting: "a:b" becomes "a:b: 100 2 ...", so the parser has to
// find which colon ends the name. Leading spaces in the name stand for the kernel's right-aligned
// column.
std::string line(const std::string& name, const std::string& values) { return name + ": " + values + "\n"; }
// Eight receive values, then eight transmit values. The four read from each half are 100 2 3 4 and
// 500 6 7 8; they all differ, so a value taken from a wrong column shows up in the comparison.
const std::string kValues = "100 2 3 4 0 0 0 0 500 6 7 8 0 0 0 0";

// A second write to the same path replaces the text, as the stream truncates the file on opening.
// The stream is a temporary that closes at the end of its statement, so the text can be read by
// others once this returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs tree of interfaces: each a folder with the files and entries given.
struct NetClass {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // get the same path, so each relies on the removal below.
    fs::path dir = fs::temp_directory_path() / ("net-class-" + std::to_string(::getpid()));
    // A tree left behind under this path would add interfaces the test did not ask for. The folder
    // itself is not made here: it comes into being with the first write.
    NetClass() { fs::remove_all(dir); }
    ~NetClass() { fs::remove_all(dir); }
    // An empty speed writes no speed file at all, which is a different case from "-1", a file that
    // holds no usable speed. The entries are made as folders and may be nested, as "brif/eth0" is
    // for a bridge's port.
    void add(const std::string& name, const std::string& operstate, const std::string& speed,
             const std::vector<std::string>& entries = {}) {
        write(dir / name / "operstate", operstate + "\n");
        if (!speed.empty()) write(dir / name / "speed", speed + "\n");
        write(dir / name / "mtu", "1500\n");
        for (const auto& entry : entries) fs::create_directories(dir / name / entry);
    }
};

}  // namespace

// The expected counters stand in a fixed order, whatever the order in the text: received bytes,
// packets, errors, drops, then the same four transmitted. With the header "packets bytes drop
// errs" the row "2 100 4 3" must therefore come out as 100, 2, 3, 4. A bad row costs its own
// interface and leaves the others readable.
TEST(network, reads_the_counters_by_the_headers_columns) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, std::array<std::uint64_t, 8>>> expected;
    } cases[] = {
        {"the kernel's layout, lo left out", kHeader + line("    lo", kValues) + line("  eth0", kValues),
         {{"eth0", {100, 2, 3, 4, 500, 6, 7, 8}}}},
        {"a column more, found by name",
         "Inter-|Receive|Transmit\n face |bytes packets errs drop fifo frame compressed multicast extra|"
         "bytes packets errs drop fifo colls carrier compressed\n" +
             line("eth0", "100 2 3 4 0 0 0 0 99 500 6 7 8 0 0 0 0"),
         {{"eth0", {100, 2, 3, 4, 500, 6, 7, 8}}}},
        {"a column less, found by name",
         "Inter-|Receive|Transmit\n face |packets bytes drop errs|bytes packets errs drop\n" +
             line("eth0", "2 100 4 3 500 6 7 8"),
         {{"eth0", {100, 2, 3, 4, 500, 6, 7, 8}}}},
        {"a line with a value missing or extra is left out",
         kHeader + line("short", "1 2 3") + line("long", kValues + " 9") + line("eth0", kValues),
         {{"eth0", {100, 2, 3, 4, 500, 6, 7, 8}}}},
        {"a value that is not a whole number leaves its line out",
         kHeader + line("bad", "100 2 x 4 0 0 0 0 500 6 7 8 0 0 0 0") +
             line("neg", "-1 2 3 4 0 0 0 0 500 6 7 8 0 0 0 0") + line("eth0", kValues),
         {{"eth0", {100, 2, 3, 4, 500, 6, 7, 8}}}},
        {"names with a space, a colon, a quote, UTF-8",
         kHeader + line("my if", kValues) + line("a:b", kValues) + line("q\"x", kValues) + line("w\xC3\xA4n", kValues),
         {{"my if", {100, 2, 3, 4, 500, 6, 7, 8}},
          {"a:b", {100, 2, 3, 4, 500, 6, 7, 8}},
          {"q\"x", {100, 2, 3, 4, 500, 6, 7, 8}},
          {"w\xC3\xA4n", {100, 2, 3, 4, 500, 6, 7, 8}}}},
        {"counters up to 2^64 - 1",
         kHeader + line("eth0", "18446744073709551615 2 3 4 0 0 0 0 500 6 7 8 0 0 0 0"),
         {{"eth0", {18446744073709551615u, 2, 3, 4, 500, 6, 7, 8}}}},
        {"only lo", kHeader + line("lo", kValues), {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_net_dev(c.text);
        // The size is asserted before the loop, because the loop indexes the expected list by the
        // parsed one's positions. Comparing by position also checks that the interfaces keep the
        // order of the text.
        ASSERT_EQ(parsed.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            EXPECT_EQ(parsed[i].name, c.expected[i].first) << c.what;
            EXPECT_EQ(parsed[i].counters, c.expected[i].second) << c.what;
        }
    }
}

// The third text has errs and drop on the transmit side and lacks them on the receive side, so
// each half must have its own columns. An unreadable text throws, whereas a readable one that
// lists lo alone gives an empty list.
TEST(network, a_text_without_the_headers_columns_cannot_be_read) {
    for (const std::string text : std::vector<std::string>{
             "", "garbage\n", "Inter-|Receive|Transmit\n face |bytes packets|bytes packets errs drop\n"})
        EXPECT_THROW(parse_net_dev(text), std::invalid_argument) << text;
}

TEST(network, the_kind_follows_the_interfaces_sysfs_entries) {
    NetClass net;
    net.add("eth0", "up", "1000", {"device"});
    net.add("bond0", "up", "2000", {"bonding"});
    // br0 and docker0 both have a bridge entry and differ in their port: eth0 was added with a
    // device entry, veth1 without one. That alone makes the first a bridge and the second virtual.
    net.add("br0", "up", "-1", {"bridge", "brif/eth0"});        // a bridge of a network card
    net.add("docker0", "down", "", {"bridge", "brif/veth1"});   // of virtual ports only
    net.add("veth1", "up", "10000");
    // Here "unknown" is the word in the operstate file. The vanished interface below gets the same
    // word with no file to read, so the state does not tell the two apart.
    net.add("wg0", "unknown", "");
    const struct {
        const char* name;
        std::string_view kind;
        const char* state;
        std::optional<std::int64_t> speed;
    } cases[] = {
        {"eth0", "physical", "up", 1000}, {"bond0", "bond", "up", 2000},
        {"br0", "bridge", "up", std::nullopt},  // speed -1: none
        {"docker0", "virtual", "down", std::nullopt},  // no speed file: none
        {"veth1", "virtual", "up", 10000},      {"wg0", "virtual", "unknown", std::nullopt},
        {"gone", "virtual", "unknown", std::nullopt},  // vanished: nothing to read
        {"..", "virtual", "unknown", std::nullopt},    // not below its own entry
        {"a/../eth0", "virtual", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto attributes = read_interface_attributes(net.dir.string(), c.name);
        EXPECT_EQ(attributes.kind, c.kind) << c.name;
        EXPECT_EQ(attributes.state, c.state) << c.name;
        EXPECT_EQ(attributes.speed_mbps, c.speed) << c.name;
    }
    // The mtu is checked outside the table because add() gives every interface 1500. A vanished
    // interface has no mtu rather than one of 0.
    EXPECT_EQ(read_interface_attributes(net.dir.string(), "eth0").mtu, 1500);
    EXPECT_EQ(read_interface_attributes(net.dir.string(), "gone").mtu, std::nullopt);
}

TEST(network, the_route_and_the_scrape_answer_every_interface_with_its_name_escaped) {
    NetClass net;
    net.add("eth0", "up", "1000", {"device"});
    net.add("q\"x\\y", "down", "");
    const fs::path dev = net.dir / "dev";
    // Four lines for three answers: lo is left out. The name ending in the byte FF has no sysfs
    // folder, so it also covers an interface that has counters but no attributes.
    write(dev, kHeader + line("lo", kValues) + line("eth0", kValues) + line("q\"x\\y", kValues) +
                   line("bad\xFF", kValues));
    // The other sources keep reading the normal fixture; the two network paths alone point to the
    // test's files.
    Sources sources = proc_fixture("normal");
    sources.net_dev = dev.string();
    sources.net_class = net.dir.string();
    // An hour between samples keeps a second reading from arriving during the test. A rate needs
    // two readings, so the rates below stay null.
    sources.sample_interval = std::chrono::hours(1);
    TestServer server(make_routes(sources));

    auto answer = http_get(server.port(), "/api/network");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers["content-type"], "application/json");
    // All three interfaces were written with kValues, so this middle part of the answer is the
    // same for each.
    const std::string counters =
        R"("receive_bytes":100,"receive_packets":2,"receive_errors":3,"receive_dropped":4,)"
        R"("transmit_bytes":500,"transmit_packets":6,"transmit_errors":7,"transmit_dropped":8,)";
    // The whole body is compared as text, which fixes the order of the keys and of the interfaces
    // as well as the escaping. The byte FF is not valid UTF-8 and comes out as the replacement
    // character, the bytes EF BF BD.
    EXPECT_EQ(answer.body,
              R"([{"name":"eth0","kind":"physical","state":"up","speed_mbps":1000,"mtu":1500,)" + counters +
                  R"("receive_bytes_per_second":null,"transmit_bytes_per_second":null},)"
                  R"({"name":"q\"x\\y","kind":"virtual","state":"down","speed_mbps":null,"mtu":1500,)" +
                  counters +
                  R"("receive_bytes_per_second":null,"transmit_bytes_per_second":null},)"
                  "{\"name\":\"bad\xEF\xBF\xBD\",\"kind\"" R"(:"virtual","state":"unknown","speed_mbps":null,"mtu":null,)" +
                  counters + R"("receive_bytes_per_second":null,"transmit_bytes_per_second":null}])")
        << "(no rates before the sampler's second reading)";

    auto scrape = http_get(server.port(), "/metrics");
    ASSERT_EQ(scrape.status, 200);
    const Scrape series = read_scrape(scrape.body);
    EXPECT_EQ(series.at(R"(nimbrel_network_receive_bytes_total{device="eth0"})"), 100);
    EXPECT_EQ(series.at(R"(nimbrel_network_transmit_dropped_total{device="q\"x\\y"})"), 8);
    EXPECT_EQ(series.at(R"(nimbrel_network_up{device="eth0"})"), 1);
    EXPECT_EQ(series.at(R"(nimbrel_network_up{device="q\"x\\y"})"), 0);
    // The speed is given in bytes a second: 1000 Mbit/s is 1000 * 1000000 / 8 = 125000000.
    EXPECT_EQ(series.at(R"(nimbrel_network_speed_bytes{device="eth0"})"), 125000000);
    // Without a speed file the series is missing altogether; a 0 would read as a measured speed.
    EXPECT_FALSE(series.has(R"(nimbrel_network_speed_bytes{device="q\"x\\y"})"));
    EXPECT_EQ(series.at(R"(nimbrel_network_info{device="eth0",kind="physical"})"), 1);
    EXPECT_EQ(series.at("nimbrel_network_info{device=\"bad\xEF\xBF\xBD\",kind=\"virtual\"}"), 1);
    EXPECT_EQ(series.at(R"(nimbrel_source_up{source="network"})"), 1);
    EXPECT_FALSE(series.has(R"(nimbrel_network_up{device="lo"})"));

    // The file lies in the tree's folder and goes with it. The temporary stream has closed before
    // promtool is started, so the tool sees the full text.
    const fs::path file = net.dir / "scrape.txt";
    std::ofstream(file) << scrape.body;
    // The shell is there for the input redirection, as promtool reads the metrics from its
    // standard input.
    const auto checked = run_program("sh", {"-c", "promtool check metrics < '" + file.string() + "'"});
    // A shell ends with 127 when it does not find the command. Asserting that first keeps a
    // missing tool from looking like a fault in the metrics.
    ASSERT_NE(checked.status, 127) << "promtool is not installed (Debian package prometheus): " << checked.err;
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// The answer is remembered while what it is made of reads the same: any change of it is answered at once.
TEST(network, the_answer_follows_each_change_of_the_counters_and_a_new_interface) {
    NetClass net;
    net.add("eth0", "up", "1000", {"device"});
    // eth1 has its sysfs folder from the start but no line in the counters file yet. It has to
    // stay out of the answer until the counters name it.
    net.add("eth1", "down", "");
    const fs::path dev = net.dir / "dev";
    write(dev, kHeader + line("lo", kValues) + line("eth0", kValues));
    Sources sources = proc_fixture("normal");
    sources.net_dev = dev.string();
    sources.net_class = net.dir.string();
    // With an hour between samples no new rate can change the body, so the comparisons below
    // depend on the files alone.
    sources.sample_interval = std::chrono::hours(1);
    TestServer server(make_routes(sources));
    auto body = [&] { return http_get(server.port(), "/api/network").body; };
    const std::string first = body();
    ASSERT_NE(first.find(R"("receive_bytes":100,)"), std::string::npos) << first;
    // The file's bytes change here, but in lo's line alone, so the answer has to stay the same to
    // the letter.
    write(dev, kHeader + line("lo", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16") + line("eth0", kValues));
    EXPECT_EQ(body(), first) << "lo is not answered";
    // Against the first text one digit differs, 100 having become 101, and the length is the same.
    // The size of the file would not tell these two apart.
    write(dev, kHeader + line("lo", kValues) + line("eth0", "101 2 3 4 0 0 0 0 500 6 7 8 0 0 0 0"));
    EXPECT_NE(body().find(R"("receive_bytes":101,)"), std::string::npos);
    // eth0 goes back to its first counters while eth1 joins, so the new answer has to show both
    // the old value and the new interface.
    write(dev, kHeader + line("lo", kValues) + line("eth0", kValues) + line("eth1", kValues));
    const std::string with_new = body();
    EXPECT_NE(with_new.find(R"({"name":"eth1","kind":"virtual","state":"down")"), std::string::npos) << with_new;
    EXPECT_NE(with_new.find(R"("receive_bytes":100,)"), std::string::npos) << with_new;
}

TEST(network, no_proc_net_dev_answers_500_and_the_scrape_goes_on) {
    NetClass net;
    const struct {
        const char* what;
        std::optional<std::string> text;  // none: no file
    } cases[] = {{"missing", std::nullopt}, {"no header", "nothing here\n"}};
    for (const auto& c : cases) {
        const fs::path dev = net.dir / "dev";
        // Each case starts from an empty place, as the "missing" case needs the file of any
        // earlier case gone.
        fs::remove_all(net.dir);
        if (c.text) write(dev, *c.text);
        Sources sources = proc_fixture("normal");
        sources.net_dev = dev.string();
        sources.net_class = net.dir.string();
        TestServer server(make_routes(sources));
        auto answer = http_get(server.port(), "/api/network");
        // A missing file and one without a header give the client the same status and the same
        // text.
        EXPECT_EQ(answer.status, 500) << c.what;
        EXPECT_EQ(answer.body, R"({"detail":"Error retrieving network information"})") << c.what;
        const Scrape series = read_scrape(http_get(server.port(), "/metrics").body);
        // The scrape marks the network source as down with a 0 and still carries the other
        // sources, for which meminfo stands here.
        EXPECT_EQ(series.at(R"(nimbrel_source_up{source="network"})"), 0) << c.what;
        EXPECT_EQ(series.at(R"(nimbrel_source_up{source="meminfo"})"), 1) << c.what;
    }
}

TEST(network, the_scrape_renders_the_samplers_last_reading_and_reads_the_file_only_without_one) {
    NetClass net;
    net.add("eth0", "up", "1000", {"device"});
    const fs::path dev = net.dir / "dev";
    auto counters_file = [&](const std::string& values) { write(dev, kHeader + line("eth0", values)); };
    // The sampler's source and the collector share this one object, so both take the interfaces'
    // attributes from the same place.
    auto directory = std::make_shared<InterfaceDirectory>(net.dir.string());
    // The test calls sample() itself and so decides when a reading is taken. What the file holds
    // between two calls is then known.
    auto sampler = std::make_shared<Sampler>(
        std::vector<SamplerSource>{network_sampler_source(dev.string(), directory)},
        [] { return std::chrono::steady_clock::now(); });
    const Collector collect = network_collector(dev.string(), directory, sampler);
    // The text a collection gives, written or remembered.
    auto scrape = [&] {
        std::string out;
        // A collector may hand back text it holds or write into out. The caller has to look at
        // shared_text first, since out stays empty when text is handed back.
        const Collected collected = collect(out);
        EXPECT_FALSE(collected.failure);
        return collected.shared_text ? *collected.shared_text : out;
    };
    auto received = [&](const std::string& text) {
        return read_scrape(text).at(R"(nimbrel_network_receive_bytes_total{device="eth0"})");
    };

    counters_file("100 2 3 4 0 0 0 0 500 6 7 8 0 0 0 0");
    EXPECT_EQ(received(scrape()), 100) << "before the first reading, the file as it is";

    sampler->sample();
    // The file moves on to 900 after the sample was taken, so the value in the scrape tells its
    // origin: 100 from the sampler, 900 from the file.
    counters_file("900 2 3 4 0 0 0 0 500 6 7 8 0 0 0 0");
    const std::string first = scrape();
    EXPECT_EQ(received(first), 100) << "the sampler's reading, not the file since";
    EXPECT_EQ(read_scrape(first).at(R"(nimbrel_network_info{device="eth0",kind="physical"})"), 1);
    std::string out;
    const auto again = collect(out), once_more = collect(out);
    ASSERT_TRUE(again.shared_text && once_more.shared_text);
    EXPECT_EQ(again.shared_text, once_more.shared_text) << "one reading's text is rendered once";
    // Both collections were given the same string to write to, and neither put anything in it.
    EXPECT_EQ(out, "");

    sampler->sample();
    EXPECT_EQ(received(scrape()), 900) << "the next reading";

    // The sampler has held a good reading of 900 until now. Once a sample has failed, that old
    // reading must not be served in its place, and the missing file comes out of the collector as
    // an exception.
    fs::remove(dev);
    sampler->sample();  // a gap: the scrape reads the file itself, and fails as it does
    out.clear();
    EXPECT_THROW(collect(out), FileNotFound);
}
