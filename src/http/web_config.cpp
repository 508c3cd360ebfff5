/*
 * Turns the web config file's YAML text into a WebConfig. Decode builds one strict schema whose
 * callbacks check and store the basic-auth users, the security headers an operator may add, the
 * TLS section and the rate limit. After a decode that yields TLS, relative certificate, key and CA
 * file paths are resolved against the config file's directory. ParsePrometheusDuration reads
 * durations such as the rate limit's interval. ParseWebConfig puts the file path in front of every
 * failure and keeps its text to one line.
 */
#include "http/web_config.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>

#include "common/ascii.h"
#include "common/strings.h"
#include "http/basic_auth.h"
#include "shell/yaml_decode.h"

namespace skelvar::http {
namespace {

// The headers an operator may add, as the exporters' format allows them, and the values a
// header must take where the format fixes them (empty: any value).
struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;
};
// Built once, on first call. CheckHeader's refusal text repeats these five names as written, so
// the two lists change together.
const std::vector<AllowedHeader>& AllowedHeaders() {
  static const std::vector<AllowedHeader> kHeaders{
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return kHeaders;
}

// Names of users and headers go into error texts as written; a control character in one
// must not break the text's one line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example, a line feed becomes the four characters \x0a.
    if (ascii::IsControl(c))
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Each of the certificate, the key and the client CAs comes from a file or inline, not both;
// and a key needs a certificate, as a certificate needs its key.
Error CheckSources(const TlsServerConfig& tls) {
  const std::string where = "tls_server_config: ";
  // Only the first key set both ways is reported.
  for (const auto& [inline_key, file_key, inline_value, file_value] :
       {std::tuple{"cert", "cert_file", &tls.cert, &tls.cert_file},
        std::tuple{"key", "key_file", &tls.key, &tls.key_file},
        std::tuple{"client_ca", "client_ca_file", &tls.client_ca, &tls.client_ca_file}})
    if (!inline_value->empty() && !file_value->empty())
      return Error::New(where + inline_key + " and " + file_key + " are both set; give one");
  bool has_cert = !tls.cert.empty() || !tls.cert_file.empty();
  bool has_key = !tls.key.empty() || !tls.key_file.empty();
  // The error names the key actually given: the inline one when set, else the file one.
  const char* key_name = tls.key.empty() ? "key_file" : "key";
  const char* cert_name = tls.cert.empty() ? "cert_file" : "cert";
  if (has_key && !has_cert)
    return Error::New(where + key_name + " is set without cert_file or cert");
  if (has_cert && !has_key)
    return Error::New(where + cert_name + " is set without key_file or key");
  // With neither given, the section still fails, since serving TLS needs a certificate.
  if (!has_cert) return Error::New(where + "cert_file or cert is missing");
  return Error();
}

// `tls` is filled while the section is read; an absent or empty section means plain HTTP, as
// with the exporters' format, and leaves `out` unset.
yaml::Schema TlsSchema(TlsServerConfig* tls, std::optional<TlsServerConfig>* out) {
  yaml::Schema schema("tls_server_config");
  schema.String("cert_file", &tls->cert_file)
      .String("cert", &tls->cert)
      .String("key_file", &tls->key_file)
      .String("key", &tls->key)
      .String("client_auth_type", &tls->client_auth_type)
      .String("client_ca_file", &tls->client_ca_file)
      .String("client_ca", &tls->client_ca)
      .String("min_version", &tls->min_version)
      .String("max_version", &tls->max_version)
      .StringList("cipher_suites", &tls->cipher_suites)
      .StringList("curve_preferences", &tls->curve_preferences)
      .StringList("client_allowed_sans", &tls->client_allowed_sans)
      .Bool("prefer_server_cipher_suites", &tls->prefer_server_cipher_suites)
      .After([tls, out] {
        // A key given empty means its default, as an absent one does.
        if (tls->client_auth_type.empty()) tls->client_auth_type = "NoClientCert";
        // The defaults are set before the copy into `out`, so a stored section always has a
        // client_auth_type and a min_version.
        if (tls->min_version.empty()) tls->min_version = "TLS12";
        if (Error sources = CheckSources(*tls)) return sources;
        *out = *tls;
        return Error();
      });
  return schema;
}

Error AddUser(const std::string& user, const std::string& hash, const yaml::Place& at,
              std::map<std::string, std::string>* users) {
  // A valid hash is stored under its name, and a name that repeats replaces the earlier hash.
  if (!IsBcryptHash(hash))
    return at.FailAtKey("not a bcrypt hash (want $2a$, $2b$ or $2y$, a cost and 53 characters)");
  (*users)[user] = hash;
  return Error();
}

// Checks one header against the allowed ones and gives its name as they write it.
Error CheckHeader(const std::string& name, const std::string& value, const yaml::Place& at,
                  std::string* canonical) {
  for (const auto& allowed : AllowedHeaders()) {
    // Names match regardless of case and are stored in the list's spelling: "x-frame-options"
    // becomes "X-Frame-Options".
    if (!ascii::EqualFold(allowed.name, name)) continue;
    *canonical = allowed.name;
    // A tab is the one control character a value may hold.
    for (char c : value)
      if (ascii::IsControl(c) && c != '\t')
        return at.FailAtKey("the value has a control character");
    if (allowed.values.empty()) return Error();
    std::string want;
    for (auto one : allowed.values) {
      // Fixed values also match regardless of case, so "DENY" passes and is kept as written. The
      // refusal lists the fixed values, e.g. "deny or sameorigin".
      if (ascii::EqualFold(one, value)) return Error();
      want += (want.empty() ? "" : " or ") + std::string(one);
    }
    return at.FailAtKey("value " + GoQuote(value) + " is not allowed (want " + want + ")");
  }
  return at.FailAtKey(
      "this header cannot be set (allowed: Strict-Transport-Security, "
      "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
      "Content-Security-Policy)");
}

Error AddHeader(const std::string& name, const std::string& value, const yaml::Place& at,
                std::vector<std::pair<std::string, std::string>>* headers) {
  std::string canonical;
  if (Error err = CheckHeader(name, value, at, &canonical)) return err;
  // Comparing canonical names makes "x-frame-options" and "X-Frame-Options" count as the same
  // header.
  for (const auto& [seen, ignored] : *headers)
    if (seen == canonical)
      return Error::New("http_server_config.headers" + at.key_line + ": header " +
                        GoQuote(canonical) + " given twice");
  headers->emplace_back(std::move(canonical), value);
  return Error();
}

// A whole number of tokens; YAML's other number forms are not ones.
Error ReadBurst(const std::string& text, const yaml::Place& at, int64_t* out) {
  // At most 18 digits keeps the number below 10^18, inside int64_t, so stoll cannot fail. Signs,
  // hex, exponents and "-1" are refused.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return at.Fail("want a whole number of 0 or more");
  *out = std::stoll(text);
  return Error();
}

Error ReadInterval(const std::string& text, const yaml::Place& at, std::chrono::nanoseconds* out) {
  auto interval = ParsePrometheusDuration(text);
  if (!interval.ok()) return at.Fail(interval.error().text());
  *out = *interval;
  return Error();
}

void Resolve(const std::filesystem::path& dir, std::string* file) {
  // Empty means no file, and absolute paths stay as they are. Otherwise, with dir "/etc/x",
  // "certs/../tls.crt" becomes "/etc/x/tls.crt".
  if (file->empty() || std::filesystem::path(*file).is_absolute()) return;
  *file = (dir / *file).lexically_normal().string();
}

Error Decode(std::string_view text, const std::string& path, WebConfig* config) {
  using namespace std::placeholders;
  TlsServerConfig tls;
  RateLimitConfig* rate = &config->rate_limit;
  yaml::Schema schema("web config");
  // TLS keys are read into the local `tls`. TlsSchema's After copies them into config->tls only
  // once defaults are applied and CheckSources passes.
  schema.Mapping("tls_server_config", TlsSchema(&tls, &config->tls))
      .Mapping("basic_auth_users",
               yaml::Schema("basic_auth_users")
                   .AnyKey(std::bind(AddUser, _1, _2, _3, &config->basic_auth_users)))
      .Mapping("http_server_config",
               yaml::Schema("http_server_config")
                   .Mapping("headers", yaml::Schema("headers").AnyKey(
                                           std::bind(AddHeader, _1, _2, _3, &config->headers)))
                   .Bool("http2", &config->http2))
      .Mapping("rate_limit", yaml::Schema("rate_limit")
                                 .Text("interval", std::bind(ReadInterval, _1, _2, &rate->interval))
                                 .Text("burst", std::bind(ReadBurst, _1, _2, &rate->burst)));
  Error err = yaml::DecodeStrict(text, schema);
  // A decode error, or config->tls left unset, ends here before any path is resolved.
  if (err || !config->tls) return err;

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(path, ec).parent_path();
  // If the absolute path cannot be formed, the parent of the path as given is used, relative as
  // written.
  if (ec) dir = std::filesystem::path(path).parent_path();
  Resolve(dir, &config->tls->cert_file);
  Resolve(dir, &config->tls->key_file);
  Resolve(dir, &config->tls->client_ca_file);
  return Error();
}

// Prometheus' units, largest first; each may appear once, in this order.
struct DurationUnit {
  std::string_view name;
  int64_t ms;
};
// Milliseconds per unit; a year counts 365 days and a week 7.
constexpr DurationUnit kDurationUnits[] = {{"y", 365LL * 24 * 3600 * 1000},
                                           {"w", 7LL * 24 * 3600 * 1000},
                                           {"d", 24LL * 3600 * 1000},
                                           {"h", 3600LL * 1000},
                                           {"m", 60LL * 1000},
                                           {"s", 1000},
                                           {"ms", 1}};

}  // namespace

Result<std::chrono::nanoseconds> ParsePrometheusDuration(std::string_view text) {
  const Error invalid = Error::New("not a valid duration string: " + GoQuote(text));
  // A bare "0" is the one number accepted without a unit; "0s" goes through the loop.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid;
  // Totals are capped in milliseconds so that the final multiplication by 1'000'000 cannot
  // overflow int64_t nanoseconds.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  int64_t total_ms = 0;
  size_t next_unit = 0;
  while (!text.empty()) {
    size_t digits = text.find_first_not_of("0123456789");
    // Each part is digits followed by a unit. Text starting with a letter is invalid, and so are
    // digits left without a unit, such as "5" or "1h5".
    if (digits == 0 || digits == std::string_view::npos) return invalid;
    std::string_view number = text.substr(0, digits);
    text.remove_prefix(digits);
    // "m" and "ms" share a letter: the longer name wins where it matches.
    size_t unit = next_unit;
    while (unit < std::size(kDurationUnits)) {
      std::string_view name = kDurationUnits[unit].name;
      bool longer_matches = name == "m" && text.starts_with("ms");
      if (text.starts_with(name) && !longer_matches) break;
      ++unit;
    }
    if (unit == std::size(kDurationUnits)) return invalid;
    text.remove_prefix(kDurationUnits[unit].name.size());
    next_unit = unit + 1;
    int64_t value = 0;
    for (char c : number) {
      // The check runs per digit, so a long number is refused before it can overflow, not after.
      if (value > (kMaxMs - (c - '0')) / 10) return invalid;
      value = value * 10 + (c - '0');
    }
    // This guards both the multiplication and the addition. For example, "1h30m" gives 3,600,000 +
    // 1,800,000 = 5,400,000 ms, returned as 5.4e12 ns.
    if (value > (kMaxMs - total_ms) / kDurationUnits[unit].ms) return invalid;
    total_ms += value * kDurationUnits[unit].ms;
  }
  return std::chrono::nanoseconds(total_ms * 1'000'000);
}

Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& path) {
  const std::string prefix = "web config file " + path + ": ";
  WebConfig config;
  // OneLine runs over the whole text, so a control character in the path, or in any name quoted in
  // the error, is escaped too.
  if (Error err = Decode(text, path, &config))
    return Error::Wrap(OneLine(prefix + err.text()), err);
  return config;
}

}  // namespace skelvar::http
