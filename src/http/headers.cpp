/*
 * Keeps header fields as an ordered list of name/value pairs and finds them by scanning it with a
 * case-insensitive name match. Add keeps repeats, and Set moves the field to the end.
 */
#include "http/headers.h"

#include <algorithm>

#include "common/ascii.h"

namespace skelvar::http {

using ascii::EqualFold;

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Erasing runs before the move below, since it still compares against `name`.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  // A missing field and an empty value look the same here; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace skelvar::http
