#pragma once

#include "core/memo.hpp"
#include "core/metrics_text.hpp"
#include "core/sampler.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::kernel {

// The kernel's interface counters and each interface's entry in sysfs.
inline constexpr const char* kNetDevPath = "/proc/net/dev";
inline constexpr const char* kNetClassDir = "/sys/class/net";

// The counters of /proc/net/dev the service reports, in this order.
enum NetCounter {
    kReceiveBytes,
    kReceivePackets,
    kReceiveErrors,
    kReceiveDropped,
    kTransmitBytes,
    kTransmitPackets,
    kTransmitErrors,
    kTransmitDropped,
    kNetCounters
};
// Their names in the JSON answer.
inline constexpr std::array<std::string_view, kNetCounters> kNetCounterNames = {
    "receive_bytes", "receive_packets", "receive_errors", "receive_dropped",
    "transmit_bytes", "transmit_packets", "transmit_errors", "transmit_dropped"};

struct NetDevLine {
    std::string_view name;  // a view into the text
    std::array<std::uint64_t, kNetCounters> counters;
};

// The interfaces of a /proc/net/dev text but `lo`, in its order. The columns
// are found by the header's names, so a kernel that adds or drops a column is
// read right; a line whose number of values does not match the header's, or
// holds a value that is not a whole number, is left out. The name is what
// stands before the line's last colon, without the padding before it (a
// name may hold any byte, a colon too). Throws std::invalid_argument for a
// text without the header's receive and transmit columns.
std::vector<NetDevLine> parse_net_dev(std::string_view text);

// What sysfs says of one interface.
struct InterfaceAttributes {
    std::string_view kind;               // "physical", "bond", "bridge" or "virtual"
    std::string state;                   // operstate: "up", "down", "unknown", ...
    std::optional<std::int64_t> speed_mbps;  // none when unreadable or -1
    std::optional<std::int64_t> mtu;
};

// Reads /sys/class/net/NAME/ under `net_class_dir`. The kind: "bond" with a
// `bonding` entry, "bridge" with a `bridge` entry and at least one port
// (`brif/`) that is physical or a bond, "physical" with a `device` entry (a
// network card), else "virtual" (veth pairs, VLANs, tunnels, and bridges of
// virtual ports only, as a container engine makes). A name that is not one
// path segment (".", "..", holding "/") reads nothing and is "virtual" with
// state "unknown"; a file that cannot be read gives its field none ("unknown").
InterfaceAttributes read_interface_attributes(const std::string& net_class_dir, std::string_view name);

// Each interface's sysfs attributes as last read. The sampler's network
// source reads them again with the counters, every 5 s, so that an answer or
// a scrape reads /proc/net/dev alone (some six sysfs files an interface cost
// more than the rest of an answer). Called from any thread.
class InterfaceDirectory {
public:
    explicit InterfaceDirectory(std::string net_class_dir) : dir_(std::move(net_class_dir)) {}

    // Reads the attributes of these interfaces afresh; the others are forgotten.
    void refresh(const std::vector<std::string>& names);

    // The attributes as last read, by name; an interface that is not there
    // (new since) is read by the caller with read_new.
    using AttributesByName = std::map<std::string, InterfaceAttributes, std::less<>>;
    std::shared_ptr<const AttributesByName> last_read() const;
    InterfaceAttributes read_new(std::string_view name) const { return read_interface_attributes(dir_, name); }

private:
    const std::string dir_;
    mutable std::mutex mutex_;
    std::shared_ptr<const AttributesByName> last_read_ = std::make_shared<AttributesByName>();
};

// GET /api/network: every interface but `lo` (the list and the counters as
// /proc/net/dev gives them now) with its kind, state, speed and MTU (as
// `interfaces` last read them), and the receive and transmit rates over the
// sampler's last interval (`rates`, of the source network_sampler_source
// makes). No /proc/net/dev, or one that cannot be read, is HttpError 500
// "Error retrieving network information" (logged unless missing). The answer
// is remembered while the interfaces and counters read, their attributes and
// the sampler's readings are the same. Called from any thread.
class NetworkRoute {
public:
    NetworkRoute(std::string net_dev_path, std::shared_ptr<const InterfaceDirectory> interfaces)
        : net_dev_path_(std::move(net_dev_path)), interfaces_(std::move(interfaces)) {}
    std::string get_network(const core::ReadingPair& rates) const;

private:
    // What an answer is made of: the names and counters read (as bytes), and the attributes and readings given.
    struct Inputs {
        std::string read;
        std::shared_ptr<const InterfaceDirectory::AttributesByName> attributes;
        std::shared_ptr<const core::Reading> previous, latest;
        bool operator==(const Inputs&) const = default;
    };
    const std::string net_dev_path_;
    const std::shared_ptr<const InterfaceDirectory> interfaces_;
    mutable core::Memo<std::string, Inputs> memo_;
};

// The sampler's source of the interfaces' counters, and its name.
inline constexpr std::string_view kNetworkSource = "network";

// The sampler's source "network": each interface's counters from
// /proc/net/dev; it refreshes `interfaces` with them.
core::SamplerSource network_sampler_source(std::string net_dev_path, std::shared_ptr<InterfaceDirectory> interfaces);

// The scrape's source: nimbrel_network_{receive,transmit}_{bytes,packets,errors,dropped}_total{device},
// nimbrel_network_up{device}, nimbrel_network_speed_bytes{device} (where
// known) and nimbrel_network_info{device,kind}, the attributes from `interfaces`.
// The counters are the sampler's last reading (at most its interval old, read
// at a steady phase, so that a rate over scrapes a whole number of intervals
// apart is exact) and their text is remembered while that reading is the last:
// a scrape reads no file for them. Before the sampler's first reading, or
// after one that failed, the scrape reads /proc/net/dev itself.
core::Collector network_collector(std::string net_dev_path, std::shared_ptr<const InterfaceDirectory> interfaces,
                                  std::shared_ptr<const core::Sampler> sampler);

}  // namespace nimbrel::kernel
