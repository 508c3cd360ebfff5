#include "shell/skelvar_config.h"

#include <cstdlib>

#include "shell/yaml_decode.h"

namespace skelvar::shell {

std::string SkelvarConfigPath() {
  const char* env = std::getenv("SKELVAR_COLLECTOR_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultConfigPath;
}

yaml::Schema SkelvarConfigSchema(SkelvarConfig& config) {
  yaml::Schema schema("metrics.SkelvarConfig");
  schema.String("url", &config.Url)
      .String("executable", &config.Executable)
      .String("configuration", &config.Configuration)
      .Bool("pipe", &config.Pipe)
      .Bool("strict_exit_code", &config.Strict_exit_code)
      .Bool("no_declare", &config.No_declare)
      .Bool("no_datetime", &config.No_datetime)
      .String("queue_name", &config.Queue_name)
      .Bool("include_metadata", &config.Include_metadata)
      .Duration("execution_timeout", &config.Execution_timeout)
      .Duration("stop_timeout", &config.Stop_timeout)
      .Int64("max_cycles", &config.Max_cycles)
      .Bool("exporter_metrics", &config.Exporter_metrics);
  return schema;
}

Result<SkelvarConfig> LoadSkelvarConfig(const SettingsFile& file) {
  if (file.error()) return file.error();
  SkelvarConfig config;
  if (Error err =
          yaml::Decode(file.document, SkelvarConfigSchema(config), yaml::EmptyInput::kNoError)) {
    return err;
  }
  return config;
}

Result<SkelvarConfig> LoadSkelvarConfig(const std::string& path) {
  return LoadSkelvarConfig(ReadSettingsFile(path));
}

}  // namespace skelvar::shell
