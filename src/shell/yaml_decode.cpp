/*
 * Decodes YAML settings into caller-owned fields through a Schema, whose entries pair a key with a
 * typed target pointer, a text hook or a nested schema. Document::Parse loads the first YAML
 * document once and keeps any syntax error, which every Decode then returns. Decode runs a Decoder
 * that rejects duplicate keys per mapping, resolves each scalar's type from its text and tag, and
 * stores the values that fit. Every mismatch is collected, so one call reports all problems in a
 * single "yaml: unmarshal errors:" message.
 */
#include "shell/yaml_decode.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "common/duration.h"

namespace skelvar::yaml {

// Entries keep insertion order and nothing stops a key being added twice; Find then returns the
// first.
Schema& Schema::Add(std::string key, SchemaEntry::Kind kind, void* target) {
  SchemaEntry entry;
  entry.key = std::move(key);
  entry.kind = kind;
  entry.target = target;
  entries_.push_back(std::move(entry));
  return *this;
}
Schema& Schema::String(std::string key, std::string* target) {
  return Add(std::move(key), SchemaEntry::Kind::kString, target);
}
Schema& Schema::Bool(std::string key, bool* target) {
  return Add(std::move(key), SchemaEntry::Kind::kBool, target);
}
Schema& Schema::Int64(std::string key, int64_t* target) {
  return Add(std::move(key), SchemaEntry::Kind::kInt64, target);
}
Schema& Schema::Duration(std::string key, std::chrono::nanoseconds* target) {
  return Add(std::move(key), SchemaEntry::Kind::kDuration, target);
}
Schema& Schema::StringList(std::string key, std::vector<std::string>* target) {
  return Add(std::move(key), SchemaEntry::Kind::kStringList, target);
}
Schema& Schema::Text(std::string key, TextHook hook) {
  // Text and mapping entries have no target pointer; the hook or the nested schema takes its
  // place.
  Add(std::move(key), SchemaEntry::Kind::kText, nullptr);
  entries_.back().hook = std::move(hook);
  return *this;
}
Schema& Schema::Mapping(std::string key, Schema nested) {
  Add(std::move(key), SchemaEntry::Kind::kMapping, nullptr);
  // The nested schema is shared and const, so copies of this schema refer to one nested table.
  entries_.back().nested = std::make_shared<const Schema>(std::move(nested));
  return *this;
}
Schema& Schema::AnyKey(KeyHook hook) {
  any_key_ = std::move(hook);
  return *this;
}
Schema& Schema::After(std::function<Error()> hook) {
  after_ = std::move(hook);
  return *this;
}

const SchemaEntry* Schema::Find(std::string_view key) const {
  for (const SchemaEntry& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

Error Place::Fail(std::string_view what) const {
  return Error::New(fmt::format("{}{}: {}", path, value_line, what));
}
Error Place::FailAtKey(std::string_view what) const {
  return Error::New(fmt::format("{}{}: {}", path, key_line, what));
}

namespace {

constexpr const char* kStrTag = "!!str";
constexpr const char* kIntTag = "!!int";
constexpr const char* kFloatTag = "!!float";
constexpr const char* kBoolTag = "!!bool";
constexpr const char* kNullTag = "!!null";
constexpr const char* kTimestampTag = "!!timestamp";

// A scalar after YAML 1.2 core-schema resolution, the way Go's yaml.v3 resolves it.
struct Resolved {
  // The tag is kept even for kOther, so type errors can name timestamps and unknown tags.
  std::string tag;  // short form, as error texts show it
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kOther } type = Type::kString;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

std::string ShortTag(const std::string& tag) {
  static const std::string kPrefix = "tag:yaml.org,2002:";
  // Example: "tag:yaml.org,2002:int" becomes "!!int"; any other tag is returned unchanged.
  if (tag.rfind(kPrefix, 0) == 0) return "!!" + tag.substr(kPrefix.size());
  return tag;
}

// Consumes between `min` and `max` decimal digits at s[i]; false when fewer are there.
bool Digits(const std::string& s, size_t& i, size_t min, size_t max) {
  size_t start = i;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') i++;
  return i - start >= min;
}

// YAML timestamps as the resolver knows them: 2001-12-14, 2001-12-14t21:59:43.10-05:00,
// 2001-12-14 21:59:43.10 -5, 2001-12-14T21:59:43Z.
bool LooksLikeTimestamp(const std::string& s) {
  size_t i = 0;
  if (!Digits(s, i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!Digits(s, i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!Digits(s, i, 1, 2)) return false;
  // A date alone is a timestamp; anything after it needs 'T', 't' or at least one blank before the
  // time.
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    i++;
  } else {
    size_t blanks = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    if (i == blanks) return false;
  }
  if (!Digits(s, i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!Digits(s, i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!Digits(s, i, 1, 2)) return false;
  // Fractional seconds may have no digits after the dot, and blanks may separate the time from its
  // zone.
  if (i < s.size() && s[i] == '.') {
    i++;
    Digits(s, i, 0, std::string::npos);
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  if (i == s.size()) return true;
  // 'Z' must be the last byte. A numeric zone takes one or two hour digits and optionally ':' with
  // exactly two minute digits, as in "-5" or "+05:30".
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  i++;
  if (!Digits(s, i, 1, 2)) return false;
  if (i < s.size() && s[i] == ':') {
    i++;
    if (!Digits(s, i, 2, 2)) return false;
  }
  return i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  // Either form needs a digit somewhere: "1." and ".5" match, while "." and "1e" do not.
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!Digits(s, i, 1, std::string::npos)) return false;
  } else {
    if (!Digits(s, i, 1, std::string::npos)) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      Digits(s, i, 0, std::string::npos);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    if (!Digits(s, i, 1, std::string::npos)) return false;
  }
  return i == s.size();
}

Resolved ResolvePlain(const std::string& in) {
  Resolved r;
  r.tag = kStrTag;
  r.type = Resolved::Type::kString;
  // Empty plain text, "~" and the three spellings of null resolve to null, which ApplyEntry treats
  // as the field's zero value.
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    r.tag = kNullTag;
    r.type = Resolved::Type::kNull;
    return r;
  }
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" ||
      in == "FALSE") {
    r.tag = kBoolTag;
    r.type = Resolved::Type::kBool;
    // Only the first letter is needed to tell true from false, since the six spellings were
    // matched exactly.
    r.b = in[0] == 't' || in[0] == 'T';
    return r;
  }
  static const char* kSpecialFloats[][2] = {{".inf", "+"},  {".Inf", "+"},  {".INF", "+"},
                                            {"+.inf", "+"}, {"+.Inf", "+"}, {"+.INF", "+"},
                                            {"-.inf", "-"}, {"-.Inf", "-"}, {"-.INF", "-"},
                                            {".nan", "n"},  {".NaN", "n"},  {".NAN", "n"}};
  for (const auto& sf : kSpecialFloats) {
    if (in == sf[0]) {
      r.tag = kFloatTag;
      r.type = Resolved::Type::kFloat;
      r.f = sf[1][0] == 'n' ? NAN : (sf[1][0] == '-' ? -INFINITY : INFINITY);
      return r;
    }
  }
  char c = in[0];
  bool numeric_start = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
  // Text not starting with a digit, sign or dot stays a string without further tests; "yes" is
  // thus a string here, and only Store reads it as a bool.
  if (!numeric_start) return r;
  // Timestamps are checked before numbers, so "2001-12-14" resolves to !!timestamp. String fields
  // accept it as text; other kinds reject it.
  if (LooksLikeTimestamp(in)) {
    r.tag = kTimestampTag;
    r.type = Resolved::Type::kOther;
    return r;
  }
  std::string plain;
  // Underscores are removed before numeric parsing, so "1_000" resolves to the integer 1000.
  for (char ch : in)
    if (ch != '_') plain += ch;
  Result<int64_t> iv = ParseGoInt(plain);
  if (iv.ok()) {
    r.tag = kIntTag;
    r.type = Resolved::Type::kInt;
    r.i = *iv;
    return r;
  }
  // An all-digit integer beyond int64 is still an integer if it fits uint64. "9223372036854775808"
  // resolves to kUint, which an int64 field then rejects with !!int in the message.
  if (iv.error().code() == kParseIntRange &&
      plain.find_first_not_of("0123456789") == std::string::npos) {
    // Up to 2^64-1 it is still an integer (too large for int64); beyond, a float.
    errno = 0;
    std::strtoull(plain.c_str(), nullptr, 10);
    if (errno != ERANGE) {
      r.tag = kIntTag;
      r.type = Resolved::Type::kUint;
      return r;
    }
  }
  if (LooksLikeFloat(plain)) {
    errno = 0;
    char* end = nullptr;
    // strtod must consume the whole text without overflow; "1e400" fails with ERANGE and stays a
    // string.
    double f = std::strtod(plain.c_str(), &end);
    if (end == plain.c_str() + plain.size() && errno != ERANGE) {
      r.tag = kFloatTag;
      r.type = Resolved::Type::kFloat;
      r.f = f;
      return r;
    }
  }
  return r;
}

Resolved Resolve(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // Untagged plain scalars, marked "?" or empty, are typed from their text alone.
  if (tag == "?" || tag.empty()) return ResolvePlain(node.Scalar());
  Resolved r;
  if (tag == "!") {  // quoted or block scalar: always text
    r.tag = kStrTag;
    r.type = Resolved::Type::kString;
    return r;
  }
  // Explicitly tagged: the tag decides the text's type.
  std::string short_tag = ShortTag(tag);
  if (short_tag == kStrTag) {
    r.tag = kStrTag;
    r.type = Resolved::Type::kString;
    return r;
  }
  Resolved plain = ResolvePlain(node.Scalar());
  // An explicit tag counts only when the text resolves to that same tag. "!!int 12" is an integer,
  // while "!!int abc" becomes kOther and fails every non-string field.
  if (plain.tag == short_tag) return plain;
  r.tag = short_tag;
  r.type = Resolved::Type::kOther;
  return r;
}

class Decoder {
 public:
  std::vector<std::string> errors;

  void Apply(const YAML::Node& node, const Schema& schema) {
    // A null mapping zeroes every field of the schema, nested ones included, and runs each text
    // hook with empty text.
    if (node.IsNull()) {
      Zero(schema);
      return;
    }
    // A scalar or sequence where a mapping is expected is one error naming the schema's type name,
    // and no field changes.
    if (!node.IsMap()) {
      TypeError(node, schema.type_name());
      return;
    }
    // Duplicate keys reject the whole mapping, as they make its meaning ambiguous.
    size_t before = errors.size();
    std::vector<std::pair<std::string, int>> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Keys that are not scalars, such as a mapping used as a key, are skipped in both passes.
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      int line = it->first.Mark().line + 1;
      for (const auto& [k, l] : seen) {
        if (k == key) {
          errors.push_back(
              fmt::format("line {}: mapping key \"{}\" already defined at line {}", line, key, l));
        }
      }
      seen.emplace_back(key, line);
    }
    // Only this mapping's new errors count, so a duplicate inside a nested mapping leaves the
    // outer fields stored and still applies its later siblings.
    if (errors.size() > before) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      if (const SchemaEntry* e = schema.Find(key)) {
        ApplyEntry(it->second, *e);
      } else if (schema.any_key() && it->second.IsScalar()) {
        Collect(schema.any_key()(key, it->second.Scalar(), PlaceOf(key, &it->first, &it->second)));
      }
    }
    // The after hook runs only for a non-empty mapping, and also when entries failed, so it sees
    // whatever fields were stored.
    if (node.size() > 0 && schema.after()) Collect(schema.after()());
  }

 private:
  static std::string LineOf(const YAML::Node* node) {
    if (node == nullptr || node->Mark().is_null()) return "";
    return fmt::format(" (line {})", node->Mark().line + 1);
  }
  Place PlaceOf(const std::string& key, const YAML::Node* k, const YAML::Node* v) const {
    return Place{prefix_.empty() ? key : prefix_ + "." + key, LineOf(k), LineOf(v)};
  }

  // Runs `fn` with the keys' paths under `key`, for the texts of hooks.
  template <typename Fn>
  void Under(const std::string& key, Fn fn) {
    const std::string saved = prefix_;
    // Example: under "log", the key "Level" gets the path "log.Level"; restoring the saved prefix
    // lets nested mappings stack.
    prefix_ = prefix_.empty() ? key : prefix_ + "." + key;
    fn();
    prefix_ = saved;
  }

  void Collect(const Error& err) {
    if (err) errors.push_back(err.text());
  }

  void Zero(const Schema& schema) {
    for (const SchemaEntry& e : schema.entries()) ZeroEntry(e);
  }

  void ZeroEntry(const SchemaEntry& e, const YAML::Node* value = nullptr) {
    switch (e.kind) {
      case SchemaEntry::Kind::kString:
        static_cast<std::string*>(e.target)->clear();
        break;
      case SchemaEntry::Kind::kStringList:
        static_cast<std::vector<std::string>*>(e.target)->clear();
        break;
      case SchemaEntry::Kind::kText:
        // A text entry has no field to clear; its hook gets empty text and decides what zero
        // means.
        Collect(e.hook("", PlaceOf(e.key, nullptr, value)));
        break;
      case SchemaEntry::Kind::kBool:
        *static_cast<bool*>(e.target) = false;
        break;
      case SchemaEntry::Kind::kInt64:
        *static_cast<int64_t*>(e.target) = 0;
        break;
      case SchemaEntry::Kind::kDuration:
        *static_cast<std::chrono::nanoseconds*>(e.target) = std::chrono::nanoseconds(0);
        break;
      case SchemaEntry::Kind::kMapping:
        Under(e.key, [&] { Zero(*e.nested); });
        break;
    }
  }

  static const char* TypeName(SchemaEntry::Kind kind) {
    switch (kind) {
      case SchemaEntry::Kind::kString:
        return "string";
      case SchemaEntry::Kind::kBool:
        return "bool";
      case SchemaEntry::Kind::kInt64:
        return "int64";
      case SchemaEntry::Kind::kDuration:
        return "time.Duration";
      case SchemaEntry::Kind::kStringList:
        return "[]string";
      case SchemaEntry::Kind::kText:
        return "string";
      case SchemaEntry::Kind::kMapping:
        break;
    }
    // Mappings have no name here; Apply reports them with the nested schema's type name instead.
    return "";
  }

  void TypeError(const YAML::Node& node, const std::string& type_name,
                 const std::string& resolved_tag = "") {
    std::string tag, value;
    if (node.IsMap()) {
      tag = "!!map";
    } else if (node.IsSequence()) {
      tag = "!!seq";
    } else {
      tag = resolved_tag.empty() ? Resolve(node).tag : resolved_tag;
      const std::string& v = node.Scalar();
      // Values over 10 bytes are cut to their first 7 plus "...": "/var/log/exporter.log" shows as
      // `/var/lo...`.
      value = v.size() > 10 ? " `" + v.substr(0, 7) + "...`" : " `" + v + "`";
    }
    errors.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1,
                                 tag, value, type_name));
  }

  void ApplyEntry(const YAML::Node& node, const SchemaEntry& e) {
    // Mapping entries go straight to Apply, which handles null and wrong kinds itself, with the
    // nested path set.
    if (e.kind == SchemaEntry::Kind::kMapping) {
      Under(e.key, [&] { Apply(node, *e.nested); });
      return;
    }
    if (node.IsNull()) {
      ZeroEntry(e, &node);
      return;
    }
    // Only list fields accept a sequence; any other field given one falls into the type error
    // below as !!seq.
    if (e.kind == SchemaEntry::Kind::kStringList && node.IsSequence()) {
      ApplyList(node, e);
      return;
    }
    if (!node.IsScalar()) {
      TypeError(node, TypeName(e.kind));
      return;
    }
    Resolved r = Resolve(node);
    // A plain null such as "~" or "null" zeroes the field, just like an empty value.
    if (r.type == Resolved::Type::kNull) {
      ZeroEntry(e, &node);
      return;
    }
    if (e.kind == SchemaEntry::Kind::kText) {
      // Text hooks get the raw scalar whatever it resolves to, so 8080 reaches them as the text
      // "8080".
      Collect(e.hook(node.Scalar(), PlaceOf(e.key, nullptr, &node)));
      return;
    }
    // The resolved tag goes into the error, so "yes" in an int64 field reads "cannot unmarshal
    // !!str `yes` into int64".
    if (!Store(e, r, node.Scalar())) TypeError(node, TypeName(e.kind), r.tag);
  }

  // Stores a resolved scalar in a typed field; false when its type does not fit.
  static bool Store(const SchemaEntry& e, const Resolved& r, const std::string& text) {
    switch (e.kind) {
      case SchemaEntry::Kind::kString:
        *static_cast<std::string*>(e.target) = text;
        return true;
      case SchemaEntry::Kind::kBool:
        if (r.type == Resolved::Type::kBool) {
          *static_cast<bool*>(e.target) = r.b;
          return true;
        }
        if (r.type == Resolved::Type::kString) {
          // The YAML 1.1 words, accepted when the target is a boolean.
          static const char* kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
          static const char* kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
          const bool is_true = std::ranges::find(kTrue, text) != std::end(kTrue);
          if (is_true || std::ranges::find(kFalse, text) != std::end(kFalse)) {
            *static_cast<bool*>(e.target) = is_true;
            return true;
          }
        }
        break;
      case SchemaEntry::Kind::kInt64:
        if (r.type == Resolved::Type::kInt) {
          *static_cast<int64_t*>(e.target) = r.i;
          return true;
        }
        // A float is taken only when it is a whole number in range: 8080.0, 1e3.
        if (r.type == Resolved::Type::kFloat && std::isfinite(r.f) && r.f == std::trunc(r.f) &&
            r.f >= -9223372036854775808.0 && r.f < 9223372036854775808.0) {
          *static_cast<int64_t*>(e.target) = static_cast<int64_t>(r.f);
          return true;
        }
        break;
      case SchemaEntry::Kind::kDuration:
        if (r.type == Resolved::Type::kInt) {
          *static_cast<std::chrono::nanoseconds*>(e.target) = std::chrono::nanoseconds(r.i);
          return true;
        }
        if (r.type == Resolved::Type::kString) {
          // Other text must parse as a duration such as "1m30s"; a float like 1.5 reaches no
          // branch and fails.
          auto d = ParseDuration(text);
          if (d.ok()) {
            *static_cast<std::chrono::nanoseconds*>(e.target) = *d;
            return true;
          }
        }
        break;
      case SchemaEntry::Kind::kText:
      case SchemaEntry::Kind::kStringList:
      case SchemaEntry::Kind::kMapping:
        break;
    }
    return false;
  }

  // A list is taken whole or not at all: one item that is no text leaves the field as it was.
  void ApplyList(const YAML::Node& node, const SchemaEntry& e) {
    std::vector<std::string> items;
    for (const YAML::Node& item : node) {
      // A null item becomes an empty string; a nested mapping or sequence rejects the whole list.
      if (!item.IsScalar() && !item.IsNull()) {
        TypeError(item, "string");
        return;
      }
      items.push_back(item.IsNull() ? std::string() : item.Scalar());
    }
    *static_cast<std::vector<std::string>*>(e.target) = std::move(items);
  }

  std::string prefix_;  // the dotted keys above the mapping being read
};

}  // namespace

struct Document::Rep {
  YAML::Node root;
  Error syntax;  // the parse failed: what every decoding returns
};

// The default Document holds a null root without a position and no error, which Decode treats as
// empty input.
Document::Document() : rep_(std::make_shared<const Rep>()) {}

Document Document::Parse(std::string_view text) {
  auto rep = std::make_shared<Rep>();
  try {
    std::istringstream in{std::string(text)};
    rep->root = YAML::Load(in);  // the first document only
  } catch (const YAML::Exception& e) {
    // The message keeps the one-based line of the syntax error.
    rep->syntax = Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    rep->syntax = Error::New(fmt::format("yaml: {}", e.what()));
  }
  Document doc;
  doc.rep_ = std::move(rep);
  return doc;
}

std::vector<std::string> Document::TopLevelKeys() const {
  std::vector<std::string> keys;
  // A document with a syntax error or a non-mapping root has no top-level keys; a repeated key is
  // listed as often as it is written.
  if (rep_->syntax || !rep_->root.IsMap()) return keys;
  for (const auto& item : rep_->root) {
    if (item.first.IsScalar()) keys.push_back(item.first.Scalar());
  }
  return keys;
}

Error Decode(const Document& doc, const Schema& schema, EmptyInput empty) {
  if (doc.rep_->syntax) return doc.rep_->syntax;
  const YAML::Node& root = doc.rep_->root;
  // No document at all (empty text, only comments) gives a node without a position.
  if (root.IsNull() && root.Mark().is_null()) {
    // Only kEOF turns empty input into an error; kNoError, which the collector settings use,
    // leaves every field untouched.
    if (empty == EmptyInput::kEOF) return Error::New("EOF", ErrorKind::kEOF);
    return Error();
  }
  Decoder decoder;
  // An exception thrown while applying ends the decode with only its message, dropping errors
  // collected so far.
  try {
    decoder.Apply(root, schema);
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: {}", e.msg));
  }
  if (decoder.errors.empty()) return Error();
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& line : decoder.errors) message += "\n  " + line;
  return Error::New(message);
}

Error Decode(std::string_view text, const Schema& schema, EmptyInput empty) {
  return Decode(Document::Parse(text), schema, empty);
}

}  // namespace skelvar::yaml
