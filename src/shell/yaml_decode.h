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
// yaml-cpp exceptions never leave this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar::yaml {

class Schema;

// One key of a mapping: where its value goes.
struct SchemaEntry {
  enum class Kind { kString, kBool, kInt64, kDuration, kMapping };
  std::string key;
  Kind kind = Kind::kString;
  void* target = nullptr;             // std::string*, bool*, int64_t*, nanoseconds*
  std::shared_ptr<const Schema> nested;  // kMapping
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
  Schema& Mapping(std::string key, Schema nested);

  const std::string& type_name() const { return type_name_; }
  const std::vector<SchemaEntry>& entries() const { return entries_; }

 private:
  std::string type_name_;
  std::vector<SchemaEntry> entries_;
};

enum class EmptyInput {
  kNoError,  // no document at all leaves everything as it is (Go's yaml.Unmarshal)
  kEOF,      // no document at all is the error "EOF", kind kEOF (Go's Decoder.Decode)
};

// Decodes the first YAML document of `text` onto the targets of `schema`.
Error Decode(std::string_view text, const Schema& schema, EmptyInput empty);

}  // namespace skelvar::yaml
