#pragma once

#include "http/access.hpp"
#include "http/settings.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::http {

// What a connection is served with, from its start to its end.
struct WebSettings {
    std::shared_ptr<const AccessPolicy> access;       // null: anyone may read, as they ask
    std::shared_ptr<boost::asio::ssl::context> tls;   // null: plain HTTP
};

// The web configuration as its files say, read again when they change.
struct WebFiles {
    std::optional<TlsSettings> tls;
    AccessSettings access;
};

// The settings in force, and the files they come from: the files' times,
// sizes and identities are looked at at most once a second, as connections
// come; when one changed, the files are read again and the settings made
// anew. A configuration that cannot be used keeps the last good one in
// force and is logged once (`report`, with the start's own words), until it
// is good again.
class LiveSettings {
public:
    // Reads the configuration; throws ConfigError for one that cannot be used.
    using Read = std::function<WebFiles()>;
    // Says a setting the server cannot use in the words of the configuration's file.
    using Explain = std::function<ConfigError(const SettingError&)>;
    using Report = std::function<void(const ConfigError&)>;
    static constexpr auto kCheckInterval = std::chrono::seconds(1);

    // Fixed settings, never read again; throws SettingError for one that cannot be used.
    LiveSettings(const std::optional<TlsSettings>& tls, const AccessSettings& access);
    // Read from `config_file` by `read` (at once: a failure throws ConfigError), then followed.
    LiveSettings(std::string config_file, Read read, Explain explain, Report report);

    // The settings for a new connection; may read the files again first.
    std::shared_ptr<const WebSettings> current();

private:
    struct Stamp {
        bool exists = false;
        std::timespec mtime{};
        long long size = 0, inode = 0, device = 0;
        bool operator==(const Stamp& o) const {
            return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
                   size == o.size && inode == o.inode && device == o.device;
        }
    };
    static std::shared_ptr<const WebSettings> make(const WebFiles& files);
    std::shared_ptr<const WebSettings> make_explained(const WebFiles& files) const;
    static std::vector<std::string> files_of(const std::string& config_file, const WebFiles& files);
    static std::vector<Stamp> stamps_of(const std::vector<std::string>& paths);
    void reread();

    const std::string config_file_;
    const Read read_;
    const Explain explain_;
    const Report report_;
    std::mutex current_mutex_;
    std::shared_ptr<const WebSettings> current_;
    std::mutex check_mutex_;  // one thread checks at a time; the others take what is in force
    std::chrono::steady_clock::time_point next_check_{};
    std::vector<std::string> watched_;
    std::vector<Stamp> stamps_;
    bool tls_on_ = false;
    std::string failure_logged_;  // the failure last logged; "" while the files are good
};

}  // namespace nimbrel::http
