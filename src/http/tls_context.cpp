#include "http/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "logging/logger.h"

namespace skelvar::http {
namespace {

namespace ssl = boost::asio::ssl;

constexpr std::chrono::seconds kCheckInterval{1};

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
  bool verify;  // checked against client_ca_file; otherwise any certificate passes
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

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// An encrypted key would otherwise make OpenSSL ask for its pass phrase on the terminal,
// which hangs a service instead of failing its start.
int NoPassphrase(char*, int, int, void*) { return 0; }

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

// What a file looked like when it was last read. ctime catches a copy that keeps size
// and mtime (cp -p).
struct FileStamp {
  int err = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.err = errno};
  return FileStamp{0,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::vector<std::string> WatchedFiles(const TlsServerConfig& c) {
  std::vector<std::string> files{c.cert_file, c.key_file};
  if (!c.client_ca_file.empty()) files.push_back(c.client_ca_file);
  return files;
}

std::vector<FileStamp> StampsOf(const std::vector<std::string>& files) {
  std::vector<FileStamp> stamps;
  for (const auto& f : files) stamps.push_back(StampOf(f));
  return stamps;
}

Result<std::string> OpenSslCipherList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    const CipherName* found = nullptr;
    for (const auto& c : kCipherSuites)
      if (c.go == name) found = &c;
    if (found == nullptr) return Error::New("cipher_suites: unknown cipher suite " + Quote(name));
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
      return Error::New("curve_preferences: unknown curve " + Quote(name) +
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
        return Error::New("cipher_suites: " + Quote(name) + " is not available in this OpenSSL");
  return Error();
}

std::string SslText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "error " + std::to_string(ec.value()) : text;
}

// OpenSSL reports a file it cannot open with no useful text; say why.
Error Readable(const char* key, const std::string& file) {
  if (file.empty()) return Error();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, std::string(key) + " " + Quote(file));
  ::close(fd);
  return Error();
}

Result<std::shared_ptr<ssl::context>> BuildUnguarded(const TlsServerConfig& c) {
  auto min = TlsVersion(c.min_version);
  if (!min)
    return Error::New("min_version: unknown TLS version " + Quote(c.min_version) +
                      " (want TLS10, TLS11, TLS12 or TLS13)");
  std::optional<int> max = 0;  // 0: the newest OpenSSL has
  if (!c.max_version.empty()) {
    max = TlsVersion(c.max_version);
    if (!max)
      return Error::New("max_version: unknown TLS version " + Quote(c.max_version) +
                        " (want TLS10, TLS11, TLS12 or TLS13)");
    if (*max < *min)
      return Error::New("min_version " + c.min_version + " is above max_version " + c.max_version);
  }
  auto auth = ClientAuthOf(c.client_auth_type);
  if (!auth)
    return Error::New("client_auth_type: unknown " + Quote(c.client_auth_type) +
                      " (want NoClientCert, RequestClientCert, RequireAnyClientCert, "
                      "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  if (auth->verify && c.client_ca_file.empty())
    return Error::New("client_auth_type " + c.client_auth_type + " needs client_ca_file");
  if (auth->mode == SSL_VERIFY_NONE && !c.client_ca_file.empty())
    return Error::New("client_ca_file is set but client_auth_type is NoClientCert");
  auto ciphers = OpenSslCipherList(c.cipher_suites);
  if (!ciphers.ok()) return ciphers.error();
  if (c.cert_file.empty()) return Error::New("cert_file is missing");
  if (c.key_file.empty()) return Error::New("key_file is missing");

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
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
  SSL_CTX_set_default_passwd_cb(native, NoPassphrase);

  for (const auto& [key, file] :
       {std::pair<const char*, const std::string&>{"cert_file", c.cert_file},
        {"key_file", c.key_file},
        {"client_ca_file", c.client_ca_file}})
    if (Error err = Readable(key, file)) return err;
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(c.cert_file, ec);
  if (ec) return Error::New("cert_file " + Quote(c.cert_file) + ": " + SslText(ec));
  ctx->use_private_key_file(c.key_file, ssl::context::pem, ec);
  if (ec && ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_LIB(ec.value()) == ERR_LIB_X509 &&
      ERR_GET_REASON(ec.value()) == X509_R_KEY_VALUES_MISMATCH)
    return Error::New("key_file " + Quote(c.key_file) + " does not match cert_file " +
                      Quote(c.cert_file));
  if (ec)
    return Error::New("key_file " + Quote(c.key_file) +
                      ": not a PEM private key without pass phrase (" + SslText(ec) + ")");
  if (SSL_CTX_check_private_key(native) != 1)
    return Error::New("key_file " + Quote(c.key_file) + " does not match cert_file " +
                      Quote(c.cert_file));
  if (!c.client_ca_file.empty()) {
    ctx->load_verify_file(c.client_ca_file, ec);
    if (ec) return Error::New("client_ca_file " + Quote(c.client_ca_file) + ": " + SslText(ec));
    // Tells clients which issuers are accepted, so one with several certificates picks
    // the right one.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.client_ca_file.c_str());
    if (names == nullptr)
      return Error::New("client_ca_file " + Quote(c.client_ca_file) + ": no certificate found");
    SSL_CTX_set_client_CA_list(native, names);
  }
  SSL_CTX_set_verify(native, auth->mode, auth->verify ? nullptr : AcceptAnyCertificate);
  return ctx;
}

Result<std::shared_ptr<ssl::context>> Build(const TlsServerConfig& c) {
  Result<std::shared_ptr<ssl::context>> built = Error::New("TLS context not built");
  try {
    built = BuildUnguarded(c);
  } catch (const std::exception& e) {
    built = Error::New(std::string("TLS context: ") + e.what());
  }
  // Whatever OpenSSL queued on a failure must not show up as the error of some later
  // connection served by this thread.
  ERR_clear_error();
  return built;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct TlsContext::Impl {
  TlsServerConfig config;
  std::vector<std::string> files;

  // When the files may next be looked at; the thread that moves it on does the look.
  std::atomic<int64_t> next_check_ns{0};

  // Held by the one thread that looks at the files and rebuilds.
  Mutex reload_mu ACQUIRED_BEFORE(mu);
  std::vector<FileStamp> stamps GUARDED_BY(reload_mu);

  // Guards `current` only, so connections never wait for a rebuild.
  Mutex mu;
  std::shared_ptr<ssl::context> current GUARDED_BY(mu);

  // Another thread already looking at the files is enough: this one does not wait.
  void Refresh() EXCLUDES(reload_mu, mu) {
    if (!reload_mu.TryLock()) return;
    RefreshHeld();
    reload_mu.Unlock();
  }

  void RefreshHeld() REQUIRES(reload_mu) EXCLUDES(mu) {
    // Stamped before reading: a change made while the files are read shows up next time.
    std::vector<FileStamp> now = StampsOf(files);
    if (now == stamps) return;
    stamps = std::move(now);
    auto built = Build(config);
    if (!built.ok()) {
      // Once per change of the files, not once a second: the next change retries.
      log::Errorf("Failed to reload the TLS certificate, keeping the previous one: {}",
                  built.error());
      return;
    }
    {
      MutexLock lock(&mu);
      current = std::move(*built);
    }
    log::Infof("Reloaded the TLS certificate from {}", config.cert_file);
  }
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>> TlsContext::Create(const TlsServerConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->files = WatchedFiles(config);
  std::vector<FileStamp> stamps = StampsOf(impl->files);
  auto built = Build(config);
  if (!built.ok()) return built.error();
  {
    MutexLock reload(&impl->reload_mu);
    impl->stamps = std::move(stamps);
  }
  {
    MutexLock lock(&impl->mu);
    impl->current = std::move(*built);
  }
  impl->next_check_ns = NowNs() + std::chrono::nanoseconds(kCheckInterval).count();
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

std::shared_ptr<ssl::context> TlsContext::Current() {
  int64_t now = NowNs();
  int64_t next = impl_->next_check_ns.load(std::memory_order_relaxed);
  if (now >= next && impl_->next_check_ns.compare_exchange_strong(
                         next, now + std::chrono::nanoseconds(kCheckInterval).count()))
    impl_->Refresh();
  MutexLock lock(&impl_->mu);
  return impl_->current;
}

}  // namespace skelvar::http
