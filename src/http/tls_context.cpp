#include "http/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "http/in_quotes.h"

namespace skelvar::http {
namespace {

namespace ssl = boost::asio::ssl;

// Go's names and OpenSSL's for the same suites. Go does not let TLS 1.3 suites be chosen;
// they are known names that change nothing (empty OpenSSL name).
struct CipherName {
  std::string_view go;
  std::string_view openssl;
};
constexpr std::array<CipherName, 27> kCipherSuites{{
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    // Go's older spellings of the two above.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
}};

std::optional<int> TlsVersion(std::string_view name) {
  if (name == "TLS10") return TLS1_VERSION;
  if (name == "TLS11") return TLS1_1_VERSION;
  if (name == "TLS12") return TLS1_2_VERSION;
  if (name == "TLS13") return TLS1_3_VERSION;
  return std::nullopt;
}

// How the client's certificate is treated, in Go's terms.
struct ClientAuth {
  int mode;
  bool verify;  // checked against the CAs; otherwise any certificate passes
};

std::optional<ClientAuth> ClientAuthOf(std::string_view name) {
  if (name == "NoClientCert") return ClientAuth{SSL_VERIFY_NONE, false};
  if (name == "RequestClientCert") return ClientAuth{SSL_VERIFY_PEER, false};
  if (name == "RequireAnyClientCert")
    return ClientAuth{SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false};
  if (name == "VerifyClientCertIfGiven") return ClientAuth{SSL_VERIFY_PEER, true};
  if (name == "RequireAndVerifyClientCert")
    return ClientAuth{SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true};
  return std::nullopt;
}

// What a presented client certificate must pass; lives as long as the context.
struct ClientCheck {
  bool verify = false;
  std::vector<std::string> allowed_sans;
};

// A context with the client check its verification callback points to.
struct ContextWithCheck {
  ssl::context context{ssl::context::tls_server};
  ClientCheck check;
};

std::string IpText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* bytes = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  char text[INET6_ADDRSTRLEN] = {};
  static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::memcmp(bytes, kV4Mapped, 12) == 0) {
    bytes += 12;
    n = 4;
  }
  if ((n != 4 && n != 16) ||
      inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr)
    return std::string();
  return text;
}

// An allowed entry written as an IP address matches that address however it is spelled.
bool SameIp(const std::string& san_ip, const std::string& allowed) {
  unsigned char a[16], b[16];
  for (int family : {AF_INET, AF_INET6})
    if (inet_pton(family, san_ip.c_str(), a) == 1 && inet_pton(family, allowed.c_str(), b) == 1)
      return std::memcmp(a, b, family == AF_INET ? 4 : 16) == 0;
  return false;
}

// One DNS, IP, e-mail or URI SAN of the certificate equals one allowed entry.
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; !found && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string value;
    bool ip = name->type == GEN_IPADD;
    if (ip) {
      value = IpText(name->d.iPAddress);
    } else if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
      const ASN1_IA5STRING* text = name->d.ia5;
      value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                   ASN1_STRING_length(text));
    }
    if (value.empty()) continue;
    for (const std::string& want : allowed)
      if (value == want || (ip && SameIp(value, want))) found = true;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Replaces OpenSSL's chain check for the client's certificate: the chain where the policy
// verifies, then the SANs where the file lists them.
int CheckClientCertificate(X509_STORE_CTX* store, void* arg) {
  const auto* check = static_cast<const ClientCheck*>(arg);
  if (check->verify && X509_verify_cert(store) != 1) return 0;
  if (check->allowed_sans.empty()) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && HasAllowedSan(leaf, check->allowed_sans)) return 1;
  // Refused with the alert bad_certificate, as the exporters' library refuses it and its
  // clients expect; OpenSSL sends handshake_failure for an application's refusal.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// An encrypted key would otherwise make OpenSSL ask for its pass phrase on the terminal,
// which hangs a service instead of failing its start.
int NoPassphrase(char*, int, int, void*) { return 0; }

Result<std::string> OpenSslCipherList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    const CipherName* found = nullptr;
    for (const auto& c : kCipherSuites)
      if (c.go == name) found = &c;
    if (found == nullptr)
      return Error::New("cipher_suites: unknown cipher suite " + InQuotes(name));
    if (found->openssl.empty()) continue;
    if (!list.empty()) list += ':';
    list += found->openssl;
  }
  return list;
}

// Go's names of the key exchange groups, as the exporters' web configuration spells them.
Result<std::string> OpenSslGroupList(const std::vector<std::string>& names) {
  static constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
      {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};
  std::string list;
  for (const auto& name : names) {
    auto it = std::find_if(std::begin(kGroups), std::end(kGroups),
                           [&](const auto& g) { return g.first == name; });
    if (it == std::end(kGroups))
      return Error::New("curve_preferences: unknown curve " + InQuotes(name) +
                        " (want CurveP256, CurveP384, CurveP521 or X25519)");
    if (!list.empty()) list += ':';
    list += it->second;
  }
  return list;
}

// Every suite asked for must be one this OpenSSL offers: a silently shorter list could
// leave only suites the operator meant to exclude, or none a client shares.
Error CheckCiphersPresent(SSL_CTX* ctx, const std::vector<std::string>& names) {
  std::set<std::string_view> present;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); i++)
    present.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  for (const auto& name : names)
    for (const auto& c : kCipherSuites)
      if (c.go == name && !c.openssl.empty() && !present.contains(c.openssl))
        return Error::New("cipher_suites: " + InQuotes(name) + " is not available in this OpenSSL");
  return Error();
}

std::string SslText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "error " + std::to_string(ec.value()) : text;
}

std::string OpenSslText() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no certificate found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : buf;
}

// Where a PEM text came from, for error texts: `cert_file "PATH"` or `cert`.
std::string SourceOf(const char* inline_key, const char* file_key, const std::string& file) {
  return file.empty() ? std::string(inline_key) : std::string(file_key) + " " + InQuotes(file);
}

// Version bounds, cipher suites and groups.
Error ApplyProtocol(SSL_CTX* native, const TlsServerConfig& c) {
  auto min = TlsVersion(c.min_version);
  if (!min)
    return Error::New("min_version: unknown TLS version " + InQuotes(c.min_version) +
                      " (want TLS10, TLS11, TLS12 or TLS13)");
  std::optional<int> max = 0;  // 0: the newest OpenSSL has
  if (!c.max_version.empty()) {
    max = TlsVersion(c.max_version);
    if (!max)
      return Error::New("max_version: unknown TLS version " + InQuotes(c.max_version) +
                        " (want TLS10, TLS11, TLS12 or TLS13)");
    if (*max < *min)
      return Error::New("min_version " + c.min_version + " is above max_version " + c.max_version);
  }
  auto ciphers = OpenSslCipherList(c.cipher_suites);
  if (!ciphers.ok()) return ciphers.error();
  if (SSL_CTX_set_min_proto_version(native, *min) != 1 ||
      SSL_CTX_set_max_proto_version(native, *max) != 1)
    return Error::New("min_version/max_version: not supported by this OpenSSL");
  // No compression (CRIME) and no renegotiation (a client-driven CPU sink); unless the file
  // says otherwise the server's order of suites decides, as Go's servers do. Session caching
  // and tickets stay on, the library's defaults, so returning clients skip the full
  // handshake; ECDHE groups are the library's defaults unless curve_preferences names them.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (c.prefer_server_cipher_suites) SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!c.curve_preferences.empty()) {
    auto groups = OpenSslGroupList(c.curve_preferences);
    if (!groups.ok()) return groups.error();
    if (SSL_CTX_set1_groups_list(native, groups->c_str()) != 1)
      return Error::New("curve_preferences: not supported by this OpenSSL");
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  // Resumption is refused when peers are verified and no session id context is set.
  static constexpr unsigned char kSessionContext[] = "skelvar_exporter";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (!ciphers->empty()) {
    if (SSL_CTX_set_cipher_list(native, ciphers->c_str()) != 1)
      return Error::New("cipher_suites: none of them is available in this OpenSSL");
    if (Error err = CheckCiphersPresent(native, c.cipher_suites)) return err;
  }
  return Error();
}

Error ApplyKeyPair(ssl::context& ctx, const TlsServerConfig& c, const TlsPems& pems) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_default_passwd_cb(native, NoPassphrase);
  const std::string cert = SourceOf("cert", "cert_file", c.cert_file);
  const std::string key = SourceOf("key", "key_file", c.key_file);
  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(pems.cert), ec);
  if (ec) return Error::New(cert + ": " + SslText(ec));
  ctx.use_private_key(boost::asio::buffer(pems.key), ssl::context::pem, ec);
  if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_LIB(ec.value()) == ERR_LIB_X509 &&
      ERR_GET_REASON(ec.value()) == X509_R_KEY_VALUES_MISMATCH)
    return Error::New(key + " does not match " + cert);
  if (ec)
    return Error::New(key + ": not a PEM private key without pass phrase (" + SslText(ec) + ")");
  if (SSL_CTX_check_private_key(native) != 1) return Error::New(key + " does not match " + cert);
  return Error();
}

// The CAs a verifying policy trusts, and the issuers the server names to the client so that
// one with several certificates picks the right one.
Error ApplyClientCas(SSL_CTX* native, const TlsServerConfig& c, const std::string& pem) {
  const std::string source = SourceOf("client_ca", "client_ca_file", c.client_ca_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  int count = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) {
      if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert)))
        sk_X509_NAME_push(names, name);
      ++count;
    }
    X509_free(cert);
  }
  BIO_free(bio);
  unsigned long last = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (count == 0 || (last != 0 && !clean_end)) {
    std::string why =
        count == 0 && (last == 0 || clean_end) ? "no certificate found" : OpenSslText();
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return Error::New(source + ": " + why);
  }
  SSL_CTX_set_client_CA_list(native, names);
  return Error();
}

Result<std::shared_ptr<ssl::context>> BuildUnguarded(const TlsServerConfig& c,
                                                     const TlsPems& pems) {
  auto auth = ClientAuthOf(c.client_auth_type);
  if (!auth)
    return Error::New("client_auth_type: unknown " + InQuotes(c.client_auth_type) +
                      " (want NoClientCert, RequestClientCert, RequireAnyClientCert, "
                      "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  const char* ca_key = c.client_ca.empty() ? "client_ca_file" : "client_ca";
  const bool has_ca = !c.client_ca.empty() || !c.client_ca_file.empty();
  if (auth->mode == SSL_VERIFY_NONE && has_ca)
    return Error::New(std::string(ca_key) + " is set but client_auth_type is NoClientCert");
  if (auth->mode == SSL_VERIFY_NONE && !c.client_allowed_sans.empty())
    return Error::New("client_allowed_sans is set but client_auth_type is NoClientCert");

  auto holder = std::make_shared<ContextWithCheck>();
  holder->check = ClientCheck{auth->verify, c.client_allowed_sans};
  std::shared_ptr<ssl::context> ctx(holder, &holder->context);
  SSL_CTX* native = ctx->native_handle();
  if (Error err = ApplyProtocol(native, c)) return err;
  if (Error err = ApplyKeyPair(*ctx, c, pems)) return err;
  if (has_ca) {
    if (Error err = ApplyClientCas(native, c, pems.client_ca)) return err;
  } else if (auth->verify && SSL_CTX_set_default_verify_paths(native) != 1) {
    return Error::New("client_auth_type " + c.client_auth_type +
                      ": the system's trust store does not load");
  }
  SSL_CTX_set_verify(native, auth->mode, nullptr);
  if (auth->mode != SSL_VERIFY_NONE)
    SSL_CTX_set_cert_verify_callback(native, CheckClientCertificate, &holder->check);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> BuildTlsContext(const TlsServerConfig& config,
                                                      const TlsPems& pems) {
  Result<std::shared_ptr<ssl::context>> built = Error::New("TLS context not built");
  try {
    built = BuildUnguarded(config, pems);
  } catch (const std::exception& e) {
    built = Error::New(std::string("TLS context: ") + e.what());
  }
  // Whatever OpenSSL queued on a failure must not show up as the error of some later
  // connection served by this thread.
  ERR_clear_error();
  return built;
}

}  // namespace skelvar::http
