// Whole files for tests: what a test reads back and what it puts in place. Failures to
// write throw, so a fixture never goes on with a file that is not there; a file that cannot
// be read reads as empty, which the test's own expectation then reports.
#pragma once

#include <string>

namespace skelvar::testing {

// The bytes of `path`; "" when it does not exist or cannot be read.
std::string ReadFile(const std::string& path);

bool FileExists(const std::string& path);

// Creates or truncates `path` with `content`; throws std::runtime_error when it cannot.
void WriteFile(const std::string& path, const std::string& content);

// Writes next to `path` and renames over it, as tools that rotate certificates do: a
// reader sees the old file or the new one, never half of it.
void ReplaceFile(const std::string& path, const std::string& content);

// Writes an executable (0755) script and returns its path.
std::string WriteScript(const std::string& path, const std::string& text);

}  // namespace skelvar::testing
