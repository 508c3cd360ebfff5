// The header fields of a request or an answer: names compare without regard to letter case,
// and a name may repeat. A plain value; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skelvar::http {

class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of that name, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace skelvar::http
