/*
 * Each Set appends a one-key section to a text, and Build hands that text to CreateFromString, so
 * a built record comes from the same reader a file goes through.
 */
#include "consumer_config/test_config_builder.h"

namespace skelvar::consumer_config {

TestConfigBuilder& TestConfigBuilder::Set(std::string_view key, std::string_view value) {
  const size_t dot = key.find('.');
  const std::string_view section = key.substr(0, dot);
  // Without a dot the whole key becomes the section and an empty variable name is written.
  const std::string_view variable = dot == std::string_view::npos ? "" : key.substr(dot + 1);
  text_ += "[";
  text_ += section;
  text_ += "]\n";
  text_ += variable;
  text_ += " = \"";
  for (char c : value) {
    switch (c) {
      case '\\':
        text_ += "\\\\";
        break;
      case '"':
        text_ += "\\\"";
        break;
      case '\n':
        text_ += "\\n";
        break;
      case '\t':
        text_ += "\\t";
        break;
      default:
        text_ += c;
        break;
    }
  }
  text_ += "\"\n";
  return *this;
}

Result<std::shared_ptr<Config>> TestConfigBuilder::Build() const { return CreateFromString(text_); }

}  // namespace skelvar::consumer_config
