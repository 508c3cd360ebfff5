// The consumer configuration of one scrape: the consumer configuration file named by the
// collector settings (the built-in defaults when none is named), with the collector
// settings laid over it. Each scrape loads it afresh, so edits to the file take effect at
// the next scrape.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "consumer_config/config.h"
#include "shell/skelvar_config.h"

namespace skelvar::consumer_config {

// A non-empty path is read with LoadAndParse; an empty one gives the built-in defaults.
Result<std::shared_ptr<Config>> configuration(const std::string& path);

// The file named by `settings->Configuration` with the settings laid over it: a `url`
// (unless blanks only) and a `queue_name` replace the file's when given; `no_datetime`,
// `strict_exit_code` and `no_declare` win over the file in both directions. Settings that
// name no work (shell::NamesWork), or none at all, and a file that does not load fail, and
// the failure is logged.
Result<std::shared_ptr<Config>> LoadConfiguration(const shell::SkelvarConfig* settings);

}  // namespace skelvar::consumer_config
