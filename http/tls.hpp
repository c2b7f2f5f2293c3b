#pragma once

#include "http/settings.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace nimbrel::http {

// The server's TLS context: its certificate and key, the client certificates
// it asks for and trusts, the versions and the TLS 1.2 cipher suites.
// Throws SettingError for a setting that cannot be used.
std::unique_ptr<boost::asio::ssl::context> make_tls_context(const TlsSettings& config);

}  // namespace nimbrel::http
