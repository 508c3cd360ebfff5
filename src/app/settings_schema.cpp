// The settings file's key tables and the decoding of the scrape settings.
#include "app/settings_schema.h"

#include <utility>

#include "logging/logger.h"

namespace skelvar::app {

// Each key is bound to a field of `c` by pointer, so decode with the returned schema while `c` is
// still alive; decoding writes into `c` directly.
yaml::Schema ExporterSchema(shell::ExporterSettings& c) {
  yaml::Schema log("logger.Config");
  log.String("level", &c.Logging.Level)
      .String("log_path", &c.Logging.LogPath)
      .String("max_size", &c.Logging.MaxSize)
      .Duration("max_age", &c.Logging.MaxAge);
  yaml::Schema schema("exporter.Config");
  // The logging keys sit under a nested "log" mapping; the other keys are top-level.
  schema.Mapping("log", std::move(log))
      .String("address", &c.Address)
      .Int64("port", &c.Port)
      .String("metricsPath", &c.MetricsPath)
      .Duration("read_timeout", &c.ReadTimeout)
      .Duration("idle_timeout", &c.IdleTimeout)
      .Duration("write_timeout", &c.WriteTimeout)
      .String("web_config_file", &c.WebConfigFile);
  return schema;
}

yaml::Schema ScrapeSettingsSchema(shell::ScrapeSettings& s) {
  yaml::Schema schema("config.Settings");
  schema.String("scrape_uri", &s.ScrapeUri).Bool("insecure", &s.Insecure);
  return schema;
}

Error Unpack(const shell::SettingsFile& file, shell::ScrapeSettings& target) {
  // A missing file is not an error: `target` is left untouched and SetUp goes on with its values.
  if (!file.found()) {
    log::Errorf("{} file not found", file.path());
    log::Debugf("Use default config");
    return {};
  }
  if (file.open_error()) {
    log::Errorf("Failed to open config file: {}", file.open_error());
    return file.open_error();
  }
  // Returned without logging here; SetUp logs whatever comes back.
  if (file.read_error()) return file.read_error();
  // Unlike loadConfig's decode, which passes kNoError, an empty document is reported as an error
  // here.
  return yaml::Decode(file.document(), ScrapeSettingsSchema(target), yaml::EmptyInput::kEOF);
}

}  // namespace skelvar::app
