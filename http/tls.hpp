#pragma once

#include "http/access_config.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace nimbrel::http {

// The server's TLS context: its certificate and key, the client certificates
// it asks for and trusts, the versions and the TLS 1.2 cipher suites.
// Throws ConfigError naming the setting that cannot be used.
std::unique_ptr<boost::asio::ssl::context> make_tls_context(const TlsConfig& config);

}  // namespace nimbrel::http
