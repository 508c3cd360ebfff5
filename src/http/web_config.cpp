#include "http/web_config.h"

#include <fmt/format.h>
#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>

#include "common/strings.h"
#include "http/basic_auth.h"

namespace skelvar::http {
namespace {

// The headers an operator may add, as the exporters' format allows them, and the values a
// header must take where the format fixes them (empty: any value).
struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;
};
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

// ASCII only: the process keeps the C locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Quote(std::string_view s) { return GoQuote(s); }

// Names of users and headers go into error texts as written; a control character in one
// must not break the text's one line.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

std::string LineOf(const YAML::Node& node) {
  return node.Mark().is_null() ? std::string() : fmt::format(" (line {})", node.Mark().line + 1);
}

// Walks the document; each problem comes back as text naming the key and its line.
class Reader {
 public:
  // Calls `each` with every key of the mapping `node` (named `where`), its value and the
  // key's line, refusing keys that are not in `known` (when given) and keys given twice.
  using Each = std::function<Error(const std::string&, const YAML::Node&, const std::string&)>;
  static Error Mapping(const YAML::Node& node, const std::string& where,
                       const std::set<std::string_view>* known, const Each& each) {
    if (node.IsNull()) return Error();
    if (!node.IsMap()) return Error::New(where + LineOf(node) + ": want a mapping");
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar())
        return Error::New(where + LineOf(kv.first) + ": a key must be a text");
      const std::string& key = kv.first.Scalar();
      if (known != nullptr && !known->contains(key))
        return Error::New(where + LineOf(kv.first) + ": unknown key " + Quote(key));
      if (!seen.insert(key).second)
        return Error::New(where + LineOf(kv.first) + ": key " + Quote(key) + " given twice");
      if (Error err = each(key, kv.second, LineOf(kv.first))) return err;
    }
    return Error();
  }

  static Error Scalar(const YAML::Node& node, const std::string& where, std::string* out) {
    if (node.IsNull()) {
      out->clear();
      return Error();
    }
    if (!node.IsScalar()) return Error::New(where + LineOf(node) + ": want a text");
    *out = node.Scalar();
    return Error();
  }

  // YAML's true and false (and their other spellings, as yaml-cpp reads them).
  static Error Bool(const YAML::Node& node, const std::string& where, bool* out) {
    if (node.IsScalar() && YAML::convert<bool>::decode(node, *out)) return Error();
    return Error::New(where + LineOf(node) + ": want true or false");
  }

  static Error List(const YAML::Node& node, const std::string& where,
                    std::vector<std::string>* out) {
    out->clear();
    if (node.IsNull()) return Error();
    if (!node.IsSequence()) return Error::New(where + LineOf(node) + ": want a list");
    for (const auto& item : node) {
      std::string value;
      if (Error err = Scalar(item, where, &value)) return err;
      out->push_back(std::move(value));
    }
    return Error();
  }
};

// Each of the certificate, the key and the client CAs comes from a file or inline, not both;
// and a key needs a certificate, as a certificate needs its key.
Error CheckSources(const TlsServerConfig& tls) {
  const std::string where = "tls_server_config: ";
  for (const auto& [inline_key, file_key, inline_value, file_value] :
       {std::tuple{"cert", "cert_file", &tls.cert, &tls.cert_file},
        std::tuple{"key", "key_file", &tls.key, &tls.key_file},
        std::tuple{"client_ca", "client_ca_file", &tls.client_ca, &tls.client_ca_file}})
    if (!inline_value->empty() && !file_value->empty())
      return Error::New(where + inline_key + " and " + file_key + " are both set; give one");
  bool has_cert = !tls.cert.empty() || !tls.cert_file.empty();
  bool has_key = !tls.key.empty() || !tls.key_file.empty();
  const char* key_name = tls.key.empty() ? "key_file" : "key";
  const char* cert_name = tls.cert.empty() ? "cert_file" : "cert";
  if (has_key && !has_cert)
    return Error::New(where + key_name + " is set without cert_file or cert");
  if (has_cert && !has_key)
    return Error::New(where + cert_name + " is set without key_file or key");
  if (!has_cert) return Error::New(where + "cert_file or cert is missing");
  return Error();
}

Error ReadTls(const YAML::Node& node, std::optional<TlsServerConfig>* out) {
  // An absent or empty section means plain HTTP, as with the exporters' format.
  if (node.IsNull() || (node.IsMap() && node.size() == 0)) return Error();
  TlsServerConfig tls;
  std::map<std::string_view, std::string*> texts{
      {"cert_file", &tls.cert_file},           {"cert", &tls.cert},
      {"key_file", &tls.key_file},             {"key", &tls.key},
      {"client_auth_type", &tls.client_auth_type}, {"client_ca_file", &tls.client_ca_file},
      {"client_ca", &tls.client_ca},           {"min_version", &tls.min_version},
      {"max_version", &tls.max_version}};
  std::map<std::string_view, std::vector<std::string>*> lists{
      {"cipher_suites", &tls.cipher_suites},
      {"curve_preferences", &tls.curve_preferences},
      {"client_allowed_sans", &tls.client_allowed_sans}};
  std::set<std::string_view> keys{"prefer_server_cipher_suites"};
  for (const auto& [key, ignored] : texts) keys.insert(key);
  for (const auto& [key, ignored] : lists) keys.insert(key);
  const std::string where = "tls_server_config";
  Error err = Reader::Mapping(
      node, where, &keys, [&](const std::string& key, const YAML::Node& v, const std::string&) {
        std::string at = where + "." + key;
        if (auto text = texts.find(key); text != texts.end())
          return Reader::Scalar(v, at, text->second);
        if (auto list = lists.find(key); list != lists.end())
          return Reader::List(v, at, list->second);
        return Reader::Bool(v, at, &tls.prefer_server_cipher_suites);
      });
  if (err) return err;
  // A key given empty means its default, as an absent one does.
  if (tls.client_auth_type.empty()) tls.client_auth_type = "NoClientCert";
  if (tls.min_version.empty()) tls.min_version = "TLS12";
  if (Error sources = CheckSources(tls)) return sources;
  *out = std::move(tls);
  return Error();
}

Error ReadUsers(const YAML::Node& node, std::map<std::string, std::string>* out) {
  const std::string where = "basic_auth_users";
  return Reader::Mapping(
      node, where, nullptr,
      [&](const std::string& user, const YAML::Node& v, const std::string& line) {
        std::string hash;
        if (Error err = Reader::Scalar(v, where + "." + user, &hash)) return err;
        if (!IsBcryptHash(hash))
          return Error::New(where + "." + user + line +
                            ": not a bcrypt hash (want $2a$, $2b$ or $2y$, a cost and 53 "
                            "characters)");
        (*out)[user] = std::move(hash);
        return Error();
      });
}

Error CheckHeader(const std::string& name, const std::string& value, const std::string& line,
                  std::string* canonical) {
  const std::string where = "http_server_config.headers." + name + line;
  for (const auto& allowed : AllowedHeaders()) {
    if (!EqualsIgnoreCase(allowed.name, name)) continue;
    *canonical = allowed.name;
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return Error::New(where + ": the value has a control character");
    if (allowed.values.empty()) return Error();
    std::string want;
    for (auto one : allowed.values) {
      if (EqualsIgnoreCase(one, value)) return Error();
      want += (want.empty() ? "" : " or ") + std::string(one);
    }
    return Error::New(where + ": value " + Quote(value) + " is not allowed (want " + want + ")");
  }
  return Error::New(where +
                    ": this header cannot be set (allowed: Strict-Transport-Security, "
                    "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
                    "Content-Security-Policy)");
}

Error ReadServer(const YAML::Node& node, WebConfig* config) {
  static const std::set<std::string_view> kKeys{"headers", "http2"};
  std::vector<std::pair<std::string, std::string>>* out = &config->headers;
  return Reader::Mapping(
      node, "http_server_config", &kKeys,
      [&](const std::string& key, const YAML::Node& headers, const std::string&) {
        if (key == "http2") return Reader::Bool(headers, "http_server_config.http2", &config->http2);
        std::set<std::string> seen;
        return Reader::Mapping(
            headers, "http_server_config.headers", nullptr,
            [&](const std::string& name, const YAML::Node& v, const std::string& line) {
              std::string value, canonical;
              if (Error err = Reader::Scalar(v, "http_server_config.headers." + name, &value))
                return err;
              if (Error err = CheckHeader(name, value, line, &canonical)) return err;
              if (!seen.insert(canonical).second)
                return Error::New("http_server_config.headers" + line + ": header " +
                                  Quote(canonical) + " given twice");
              out->emplace_back(std::move(canonical), std::move(value));
              return Error();
            });
      });
}

// A whole number of tokens; YAML's other number forms are not ones.
Error ReadBurst(const YAML::Node& node, const std::string& where, int64_t* out) {
  std::string text;
  if (Error err = Reader::Scalar(node, where, &text)) return err;
  const std::string want = where + LineOf(node) + ": want a whole number of 0 or more";
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return Error::New(want);
  *out = std::stoll(text);
  return Error();
}

Error ReadRateLimit(const YAML::Node& node, RateLimitConfig* out) {
  static const std::set<std::string_view> kKeys{"interval", "burst"};
  const std::string where = "rate_limit";
  return Reader::Mapping(
      node, where, &kKeys, [&](const std::string& key, const YAML::Node& v, const std::string&) {
        std::string at = where + "." + key;
        if (key == "burst") return ReadBurst(v, at, &out->burst);
        std::string text;
        if (Error err = Reader::Scalar(v, at, &text)) return err;
        auto interval = ParsePrometheusDuration(text);
        if (!interval.ok()) return Error::New(at + LineOf(v) + ": " + interval.error().text());
        out->interval = *interval;
        return Error();
      });
}

void Resolve(const std::filesystem::path& dir, std::string* file) {
  if (file->empty() || std::filesystem::path(*file).is_absolute()) return;
  *file = (dir / *file).lexically_normal().string();
}

Error Decode(std::string_view text, const std::string& path, WebConfig* config) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error::New(
        fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  static const std::set<std::string_view> kKeys{"tls_server_config", "basic_auth_users",
                                                "http_server_config", "rate_limit"};
  Error err = Reader::Mapping(root, "the top level", &kKeys,
                              [&](const std::string& key, const YAML::Node& v, const std::string&) {
                                if (key == "tls_server_config") return ReadTls(v, &config->tls);
                                if (key == "basic_auth_users")
                                  return ReadUsers(v, &config->basic_auth_users);
                                if (key == "rate_limit")
                                  return ReadRateLimit(v, &config->rate_limit);
                                return ReadServer(v, config);
                              });
  if (err || !config->tls) return err;

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(path, ec).parent_path();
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
constexpr DurationUnit kDurationUnits[] = {
    {"y", 365LL * 24 * 3600 * 1000}, {"w", 7LL * 24 * 3600 * 1000}, {"d", 24LL * 3600 * 1000},
    {"h", 3600LL * 1000},            {"m", 60LL * 1000},            {"s", 1000},
    {"ms", 1}};

}  // namespace

Result<std::chrono::nanoseconds> ParsePrometheusDuration(std::string_view text) {
  const Error invalid = Error::New("not a valid duration string: " + Quote(text));
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid;
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  int64_t total_ms = 0;
  size_t next_unit = 0;
  while (!text.empty()) {
    size_t digits = text.find_first_not_of("0123456789");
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
      if (value > (kMaxMs - (c - '0')) / 10) return invalid;
      value = value * 10 + (c - '0');
    }
    if (value > (kMaxMs - total_ms) / kDurationUnits[unit].ms) return invalid;
    total_ms += value * kDurationUnits[unit].ms;
  }
  return std::chrono::nanoseconds(total_ms * 1'000'000);
}

Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& path) {
  const std::string prefix = "web config file " + path + ": ";
  WebConfig config;
  Error err;
  try {
    err = Decode(text, path, &config);
  } catch (const std::exception& e) {  // yaml-cpp's conversions; nothing else should throw
    err = Error::New(e.what());
  }
  if (err) return Error::Wrap(OneLine(prefix + err.text()), err);
  return config;
}

}  // namespace skelvar::http
