#include "consumer_config/gitconfig.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "common/ascii.h"
#include "common/duration.h"
#include "common/strings.h"

namespace skelvar::consumer_config::gitconfig {

namespace {

constexpr char32_t kEof = static_cast<char32_t>(-1);

enum class Token { kIllegal, kEof, kIdent, kString, kEol, kLBrack, kRBrack, kAssign };

bool IsWhiteSpace(char32_t ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

bool IsIdentChar(char32_t ch) { return IsLetter(ch) || IsDigit(ch) || ch == '-'; }

struct ScanError {
  size_t offset = 0;
  std::string message;
};

// Splits the text into tokens. The error positions, the one-character look-ahead and the
// places where errors are noticed decide which message a user sees, so this mirrors the
// reference tokenizer step by step: errors are collected, not thrown, and the parser looks
// at them only where the reference does.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) { Next(); }

  Token Scan(size_t* pos, std::string* lit) {
    lit->clear();
    for (;;) {
      while (IsWhiteSpace(ch_)) Next();
      *pos = offset_;
      if (next_val_) {
        next_val_ = false;
        *lit = ScanValue();
        return Token::kString;
      }
      const char32_t ch = ch_;
      if (ch != kEof && IsLetter(ch)) {
        const size_t start = offset_;
        while (ch_ != kEof && IsIdentChar(ch_)) Next();
        *lit = std::string(src_.substr(start, offset_ - start));
        return Token::kIdent;
      }
      Next();  // always make progress
      switch (ch) {
        case kEof:
          return Token::kEof;
        case '\n':
          return Token::kEol;
        case '"':
          *lit = ScanQuoted();
          return Token::kString;
        case '[':
          return Token::kLBrack;
        case ']':
          return Token::kRBrack;
        case ';':
        case '#':
          while (ch_ != '\n' && ch_ != kEof) Next();
          continue;  // comments are not tokens
        case '=':
          next_val_ = true;
          return Token::kAssign;
        default:
          Error(*pos, "illegal character " + GoCodePoint(ch));
          return Token::kIllegal;
      }
    }
  }

  size_t error_count() const { return error_count_; }
  const ScanError& first_error() const { return first_error_; }

 private:
  void Next() {
    if (rd_offset_ < src_.size()) {
      offset_ = rd_offset_;
      char32_t r = static_cast<unsigned char>(src_[rd_offset_]);
      size_t w = 1;
      if (r == 0) {
        Error(offset_, "illegal character NUL");
      } else if (r >= 0x80) {
        r = DecodeRune(src_, rd_offset_, w);
        if (r == 0xFFFD && w == 1) Error(offset_, "illegal UTF-8 encoding");
      }
      rd_offset_ += w;
      ch_ = r;
    } else {
      offset_ = src_.size();
      ch_ = kEof;
    }
  }

  // Only the first error is shown, with a count of the others: keeping them all would let
  // a large file of bad bytes cost memory for nothing.
  void Error(size_t offset, std::string message) {
    if (error_count_++ == 0) first_error_ = ScanError{offset, std::move(message)};
  }

  // Consumes the character after a backslash; `in_value` allows \n and \t.
  void ScanEscape(bool in_value) {
    const size_t offs = offset_;
    const char32_t ch = ch_;
    Next();  // always make progress
    if (ch == '\\' || ch == '"') return;
    if (in_value && (ch == 'n' || ch == 't')) return;
    Error(offs, "unknown escape sequence");
  }

  // A quoted subsection name; the opening quote is consumed. Returns it with its quotes.
  std::string ScanQuoted() {
    const size_t offs = offset_ - 1;
    while (ch_ != '"') {
      const char32_t ch = ch_;
      Next();
      if (ch == '\n' || ch == kEof) {
        Error(offs, "string not terminated");
        break;
      }
      if (ch == '\\') ScanEscape(false);
    }
    Next();
    return std::string(src_.substr(offs, offset_ - offs));
  }

  // The raw text of a value, up to the end of the line or an unquoted comment, without
  // its trailing blanks and carriage returns. Quotes and escapes are resolved later.
  std::string ScanValue() {
    const size_t offs = offset_;
    size_t end = offs;
    bool has_cr = false;
    bool in_quote = false;
    while (in_quote || (ch_ != kEof && ch_ != '\n' && ch_ != ';' && ch_ != '#')) {
      const char32_t ch = ch_;
      Next();
      if (in_quote && ch == '\\') {
        ScanEscape(true);
      } else if (!in_quote && ch == '\\') {
        if (ch_ == '\r') {
          has_cr = true;
          Next();
        }
        if (ch_ != '\n' && ch_ != '"') {
          Error(offs, "unquoted '\\' must be followed by new line or double quote");
          break;
        }
        Next();
      } else if (ch == '"') {
        in_quote = !in_quote;
      } else if (ch == '\r') {
        has_cr = true;
      } else if (ch == kEof || (in_quote && ch == '\n')) {
        Error(offs, "string not terminated");
        break;
      }
      if (in_quote || !IsWhiteSpace(ch)) end = offset_;
    }
    std::string lit(src_.substr(offs, end - offs));
    if (has_cr) std::erase(lit, '\r');
    return lit;
  }

  std::string_view src_;
  char32_t ch_ = ' ';
  size_t offset_ = 0;
  size_t rd_offset_ = 0;
  bool next_val_ = false;
  size_t error_count_ = 0;
  ScanError first_error_;
};

// Removes the quotes and resolves the escapes of a token the scanner accepted.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool esc = false;
  for (char c : s) {
    if (esc) {
      esc = false;
      switch (c) {
        case '\\':
          out.push_back('\\');
          break;
        case '"':
          out.push_back('"');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        default:
          break;  // only a continued line ("\\\n") gets here: both are dropped
      }
      continue;
    }
    if (c == '"') continue;
    if (c == '\\') {
      esc = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// "line:column" as the reference counts them: bytes, from 1. A newline that ends the text
// opens no new line.
std::string Position(std::string_view src, std::string_view filename, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == '\n' && i + 1 < src.size()) {
      ++line;
      line_start = i + 1;
    }
  }
  const size_t column = offset - line_start + 1;
  if (filename.empty()) return fmt::format("{}:{}", line, column);
  return fmt::format("{}:{}:{}", filename, line, column);
}

class Parser {
 public:
  Parser(std::string_view src, std::string_view filename, Handler& handler)
      : src_(src), filename_(filename), handler_(handler), scanner_(src) {}

  Error Run() {
    Scan();
    for (;;) {
      if (ScanFailed()) return ScanErrors();
      switch (tok_) {
        case Token::kEof:
          return Error();
        case Token::kEol:
          Scan();
          continue;
        case Token::kLBrack:
          if (Error err = Header()) return err;
          continue;
        case Token::kIdent:
          if (Error err = Variable()) return err;
          continue;
        default:
          if (section_.empty()) return Fail("expected section header");
          return Fail("expected section header or variable declaration");
      }
    }
  }

 private:
  Error Header() {
    Scan();
    if (ScanFailed()) return ScanErrors();
    if (tok_ != Token::kIdent) return Fail("expected section name");
    section_ = lit_;
    subsection_.clear();
    Scan();
    if (ScanFailed()) return ScanErrors();
    if (tok_ == Token::kString) {
      if (lit_.size() <= 2) return Fail("empty subsection name");
      subsection_ = Unquote(lit_);
      Scan();
      if (ScanFailed()) return ScanErrors();
    }
    if (tok_ != Token::kRBrack) {
      if (subsection_.empty()) return Fail("expected subsection name or right bracket");
      return Fail("expected right bracket");
    }
    Scan();
    if (!AtLineEnd()) return Fail("expected EOL, EOF, or comment");
    handler_.OnSection(section_, subsection_);
    return Error();
  }

  Error Variable() {
    if (section_.empty()) return Fail("expected section header");
    const std::string name = lit_;
    Scan();
    if (ScanFailed()) return ScanErrors();
    const bool blank = AtLineEnd();
    std::string value;
    if (!blank) {
      if (tok_ != Token::kAssign) return Fail("expected '='");
      Scan();
      if (ScanFailed()) return ScanErrors();
      // After "=" the scanner always yields a value, possibly empty.
      value = Unquote(lit_);
      Scan();
      if (ScanFailed()) return ScanErrors();
      if (!AtLineEnd()) return Fail("expected EOL, EOF, or comment");
    }
    return handler_.OnVariable(section_, subsection_, name, blank, value);
  }

  void Scan() { tok_ = scanner_.Scan(&pos_, &lit_); }
  bool AtLineEnd() const { return tok_ == Token::kEol || tok_ == Token::kEof; }
  bool ScanFailed() const { return scanner_.error_count() > 0; }

  Error ScanErrors() const {
    const ScanError& first = scanner_.first_error();
    std::string text = Position(src_, filename_, first.offset) + ": " + first.message;
    if (scanner_.error_count() > 1) {
      text += fmt::format(" (and {} more errors)", scanner_.error_count() - 1);
    }
    return Error::New(std::move(text));
  }

  Error Fail(std::string_view message) {
    return Error::New(Position(src_, filename_, pos_) + ": " + std::string(message));
  }

  std::string_view src_;
  std::string_view filename_;
  Handler& handler_;
  Scanner scanner_;
  Token tok_ = Token::kEof;
  size_t pos_ = 0;
  std::string lit_;
  std::string section_;
  std::string subsection_;
};

// strconv.ParseInt(tok, base, 64) for the texts the number scan collects: a sign and
// decimal digits (base 10), or a sign, "0x", hex digits and "_" (base 0). Returns the
// reason text, empty on success.
std::string StrconvParseInt(std::string_view tok, bool hex, int64_t* out) {
  std::string base0(tok);
  if (!hex) {
    // Base 0 would read a leading 0 as octal; without leading zeros decimal reads the same.
    const size_t sign = (tok[0] == '+' || tok[0] == '-') ? 1 : 0;
    size_t zeros = sign;
    while (zeros + 1 < tok.size() && tok[zeros] == '0') ++zeros;
    base0.erase(sign, zeros - sign);
  }
  Result<int64_t> number = ParseGoInt(base0);
  if (!number.ok()) {
    return "strconv.ParseInt: parsing " + GoQuote(tok) +
           (number.error().code() == kParseIntRange ? ": value out of range" : ": invalid syntax");
  }
  *out = *number;
  return {};
}

bool IsHexDigitOrUnderscore(char c) { return ascii::IsHexDigit(c) || c == '_'; }

}  // namespace

Error Read(std::string_view src, std::string_view filename, Handler& handler) {
  return Parser(src, filename, handler).Run();
}

Error ParseBool(std::string_view value, bool* out) {
  const std::string lower = ascii::Lower(value);
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
    *out = true;
    return Error();
  }
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
    *out = false;
    return Error();
  }
  return Error::New("failed to parse bool " + GoQuoteBack(value));
}

// Follows fmt.Sscanf(value, "%d%s") (or "%v%s" after a hex prefix) into an int and a
// word, whose failures make the reasons.
Error ParseInt(std::string_view value, int64_t* out) {
  const std::string_view v = TrimSpace(value);
  const auto fail = [&](std::string_view reason) {
    return Error::New("failed to parse " + GoQuote(v) + " as int: " + std::string(reason));
  };
  const bool hex = v.starts_with("0x") || v.starts_with("-0x");
  if (v.empty()) return fail("EOF");
  size_t i = 0;
  if (v[i] == '+' || v[i] == '-') ++i;
  if (hex) {
    i += 2;
    while (i < v.size() && IsHexDigitOrUnderscore(v[i])) ++i;
  } else {
    if (i == v.size()) return fail("EOF");
    if (v[i] < '0' || v[i] > '9') return fail("expected integer");
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  }
  int64_t number = 0;
  if (std::string reason = StrconvParseInt(v.substr(0, i), hex, &number); !reason.empty()) {
    return fail(reason);
  }
  // The word scan that follows: blanks before it are skipped, but not a line end.
  while (i < v.size()) {
    size_t w;
    const char32_t r = DecodeRune(v, i, w);
    if (r == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (r == '\n') return fail("unexpected newline");
    if (!IsSpace(r)) break;
    i += w;
  }
  if (i < v.size()) {
    size_t j = i;
    while (j < v.size()) {
      size_t w;
      if (IsSpace(DecodeRune(v, j, w))) break;
      j += w;
    }
    return Error::New("failed to parse " + GoQuote(v) + " as int: extra characters " +
                      GoQuote(v.substr(i, j - i)));
  }
  *out = number;
  return Error();
}

std::string Location(std::string_view section, const std::string* variable) {
  std::string text = "section " + GoQuote(section);
  if (variable != nullptr) text += ", variable " + GoQuote(*variable);
  return text;
}

}  // namespace skelvar::consumer_config::gitconfig
