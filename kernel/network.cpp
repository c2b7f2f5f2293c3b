/*
 * Reads the interfaces' counters from the kernel's table and joins them with attributes from
 * sysfs, for a JSON answer and for metrics. The sampler source reads counters, then refreshes the
 * shared InterfaceDirectory, whose map is replaced whole under a mutex. The JSON route reads
 * counters afresh and takes rates from the sampler's readings, while the collector prefers the
 * sampler's latest reading. Both remember their last text and rebuild it when an input changes.
 * Parsed names are views into the text that was read, so that text must stay in place while they
 * are used.
 */
#include "kernel/network.hpp"

#include "core/http_error.hpp"
#include "core/json.hpp"
#include "core/held_file.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "core/utf8.hpp"
#include "core/whole_number.hpp"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::kernel {

namespace {

constexpr std::string_view kNetworkFailure = "Error retrieving network information";

// Newlines are not counted as blanks, because the text is cut into lines before words are split.
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && (is_space(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The words of `text` split at runs of blanks.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // Blanks at the end of the text leave nothing between `start` and `i`, and no empty word
        // is added for them.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The word has to be a number from end to end: "12a", "-1", an empty word and anything above the
// 64-bit range give none.
std::optional<std::uint64_t> unsigned_of(std::string_view word) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Where each reported counter stands among a line's values, from the header
// "face |bytes packets errs drop ...|bytes packets errs drop ...".
struct Columns {
    // Indexed by counter, not by column: the entry for a counter holds that counter's position
    // among a line's values.
    std::array<std::size_t, kNetCounters> index;
    // The number of values a line must have to match the header; parse_net_dev skips lines with
    // another number.
    std::size_t count;
};

// Finds columns by name, so a kernel that adds or moves some is still read properly. With eight
// receive and eight transmit names, `count` is 16, receive "bytes" stands at 0 and transmit
// "bytes" at 8. A header without both bars or without one of the wanted names throws, since no
// line could then be read.
Columns columns_of(std::string_view header) {
    const auto first_bar = header.find('|');
    // Without a first bar there is nothing to search after, so "not found" is carried over and
    // caught by the next check.
    const auto second_bar = first_bar == std::string_view::npos ? first_bar : header.find('|', first_bar + 1);
    if (second_bar == std::string_view::npos)
        throw std::invalid_argument("the header has no receive and transmit columns");
    const auto receive = words_of(header.substr(first_bar + 1, second_bar - first_bar - 1));
    const auto transmit = words_of(header.substr(second_bar + 1));
    Columns columns{};
    columns.count = receive.size() + transmit.size();
    const std::string_view wanted[] = {"bytes", "packets", "errs", "drop"};
    for (std::size_t w = 0; w < 4; ++w) {
        // The same names occur in both groups, so each group is searched on its own. The offset
        // turns a position in the transmit group into one in the whole line.
        auto find = [&](const std::vector<std::string_view>& group, std::size_t offset) {
            for (std::size_t i = 0; i < group.size(); ++i)
                if (group[i] == wanted[w]) return offset + i;
            throw std::invalid_argument("the header has no '" + std::string(wanted[w]) + "' column");
        };
        // Adding `w` relies on each direction's counters being numbered in a row in the order of
        // `wanted`: bytes, packets, errs, drop.
        columns.index[kReceiveBytes + w] = find(receive, 0);
        columns.index[kTransmitBytes + w] = find(transmit, receive.size());
    }
    return columns;
}

// A name that reads sysfs only below its own entry.
bool is_path_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Follows symbolic links, and counts a path that cannot be examined for whatever reason as not
// there.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A sysfs attribute's first line, or none when it cannot be read (a link
// that is down answers EINVAL for its speed). Opened afresh: interfaces come
// and go, and a held descriptor would outlive its own.
std::optional<std::string> attribute(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[128];
    // One read is made, so a first line longer than the buffer is cut at 128 bytes. A sysfs
    // failure can show up here rather than at the open, so a negative count gives none, after the
    // descriptor has been closed.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    if (auto end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
    return std::string(text);
}

// An attribute that cannot be read and one that is not a whole number both give none; callers
// cannot tell them apart.
std::optional<std::int64_t> whole_attribute(const std::string& path) {
    const auto text = attribute(path);
    if (!text) return std::nullopt;
    return core::parse_whole_number(*text);
}

// A bridge's ports are its `brif/` entries, each naming an interface.
bool has_network_card_port(const std::string& net_class_dir, const std::string& bridge_dir) {
    // A directory that cannot be opened leaves `found` false, as a bridge without ports does.
    const std::string ports = bridge_dir + "/brif";
    bool found = false;
    if (DIR* dir = ::opendir(ports.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view port = entry->d_name;
            if (!is_path_segment(port) || port == "." || port == "..") continue;
            const std::string port_dir = net_class_dir + "/" + std::string(port);
            // One port with a device or one that is itself a bond is enough. A bridge whose ports
            // are all virtual, as with containers, gives false.
            if (exists(port_dir + "/device") || exists(port_dir + "/bonding")) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
    }
    return found;
}

// A label value or JSON string must be UTF-8: bytes that are not become U+FFFD.
std::string utf8_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // A length of 0 marks a byte that starts no valid sequence. It is replaced and one byte is
        // stepped over, so the loop moves on at every turn and picks up again at the next valid
        // character.
        if (std::size_t n = core::utf8_sequence_length(name, i)) {
            out.append(name.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void append_unsigned(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and `ec`
    // needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

void append_rate(std::string& out, const std::optional<double>& rate) {
    core::append_json_number(out, rate ? std::optional(core::round2(*rate)) : std::nullopt);
}

std::string_view read_net_dev(const std::string& path) { return core::read_held_file(path); }

}  // namespace

// Works in two steps: the second line gives the columns, then each later line is read by them. A
// text without a usable header throws, but a line that does not fit is skipped, so that one odd
// interface does not cost the others. The names returned are views into `text`.
std::vector<NetDevLine> parse_net_dev(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // When the last line has no newline, this goes past the end of the text and the loop
        // stops.
        start = end + 1;
    }
    if (lines.size() < 2) throw std::invalid_argument("no header");
    const Columns columns = columns_of(lines[1]);
    std::vector<NetDevLine> interfaces;
    for (std::size_t l = 2; l < lines.size(); ++l) {
        const std::string_view line = lines[l];
        // The last colon is used because a name can hold one itself: "eth0:1: 500 3" has the name
        // "eth0:1". The values hold none.
        const auto colon = line.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        if (name.empty() || name == "lo") continue;
        const auto values = words_of(trim(line.substr(colon + 1)));
        // With a different number of values the columns cannot be matched up, and a figure could
        // land under the wrong counter.
        if (values.size() != columns.count) continue;
        NetDevLine parsed{name, {}};
        // Falls to false at the first counter that is no number, which ends the loop and drops the
        // whole line rather than reporting a made-up zero.
        bool whole = true;
        for (std::size_t c = 0; c < kNetCounters && whole; ++c) {
            const auto value = unsigned_of(values[columns.index[c]]);
            whole = value.has_value();
            if (value) parsed.counters[c] = *value;
        }
        if (whole) interfaces.push_back(parsed);
    }
    return interfaces;
}

// Starts from "virtual" and "unknown" and replaces only what sysfs can tell, so an interface that
// vanishes in the meantime still gets an answer instead of an error.
InterfaceAttributes read_interface_attributes(const std::string& net_class_dir, std::string_view name) {
    InterfaceAttributes attributes{.kind = "virtual", .state = "unknown", .speed_mbps = {}, .mtu = {}};
    // The name becomes part of a path, so one that is not a plain entry name gets the defaults
    // without any file being opened.
    if (!is_path_segment(name)) return attributes;
    const std::string dir = net_class_dir + "/" + std::string(name);
    // The first match decides: an interface with a bonding directory is a bond even if it has
    // others too.
    if (exists(dir + "/bonding"))
        attributes.kind = "bond";
    else if (exists(dir + "/bridge")) {
        // A bridge that reaches no network card keeps the kind "virtual".
        if (has_network_card_port(net_class_dir, dir)) attributes.kind = "bridge";
    } else if (exists(dir + "/device"))
        attributes.kind = "physical";
    if (auto state = attribute(dir + "/operstate"); state && !state->empty()) attributes.state = utf8_name(*state);
    attributes.speed_mbps = whole_attribute(dir + "/speed");
    // A negative speed, such as the -1 the kernel gives when it does not know, is treated as no
    // speed at all.
    if (attributes.speed_mbps && *attributes.speed_mbps < 0) attributes.speed_mbps.reset();
    attributes.mtu = whole_attribute(dir + "/mtu");
    return attributes;
}

// The files are read into a new map before the lock is taken, so readers wait only for the pointer
// to be swapped and not for sysfs. Names not in the list are gone from the new map.
void InterfaceDirectory::refresh(const std::vector<std::string>& names) {
    auto fresh = std::make_shared<AttributesByName>();
    for (const auto& name : names) fresh->emplace(name, read_interface_attributes(dir_, name));
    std::lock_guard lock(mutex_);
    last_read_ = std::move(fresh);
}

// Hands out a share in the map, so a caller can go on using it after a refresh has put another in
// its place.
std::shared_ptr<const InterfaceDirectory::AttributesByName> InterfaceDirectory::last_read() const {
    std::lock_guard lock(mutex_);
    return last_read_;
}

namespace {

// The attributes of `name`: as last read, or read now into `fresh` for an interface new since the last reading.
const InterfaceAttributes& attributes_of(const InterfaceDirectory& interfaces,
                                         const InterfaceDirectory::AttributesByName& last_read, std::string_view name,
                                         std::optional<InterfaceAttributes>& fresh) {
    // The reference points either into `last_read` or into the caller's `fresh`, so both have to
    // live as long as it is used.
    if (auto it = last_read.find(name); it != last_read.end()) return it->second;
    return fresh.emplace(interfaces.read_new(name));
}

// The interfaces' names and counters as bytes: equal exactly when they read the same.
std::string read_bytes(const std::vector<NetDevLine>& lines) {
    std::string out;
    out.reserve(lines.size() * (24 + sizeof(NetDevLine::counters)));
    for (const auto& line : lines) {
        const std::size_t size = line.name.size();
        // The length goes first so that the end of a name cannot be mistaken for counter bytes,
        // and two different lists cannot give the same string.
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
        out.append(line.name);
        out.append(reinterpret_cast<const char*>(line.counters.data()), sizeof line.counters);
    }
    return out;
}

std::string network_answer(const std::vector<NetDevLine>& lines, const InterfaceDirectory& interfaces,
                           const InterfaceDirectory::AttributesByName& last_read, const core::ReadingPair& rates) {
    std::string out;
    out.reserve(64 + 400 * lines.size());
    out += '[';
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const NetDevLine& interface = lines[i];
        const std::string_view name = interface.name;
        std::optional<InterfaceAttributes> fresh;
        const InterfaceAttributes& attributes = attributes_of(interfaces, last_read, name, fresh);
        // The opening bracket is already there, so a size above 1 means that an object has been
        // written before this one.
        if (out.size() > 1) out += ',';
        core::JsonObjectWriter object(out);
        core::append_json_string(object.member("name"), name);
        core::append_json_string(object.member("kind"), attributes.kind);
        core::append_json_string(object.member("state"), attributes.state);
        core::append_json_number(object.member("speed_mbps"), attributes.speed_mbps);
        core::append_json_number(object.member("mtu"), attributes.mtu);
        for (std::size_t c = 0; c < kNetCounters; ++c)
            append_unsigned(object.member(kNetCounterNames[c]), interface.counters[c]);
        append_rate(object.member("receive_bytes_per_second"), rates.rate(name, kReceiveBytes, i));
        append_rate(object.member("transmit_bytes_per_second"), rates.rate(name, kTransmitBytes, i));
        object.close();
    }
    out += ']';
    return out;
}

}  // namespace

// Reads the counters at each request and builds the JSON only when something behind it has
// changed. A failure to read or parse becomes a 500 with one fixed message; the cause goes to the
// log, except for a missing file, which is not logged.
std::string NetworkRoute::get_network(const core::ReadingPair& rates) const {
    std::vector<NetDevLine> lines;
    try {
        lines = parse_net_dev(read_net_dev(net_dev_path_));
    } catch (const core::FileNotFound&) {
        throw core::HttpError(500, std::string(kNetworkFailure));
    } catch (const std::exception& e) {
        core::logger().error("{}: {}", kNetworkFailure, e.what());
        throw core::HttpError(500, std::string(kNetworkFailure));
    }
    // Taken once, so that the check for new interfaces, the memo's key and the answer all see the
    // same map even if a refresh comes in between.
    const auto last_read = interfaces_->last_read();
    auto make = [&](const Inputs&) { return network_answer(lines, *interfaces_, *last_read, rates); };
    // An interface new since the sampler's last reading has its attributes read now: not remembered.
    for (const auto& line : lines)
        if (!last_read->contains(line.name)) return make({});
    // The key holds all that the text depends on: the counters as bytes, the attribute map and the
    // two readings behind the rates. While these stay the same, the earlier text is returned.
    return *memo_.get(Inputs{read_bytes(lines), last_read, rates.previous, rates.latest}, make);
}

namespace {

// Each interface's counters from /proc/net/dev at `path`, as the sampler keeps them.
core::Subjects read_subjects(const std::string& path) {
    core::Subjects subjects;
    // Names are copied into strings here, because the subjects outlast the text that the parsed
    // views point into.
    for (const auto& interface : parse_net_dev(read_net_dev(path)))
        subjects.emplace_back(std::string(interface.name),
                              core::Counters(interface.counters.begin(), interface.counters.end()));
    return subjects;
}

// The network families of these interfaces' counters, with their attributes.
void append_network_families(std::string& out, const core::Subjects& subjects, const InterfaceDirectory& directory,
                             const InterfaceDirectory::AttributesByName& last_read) {
    struct Interface {
        std::string device;
        // Refers to the counters inside `subjects`, which is not changed while the families are
        // written.
        const core::Counters& counters;
        InterfaceAttributes attributes;
    };
    std::vector<Interface> interfaces;
    interfaces.reserve(subjects.size());
    for (const auto& [name, counters] : subjects)
    {
        std::optional<InterfaceAttributes> fresh;
        // Attributes are looked up by the raw name, and only the label is made valid UTF-8. They
        // are copied into the entry because `fresh` ends with this turn of the loop.
        interfaces.push_back({utf8_name(name), counters, attributes_of(directory, last_read, name, fresh)});
    }
    auto device = [](const Interface& i) { return std::array<core::MetricLabel, 1>{{{"device", i.device}}}; };
    // A row's position is the counter's index, so the rows must stay in the order in which the
    // counters are numbered.
    static constexpr struct {
        std::string_view name, help;
    } counters[kNetCounters] = {
        {"nimbrel_network_receive_bytes_total", "Bytes the interface received."},
        {"nimbrel_network_receive_packets_total", "Packets the interface received."},
        {"nimbrel_network_receive_errors_total", "Receive errors of the interface."},
        {"nimbrel_network_receive_dropped_total", "Received packets the interface dropped."},
        {"nimbrel_network_transmit_bytes_total", "Bytes the interface sent."},
        {"nimbrel_network_transmit_packets_total", "Packets the interface sent."},
        {"nimbrel_network_transmit_errors_total", "Transmit errors of the interface."},
        {"nimbrel_network_transmit_dropped_total", "Packets to send that the interface dropped."},
    };
    for (std::size_t c = 0; c < kNetCounters; ++c)
        core::append_family(out, counters[c].name, counters[c].help, "counter", interfaces, device,
                            [c](const Interface& i) -> std::optional<double> {
                                // A reading may hold fewer counters than expected or an empty one;
                                // that interface then has no value in this family, rather than a
                                // zero.
                                if (c >= i.counters.size() || !i.counters[c]) return std::nullopt;
                                // Above 2 to the power of 53 a double no longer holds each whole
                                // number, so very large counters are rounded.
                                return static_cast<double>(*i.counters[c]);
                            });
    core::append_family(out, "nimbrel_network_up", "1 when the interface's operational state is up, else 0.",
                        "gauge", interfaces, device, [](const Interface& i) {
                            // Only the exact word "up" gives 1; "unknown", which some virtual
                            // interfaces report while working, gives 0.
                            return std::optional(i.attributes.state == "up" ? 1.0 : 0.0);
                        });
    core::append_family(out, "nimbrel_network_speed_bytes",
                        "The interface's link speed in bytes a second; absent where the kernel gives none.",
                        "gauge", interfaces, device, [](const Interface& i) -> std::optional<double> {
                            if (!i.attributes.speed_mbps) return std::nullopt;
                            // The kernel gives megabits a second: 1000 becomes 1000 * 1000000 / 8
                            // = 125000000 bytes.
                            return static_cast<double>(*i.attributes.speed_mbps) * 1e6 / 8;
                        });
    core::append_family(
        out, "nimbrel_network_info", "The interface's kind (physical, bond, bridge, virtual), as a label; always 1.",
        "gauge", interfaces,
        [](const Interface& i) {
            return std::array<core::MetricLabel, 2>{{{"device", i.device}, {"kind", i.attributes.kind}}};
        },
        [](const Interface&) { return std::optional(1.0); });
}

// The families' text for the sampler's last reading and the attributes read
// with it, remembered while both stay the same (a scrape comes more often than a reading).
struct NetworkMemo {
    // Guards the three pointers below, which have to change together.
    std::mutex mutex;
    // Owning the reading keeps its address from being used again, so comparing pointers is enough
    // to tell a new reading from the remembered one.
    std::shared_ptr<const core::Reading> reading;
    std::shared_ptr<const InterfaceDirectory::AttributesByName> attributes;
    std::shared_ptr<const std::string> text;
};

}  // namespace

core::SamplerSource network_sampler_source(std::string net_dev_path, std::shared_ptr<InterfaceDirectory> interfaces) {
    return {std::string(kNetworkSource), [path = std::move(net_dev_path), interfaces = std::move(interfaces)] {
                // If this throws, the refresh below is not reached and the directory keeps the
                // attributes of the reading before.
                core::Subjects subjects = read_subjects(path);
                std::vector<std::string> names;
                names.reserve(subjects.size());
                for (const auto& subject : subjects) names.push_back(subject.first);
                // Done before the subjects are returned, so the attributes are in place by the
                // time the sampler can show this reading to others.
                interfaces->refresh(names);
                return subjects;
            }};
}

// Prefers the sampler's latest reading, whose text scrapes can share, and falls back to reading
// the file itself. The fallback appends to `out`; the usual way leaves `out` alone and returns the
// text by pointer.
core::Collector network_collector(std::string net_dev_path, std::shared_ptr<const InterfaceDirectory> directory,
                                  std::shared_ptr<const core::Sampler> sampler) {
    return [net_dev_path = std::move(net_dev_path), directory = std::move(directory), sampler = std::move(sampler),
            memo = std::make_shared<NetworkMemo>()](std::string& out) {
        // A null sampler is allowed and sends each scrape down the direct path.
        const auto latest = sampler ? sampler->readings(kNetworkSource).latest : nullptr;
        const auto attributes = directory->last_read();
        if (!latest || !latest->subjects) {
            // No reading yet, or the last one failed: read now, so that a failure is this scrape's own.
            append_network_families(out, read_subjects(net_dev_path), *directory, *attributes);
            return core::Collected{};
        }
        // Held while the text is built, so scrapes that arrive together wait for one text instead
        // of each making their own.
        std::lock_guard lock(memo->mutex);
        if (memo->reading != latest || memo->attributes != attributes) {
            // The text is built apart and the memo is set only afterwards, so an exception on the
            // way leaves the old entry whole. A scrape still sending the old text keeps it, since
            // a new string takes its place and the old one is not altered.
            auto text = std::make_shared<std::string>();
            append_network_families(*text, *latest->subjects, *directory, *attributes);
            memo->reading = latest;
            memo->attributes = attributes;
            memo->text = std::move(text);
        }
        return core::Collected{.shared_text = memo->text};
    };
}

}  // namespace nimbrel::kernel
