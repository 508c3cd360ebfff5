#include "http/landpage.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "http/types.h"

namespace skelvar::http {

namespace {

// The page layout. Values go in exactly as given (no HTML escaping): they come from the
// service itself, never from a request.
constexpr std::string_view kLandingPageTemplate = R"(
<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>{{.Name}}</title>
    <style>{{.CSS}}</style>
</head>
<body>
    <h1>{{.Name}}</h1>
    <ul>
    {{range .Links}}
        <li><a href="{{.Address}}">{{.Text}}</a></li>
    {{end}}
    </ul>
    <p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

// One rule of the style sheet. The sheet states every rule twice: first the still form,
// then the same rule again with its looping animation added, so a browser that drops the
// animated block (or a reader of the first block) still gets the full layout.
struct StyleRule {
  std::string_view selector;
  std::string_view still;     // declarations of both blocks
  std::string_view animated;  // declarations only the second block adds
};

// Animations move the individual `translate` and `scale` properties, so the hover
// `transform` of a card or a link composes with its loop instead of being overridden by it.
constexpr StyleRule kStyleRules[] = {
    {"body",
     "font-family: Arial, sans-serif; font-size: 18px; line-height: 1.8; color: #fff; "
     "text-align: center; --c1: #6e7dff; --c2: #00b5e2; "
     "background: linear-gradient(45deg, #6e7dff, #00b5e2); margin: 0; padding: 0; "
     "display: flex; flex-direction: column; justify-content: center; align-items: center; "
     "min-height: 100vh;",
     "background: linear-gradient(45deg, var(--c1), var(--c2)); "
     "animation: gradientSwap 8s ease-in-out infinite alternate;"},
    {"h1",
     "font-size: 4.5em; font-weight: bold; color: #fff; margin: 0; overflow-wrap: anywhere; "
     "text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.3);",
     "animation: rise 3s ease-in-out infinite;"},
    {"h2", "font-size: 2.5em; font-weight: bold; color: #fff; margin: 20px 0;", ""},
    {"ul",
     "list-style: none; padding: 0; margin: 50px 0; width: 100%; display: flex; "
     "flex-direction: column; align-items: center;",
     ""},
    {"li",
     "width: 80%; max-width: 600px; box-sizing: border-box; margin: 15px 0; padding: 25px; "
     "font-size: 1.6em; border-radius: 20px; background: rgba(255, 255, 255, 0.15); "
     "backdrop-filter: blur(10px); -webkit-backdrop-filter: blur(10px); "
     "transition: transform 0.4s ease, box-shadow 0.4s ease;",
     "animation: rise 10s ease-in-out infinite;"},
    {"li:hover",
     "transform: translateY(-5px) scale(1.05); box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);",
     ""},
    {"a",
     "display: inline-block; color: #fff; font-weight: bold; font-size: 1.5em; "
     "text-decoration: none; padding: 12px 25px; border-radius: 12px; "
     "background: rgba(255, 255, 255, 0.1); "
     "transition: background 0.4s ease, transform 0.4s ease;",
     "animation: pulse 3s ease-in-out infinite;"},
    {"a:hover", "background: rgba(255, 255, 255, 0.25); transform: scale(1.1);", ""},
    {"p", "font-size: 1.5em; color: #e0e0e0; max-width: 800px; margin: 10px auto;", ""},
    {".version", "font-size: 1.3em; color: #f0f0f0; margin-top: 50px;", ""},
    {"button",
     "font-size: 1.2em; color: #fff; background: rgba(255, 255, 255, 0.15); border: none; "
     "border-radius: 12px; padding: 12px 25px; cursor: pointer; "
     "transition: background 0.4s ease, transform 0.4s ease;",
     ""},
    {"button:hover", "background: rgba(255, 255, 255, 0.25); transform: scale(1.05);", ""},
};

constexpr std::string_view kKeyframes = R"(
@property --c1 { syntax: '<color>'; inherits: false; initial-value: #6e7dff; }
@property --c2 { syntax: '<color>'; inherits: false; initial-value: #00b5e2; }
@keyframes gradientSwap {
    from { --c1: #6e7dff; --c2: #00b5e2; }
    to { --c1: #00b5e2; --c2: #6e7dff; }
}
@keyframes rise {
    0%, 100% { translate: 0 0; }
    50% { translate: 0 -10px; }
}
@keyframes pulse {
    0%, 100% { scale: 1; }
    50% { scale: 1.05; }
}
)";

constexpr std::string_view kNarrowScreen = R"(
@media (max-width: 768px) {
    h1 { font-size: 3.5em; }
    li { width: 90%; font-size: 1.4em; }
}
)";

std::string BuildStyleSheet() {
  std::string out = "\n";
  for (const auto& rule : kStyleRules)
    fmt::format_to(std::back_inserter(out), "{} {{ {} }}\n", rule.selector, rule.still);
  out += kNarrowScreen;
  out += kKeyframes;
  for (const auto& rule : kStyleRules) {
    std::string decls(rule.still);
    if (!rule.animated.empty()) decls.append(" ").append(rule.animated);
    fmt::format_to(std::back_inserter(out), "{} {{ {} }}\n", rule.selector, decls);
  }
  out += kNarrowScreen;
  return out;
}

// A small text-template engine: literal text, "{{.Field}}" and "{{range .Links}} ...
// {{end}}", where the fields inside a range are those of one link.
struct TextNode {
  std::string_view text;
};
struct FieldNode {
  std::string name;
  int line;
};
struct RangeNode;
using Node = std::variant<TextNode, FieldNode, RangeNode>;
struct RangeNode {
  std::string over;
  int line;
  std::vector<Node> body;
};

class TemplateParser {
 public:
  TemplateParser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  Result<std::vector<Node>> Parse() {
    std::vector<Node> nodes;
    bool saw_end = false;
    if (Error err = ParseList(nodes, saw_end)) return err;
    if (saw_end) return Fail(end_line_, "unexpected {{end}}");
    return nodes;
  }

 private:
  Error Fail(int line, std::string_view what) const {
    return Error::New(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  int LineAt(size_t pos) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + pos, '\n'));
  }

  // Reads nodes up to the end of the text or up to an "{{end}}" (then `saw_end`).
  Error ParseList(std::vector<Node>& out, bool& saw_end) {
    saw_end = false;
    while (pos_ < text_.size()) {
      size_t open = text_.find("{{", pos_);
      if (open == std::string_view::npos) {
        out.push_back(TextNode{text_.substr(pos_)});
        pos_ = text_.size();
        break;
      }
      if (open > pos_) out.push_back(TextNode{text_.substr(pos_, open - pos_)});
      int line = LineAt(open);
      size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail(line, "unclosed action");
      std::string_view action = Trim(text_.substr(open + 2, close - open - 2));
      pos_ = close + 2;
      if (action == "end") {
        saw_end = true;
        end_line_ = line;
        return Error();
      }
      if (action.starts_with("range ")) {
        RangeNode range{std::string(Trim(action.substr(6))), line, {}};
        if (!IsField(range.over)) return Fail(line, "range needs a field");
        bool closed = false;
        if (Error err = ParseList(range.body, closed)) return err;
        if (!closed) return Fail(line, "unexpected EOF in range");
        out.push_back(std::move(range));
        continue;
      }
      if (!IsField(action)) return Fail(line, fmt::format("unsupported action \"{}\"", action));
      out.push_back(FieldNode{std::string(action), line});
    }
    return Error();
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  static bool IsField(std::string_view s) {
    if (s.size() < 2 || s[0] != '.') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_';
    });
  }

  std::string_view name_;
  std::string_view text_;
  size_t pos_ = 0;
  int end_line_ = 0;
};

class TemplateExecutor {
 public:
  TemplateExecutor(std::string_view name, const LandingPageConfig& data)
      : name_(name), data_(data) {}

  Error Execute(const std::vector<Node>& nodes, std::string& out,
                const LandingPageLinks* link = nullptr) const {
    for (const Node& node : nodes) {
      if (const auto* text = std::get_if<TextNode>(&node)) {
        out += text->text;
      } else if (const auto* field = std::get_if<FieldNode>(&node)) {
        const std::string* value = link ? LinkField(*link, field->name) : PageField(field->name);
        if (!value) return Unknown(field->line, field->name, link != nullptr);
        out += *value;
      } else {
        const auto& range = std::get<RangeNode>(node);
        if (link || range.over != ".Links")
          return Error::New(fmt::format("template: {}:{}: range can't iterate over {}", name_,
                                        range.line, range.over));
        for (const auto& l : data_.Links)
          if (Error err = Execute(range.body, out, &l)) return err;
      }
    }
    return Error();
  }

 private:
  const std::string* PageField(std::string_view name) const {
    if (name == ".CSS") return &data_.CSS;
    if (name == ".Name") return &data_.Name;
    if (name == ".Version") return &data_.Version;
    return nullptr;
  }
  static const std::string* LinkField(const LandingPageLinks& link, std::string_view name) {
    if (name == ".Address") return &link.Address;
    if (name == ".Text") return &link.Text;
    return nullptr;
  }
  Error Unknown(int line, std::string_view field, bool in_link) const {
    return Error::New(fmt::format("template: {}:{}: can't evaluate field {} in type {}", name_,
                                  line, field.substr(1),
                                  in_link ? "LandingPageLinks" : "LandingPageConfig"));
  }

  std::string_view name_;
  const LandingPageConfig& data_;
};

}  // namespace

std::string_view DefaultLandingPageCSS() {
  static const std::string css = BuildStyleSheet();
  return css;
}

Result<std::string> RenderLandingPage(std::string_view tmpl, const LandingPageConfig& data) {
  auto nodes = TemplateParser("landingPage", tmpl).Parse();
  if (!nodes.ok()) return nodes.error();
  std::string out;
  if (Error err = TemplateExecutor("landingPage", data).Execute(*nodes, out)) return err;
  return out;
}

Result<std::shared_ptr<LandingPageHandler>> NewLandingPage(std::string_view css,
                                                           std::string_view name,
                                                           std::vector<LandingPageLinks> links,
                                                           std::string_view version) {
  LandingPageConfig config{css.empty() ? std::string(DefaultLandingPageCSS()) : std::string(css),
                           std::string(name), std::move(links), std::string(version)};
  auto page = RenderLandingPage(kLandingPageTemplate, config);
  if (!page.ok()) return page.error();
  return std::make_shared<LandingPageHandler>(std::move(*page));
}

void LandingPageHandler::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  if (r.path != "/") {
    PlainError(w, "404 page not found", 404);
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(landingPage);
}

}  // namespace skelvar::http
