/*
 * Holds the web settings in force and swaps in new ones when their files change. A caller of
 * current() that finds a check due compares the files' stamps with the last ones and, on a
 * difference, reads the configuration, builds a fresh object and replaces the shared pointer; a
 * connection holding the old object keeps it. Two mutexes split the work: one admits a single
 * checking thread, the other covers just the pointer.
 */
#include "http/live_settings.hpp"

#include "core/log.hpp"
#include "http/tls.hpp"

#include <sys/stat.h>

namespace nimbrel::http {

namespace {

bool any_access(const AccessSettings& a) {
    return !a.extra_headers.empty() || a.origins || a.hosts || !a.users.empty();
}

}  // namespace

std::shared_ptr<const WebSettings> LiveSettings::make(const WebFiles& files) {
    auto settings = std::make_shared<WebSettings>();
    if (files.tls) settings->tls = make_tls_context(*files.tls);
    if (any_access(files.access)) settings->access = std::make_shared<AccessPolicy>(files.access);
    return settings;
}

std::vector<std::string> LiveSettings::files_of(const std::string& config_file, const WebFiles& files) {
    std::vector<std::string> paths = {config_file};
    if (files.tls) {
        paths.push_back(files.tls->certificate);
        paths.push_back(files.tls->key);
        if (!files.tls->client_ca.empty()) paths.push_back(files.tls->client_ca);
    }
    return paths;
}

// One stamp for each path, in the same order, so two results compare element by element. A file
// that cannot be looked at keeps the default stamp, so its vanishing or coming back counts as a
// change.
std::vector<LiveSettings::Stamp> LiveSettings::stamps_of(const std::vector<std::string>& paths) {
    std::vector<Stamp> stamps;
    for (const auto& path : paths) {
        struct stat st {};
        Stamp stamp;
        if (::stat(path.c_str(), &st) == 0) {
            // Inode and device tell a file renamed into place from the old one even when size and
            // time agree.
            stamp = {true, st.st_mtim, static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino),
                     static_cast<long long>(st.st_dev)};
        }
        stamps.push_back(stamp);
    }
    return stamps;
}

// read_ stays empty here, which makes current() skip the checks.
LiveSettings::LiveSettings(const std::optional<TlsSettings>& tls, const AccessSettings& access)
    : current_(make(WebFiles{tls, access})) {}

std::shared_ptr<const WebSettings> LiveSettings::make_explained(const WebFiles& files) const {
    try {
        return make(files);
    } catch (const SettingError& e) {
        throw explain_(e);
    }
}

LiveSettings::LiveSettings(std::string config_file, Read read, Explain explain, Report report)
    : config_file_(std::move(config_file)), read_(std::move(read)), explain_(std::move(explain)),
      report_(std::move(report)) {
    // The stamps first: a change while the files are read is seen at the next check.
    const WebFiles files = read_();
    watched_ = files_of(config_file_, files);
    stamps_ = stamps_of(watched_);
    current_ = make_explained(files);
    tls_on_ = files.tls.has_value();
    next_check_ = std::chrono::steady_clock::now() + kCheckInterval;
}

std::shared_ptr<const WebSettings> LiveSettings::current() {
    if (read_) {
        // A thread that finds a check under way takes the settings in force instead of waiting for
        // file reads.
        std::unique_lock check(check_mutex_, std::try_to_lock);
        if (check.owns_lock() && std::chrono::steady_clock::now() >= next_check_) {
            reread();
            next_check_ = std::chrono::steady_clock::now() + kCheckInterval;
        }
    }
    std::lock_guard lock(current_mutex_);
    return current_;
}

// Runs with check_mutex_ held, which guards the stamps, the watched list and the logged failure.
void LiveSettings::reread() {
    auto stamps = stamps_of(watched_);
    if (stamps == stamps_) return;
    // Whatever comes of it, these files are not read again until they change again.
    stamps_ = stamps;
    try {
        const WebFiles files = read_();
        // Thrown within the try, so it reaches the handler below like any other unusable
        // configuration and the current settings stay.
        if (files.tls.has_value() != tls_on_)
            throw explain_(SettingError(SettingError::Setting::tls, std::string("TLS cannot be turned ") +
                                                                        (tls_on_ ? "off" : "on") +
                                                                        " while the service runs: restart it"));
        auto settings = make_explained(files);
        // The files the new settings name (a certificate moved elsewhere), as they were before reading.
        auto watched = files_of(config_file_, files);
        if (watched != watched_) {
            watched_ = std::move(watched);
            stamps_ = stamps_of(watched_);
        }
        {
            std::lock_guard lock(current_mutex_);
            current_ = std::move(settings);
        }
        // Lets the same failure be logged again if it returns after a good reading.
        failure_logged_.clear();
        core::logger().info("Web configuration file {} read again: in force for new connections", config_file_);
    } catch (const ConfigError& e) {
        const std::string failure = e.field + '\n' + e.what();
        if (failure == failure_logged_) return;
        failure_logged_ = failure;
        report_(e);
    }
}

}  // namespace nimbrel::http
