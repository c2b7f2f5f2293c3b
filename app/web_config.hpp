#pragma once

#include "http/settings.hpp"

#include <optional>
#include <string>

namespace nimbrel::app {

// The web configuration file (--web.config.file): TLS, extra headers, CORS,
// the allowed hosts and basic authentication, in the layout the Prometheus
// exporters share, so that a file written for them works here.
struct WebConfig {
    std::optional<http::TlsSettings> tls;  // none: plain HTTP
    http::AccessSettings access;
};

// Reads and checks the file at `path`; relative paths in it are taken from the
// file's own folder. Throws http::ConfigError naming the field ("" for the
// file as a whole).
WebConfig read_web_config(const std::string& path);

// The same from the file's text, with `folder` for its relative paths.
WebConfig read_web_config_text(const std::string& text, const std::string& folder);

// A setting the server cannot use (found when it makes its TLS context or its
// access checks), said as the file's field and what is wrong with it.
http::ConfigError config_error_of(const http::SettingError& e);

// `text` for the log's one line: control characters (a newline in a quoted
// value) as "?".
std::string one_line(std::string text);

}  // namespace nimbrel::app
