// Headless Chromium for the tests that look at pages the way a user's browser shows them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace skelvar::testing {

// Runs Chromium headless with a fresh profile under `dir` (named after `name`), plus `args`
// and the URL, for at most 90 s. Returns true when it exited with status 0; `out` gets its
// standard output (and its standard error on failure).
inline bool RunChromium(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                        const std::string& url, std::string* out) {
  std::vector<std::string> argv{"--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + dir.path() + "/" + name + "-profile"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto chromium = Process::Start("/usr/bin/chromium", argv);
  if (!chromium.ok()) {
    *out = chromium.error().text();
    return false;
  }
  bool ended = (*chromium)->Wait(std::chrono::seconds(90));
  *out = (*chromium)->Stdout();
  bool ok = ended && (*chromium)->ExitCode() == 0;
  if (!ok) *out += "\nstderr:\n" + (*chromium)->Stderr();
  return ok;
}

}  // namespace skelvar::testing
