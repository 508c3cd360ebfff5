// Decoding YAML onto existing records, key by key, with the rules the exporter's users know
// from its settings file:
//   - an absent key keeps the field's value, a key present with an empty value (or ~, null)
//     zeroes it (an empty nested mapping key zeroes every field under it);
//   - unknown keys are ignored;
//   - a value of the wrong type leaves that field unchanged while the other keys still
//     apply, and the decoding then reports
//       yaml: unmarshal errors:
//         line 1: cannot unmarshal !!str `abc` into int64
//   - booleans: true/false (also True, TRUE, ...) and y/n, yes/no, on/off in the same three
//     casings; a duration is a Go duration text ("168h", "30m") or a bare integer of
//     nanoseconds;
//   - a syntax error leaves every field as it was.
// DecodeStrict reads files that are checked strictly instead (the web configuration file):
// see there. yaml-cpp exceptions never leave this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar::yaml {

class Schema;

// Where a value stands, for the texts of hooks: `path` is the dotted keys from the top
// ("rate_limit.burst"), each line " (line N)" or empty where the node has no position.
struct Place {
  std::string path;
  std::string key_line;
  std::string value_line;

  // "PATH (line N): WHAT" with the value's line, or with the key's.
  Error Fail(std::string_view what) const;
  Error FailAtKey(std::string_view what) const;
};

// Takes a text value the schema cannot type by itself: checks it and stores it.
using TextHook = std::function<Error(const std::string& text, const Place& at)>;
// Takes one key of a mapping whose keys are data (user names, header names) and its text.
using KeyHook =
    std::function<Error(const std::string& key, const std::string& text, const Place& at)>;

// One key of a mapping: where its value goes.
struct SchemaEntry {
  enum class Kind { kString, kBool, kInt64, kDuration, kStringList, kText, kMapping };
  std::string key;
  Kind kind = Kind::kString;
  void* target = nullptr;  // std::string*, bool*, int64_t*, nanoseconds*, vector<string>*
  std::shared_ptr<const Schema> nested;  // kMapping
  TextHook hook;                         // kText
};

// The keys of one mapping and where each one goes. Targets must outlive the decoding.
class Schema {
 public:
  // `type_name` is the record's name as error texts show it ("exporter.Config").
  explicit Schema(std::string type_name) : type_name_(std::move(type_name)) {}

  Schema& String(std::string key, std::string* target);
  Schema& Bool(std::string key, bool* target);
  Schema& Int64(std::string key, int64_t* target);
  Schema& Duration(std::string key, std::chrono::nanoseconds* target);
  Schema& StringList(std::string key, std::vector<std::string>* target);
  // A text handed to `hook`, which checks it and stores what it means.
  Schema& Text(std::string key, TextHook hook);
  Schema& Mapping(std::string key, Schema nested);
  // Keys that are data, not names: every key not listed above goes to `hook` with its
  // text, and none is unknown.
  Schema& AnyKey(KeyHook hook);
  // Runs once a mapping with at least one key was decoded (an empty one is as if absent),
  // for checks across its keys and for defaults.
  Schema& After(std::function<Error()> hook);

  const std::string& type_name() const { return type_name_; }
  const std::vector<SchemaEntry>& entries() const { return entries_; }
  const SchemaEntry* Find(std::string_view key) const;
  const KeyHook& any_key() const { return any_key_; }
  const std::function<Error()>& after() const { return after_; }

 private:
  Schema& Add(std::string key, SchemaEntry::Kind kind, void* target);

  std::string type_name_;
  std::vector<SchemaEntry> entries_;
  KeyHook any_key_;
  std::function<Error()> after_;
};

enum class EmptyInput {
  kNoError,  // no document at all leaves everything as it is (Go's yaml.Unmarshal)
  kEOF,      // no document at all is the error "EOF", kind kEOF (Go's Decoder.Decode)
};

// The first YAML document of a text, parsed once so that several schemas can decode it
// (a settings file that holds the exporter's, the scrape's and the collector's keys). A
// syntax error is kept and returned by every decoding.
class Document {
 public:
  static Document Parse(std::string_view text);
  Document();

  // The keys of the top-level mapping, in the file's order: what the file sets, whichever
  // reader takes them. Empty when the text did not parse or is no mapping.
  std::vector<std::string> TopLevelKeys() const;

 private:
  friend Error Decode(const Document& doc, const Schema& schema, EmptyInput empty);
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Decodes `doc` onto the targets of `schema`.
Error Decode(const Document& doc, const Schema& schema, EmptyInput empty);

// Decodes the first YAML document of `text` onto the targets of `schema`.
Error Decode(std::string_view text, const Schema& schema, EmptyInput empty);

// Decodes the first YAML document of `text` strictly, for files where a typo must fail
// rather than silently change what runs: a key the schema does not list is refused, and the
// first problem ends the decoding with one text "PATH (line N): ...", PATH being the dotted
// keys or "the top level" ("unknown key \"x\"", "key \"x\" given twice", "want a text", "want
// a mapping", "want a list", "want true or false", "a key must be a text"); a syntax error
// is "line L, column C: MESSAGE". An absent or empty value clears a text or a list; no
// document at all decodes nothing.
Error DecodeStrict(std::string_view text, const Schema& schema);

}  // namespace skelvar::yaml
