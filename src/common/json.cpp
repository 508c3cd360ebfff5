/*
 * Encodes JSON as Go's encoding/json does. AppendJsonString escapes ASCII byte by byte and copies
 * valid UTF-8 through. AppendFloat chooses fixed or scientific form with std::to_chars and then
 * shortens the exponent. JsonWriter calls these after BeforeValue has placed any comma, keeping
 * one has-member flag per open container and the first error, which Finish returns instead of the
 * text.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"

namespace skelvar {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Go drops the leading zero of a two-digit negative exponent ("1e-07" -> "1e-7").
void TrimExponent(std::string& out, size_t start) {
  size_t n = out.size();
  // Only a tail "e-0d" is shortened: "1e-07" becomes "1e-7", while "1e-100" and "1e+21" stay as
  // they are.
  if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

template <typename F>
Error AppendFloat(std::string& out, F value) {
  if (std::isnan(value) || std::isinf(value)) {
    return Error::New(fmt::format("json: unsupported value: {}",
                                  std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
  }
  F abs = std::fabs(value);
  // Zero is excluded so that it prints as "0" in fixed form; 1e-7 and 1e21 switch to scientific.
  bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t start = out.size();
  out.append(buf, res.ptr);
  if (exponent) TrimExponent(out, start);
  return Error();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t rune = DecodeRune(text, i, size);
    // A U+FFFD of size 1 is treated as an invalid byte and escaped; a U+FFFD really encoded in the
    // text takes three bytes and is copied.
    if (rune == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(rune));
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

Error AppendJsonFloat64(std::string& out, double value) { return AppendFloat(out, value); }
Error AppendJsonFloat32(std::string& out, float value) { return AppendFloat(out, value); }

void JsonWriter::BeforeValue() {
  // The value right after a key gets no comma, because the key already placed it.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_member_.push_back(false);
}

void JsonWriter::EndObject() {
  out_ += '}';
  // Popping the flag returns comma tracking to the enclosing container, which BeforeValue already
  // marked as holding a member.
  has_member_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
}

void JsonWriter::EndArray() {
  out_ += ']';
  has_member_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
}

void JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
}

Error JsonWriter::Float64(double value) {
  BeforeValue();
  // On NaN or infinity nothing is appended, though BeforeValue may have written a comma; Finish
  // then returns the error instead of the text.
  Error err = AppendJsonFloat64(out_, value);
  if (err) Fail(err);
  return err;
}

Error JsonWriter::Float32(float value) {
  BeforeValue();
  Error err = AppendJsonFloat32(out_, value);
  if (err) Fail(err);
  return err;
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

void JsonWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

// Moves out_ out, so a second call with no error returns an empty string.
Result<std::string> JsonWriter::Finish() {
  if (err_) return err_;
  return std::move(out_);
}

}  // namespace skelvar
