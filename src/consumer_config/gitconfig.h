// A reader for the git-config subset the consumer configuration uses: sections with an
// optional quoted subsection, variables with blank, empty or quoted values, comments and
// line continuation. It knows nothing about the record being filled: it hands every header
// and variable to a Handler, and returns the first syntax error with its position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar::consumer_config::gitconfig {

class Handler {
 public:
  virtual ~Handler() = default;
  // A section header; `subsection` is empty when the header has none. A header alone
  // never stops the reading: what it names is judged at its variables.
  virtual void OnSection(const std::string& section, const std::string& subsection) = 0;
  // A variable under the last header. `blank` is a name without "=" (`value` is then
  // empty); "name =" is an empty, not a blank, value. `value` has its quotes and escapes
  // resolved. An error returned here stops the reading and is returned unchanged.
  virtual Error OnVariable(const std::string& section, const std::string& subsection,
                           const std::string& name, bool blank, const std::string& value) = 0;
};

// Reads `src` (UTF-8, any byte-order mark already removed). Syntax errors read
// "<filename>:<line>:<column>: <message>", or "<line>:<column>: <message>" when `filename`
// is empty; several errors found in one token give "<first> (and N more errors)".
Error Read(std::string_view src, std::string_view filename, Handler& handler);

// Value conversions. The errors carry the reason alone; callers add the location.
// Booleans: true/yes/on/1 and false/no/off/0 in any letter case.
Error ParseBool(std::string_view value, bool* out);
// Surrounding blanks dropped; decimal with an optional sign, or hexadecimal after "0x" or
// "-0x"; nothing may follow the number.
Error ParseInt(std::string_view value, int64_t* out);

// " at "-style location: section "s", variable "v" (variable left out when null).
std::string Location(std::string_view section, const std::string* variable);

}  // namespace skelvar::consumer_config::gitconfig
