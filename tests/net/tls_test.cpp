#include "net/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/server.h"
#include "net_test_util.h"
#include "servers_fixture.h"
#include "support/temp_dir.h"
#include "utils/logging.h"

namespace tessaron::net {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TlsTest : public ServersTest {
 protected:
  P2PServer& server(const std::string& id, const std::string& host,
                    std::shared_ptr<ssl::context> server_ctx,
                    std::shared_ptr<ssl::context> client_ctx = nullptr) {
    ServerSettings s;
    s.host = host;
    s.port = 0;
    s.handshake_timeout = 2.0;
    s.open_timeout = 2.0;
    tables.push_back(std::make_unique<PeerManager>(125));
    servers.push_back(std::make_unique<P2PServer>(io.get_executor(), s, id, *tables.back(),
                                                  utils::system_clock(), server_ctx, client_ctx));
    servers.back()->start();
    return *servers.back();
  }
  bool dial(P2PServer& from, const std::string& host, std::uint16_t port) {
    bool ok = false;
    run_async(io, [&]() -> asio::awaitable<void> {
      ok = co_await from.connect_to_peer("wss://" + host + ":" + std::to_string(port) + "/ws");
    });
    return ok;
  }

  test_support::TempDir tmp;
  fs::path dir = tmp.path();
};

TEST_F(TlsTest, GeneratedFilesAreReusedAndRemade) {
  const fs::path crt = dir / "tls" / "node.crt";
  const fs::path key = dir / "tls" / "node.key";
  create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  ASSERT_TRUE(fs::exists(crt));
  const std::string c1 = read_file(crt);
  const std::string k1 = read_file(key);
  create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  EXPECT_EQ(read_file(crt), c1);
  EXPECT_EQ(read_file(key), k1);
  fs::remove(key);
  create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  EXPECT_NE(read_file(crt), c1);
  EXPECT_NE(read_file(key), k1);
  // Only a certificate path: both configured paths are disregarded.
  const std::string c2 = read_file(crt);
  create_server_ssl_context(dir / "elsewhere.crt", std::nullopt, std::nullopt, false, dir);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.crt"));
  EXPECT_EQ(read_file(crt), c2);
}

// Key and certificate go through the atomic replace: no temporary stays, the
// key is 0600 and the certificate 0644, and temporaries of a generation killed
// before its rename are removed (a young one may be another writer's).
TEST_F(TlsTest, GeneratedFilesAreWrittenAtomically) {
  fs::create_directories(dir);
  const fs::path stale = dir / ".a.key.tmp.Ab12Cd";
  const fs::path young = dir / ".a.crt.tmp.Ef34Gh";
  for (const fs::path& f : {stale, young}) {
    std::FILE* out = std::fopen(f.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("-----BEGIN", out);
    std::fclose(out);
  }
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto files = generate_self_signed_cert(dir / "a.crt", dir / "a.key");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".a.crt.tmp.Ef34Gh", "a.crt", "a.key"}));
  struct stat st {};
  ASSERT_EQ(::stat(files.cert_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A folder that cannot be made is the documented error.
  EXPECT_THROW(generate_self_signed_cert(dir / "a.crt" / "sub" / "b.crt", dir / "b.key"),
               std::runtime_error);
}

TEST_F(TlsTest, CertificateReadsBackAsSpecified) {
  const auto files = generate_self_signed_cert(dir / "a.crt", dir / "a.key");
  struct stat st {};
  ASSERT_EQ(::stat(files.key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(files.key_path).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  FILE* f = std::fopen(files.cert_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  char group[64] = {0};
  size_t len = 0;
  EVP_PKEY_get_group_name(pub, group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  int day = 0, sec = 0;
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(static_cast<long>(day) * 86400 + sec, 31536000);
  char cn[64] = {0}, org[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(cn, "tessaron-node");
  EXPECT_STREQ(org, "Tessaron Network");
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_get_subject_name(x), NID_commonName, -1), 0);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_LE(serial->length, 20);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive
  int crit = -1;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(crit, 0);
  std::vector<std::string> seen;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      seen.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(g->d.iPAddress);
      seen.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                     std::to_string(ip[2]) + "." + std::to_string(ip[3]));
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"DNS:localhost", std::string("DNS:") + kDefaultWildcardName,
                                      "IP:127.0.0.1"}));
  GENERAL_NAMES_free(names);
  X509_free(x);
}

TEST_F(TlsTest, VerificationCases) {
  auto server_ctx = create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  const fs::path crt = dir / "tls" / "node.crt";
  auto& target = server("bbbbbbbbbbbbbbbb", "127.0.0.1", server_ctx);
  auto& other_host = server("cccccccccccccccc", "127.0.0.2", server_ctx);
  // The defaults (verify on, no CA): the platform's store refuses a self-signed peer.
  auto& strict = server("aaaaaaaaaaaaaaaa", "127.0.0.1", nullptr,
                        create_client_ssl_context(std::nullopt, true));
  EXPECT_FALSE(dial(strict, "127.0.0.1", target.port()));
  auto& pinned =
      server("dddddddddddddddd", "127.0.0.1", nullptr, create_client_ssl_context(crt, true));
  EXPECT_TRUE(dial(pinned, "127.0.0.1", target.port()));
  EXPECT_FALSE(dial(pinned, "127.0.0.2", other_host.port()));  // host check
  auto& lax = server("eeeeeeeeeeeeeeee", "127.0.0.1", nullptr,
                     create_client_ssl_context(std::nullopt, false));
  EXPECT_TRUE(dial(lax, "127.0.0.2", other_host.port()));
  EXPECT_TRUE(lax.peers().get_peer("cccccccccccccccc")->tls_enabled);
}

TEST_F(TlsTest, ClientCertificatesWithCaAndVerifyOn) {
  auto tmp = create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  const TlsFiles files{dir / "tls" / "node.crt", dir / "tls" / "node.key"};
  auto strict_server =
      create_server_ssl_context(files.cert_path, files.key_path, files.cert_path, true, dir);
  auto& target = server("bbbbbbbbbbbbbbbb", "127.0.0.1", strict_server);
  auto& anonymous = server("aaaaaaaaaaaaaaaa", "127.0.0.1", nullptr,
                           create_client_ssl_context(files.cert_path, true));
  EXPECT_FALSE(dial(anonymous, "127.0.0.1", target.port()));
  auto& node = server("cccccccccccccccc", "127.0.0.1", nullptr,
                      create_client_ssl_context(files.cert_path, true, files));
  EXPECT_TRUE(dial(node, "127.0.0.1", target.port()));
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
  auto server_ctx = create_server_ssl_context(std::nullopt, std::nullopt, std::nullopt, false, dir);
  auto& target = server("bbbbbbbbbbbbbbbb", "127.0.0.1", server_ctx);
  ssl::context old(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(old.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_security_level(old.native_handle(), 0);
  old.set_verify_mode(ssl::verify_none);
  bool handshook = true;
  run_async(io, [&]() -> asio::awaitable<void> {
    boost::beast::ssl_stream<beast::tcp_stream> s(io.get_executor(), old);
    co_await beast::get_lowest_layer(s).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), target.port()), kTok);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::client, kTok);
    handshook = !ec;
  });
  EXPECT_FALSE(handshook);
}

TEST_F(TlsTest, MissingCaFileCountsAsNotGiven) {
  auto ctx = create_client_ssl_context(dir / "missing.pem", false);
  EXPECT_FALSE(verifies_peer(*ctx));
}

}  // namespace
}  // namespace tessaron::net
