#include "http/live_web_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>

#include "common/file_io.h"
#include "common/mutex.h"
#include "http/in_quotes.h"
#include "http/tls_context.h"
#include "logging/logger.h"

namespace skelvar::http {
namespace {

namespace ssl = boost::asio::ssl;

// After a file was written, a second write within the file system's timestamp granularity
// can leave size, mtime and ctime as they were. For this long after a file's last change
// its content is compared as well.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest DigestOf(std::string_view text) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// What a file looked like. ctime catches a copy that keeps size and mtime (cp -p).
struct FileStamp {
  int err = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool regular = false;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
  return FileStamp{0,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
                   S_ISREG(st.st_mode)};
}

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.err = errno};
  return StampOf(st);
}

// A file as it was when last read.
struct Watched {
  std::string path;
  FileStamp stamp;
  Digest digest{};
  int64_t racy_until_ns = 0;  // real time
};

constexpr const char* kNotRegular = "not a regular file";

// Reads the whole file and notes what it looked like; errors are kSystem with the errno.
// Non-blocking, and regular files only: a FIFO named by mistake must not hang a request.
Result<std::string> ReadWatched(const std::string& path, Watched* out) {
  out->path = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out->stamp = FileStamp{.err = errno};
    return Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  ::fstat(fd, &st);
  // Stamped before reading: a change made while the file is read shows up next time.
  out->stamp = StampOf(st);
  Result<std::string> text =
      out->stamp.regular ? ReadAll(fd, path)
                         : Result<std::string>(Error::New("read " + path + ": " + kNotRegular));
  ::close(fd);
  if (!text.ok()) return text;
  out->digest = DigestOf(*text);
  out->racy_until_ns = std::max(out->stamp.mtime_ns, out->stamp.ctime_ns) + kRacyWindowNs;
  return text;
}

bool ChangedSince(const Watched& w) {
  FileStamp now = StampOf(w.path);
  if (!(now == w.stamp)) return true;
  if (now.err != 0 || !now.regular || NowNs(CLOCK_REALTIME) >= w.racy_until_ns) return false;
  Watched again;
  Result<std::string> text = ReadWatched(w.path, &again);
  if (!text.ok()) return true;
  OPENSSL_cleanse(text->data(), text->size());  // perhaps a key
  return again.digest != w.digest;
}

// One reading of the file and of the PEM files it names.
struct Attempt {
  std::vector<Watched> watched;  // the file first, then each PEM file read
  bool text_read = false;
  Digest text_digest{};
  bool parsed = false;
  WebConfig config;
  Digest pems_digest{};
  std::shared_ptr<ssl::context> tls;
  // The first failure, as the set-up error line; `in_pems` when the file itself was fine.
  Error err;
  bool in_pems = false;
};

// The PEM text of `key`, inline or from its file (read and noted in `attempt`).
Error PemOf(const char* key, const std::string& file, const std::string& inline_pem,
            Attempt* attempt, std::string* out) {
  if (file.empty()) {
    *out = inline_pem;
    return Error();
  }
  Watched w;
  Result<std::string> text = ReadWatched(file, &w);
  attempt->watched.push_back(std::move(w));
  if (!text.ok()) {
    int code = text.error().code();
    return Error::New(std::string(key) + " " + InQuotes(file) + ": " +
                      (code != 0 ? Error::FromErrno(code).text() : kNotRegular));
  }
  *out = std::move(*text);
  return Error();
}

Error LoadTls(const TlsServerConfig& c, Attempt* attempt) {
  TlsPems pems;
  if (Error err = PemOf("cert_file", c.cert_file, c.cert, attempt, &pems.cert)) return err;
  if (Error err = PemOf("key_file", c.key_file, c.key, attempt, &pems.key)) return err;
  if (Error err = PemOf("client_ca_file", c.client_ca_file, c.client_ca, attempt, &pems.client_ca))
    return err;
  std::string digests;
  for (const std::string* pem : {&pems.cert, &pems.key, &pems.client_ca}) {
    Digest d = DigestOf(*pem);
    digests.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  attempt->pems_digest = DigestOf(digests);
  auto built = BuildTlsContext(c, pems);
  OPENSSL_cleanse(pems.key.data(), pems.key.size());
  if (!built.ok()) return built.error();
  attempt->tls = std::move(*built);
  return Error();
}

Attempt Read(const std::string& path) {
  Attempt a;
  a.watched.emplace_back();
  Result<std::string> text = ReadWatched(path, &a.watched.front());
  if (!text.ok()) {
    a.err = Error::Wrap("web config file: " + text.error().text(), text.error());
    return a;
  }
  a.text_read = true;
  a.text_digest = DigestOf(*text);
  Result<WebConfig> config = ParseWebConfig(*text, path);
  if (!config.ok()) {
    a.err = config.error();
    return a;
  }
  a.parsed = true;
  a.config = std::move(*config);
  if (!a.config.tls) return a;
  if (Error err = LoadTls(*a.config.tls, &a)) {
    a.err = Error::Wrap("web config file " + path + ": tls_server_config: " + err.text(), err);
    a.in_pems = true;
  }
  return a;
}

}  // namespace

struct LiveWebConfig::Impl {
  std::string path;
  Options options;
  WebConfig at_start;
  // Null without a file: there are never users then.
  std::shared_ptr<LoginCache> logins;

  // When the files may next be looked at; the thread that moves it on does the look.
  std::atomic<int64_t> next_check_ns{0};

  // Held by the one thread that reads and applies the files.
  Mutex reload_mu ACQUIRED_BEFORE(mu);
  std::vector<Watched> watched GUARDED_BY(reload_mu);
  // The version in force, as read, and the last file that parsed (for the warnings).
  Digest applied_text GUARDED_BY(reload_mu){};
  Digest applied_pems GUARDED_BY(reload_mu){};
  WebConfig applied GUARDED_BY(reload_mu);
  WebConfig last_parsed GUARDED_BY(reload_mu);
  // What a TLS listener serves when the file no longer has the section.
  std::shared_ptr<ssl::context> last_tls GUARDED_BY(reload_mu);

  // Guards `state` only, so that requests never wait for a reload.
  Mutex mu;
  std::shared_ptr<const WebState> state GUARDED_BY(mu);
  // The object `state` points to, for the threads' check of their own copy: a thread holds
  // what it saw, so no other object can have that address while it compares.
  std::atomic<const WebState*> published{nullptr};

  std::shared_ptr<const WebState> Snapshot() EXCLUDES(mu) {
    MutexLock lock(&mu);
    return state;
  }
  void Publish(std::shared_ptr<const WebState> s) EXCLUDES(mu) {
    MutexLock lock(&mu);
    published.store(s.get(), std::memory_order_release);
    state = std::move(s);
  }

  bool Due() {
    int64_t interval = options.check_interval.count();
    if (interval <= 0) return true;
    // The coarse clock (a few milliseconds) costs a fraction of the precise one.
    int64_t now = NowNs(CLOCK_MONOTONIC_COARSE);
    int64_t next = next_check_ns.load(std::memory_order_relaxed);
    return now >= next &&
           next_check_ns.compare_exchange_strong(next, now + interval, std::memory_order_relaxed);
  }

  bool AnyChanged() REQUIRES(reload_mu) {
    for (const Watched& w : watched)
      if (ChangedSince(w)) return true;
    return false;
  }

  // Another thread already looking at the files is enough: this one does not wait.
  void RefreshIfChanged() EXCLUDES(reload_mu, mu) {
    if (!reload_mu.TryLock()) return;
    if (AnyChanged()) (void)Reload(false);
    reload_mu.Unlock();
  }

  Error Reload(bool forced) REQUIRES(reload_mu) EXCLUDES(mu);
  void WarnAboutStartOnly(const WebConfig& now) REQUIRES(reload_mu);
  std::vector<std::string> ChangesFrom(const Attempt& a) REQUIRES(reload_mu);
  std::shared_ptr<const WebState> StateOf(const Attempt& a) REQUIRES(reload_mu);
  void Initial(Attempt a) EXCLUDES(reload_mu, mu);
};

void LiveWebConfig::Impl::WarnAboutStartOnly(const WebConfig& now) {
  const WebConfig& before = last_parsed;
  // Once when a value changes, and not when it comes back to the one in force.
  auto warn = [&](bool changed, bool as_at_start, std::string_view what) {
    if (changed && !as_at_start) log::Warnf("web config file {}: {}", path, what);
  };
  warn(now.http2 != before.http2, now.http2 == at_start.http2,
       "http_server_config.http2 changed; it is taken at start only");
  warn(!(now.rate_limit == before.rate_limit), now.rate_limit == at_start.rate_limit,
       "rate_limit changed; it is taken at start only, the limit in force stays until a restart");
  bool tls = now.tls.has_value();
  warn(tls != before.tls.has_value(), tls == at_start.tls.has_value(),
       at_start.tls ? "tls_server_config was removed; the listener serves HTTPS with the last "
                      "certificate until a restart"
                    : "tls_server_config was added; the listener serves plain HTTP until a "
                      "restart");
  last_parsed = now;
}

// What a reload applies, for its log line.
std::vector<std::string> LiveWebConfig::Impl::ChangesFrom(const Attempt& a) {
  std::vector<std::string> changes;
  if (a.config.basic_auth_users != applied.basic_auth_users) changes.push_back("users");
  if (a.config.headers != applied.headers) changes.push_back("headers");
  if (at_start.tls && a.config.tls) {
    if (a.config.tls != applied.tls) changes.push_back("TLS settings");
    if (a.pems_digest != applied_pems) changes.push_back("TLS certificate");
  }
  return changes;
}

// A listener that serves TLS keeps its last context when the section goes away; one that
// serves plain HTTP takes none.
std::shared_ptr<const WebState> LiveWebConfig::Impl::StateOf(const Attempt& a) {
  auto s = std::make_shared<WebState>();
  s->auth = std::make_shared<BasicAuth>(a.config.basic_auth_users, logins);
  s->headers = a.config.headers;
  if (at_start.tls && a.tls) last_tls = a.tls;
  if (at_start.tls) s->tls = last_tls;
  return s;
}

Error LiveWebConfig::Impl::Reload(bool forced) {
  Attempt a = Read(path);
  watched = a.watched;
  if (a.err) {
    std::shared_ptr<const WebState> before = Snapshot();
    // Only the PEM files changed, perhaps half way through a rotation: keep serving.
    if (a.in_pems && a.text_digest == applied_text && !before->failure) {
      log::Errorf("Failed to reload the TLS certificate, keeping the previous one: {}", a.err);
      return a.err;
    }
    if (a.parsed) WarnAboutStartOnly(a.config);
    // Closed before the line says so: whoever reads it finds every request refused.
    auto closed = std::make_shared<WebState>();
    closed->failure = a.err;
    closed->auth = std::make_shared<BasicAuth>(std::map<std::string, std::string>(), logins);
    Publish(std::move(closed));
    log::Errorf(
        "Failed to reload the web configuration, refusing every request until it is "
        "valid again: {}",
        a.err);
    return a.err;
  }
  WarnAboutStartOnly(a.config);
  std::vector<std::string> changes = ChangesFrom(a);
  bool was_failed = static_cast<bool>(Snapshot()->failure);
  bool same_text = a.text_digest == applied_text;
  Publish(StateOf(a));
  applied_text = a.text_digest;
  applied_pems = a.pems_digest;
  applied = std::move(a.config);
  if (changes.empty() && !was_failed && !forced) return Error();
  std::string what = fmt::format("{}", fmt::join(changes, ", "));
  if (what.empty())
    what = was_failed  ? "valid again"
           : same_text ? "nothing changed"
                       : "nothing that applies before a restart";
  log::Infof("Reloaded the web configuration from {} ({})", path, what);
  return Error();
}

void LiveWebConfig::Impl::Initial(Attempt a) {
  MutexLock lock(&reload_mu);
  watched = a.watched;
  applied_text = a.text_digest;
  applied_pems = a.pems_digest;
  at_start = a.config;
  last_parsed = a.config;
  applied = a.config;
  auto s = std::make_shared<WebState>();
  s->auth = std::make_shared<BasicAuth>(a.config.basic_auth_users, logins);
  s->headers = a.config.headers;
  s->tls = a.tls;
  last_tls = a.tls;
  Publish(std::move(s));
}

LiveWebConfig::LiveWebConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LiveWebConfig::~LiveWebConfig() = default;

Result<std::shared_ptr<LiveWebConfig>> LiveWebConfig::Open(const std::string& path,
                                                           Options options) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  if (path.empty()) {
    impl->Initial(Attempt());
  } else {
    Attempt a = Read(path);
    if (a.err) return a.err;
    impl->logins = std::make_shared<LoginCache>(kBasicAuthCacheSize);
    impl->Initial(std::move(a));
  }
  impl->next_check_ns = NowNs(CLOCK_MONOTONIC_COARSE) + options.check_interval.count();
  return std::shared_ptr<LiveWebConfig>(new LiveWebConfig(std::move(impl)));
}

const WebConfig& LiveWebConfig::AtStart() const { return impl_->at_start; }

const std::string& LiveWebConfig::Path() const { return impl_->path; }

const WebState& LiveWebConfig::Current() {
  if (!impl_->path.empty() && impl_->Due()) impl_->RefreshIfChanged();
  return InForce();
}

const WebState& LiveWebConfig::InForce() {
  // Shared only when it changes: a request writes nothing that other threads read.
  thread_local std::shared_ptr<const WebState> seen;
  if (seen.get() != impl_->published.load(std::memory_order_acquire)) seen = impl_->Snapshot();
  return *seen;
}

std::shared_ptr<ssl::context> LiveWebConfig::ForConnection() {
  const WebState& s = Current();
  return s.failure ? nullptr : s.tls;
}

Error LiveWebConfig::ReloadNow() {
  if (impl_->path.empty()) {
    log::Infof("No web configuration file is set (web_config_file): nothing to reload");
    return Error();
  }
  MutexLock lock(&impl_->reload_mu);
  return impl_->Reload(true);
}

}  // namespace skelvar::http
