#pragma once

// TLS contexts for peer links (OpenSSL 3 through Asio), and the node's
// self-signed certificate with its EC P-256 key, made once per data folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace boost::asio::ssl {
class context;
}

namespace tessaron::net {

struct TlsFiles {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
};

inline constexpr const char* kDefaultCommonName = "tessaron-node";
// The wildcard name written into a generated certificate (a deployment
// setting: the deployment's local domain).
inline constexpr const char* kDefaultWildcardName = "*.tessaron.local";

// A new key (written first, SEC 1 PEM, created 0600 through a temporary
// file and a rename) and an X.509 v3 certificate (CN, then O "Tessaron
// Network"; random positive serial of at most 20 octets; valid from now for
// 365 days; SAN DNS localhost, DNS <wildcard>, IP 127.0.0.1; ECDSA-SHA256).
// Throws std::runtime_error on any failure.
TlsFiles generate_self_signed_cert(const std::filesystem::path& cert_path,
                                   const std::filesystem::path& key_path,
                                   const std::string& common_name = kDefaultCommonName,
                                   const std::string& wildcard_name = kDefaultWildcardName);

// Without both paths, tls/node.crt and tls/node.key under the data folder
// (made when either is missing). TLS 1.2 at least. With a CA file that
// exists, clients are verified against it (a certificate required when
// verify_peers is on). Throws std::runtime_error.
std::shared_ptr<boost::asio::ssl::context> create_server_ssl_context(
    const std::optional<std::filesystem::path>& cert_path,
    const std::optional<std::filesystem::path>& key_path,
    const std::optional<std::filesystem::path>& ca_path, bool verify_peers = false,
    const std::filesystem::path& data_dir = "./data",
    const std::string& wildcard_name = kDefaultWildcardName);

// TLS 1.2 at least. A CA file that exists is the only trust anchor (and the
// dialled host must match); else with verify_peers off nothing is checked;
// else the platform's trust store with host checks. The node's own
// certificate and key, when given, are presented to servers that ask.
std::shared_ptr<boost::asio::ssl::context> create_client_ssl_context(
    const std::optional<std::filesystem::path>& ca_path, bool verify_peers = false,
    const std::optional<TlsFiles>& own = std::nullopt);

// Whether a client context checks the server (certificate and host name).
bool verifies_peer(boost::asio::ssl::context& ctx);

}  // namespace tessaron::net
