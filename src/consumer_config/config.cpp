/*
 * Turns git-config text into a Config record and derives broker settings from that record.
 * LoadAndParse makes a relative path absolute against the working directory, reads the file, drops
 * a UTF-8 byte-order mark and passes the text to Parse. Parse runs gitconfig::Read with a
 * ConfigLoader as its event handler. The loader matches section and key names to record fields
 * without regard to letter case, then stores each value through the Store overload picked by the
 * field's type. Names that have no place in the record become warnings, and those warnings fail
 * the load once reading ends. The Config accessors then read the filled record: they compose the
 * AMQP URI, turn the placeholder into empty strings and apply defaults.
 */
#include "consumer_config/config.h"

#include <errno.h>  // program_invocation_name
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/strings.h"
#include "consumer_config/gitconfig.h"

namespace skelvar::consumer_config {

namespace {

// A text that must be one of a few words (the queue type).
struct ChoiceRef {
  // The field that receives the value once it is lowered and accepted.
  std::string* target;
  std::string_view what;
  // The accepted words, already in lower case; the error text lists them in this order.
  std::span<const std::string_view> choices;
};

// Listed in this order, so a refused value reports "want classic or quorum".
constexpr std::string_view kQueueTypes[] = {kClassicQueue, kQuorumQueue};

using FieldRef = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*, ChoiceRef>;

// Picks which field list FindField searches.
enum class Section { kRabbitMq, kPrefetch, kQueueSettings, kExchange, kLogs };

// Names match as Go's strings.EqualFold matches them against our ASCII field names: ASCII
// letters in any case, and the two non-ASCII letters that fold onto ASCII ones (the long s
// and the Kelvin sign). A "-" matches nothing, so hyphenated names never select a field.
bool NameMatches(std::string_view name, std::string_view field) {
  size_t i = 0;
  size_t j = 0;
  while (i < name.size() && j < field.size()) {
    size_t w;
    // r is one decoded code point; w is its length in bytes and moves i forward.
    char32_t r = DecodeRune(name, i, w);
    i += w;
    // Only ASCII goes through ToLower, so any other code point can match only through the two
    // checks below.
    if (r < 0x80) r = static_cast<unsigned char>(ascii::ToLower(static_cast<char>(r)));
    // Example: "QueueSettingſ" (long s) folds to "queuesettings" and selects that section.
    if (r == 0x017F) r = 's';
    if (r == 0x212A) r = 'k';
    // Field names are ASCII, so a byte compare suffices; a "-" in the name never equals a field
    // character.
    if (r != static_cast<unsigned char>(ascii::ToLower(field[j++]))) return false;
  }
  // Both sides must be used up: "Hostx" and "Hos" both fail against "Host".
  return i == name.size() && j == field.size();
}

std::optional<Section> FindSection(std::string_view name) {
  static constexpr std::pair<std::string_view, Section> kSections[] = {
      {"RabbitMq", Section::kRabbitMq},
      {"Prefetch", Section::kPrefetch},
      {"QueueSettings", Section::kQueueSettings},
      {"Exchange", Section::kExchange},
      {"Logs", Section::kLogs},
  };
  // A linear scan; at most one section can match, because no two names are equal when letter case
  // is ignored.
  for (const auto& [field, section] : kSections) {
    if (NameMatches(name, field)) return section;
  }
  return std::nullopt;
}

}  // namespace

// Fills a Config from the reader's events. Data that has no place in the record is
// collected as warnings; an unknown section is reported twice per line because the
// reference reader makes a second pass for subsection-keyed sections and reports it there
// as well, and users compare these lists.
class ConfigLoader : public gitconfig::Handler {
 public:
  // Keeps a reference, so the record must outlive the loader; Parse creates it first.
  explicit ConfigLoader(Config& config) : config_(config) {}

  // A known section with a subsection adds one entry. An unknown one adds two, and every variable
  // under it adds two more, so [Foo] with two keys gives six lines.
  void OnSection(const std::string& section, const std::string& subsection) override {
    if (!FindSection(section)) {
      UnknownSection(section);
    } else if (!subsection.empty()) {
      warnings_.push_back(gitconfig::Location(section, nullptr));
    }
  }

  // Only a bad value returns an error, and that stops the reading. Unknown names add a warning and
  // let the parser go on.
  Error OnVariable(const std::string& section, const std::string& subsection,
                   const std::string& name, bool blank, const std::string& value) override {
    const std::optional<Section> known = FindSection(section);
    if (!known) {
      UnknownSection(section);
      return Error();
    }
    if (!subsection.empty()) {
      warnings_.push_back(gitconfig::Location(section, nullptr));
      return Error();
    }
    const std::optional<FieldRef> field = FindField(*known, name);
    if (!field) {
      warnings_.push_back(gitconfig::Location(section, &name));
      return Error();
    }
    // The alternative held in the variant selects the Store overload.
    Error err = std::visit([&](auto target) { return Store(target, blank, value); }, *field);
    // The reason text is followed by " at " and the section and variable from gitconfig::Location.
    if (err) return Error::New(err.text() + " at " + gitconfig::Location(section, &name));
    return Error();
  }

  // The collected warnings as one error, or no error.
  Error Warnings() const {
    // Both lists are counted, so "warning:" appears only for exactly one entry; an unknown section
    // always produces "warnings:".
    const size_t count = warnings_.size() + second_pass_.size();
    if (count == 0) return Error();
    std::string text = count == 1 ? "warning:\n" : "warnings:\n";
    // All of warnings_ comes out in event order first, then the unknown-section copies.
    for (const auto* list : {&warnings_, &second_pass_}) {
      for (const std::string& location : *list) {
        text += "can't store data at " + location + "\n";
      }
    }
    return Error::New(std::move(text));
  }

 private:
  // The field of the record a key names.
  std::optional<FieldRef> FindField(Section section, std::string_view name) {
    Config& c = config_;
    // Returns the first pair whose name matches. The pointers aim into config_, so a stored value
    // lands directly in the record.
    const auto pick = [&](std::initializer_list<std::pair<std::string_view, FieldRef>> fields)
        -> std::optional<FieldRef> {
      for (const auto& [field, ref] : fields) {
        if (NameMatches(name, field)) return ref;
      }
      return std::nullopt;
    };
    switch (section) {
      case Section::kRabbitMq: {
        auto& s = c.RabbitMq;
        return pick({{"AmqpUrl", &s.AmqpUrl},
                     {"Host", &s.Host},
                     {"Username", &s.Username},
                     {"Password", &s.Password},
                     {"Port", &s.Port},
                     {"Vhost", &s.Vhost},
                     {"Queue", &s.Queue},
                     {"Compression", &s.Compression},
                     {"Onfailure", &s.Onfailure},
                     {"Stricfailure", &s.Stricfailure}});
      }
      case Section::kPrefetch: {
        auto& s = c.Prefetch;
        return pick({{"Count", &s.Count}, {"Global", &s.Global}});
      }
      case Section::kQueueSettings: {
        auto& s = c.QueueSettings;
        return pick({{"Routingkey", &s.Routingkey},
                     {"MessageTTL", &s.MessageTTL},
                     {"DeadLetterExchange", &s.DeadLetterExchange},
                     {"DeadLetterRoutingKey", &s.DeadLetterRoutingKey},
                     {"Priority", &s.Priority},
                     {"Nodeclare", &s.Nodeclare},
                     {"Durable", &s.Durable},
                     {"Exclusive", &s.Exclusive},
                     {"AutoDelete", &s.AutoDelete},
                     {"NoWait", &s.NoWait},
                     {"QueueType", ChoiceRef{&s.QueueType, "queue type", kQueueTypes}},
                     {"DeliveryLimit", &s.DeliveryLimit}});
      }
      case Section::kExchange: {
        auto& s = c.Exchange;
        return pick({{"Name", &s.Name},
                     {"Autodelete", &s.Autodelete},
                     {"Type", &s.Type},
                     {"Durable", &s.Durable}});
      }
      case Section::kLogs: {
        auto& s = c.Logs;
        return pick({{"Error", &s.Error},
                     {"Info", &s.Info},
                     {"NoDateTime", &s.NoDateTime},
                     {"Verbose", &s.Verbose}});
      }
    }
    // Reached only for a Section value outside the enumerators.
    return std::nullopt;
  }

  // The same location goes into both lists, so Warnings shows each unknown-section event twice.
  void UnknownSection(const std::string& section) {
    warnings_.push_back(gitconfig::Location(section, nullptr));
    second_pass_.push_back(gitconfig::Location(section, nullptr));
  }

  // "Blank" here means a key written with no "=" at all.
  static Error BlankError() { return Error::New("blank value not supported for type"); }

  // "Key =" stores an empty string; only a bare key is refused.
  static Error Store(std::string* target, bool blank, const std::string& value) {
    if (blank) return BlankError();
    *target = value;
    return Error();
  }
  // A bare key sets true. Otherwise ParseBool accepts true/yes/on/1 and false/no/off/0 in any
  // letter case.
  static Error Store(bool* target, bool blank, const std::string& value) {
    if (blank) {
      *target = true;
      return Error();
    }
    return gitconfig::ParseBool(value, target);
  }
  // ParseInt accepts decimal or 0x hex with optional sign; surrounding blanks are trimmed.
  static Error Store(int64_t* target, bool blank, const std::string& value) {
    if (blank) return BlankError();
    return gitconfig::ParseInt(value, target);
  }
  // Any letter case, kept in lower case; an empty value means "not set".
  static Error Store(const ChoiceRef& ref, bool blank, const std::string& value) {
    if (blank) return BlankError();
    std::string lower = ascii::Lower(value);
    // An empty value skips the check and stores "", which HasQueueType reads as unset. Example:
    // "Quorum" stores "quorum"; "stream" is refused.
    if (!lower.empty() &&
        std::find(ref.choices.begin(), ref.choices.end(), lower) == ref.choices.end()) {
      std::string want;
      for (std::string_view choice : ref.choices) {
        // Puts " or " before every choice except the first.
        want += want.empty() ? "" : " or ";
        want += choice;
      }
      return Error::New(
          fmt::format("failed to parse {} {}: want {}", ref.what, GoQuoteBack(value), want));
    }
    *ref.target = std::move(lower);
    return Error();
  }
  // A name alone resets the list, so a later file part can drop keys set earlier.
  static Error Store(std::vector<std::string>* target, bool blank, const std::string& value) {
    if (blank) {
      target->clear();
    } else {
      // Each repeated key appends, so the list keeps file order.
      target->push_back(value);
    }
    return Error();
  }

  Config& config_;
  // Every location that has no place in the record, in the order the events arrived.
  std::vector<std::string> warnings_;
  // Second copies of unknown-section locations only.
  std::vector<std::string> second_pass_;
};

namespace {

// A syntax or value error returns first, which discards any warnings collected so far. The record
// is returned only when neither errors nor warnings occur.
Result<std::shared_ptr<Config>> Parse(std::string_view text, std::string_view filename) {
  auto config = std::make_shared<Config>();
  ConfigLoader loader(*config);
  if (Error err = gitconfig::Read(text, filename, loader)) return err;
  if (Error err = loader.Warnings()) return err;
  return config;
}

// Lexical clean-up of a slash-separated path, as Go's path.Clean does it.
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Empty parts from "//" or a trailing slash are skipped, as are ".".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Example: "/a/b/../c/./" keeps a and b, pops b, then adds c, giving "/a/c". A ".." at the
      // root is dropped; a leading ".." in a relative path is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // An empty relative result becomes "."; a rooted one is at least "/".
  return out.empty() ? "." : out;
}

// Characters left as they are in each part of a composed URI (RFC 3986 unreserved ones
// plus the reserved ones that part may hold); everything else is percent-encoded.
bool IsUnreserved(unsigned char c) {
  return ascii::IsAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

enum class UriPart { kUserInfo, kHost, kPath };

// Works on bytes, so a multi-byte UTF-8 character is encoded byte by byte, e.g. "é" becomes
// "%C3%A9".
std::string PercentEncode(std::string_view text, UriPart part) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    bool keep = IsUnreserved(c);
    if (!keep) {
      switch (part) {
        case UriPart::kUserInfo:
          // ":" separates user from password and "@" ends the user information.
          keep = std::string_view("$&+,;=").find(ch) != std::string_view::npos;
          break;
        case UriPart::kHost:
          // ":" is kept, so the port separator added by AmqpUrl survives.
          keep = std::string_view("!$&'()*+,;=:[]<>\"").find(ch) != std::string_view::npos;
          break;
        case UriPart::kPath:
          // "/" is kept, so a vhost that contains slashes is not split into escapes.
          keep = std::string_view("$&+,/:;=@").find(ch) != std::string_view::npos;
          break;
      }
    }
    if (keep) {
      out.push_back(ch);
    } else {
      // Two upper-case hex digits: a space becomes "%20", "@" becomes "%40".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string StripPlaceholder(const std::string& value) {
  // Only an exact match is replaced; "<EMPTY>" stays as written.
  return value == kEmptyPlaceholder ? std::string() : value;
}

}  // namespace

// No file name, so positions read "line:column".
Result<std::shared_ptr<Config>> CreateFromString(std::string_view text) { return Parse(text, ""); }

Result<std::shared_ptr<Config>> LoadAndParse(const std::string& path) {
  std::string location = path;
  if (location.empty() || location[0] != '/') {
    char cwd[PATH_MAX];
    // On failure the error carries errno and the "getwd" prefix.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Error::FromErrno(errno, "getwd");
    location = CleanPath(std::string(cwd) + "/" + location);
  }
  Result<std::string> data = ReadFile(location);
  if (!data.ok()) return data.error();
  std::string_view text = *data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parse(text, location);
}

std::string Config::AmqpUrl() const {
  // Any non-blank word makes the value count as set, and it is returned untrimmed, as written.
  if (!ascii::SplitBlanks(RabbitMq.AmqpUrl).empty()) return RabbitMq.AmqpUrl;
  std::string userinfo;
  if (!RabbitMq.Username.empty()) {
    userinfo = PercentEncode(RabbitMq.Username, UriPart::kUserInfo);
    if (!RabbitMq.Password.empty()) {
      userinfo += ":" + PercentEncode(RabbitMq.Password, UriPart::kUserInfo);
    }
    userinfo += "@";
  }
  std::string path;
  if (!RabbitMq.Vhost.empty()) {
    // "prod" becomes "/prod"; a vhost that starts with "/" is used as it is.
    if (RabbitMq.Vhost[0] != '/') path = "/";
    path += PercentEncode(RabbitMq.Vhost, UriPart::kPath);
  }
  std::vector<std::string_view> hosts = ascii::SplitBlanks(RabbitMq.Host);
  // No host at all composes one URI without one, which the dial reads as localhost.
  if (hosts.empty()) hosts.emplace_back();
  std::string urls;
  for (std::string_view host : hosts) {
    std::string authority(host);
    if (!RabbitMq.Port.empty()) authority += ":" + RabbitMq.Port;
    if (!urls.empty()) urls += " ";
    urls += "amqp://" + userinfo + PercentEncode(authority, UriPart::kHost) + path;
  }
  return urls;
}

std::string Config::QueueName() const { return RabbitMq.Queue; }
bool Config::MustDeclareQueue() const { return !QueueSettings.Nodeclare; }
// Tests the raw name, so the placeholder counts as an exchange even though ExchangeName returns
// "".
bool Config::HasExchange() const { return !Exchange.Name.empty(); }
std::string Config::ExchangeName() const { return StripPlaceholder(Exchange.Name); }

std::string Config::ExchangeType() const {
  // Only a wholly untouched section gets "direct"; a Durable = true alone leaves the type empty.
  if (Exchange.Name.empty() && Exchange.Type.empty() && !Exchange.Durable && !Exchange.Autodelete) {
    return "direct";
  }
  return Exchange.Type;
}

bool Config::ExchangeIsDurable() const { return Exchange.Durable; }
bool Config::ExchangeIsAutoDelete() const { return Exchange.Autodelete; }
// A zero count is replaced by 3; any other value, including a negative one, is returned unchanged.
int64_t Config::PrefetchCount() const { return Prefetch.Count == 0 ? 3 : Prefetch.Count; }
bool Config::PrefetchIsGlobal() const { return Prefetch.Global; }
bool Config::HasMessageTTL() const { return QueueSettings.MessageTTL > 0; }

int32_t Config::MessageTTL() const {
  // HasMessageTTL tests the full 64-bit value, so 4294967296 counts as set yet gives 0 here, and
  // 2147483648 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(QueueSettings.MessageTTL));
}

std::vector<std::string> Config::RoutingKeys() const {
  if (QueueSettings.Routingkey.empty()) return {std::string()};
  std::vector<std::string> keys;
  keys.reserve(QueueSettings.Routingkey.size());
  // Each key is stripped of the placeholder on its own; the order is the file order.
  for (const std::string& key : QueueSettings.Routingkey) keys.push_back(StripPlaceholder(key));
  return keys;
}

bool Config::HasDeadLetterExchange() const { return !QueueSettings.DeadLetterExchange.empty(); }

std::string Config::DeadLetterExchange() const {
  return StripPlaceholder(QueueSettings.DeadLetterExchange);
}

bool Config::HasDeadLetterRouting() const { return !QueueSettings.DeadLetterRoutingKey.empty(); }

std::string Config::DeadLetterRoutingKey() const {
  return StripPlaceholder(QueueSettings.DeadLetterRoutingKey);
}

bool Config::HasPriority() const { return QueueSettings.Priority > 0; }

int32_t Config::Priority() const {
  return static_cast<int32_t>(static_cast<uint32_t>(QueueSettings.Priority));
}

bool Config::IsVerbose() const { return Logs.Verbose; }
// The logged flag is the inverse of the stored one.
bool Config::WithDateTime() const { return !Logs.NoDateTime; }
bool Config::QueueIsDurable() const { return QueueSettings.Durable; }
bool Config::QueueIsExclusive() const { return QueueSettings.Exclusive; }
bool Config::QueueIsAutoDelete() const { return QueueSettings.AutoDelete; }
bool Config::QueueIsNoWait() const { return QueueSettings.NoWait; }
bool Config::HasQueueType() const { return !QueueSettings.QueueType.empty(); }
std::string Config::QueueType() const { return QueueSettings.QueueType; }
bool Config::HasDeliveryLimit() const { return QueueSettings.DeliveryLimit > 0; }

bool Config::Compression() const { return RabbitMq.Compression; }
bool Config::Stricfailure() const { return RabbitMq.Stricfailure; }
int64_t Config::Onfailure() const { return RabbitMq.Onfailure; }
std::string Config::ErrorLogPath() const { return Logs.Error; }
std::string Config::InfoLogPath() const { return Logs.Info; }

int32_t Config::DeliveryLimit() const {
  return static_cast<int32_t>(static_cast<uint32_t>(QueueSettings.DeliveryLimit));
}

std::string Config::ConsumerTag() const {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name always ends
  // in a NUL even when cut short.
  char host[HOST_NAME_MAX + 1] = {};
  std::string host_name = "unknown";
  if (::gethostname(host, sizeof host - 1) == 0) host_name = host;
  return fmt::format("ctag-{}-{}@{}", program_invocation_name, ::getpid(), host_name);
}

}  // namespace skelvar::consumer_config
