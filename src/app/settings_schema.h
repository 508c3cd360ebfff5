// The keys of the exporter's settings file (the one the `config` flag names) and the field
// each one fills, and the decoding of the scrape settings from that file. Stateless: any
// thread may call these.
#pragma once

#include "common/error.h"
#include "shell/settings.h"
#include "shell/yaml_decode.h"

namespace skelvar::app {

// Decodes the scrape settings from `file` into `target` (missing file: logged, `target`
// unchanged, no error; empty file: "EOF").
skelvar::Error Unpack(const shell::SettingsFile& file, shell::ScrapeSettings& target);

// The keys of the settings file that `loadConfig` and `Unpack` decode, and the field each
// one fills; the example settings file is checked against these tables.
yaml::Schema ExporterSchema(shell::ExporterSettings& c);
yaml::Schema ScrapeSettingsSchema(shell::ScrapeSettings& s);

}  // namespace skelvar::app
