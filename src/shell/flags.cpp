/*
 * Implements a small kingpin-style command-line parser and registers the exporter's flags with it.
 * Parsing runs in two passes. ScanArgs tokenizes the arguments and resolves each flag token to a
 * registered Flag, stopping at the first syntax error. SetValues then resets every flag not given
 * and writes the given values through each Flag's typed target pointer. Parse decides the outcome
 * in a fixed precedence: completion, hidden-flag output, syntax error, help, bad value. The help,
 * man page and completion outputs are all built from the same registered flag list, leaving out
 * hidden flags.
 */
#include "shell/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include "common/ascii.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/strings.h"
#include "shell/settings.h"
#include "shell/validate_uri.h"

namespace skelvar::shell {

// ---- The parser ----

namespace {

enum class Kind { kString, kSwitch, kDuration, kInt64 };

// Built-in flags that end the process with an output of their own.
enum class Action { kNone, kHelp, kHelpLong, kHelpMan, kCompletionBash, kScriptBash, kScriptZsh };

// target points to storage outside the Flag whose type must match kind: std::string, bool,
// nanoseconds or int64_t. Set casts it without any check.
struct Flag {
  std::string name;
  std::string help;
  char letter = 0;
  Kind kind = Kind::kString;
  std::string default_value;  // as text; empty = none
  void* target = nullptr;
  bool hidden = false;
  Action action = Action::kNone;

  bool IsSwitch() const { return kind == Kind::kSwitch; }

  // The value placeholder of the usage text: the default (quoted for texts), else the
  // upper-cased name.
  std::string PlaceHolder() const {
    // Example: a string flag with a default gives that default through GoQuote, and an int64 flag
    // with default 100 gives 100. A flag named rate with no default gives RATE.
    if (!default_value.empty())
      return kind == Kind::kString ? GoQuote(default_value) : default_value;
    return ascii::Upper(name);
  }

  Error Set(const std::string& value) const {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = value;
        return Error();
      case Kind::kSwitch:
        *static_cast<bool*>(target) = value == "true";
        return Error();
      case Kind::kDuration: {
        auto d = ParseDuration(value);
        // A bad duration or integer leaves the target as it was and returns the parse error.
        if (!d.ok()) return d.error();
        *static_cast<std::chrono::nanoseconds*>(target) = *d;
        return Error();
      }
      case Kind::kInt64: {
        auto i = ParseGoInt(value);
        if (!i.ok()) return i.error();
        *static_cast<int64_t*>(target) = *i;
        return Error();
      }
    }
    return Error();
  }
};

struct Token {
  enum Type { kLong, kShort, kArg, kEOL } type = kEOL;
  std::string value;

  std::string String() const {
    switch (type) {
      case kShort:
        return "-" + value;
      case kLong:
        return "--" + value;
      case kArg:
        return value;
      case kEOL:
        break;
    }
    return "<EOL>";
  }
};

struct Element {
  const Flag* flag;
  std::string value;
};

// Splits the arguments into tokens the way kingpin does: "--name=value" is a long flag and
// an argument; "-abc" is -a then "-bc" when a is a switch, else -a with the argument "bc".
class Tokenizer {
 public:
  Tokenizer(const std::vector<std::string>& args,
            std::function<const Flag*(const std::string&)> find_short)
      : args_(args.begin(), args.end()), find_short_(std::move(find_short)) {}

  Token Next() {
    // Pushed tokens come before new arguments, newest first, so a value split off an argument
    // comes right after its flag.
    if (!pushed_.empty()) {
      Token t = pushed_.back();
      pushed_.pop_back();
      return t;
    }
    if (args_.empty()) return Token{Token::kEOL, ""};
    std::string arg = args_.front();
    args_.pop_front();
    if (args_only_) return Token{Token::kArg, arg};
    // A bare -- is swallowed, and every later argument becomes a plain kArg, even one starting
    // with a dash.
    if (arg == "--") {
      args_only_ = true;
      return Next();
    }
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=', 2);
      if (eq == std::string::npos) return Token{Token::kLong, arg.substr(2)};
      // Example: --config=a.yml returns the long token config now and the argument a.yml on the
      // next call.
      Push(Token{Token::kArg, arg.substr(eq + 1)});
      return Token{Token::kLong, arg.substr(2, eq - 2)};
    }
    if (arg.rfind("-", 0) == 0) {
      // A lone dash becomes a short token with an empty name, which FindShort cannot match, so
      // Lookup reports it as unknown.
      if (arg.size() == 1) return Token{Token::kShort, ""};
      size_t size = 0;
      // size, as set by DecodeRune, is the byte length taken as the letter. FindShort only ever
      // matches one-byte letters.
      DecodeRune(arg, 1, size);
      std::string letter = arg.substr(1, size);
      std::string rest = arg.substr(1 + size);
      const Flag* flag = find_short_(letter);
      // Example: with c a value flag, -cfile gives -c and then the argument file. With v a switch
      // or unknown, -vx gives -v, and -x goes back to the front of the arguments to be read
      // afresh.
      if (flag != nullptr && !flag->IsSwitch()) {
        if (!rest.empty()) Push(Token{Token::kArg, rest});
        return Token{Token::kShort, letter};
      }
      if (!rest.empty()) args_.push_front("-" + rest);
      return Token{Token::kShort, letter};
    }
    return Token{Token::kArg, arg};
  }

  Token Peek() {
    // The token is pushed back, so the next call to Next returns it again.
    Token t = Next();
    Push(t);
    return t;
  }

  void Push(Token t) { pushed_.push_back(std::move(t)); }

 private:
  std::deque<std::string> args_;
  std::vector<Token> pushed_;
  bool args_only_ = false;
  std::function<const Flag*(const std::string&)> find_short_;
};

// Word-wraps `text` to `width` columns.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
  // Splits on single spaces and drops empty words, so runs of spaces collapse. A word longer than
  // width sits alone on its line and is not cut. Example at width 10: "aaa bbb ccc" gives "aaa
  // bbb" and "ccc". At least one line always comes back, an empty one for empty text.
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += line.empty() ? word : " " + word;
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// Escapes text for a roff line: backslashes and dashes, and a leading dot or quote.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A line starting with a dot or quote would be read as a roff request; the leading \& keeps it
  // as text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A name usable as a shell function name.
std::string ShellIdent(const std::string& name) {
  std::string out;
  // Each non-alphanumeric byte becomes an underscore, so my-prog gives my_prog.
  for (char c : name) out += ascii::IsAlnum(c) ? c : '_';
  return out;
}

// Single-quotes a word for sh/bash/zsh.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote closes the quoted run, adds an escaped quote and reopens the run.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

// Holds the flags in registration order, which is also their order in help output. Each Flag sits
// behind a unique_ptr, so the reference Add returns and the Flag pointers held by Elements stay
// valid as more flags are added.
struct Application::Impl {
  std::string name;
  std::vector<std::unique_ptr<Flag>> flags;
  // Storage of the built-in switches.
  bool help = false, help_long = false, help_man = false, completion = false, script_bash = false,
       script_zsh = false;

  Flag& Add(Flag flag) {
    flags.push_back(std::make_unique<Flag>(std::move(flag)));
    return *flags.back();
  }

  const Flag* FindLong(const std::string& name) const {
    // Lookups are linear. With a duplicate name or letter, the first one registered wins.
    for (const auto& f : flags)
      if (f->name == name) return f.get();
    return nullptr;
  }
  const Flag* FindShort(const std::string& letter) const {
    if (letter.size() != 1) return nullptr;
    for (const auto& f : flags)
      if (f->letter != 0 && f->letter == letter[0]) return f.get();
    return nullptr;
  }

  std::vector<const Flag*> Visible() const {
    std::vector<const Flag*> out;
    for (const auto& f : flags)
      if (!f->hidden) out.push_back(f.get());
    return out;
  }

  std::string FlagColumn(const Flag& f, bool have_short) const {
    std::string s;
    // When any visible flag has a letter, long-only flags get four spaces of indent so that their
    // -- lines up with the one after "-x, ".
    if (f.letter != 0)
      s = fmt::format("-{}, --{}", f.letter, f.name);
    else
      s = fmt::format("{}--{}", have_short ? "    " : "", f.name);
    if (!f.IsSwitch()) s += "=" + f.PlaceHolder();
    return s;
  }

  // Two columns: flags, then their help wrapped to an 80-column terminal.
  std::string FlagTable() const {
    // s is the widest flag column shorter than 30 characters. A wider column gets its help on the
    // next line at the same offset. The help wraps to 80 minus s, padding and indent; for example,
    // s of 20 leaves 56 columns.
    constexpr size_t kIndent = 2, kPadding = 2, kWidth = 80, kMaxColumn = 30;
    auto visible = Visible();
    bool have_short =
        std::any_of(visible.begin(), visible.end(), [](const Flag* f) { return f->letter != 0; });
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Flag* f : visible) rows.emplace_back(FlagColumn(*f, have_short), f->help);
    size_t s = 0;
    for (const auto& row : rows)
      if (row.first.size() > s && row.first.size() < kMaxColumn) s = row.first.size();
    std::string indent(kIndent, ' '), offset(s + kPadding, ' ');
    std::string out;
    for (const auto& [left, help] : rows) {
      auto lines = Wrap(help, kWidth - s - kPadding - kIndent);
      out += indent + left + std::string(left.size() < s ? s - left.size() : 0, ' ') +
             std::string(kPadding, ' ');
      if (left.size() >= kMaxColumn) out += "\n" + indent + offset;
      // Wrap always returns at least one line, so lines[0] exists even for empty help.
      out += lines[0] + "\n";
      for (size_t i = 1; i < lines.size(); i++) out += indent + offset + lines[i] + "\n";
    }
    return out;
  }

  std::string Usage() const {
    std::string out = "usage: " + name;
    if (!Visible().empty()) out += " [<flags>]";
    out += "\n\n";
    if (!Visible().empty()) out += "Flags:\n" + FlagTable() + "\n";
    return out;
  }

  std::vector<std::string> LongFlagNames() const {
    std::vector<std::string> names;
    // Only visible flags are offered as completions.
    for (const Flag* f : Visible()) names.push_back("--" + f->name);
    return names;
  }

  // The flags the arguments name, in order, up to the first syntax error.
  struct Scan {
    std::vector<Element> elements;
    std::string parse_error;
  };

  // The flag a long or short token names (`--no-x` names x, inverted), or the error.
  const Flag* Lookup(const Token& token, bool& invert, std::string& error) const {
    if (token.type == Token::kShort) {
      const Flag* flag = FindShort(token.value);
      if (flag == nullptr) error = fmt::format("unknown short flag '{}'", token.String());
      return flag;
    }
    const Flag* flag = FindLong(token.value);
    if (flag == nullptr && token.value.rfind("no-", 0) == 0) {
      flag = FindLong(token.value.substr(3));
      invert = true;
    }
    if (flag == nullptr) error = fmt::format("unknown long flag '{}'", token.String());
    return flag;
  }

  // Stops at the first error but keeps the elements found before it, so Parse can still act on a
  // help or hidden flag given earlier. Positional arguments are not accepted at all.
  Scan ScanArgs(const std::vector<std::string>& args) const {
    Tokenizer tokens(args, [this](const std::string& letter) { return FindShort(letter); });
    Scan scan;
    for (;;) {
      Token token = tokens.Next();
      if (token.type == Token::kEOL) break;
      if (token.type == Token::kArg) {
        scan.parse_error = "unexpected " + token.String();
        break;
      }
      bool invert = false;
      const Flag* flag = Lookup(token, invert, scan.parse_error);
      if (flag == nullptr) break;
      std::string value;
      if (flag->IsSwitch()) {
        value = invert ? "false" : "true";
      } else {
        // The no- prefix only applies to switches; on a value flag it is reported as an unknown
        // long flag.
        if (invert) {
          scan.parse_error = fmt::format("unknown long flag '{}'", token.String());
          break;
        }
        // The value must be the next token and must be an argument, so --config --insecure is an
        // error. Both --config=x and -cx deliver x through the tokenizer's pushed token.
        Token arg = tokens.Next();
        if (arg.type != Token::kArg) {
          scan.parse_error = fmt::format("expected argument for flag '{}'", token.String());
          break;
        }
        value = arg.value;
      }
      scan.elements.push_back({flag, value});
    }
    return scan;
  }

  // Defaults first, then the given values in order; returns the first bad value's error.
  std::string SetValues(const std::vector<Element>& elements) const {
    // Each flag absent from elements is reset first. Switches become false, a flag with a default
    // gets it through Set with any error ignored, and a string without a default is cleared.
    // Duration and int64 flags without a default keep what their target held.
    for (const auto& f : flags) {
      bool given = std::any_of(elements.begin(), elements.end(),
                               [&](const Element& e) { return e.flag == f.get(); });
      if (given) continue;
      if (f->IsSwitch())
        *static_cast<bool*>(f->target) = false;
      else if (!f->default_value.empty())
        (void)f->Set(f->default_value);
      else if (f->kind == Kind::kString)
        static_cast<std::string*>(f->target)->clear();
    }
    std::vector<const Flag*> seen;
    for (const Element& e : elements) {
      // A second occurrence of a flag is an error, and so is giving --x and --no-x together.
      // Values written before it stay written.
      if (std::find(seen.begin(), seen.end(), e.flag) != seen.end()) {
        return fmt::format("flag '{}' cannot be repeated", e.flag->name);
      }
      if (Error err = e.flag->Set(e.value)) return err.text();
      seen.push_back(e.flag);
    }
    return "";
  }
};

// The built-in flags are registered first, so they lead the help table, and only help among them
// is visible. Their targets are bool fields of *impl_, which lives as long as the Application.
Application::Application(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  Impl& m = *impl_;
  m.Add({"help", "Show context-sensitive help (also try --help-long and --help-man).", 0,
         Kind::kSwitch, "", &m.help, false, Action::kHelp});
  m.Add({"help-long", "Generate long help.", 0, Kind::kSwitch, "", &m.help_long, true,
         Action::kHelpLong});
  m.Add({"help-man", "Generate a man page.", 0, Kind::kSwitch, "", &m.help_man, true,
         Action::kHelpMan});
  m.Add({"completion-bash", "Output possible completions for the given args.", 0, Kind::kSwitch, "",
         &m.completion, true, Action::kCompletionBash});
  m.Add({"completion-script-bash", "Generate completion script for bash.", 0, Kind::kSwitch, "",
         &m.script_bash, true, Action::kScriptBash});
  m.Add({"completion-script-zsh", "Generate completion script for ZSH.", 0, Kind::kSwitch, "",
         &m.script_zsh, true, Action::kScriptZsh});
}

Application::~Application() = default;

const std::string& Application::Name() const { return impl_->name; }

void Application::HelpShort(char letter) {
  // Sets the letter on each flag with the help action, which among the registrations shown is only
  // the built-in help.
  for (auto& f : impl_->flags)
    if (f->action == Action::kHelp) f->letter = letter;
}

void Application::String(std::string name, std::string help, char letter, std::string default_value,
                         std::string* target) {
  impl_->Add(
      {std::move(name), std::move(help), letter, Kind::kString, std::move(default_value), target});
}
void Application::Switch(std::string name, std::string help, char letter, bool* target) {
  impl_->Add({std::move(name), std::move(help), letter, Kind::kSwitch, "", target});
}
void Application::Duration(std::string name, std::string help, std::string default_value,
                           std::chrono::nanoseconds* target) {
  impl_->Add(
      {std::move(name), std::move(help), 0, Kind::kDuration, std::move(default_value), target});
}
void Application::Int64(std::string name, std::string help, std::string default_value,
                        int64_t* target) {
  impl_->Add({std::move(name), std::move(help), 0, Kind::kInt64, std::move(default_value), target});
}

namespace {

// What a hidden flag among the given ones prints instead of running the program.
std::optional<std::string> GeneratedOutput(const Application& app,
                                           const std::vector<Element>& elements) {
  // The first hidden-output flag in argument order wins. Help and completion-bash are handled by
  // Parse itself.
  for (const Element& e : elements) {
    switch (e.flag->action) {
      case Action::kHelpLong:
        return app.LongHelp();
      case Action::kHelpMan:
        return app.ManPage();
      case Action::kScriptBash:
        return app.BashCompletionScript();
      case Action::kScriptZsh:
        return app.ZshCompletionScript();
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

ParseOutcome Application::Parse(const std::vector<std::string>& args) {
  Impl& m = *impl_;
  Impl::Scan scan = m.ScanArgs(args);
  // Values are written before the outcome is decided, so even a parse that exits has set the
  // targets of flags scanned before an error.
  std::string value_error = m.SetValues(scan.elements);

  ParseOutcome outcome;
  auto finish = [&](int status) {
    outcome.exit = true;
    outcome.status = status;
    return outcome;
  };
  // Completion is decided from its switch's value, not from the scan, and it runs even after a
  // syntax error, since words still being typed are often incomplete. Every literal
  // --completion-bash is removed before the rest goes to Completions.
  if (m.completion) {
    std::vector<std::string> words;
    for (const std::string& a : args)
      if (a != "--completion-bash") words.push_back(a);
    outcome.out = Completions(words);
    return finish(0);
  }
  if (std::optional<std::string> out = GeneratedOutput(*this, scan.elements)) {
    outcome.out = std::move(*out);
    return finish(0);
  }
  // A syntax error outranks help, even -h given before it. Help in turn replaces the error of a
  // bad value.
  if (!scan.parse_error.empty()) {
    outcome.err = fmt::format("{}: error: {}, try --help\n", m.name, scan.parse_error);
    return finish(1);
  }
  for (const Element& e : scan.elements) {
    if (e.flag->action == Action::kHelp) {
      // The usage text goes to standard error with status 0.
      outcome.err = Usage();
      return finish(0);
    }
  }
  if (!value_error.empty()) {
    outcome.err = fmt::format("{}: error: {}, try --help\n", m.name, value_error);
    return finish(1);
  }
  // exit stays false here, so the caller goes on with the parsed values.
  return outcome;
}

std::string Application::Usage() const { return impl_->Usage(); }

std::string Application::LongHelp() const { return impl_->Usage(); }

std::string Application::ManPage() const {
  const Impl& m = *impl_;
  std::string out;
  out += ".TH \"" + Roff(m.name) + "\" 1\n";
  out += ".SH NAME\n" + Roff(m.name) + "\n";
  out += ".SH SYNOPSIS\n.B " + Roff(m.name) + "\n[\\fIflags\\fR]\n";
  out += ".SH OPTIONS\n";
  for (const Flag* f : m.Visible()) {
    // Each visible flag becomes a .TP item with the flag in bold, its placeholder for value flags,
    // and its escaped help as the paragraph.
    out += ".TP\n\\fB";
    if (f->letter != 0) out += "\\-" + Roff(std::string(1, f->letter)) + ", ";
    out += "\\-\\-" + Roff(f->name);
    if (!f->IsSwitch()) out += "=" + Roff(f->PlaceHolder());
    out += "\\fR\n" + Roff(f->help) + "\n";
  }
  return out;
}

namespace {

// Bash completion that asks the program itself (--completion-bash) for the candidates.
std::string BashCompletionFunction(const std::string& name) {
  // Doubled braces are literal braces for fmt. {0} is the name made into a shell identifier for
  // the function, and {1} is the quoted command that complete binds. The function passes the words
  // up to the cursor back to the program with --completion-bash and filters the answer with
  // compgen against the current word.
  return fmt::format(
      "_{0}_bash_autocomplete() {{\n"
      "    local cur opts\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    opts=$( \"${{COMP_WORDS[0]}}\" --completion-bash \"${{COMP_WORDS[@]:1:$COMP_CWORD}}\" "
      ")\n"
      "    COMPREPLY=( $(compgen -W \"${{opts}}\" -- \"${{cur}}\") )\n"
      "    return 0\n"
      "}}\n"
      "complete -F _{0}_bash_autocomplete {1}\n",
      ShellIdent(name), ShellQuote(name));
}

}  // namespace

std::string Application::BashCompletionScript() const {
  return BashCompletionFunction(impl_->name);
}

std::string Application::ZshCompletionScript() const {
  // zsh runs the bash function through its bash-completion emulation.
  return "#compdef " + ShellIdent(impl_->name) +
         "\n"
         "autoload -U compinit && compinit\n"
         "autoload -U bashcompinit && bashcompinit\n"
         "\n" +
         BashCompletionFunction(impl_->name);
}

std::string Application::Completions(const std::vector<std::string>& words) const {
  const Impl& m = *impl_;
  // curr is the word under the cursor and prev the one before it.
  std::string curr = words.empty() ? "" : words.back();
  std::string prev = words.size() >= 2 ? words[words.size() - 2] : "";
  // After a flag that takes a separate value the word is that value: nothing to offer.
  auto takes_value = [&m](const std::string& word) {
    const Flag* f = nullptr;
    if (word.rfind("--", 0) == 0 && word.find('=') == std::string::npos) {
      f = m.FindLong(word.substr(2));
    } else if (word.size() == 2 && word[0] == '-') {
      f = m.FindShort(word.substr(1));
    }
    return f != nullptr && !f->IsSwitch();
  };
  // Example: after --config or -c nothing is offered, because the current word is that flag's
  // value.
  if (takes_value(prev)) return "";
  if (curr.find('=') != std::string::npos) return "";
  std::vector<std::string> options;
  for (const std::string& flag : m.LongFlagNames()) {
    // Example: --con offers --config, and an empty word offers every visible long flag, one per
    // line.
    if (curr.empty() || flag.rfind(curr, 0) == 0) options.push_back(flag);
  }
  std::string out;
  for (size_t i = 0; i < options.size(); i++) out += (i ? "\n" : "") + options[i];
  return out;
}

std::string ProgramName(std::string_view program_path) {
  // Example: /usr/bin/exporter gives exporter, and a path without a slash is returned whole.
  size_t slash = program_path.rfind('/');
  return std::string(slash == std::string_view::npos ? program_path
                                                     : program_path.substr(slash + 1));
}

void FlagTable::RegisterScrapeFlags() {
  // The empty default means scrape_uri is cleared when the flag is absent.
  app_.String("scrape_uri", "Scrape URI", 's', "", &values_.scrape_uri);
  app_.Switch("insecure", "Ignore server certificate if using https, Default: false.", 0,
              &values_.insecure);
}

void FlagTable::RegisterConfigFlag() {
  // FindShort takes the first flag with a letter, so h and c must not be reused by other flags.
  app_.HelpShort('h');
  app_.String("config", "Configuration file", 'c', kDefaultConfigPath, &values_.config);
}

void FlagTable::RegisterRateLimitFlags() {
  FlagValues& v = values_;
  // Defaults are text that SetValues parses with Set when the flag is absent: 1s through
  // ParseDuration and 100 through ParseGoInt.
  app_.Duration("rate_limit_interval", "rate limit interval", "1s", &v.rate_limit_interval);
  app_.Int64("rate_limit_size", "rate limit size", "100", &v.rate_limit_size);
  app_.Switch("use_ratelimit", "use rate limit", 0, &v.use_ratelimit);
}

skelvar::Error FlagTable::RefuseInvalidScrapeUri(std::string replacement) {
  // An empty URI is not checked and gives no error.
  if (values_.scrape_uri.empty()) return {};
  skelvar::Error err = ValidateURI(values_.scrape_uri);
  // Only a refused URI is replaced; its error is still returned for the caller to report.
  if (err) values_.scrape_uri = std::move(replacement);
  return err;
}

}  // namespace skelvar::shell
