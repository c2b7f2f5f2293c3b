#pragma once

#include "http/access_config.hpp"

#include <optional>
#include <string>

namespace nimbrel::app {

// The web configuration file (--web.config.file): TLS, extra headers, CORS,
// the allowed hosts and basic authentication, in the layout the Prometheus
// exporters share, so that a file written for them works here.
struct WebConfig {
    std::optional<http::TlsConfig> tls;  // none: plain HTTP
    http::AccessConfig access;
};

// Reads and checks the file at `path`; relative paths in it are taken from the
// file's own folder. Throws http::ConfigError naming the field ("" for the
// file as a whole).
WebConfig read_web_config(const std::string& path);

// The same from the file's text, with `folder` for its relative paths.
WebConfig read_web_config_text(const std::string& text, const std::string& folder);

// `text` for the log's one line: control characters (a newline in a quoted
// value) as "?".
std::string one_line(std::string text);

}  // namespace nimbrel::app
