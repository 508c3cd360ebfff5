// A compact JSON writer that reproduces Go's encoding/json output byte for byte: its string
// escaping (HTML-safe, U+2028/2029, invalid UTF-8 as \ufffd) and its float forms. The
// caller writes members in the order it wants them; nothing is reordered here.
//
//   JsonWriter w;
//   w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();
//   Result<std::string> doc = w.Finish();   // {"a":1}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skelvar {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// Go's float text for JSON: shortest round-trip digits (for the float's own width), plain
// decimal unless |v| < 1e-6 or |v| >= 1e21, then "1e-7" / "1.5e+21". NaN and infinities
// are errors.
Error AppendJsonFloat64(std::string& out, double value);
Error AppendJsonFloat32(std::string& out, float value);

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object, each value is preceded by its key.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Bool(bool value);
  void Null();
  void Int(int64_t value);
  void Uint(uint64_t value);
  // A NaN or infinity makes the document fail: the error is returned here and by Finish.
  Error Float64(double value);
  Error Float32(float value);
  // Appends an already encoded JSON value.
  void Raw(std::string_view json);
  // Marks the document as failed (first error wins).
  void Fail(Error err);

  const Error& error() const { return err_; }
  // The document, or the first error met while writing it.
  Result<std::string> Finish();

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  Error err_;
};

}  // namespace skelvar
