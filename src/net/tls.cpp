/*
 * Builds the OpenSSL contexts behind TLS peer links and, when the node has no certificate, creates
 * a self-signed one. The server builder picks a certificate and key pair, generating it on disk if
 * needed, then loads it from those files, so generated and supplied pairs take the same path. Both
 * builders set the protocol floor and then choose a verify mode from the CA file and the caller's
 * flag. OpenSSL objects are held in owning pointers, so a throw part-way through generation frees
 * them. No state is kept between calls apart from the files written.
 */
#include "net/tls.h"

#include <boost/asio/ssl.hpp>

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <ctime>
#include <stdexcept>

#include "utils/files.h"
#include "utils/logging.h"

namespace tessaron::net {

namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

namespace {

utils::Logger& tls_log() { return utils::get_logger("network.tls"); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("TLS: " + what); }

// The free function is a template argument, so the deleter holds no state and each alias below
// names exactly one way to release its type.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const noexcept { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Free<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// The memory BIO keeps ownership of its buffer and does not end it with a zero byte, so the text
// is copied out by length while the BIO is still alive.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Through the project's atomic replace: a temporary file in the same folder
// (created 0600, then given `mode`), fsync, rename. Temporaries left by a
// write that died half-way are removed first.
void write_file_atomically(const fs::path& path, const std::string& text, mode_t mode) {
  // Errors from the file helpers are rethrown through fail, so callers see one exception type that
  // names the path.
  try {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    utils::remove_stale_temporaries(path.string());
    utils::write_file_atomic(path.string(), text, mode);
  } catch (const std::exception& e) {
    fail("cannot write " + path.string() + ": " + e.what());
  }
}

void set_min_tls12(ssl::context& ctx) {
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    fail("cannot set the lowest TLS version");
  }
}

}  // namespace

TlsFiles generate_self_signed_cert(const fs::path& cert_path, const fs::path& key_path,
                                   const std::string& common_name,
                                   const std::string& wildcard_name) {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("EC P-256 key generation unavailable");

  // SEC 1 ("EC PRIVATE KEY"); OpenSSL 3 writes PKCS#8 unless asked.
  Encoder enc(OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "PEM",
      "type-specific", nullptr));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // A context can exist without holding any encoder that fits the key; that case only shows when
  // the encoding call does not return 1.
  if (!enc || !key_bio || OSSL_ENCODER_to_bio(enc.get(), key_bio.get()) != 1) {
    fail("cannot encode the key");
  }
  const std::string key_pem = bio_text(key_bio.get());

  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("cannot make a certificate");
  Bignum serial(BN_new());
  // Below 2^159: positive and at most 20 octets.
  do {
    // 159 bits fill 19 octets and 7 bits of a twentieth, so the sign bit stays clear and DER needs
    // no extra leading octet. Zero is drawn again because a serial must be positive.
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      fail("no random serial");
    }
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial");
  std::time_t now = std::time(nullptr);
  // Both ends are offsets from the same `now`, so the validity spans exactly 365 days, or
  // 31,536,000 seconds.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 365, 0, &now)) {
    fail("validity");
  }
  // This pointer belongs to the certificate and must not be freed. Entries added through it change
  // the subject in place, and the issuer is then set as a copy of it, so it has to follow both
  // additions.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  const auto* org = reinterpret_cast<const unsigned char*>("Tessaron Network");
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get())) {
    fail("names");
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:localhost,DNS:" + wildcard_name + ",IP:127.0.0.1";
  Ext ext(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str()));
  // X509_add_ext stores a copy, so `ext` still owns and frees its own object.
  if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) fail("subject alternative name");
  // The signature covers the names, key, dates and extensions, so every field must be set before
  // this. Success returns the signature's length, not 1, hence the `<= 0` test.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the certificate");
  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) fail("cannot encode");

  // In an empty folder, a failure between the two writes leaves a key without a certificate, which
  // create_server_ssl_context treats as missing and replaces with a new pair.
  write_file_atomically(key_path, key_pem, 0600);
  write_file_atomically(cert_path, bio_text(cert_bio.get()), 0644);
  tls_log().info("Generated self-signed certificate: " + cert_path.string());
  return {cert_path, key_path};
}

std::shared_ptr<ssl::context> create_server_ssl_context(const std::optional<fs::path>& cert_path,
                                                        const std::optional<fs::path>& key_path,
                                                        const std::optional<fs::path>& ca_path,
                                                        bool verify_peers, const fs::path& data_dir,
                                                        const std::string& wildcard_name) {
  fs::path cert;
  fs::path key;
  // One path alone does not count: the pair under the data folder is used instead.
  if (cert_path && key_path) {
    cert = *cert_path;
    key = *key_path;
  } else {
    cert = data_dir / "tls" / "node.crt";
    key = data_dir / "tls" / "node.key";
    // If either file is missing both are made anew, overwriting the one that remains, since a key
    // and certificate only work as a pair.
    if (!fs::exists(cert) || !fs::exists(key)) {
      generate_self_signed_cert(cert, key, kDefaultCommonName, wildcard_name);
    }
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  set_min_tls12(*ctx);
  try {
    ctx->use_certificate_chain_file(cert.string());
    ctx->use_private_key_file(key.string(), ssl::context::pem);
  } catch (const std::exception& e) {
    fail(std::string("cannot load ") + cert.string() + " / " + key.string() + ": " + e.what());
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) fail("key does not match certificate");
  if (ca_path && fs::exists(*ca_path)) {
    ctx->load_verify_file(ca_path->string());
    // Loading the verify file sets what client certificates are checked against; this list only
    // supplies the CA names sent when asking for one. The context takes ownership of it.
    SSL_CTX_set_client_CA_list(ctx->native_handle(), SSL_load_client_CA_file(ca_path->c_str()));
    // With verify_peer alone, a client that sends no certificate is still accepted, but one that
    // sends a certificate failing the check is refused.
    ctx->set_verify_mode(verify_peers ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                                      : ssl::verify_peer);
  } else {
    if (ca_path)
      tls_log().warning("TLS CA file not found, treated as not given: " + ca_path->string());
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

std::shared_ptr<ssl::context> create_client_ssl_context(const std::optional<fs::path>& ca_path,
                                                        bool verify_peers,
                                                        const std::optional<TlsFiles>& own) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  set_min_tls12(*ctx);
  if (ca_path && fs::exists(*ca_path)) {
    ctx->load_verify_file(ca_path->string());
    // An existing CA file turns verification on even when `verify_peers` is false.
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    if (ca_path)
      tls_log().warning("TLS CA file not found, treated as not given: " + ca_path->string());
    if (!verify_peers) {
      ctx->set_verify_mode(ssl::verify_none);
    } else {
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(ssl::verify_peer);
    }
  }
  // Servers that require client certificates get ours.
  if (own) {
    try {
      ctx->use_certificate_chain_file(own->cert_path.string());
      ctx->use_private_key_file(own->key_path.string(), ssl::context::pem);
    } catch (const std::exception& e) {
      fail(std::string("cannot load the node certificate: ") + e.what());
    }
  }
  return ctx;
}

bool verifies_peer(ssl::context& ctx) {
  // The mode is a set of bit flags, so the bit is masked out rather than compared; a mode that
  // also demands a peer certificate still answers true.
  return (SSL_CTX_get_verify_mode(ctx.native_handle()) & SSL_VERIFY_PEER) != 0;
}

}  // namespace tessaron::net
