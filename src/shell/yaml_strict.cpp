// The strict reading of a schema: the first problem ends it, with a text that names the key
// by its path and line.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <set>

#include "common/duration.h"
#include "common/strings.h"
#include "shell/yaml_decode.h"

namespace skelvar::yaml {
namespace {

std::string LineOf(const YAML::Node& node) {
  return node.Mark().is_null() ? std::string() : fmt::format(" (line {})", node.Mark().line + 1);
}

class StrictDecoder {
 public:
  // `path` is empty for the document's top.
  Error Mapping(const YAML::Node& node, const Schema& schema, const std::string& path) {
    if (node.IsNull()) return Error();
    const std::string where = path.empty() ? "the top level" : path;
    if (!node.IsMap()) return Error::New(where + LineOf(node) + ": want a mapping");
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar())
        return Error::New(where + LineOf(kv.first) + ": a key must be a text");
      const std::string& key = kv.first.Scalar();
      const SchemaEntry* entry = schema.Find(key);
      if (entry == nullptr && !schema.any_key())
        return Error::New(where + LineOf(kv.first) + ": unknown key " + GoQuote(key));
      if (!seen.insert(key).second)
        return Error::New(where + LineOf(kv.first) + ": key " + GoQuote(key) + " given twice");
      const Place at{path.empty() ? key : path + "." + key, LineOf(kv.first), LineOf(kv.second)};
      Error err;
      if (entry != nullptr) {
        err = Entry(kv.second, *entry, at);
      } else {
        std::string text;
        err = Scalar(kv.second, at.path, &text);
        if (!err) err = schema.any_key()(key, text, at);
      }
      if (err) return err;
    }
    if (node.size() > 0 && schema.after()) return schema.after()();
    return Error();
  }

 private:
  static Error Scalar(const YAML::Node& node, const std::string& where, std::string* out) {
    if (node.IsNull()) {
      out->clear();
      return Error();
    }
    if (!node.IsScalar()) return Error::New(where + LineOf(node) + ": want a text");
    *out = node.Scalar();
    return Error();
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

  Error Entry(const YAML::Node& node, const SchemaEntry& e, const Place& at) {
    using Kind = SchemaEntry::Kind;
    if (e.kind == Kind::kMapping) return Mapping(node, *e.nested, at.path);
    if (e.kind == Kind::kStringList)
      return List(node, at.path, static_cast<std::vector<std::string>*>(e.target));
    if (e.kind == Kind::kBool) {
      // YAML's true and false and their other spellings, as yaml-cpp reads them.
      if (node.IsScalar() && YAML::convert<bool>::decode(node, *static_cast<bool*>(e.target)))
        return Error();
      return at.Fail("want true or false");
    }
    std::string text;
    if (Error err = Scalar(node, at.path, &text)) return err;
    switch (e.kind) {
      case Kind::kString:
        *static_cast<std::string*>(e.target) = std::move(text);
        break;
      case Kind::kText:
        return e.hook(text, at);
      case Kind::kInt64: {
        Result<int64_t> value = text.empty() ? Result<int64_t>(0) : ParseGoInt(text);
        if (!value.ok()) return at.Fail("want a whole number");
        *static_cast<int64_t*>(e.target) = *value;
        break;
      }
      case Kind::kDuration: {
        auto value = text.empty() ? Result<std::chrono::nanoseconds>(std::chrono::nanoseconds(0))
                                  : ParseDuration(text);
        if (!value.ok()) return at.Fail(value.error().text());
        *static_cast<std::chrono::nanoseconds*>(e.target) = *value;
        break;
      }
      default:
        break;
    }
    return Error();
  }
};

}  // namespace

Error DecodeStrict(std::string_view text, const Schema& schema) {
  try {
    YAML::Node root;
    try {
      root = YAML::Load(std::string(text));  // the first document only
    } catch (const YAML::Exception& e) {
      return Error::New(
          fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }
    return StrictDecoder().Mapping(root, schema, "");
  } catch (const std::exception& e) {  // yaml-cpp's conversions; nothing else should throw
    return Error::New(e.what());
  }
}

}  // namespace skelvar::yaml
