/*
 * Locates, describes and loads the collector settings. The path comes from the environment or the
 * fixed default, and one schema table binds each key to a field. Loading decodes a SettingsFile's
 * parsed document through that table. CollectorKeysNotInForce decodes the same document into a
 * fresh record and compares it, entry by entry, with the record in force through a second schema
 * built from the same table.
 */
#include "shell/skelvar_config.h"

#include <algorithm>
#include <cstdlib>

#include "common/ascii.h"
#include "shell/yaml_decode.h"

namespace skelvar::shell {

std::string SkelvarConfigPath() {
  const char* env = std::getenv("SKELVAR_COLLECTOR_CONFIG");
  // An empty variable counts as unset, so the fixed path is read.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultConfigPath;
}

// The schema holds pointers into `config`, so `config` must outlive every use of the returned
// schema; CollectorKeysNotInForce keeps `theirs` and `ours` alive beside their schemas.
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

bool NamesWork(const SkelvarConfig& config) {
  // SplitBlanks makes a URL of only blanks count as none, while the other fields count as soon as
  // they are non-empty, even when they hold only blanks.
  return !ascii::SplitBlanks(config.Url).empty() || !config.Executable.empty() ||
         !config.Configuration.empty() || !config.Queue_name.empty();
}

namespace {

// The fields of one schema entry in two records decoded by the same schema.
bool SameValue(const yaml::SchemaEntry& a, const yaml::SchemaEntry& b) {
  using Kind = yaml::SchemaEntry::Kind;
  switch (a.kind) {
    case Kind::kString:
      return *static_cast<const std::string*>(a.target) ==
             *static_cast<const std::string*>(b.target);
    case Kind::kBool:
      return *static_cast<const bool*>(a.target) == *static_cast<const bool*>(b.target);
    case Kind::kInt64:
      return *static_cast<const int64_t*>(a.target) == *static_cast<const int64_t*>(b.target);
    case Kind::kDuration:
      return *static_cast<const std::chrono::nanoseconds*>(a.target) ==
             *static_cast<const std::chrono::nanoseconds*>(b.target);
    case Kind::kStringList:
    case Kind::kText:
    case Kind::kMapping:
      break;
  }
  return false;  // no collector key is of these kinds
}

}  // namespace

std::vector<std::string> CollectorKeysNotInForce(const SettingsFile& file,
                                                 const SkelvarConfig* in_force) {
  std::vector<std::string> keys;
  // A file that could not be opened or read sets no keys, so nothing is listed.
  if (file.error()) return keys;
  // A file the collector would refuse as a whole (a value of the wrong type) puts none of
  // its keys in force, so every one of them is listed; otherwise those whose values differ.
  SkelvarConfig theirs;
  const yaml::Schema their_schema = SkelvarConfigSchema(theirs);
  // Decode returns an error on any failure, so `refused` is true for a type mismatch or a
  // duplicate key. A syntax error also refuses, but TopLevelKeys then yields no keys, so nothing
  // is listed. An empty document gives no error here.
  const bool refused =
      static_cast<bool>(yaml::Decode(file.document(), their_schema, yaml::EmptyInput::kNoError));
  // Without settings in force, the defaults of a new SkelvarConfig are compared. For example,
  // `max_cycles: 32` in the file equals kDefaultMaxCycles and is not listed, while `max_cycles: 8`
  // is.
  SkelvarConfig ours = in_force != nullptr ? *in_force : SkelvarConfig();
  const yaml::Schema our_schema = SkelvarConfigSchema(ours);
  for (const std::string& key : file.document().TopLevelKeys()) {
    const yaml::SchemaEntry* theirs_entry = their_schema.Find(key);
    if (theirs_entry == nullptr) continue;  // another reader's key, or unknown
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;  // written twice
    if (refused || !SameValue(*theirs_entry, *our_schema.Find(key))) keys.push_back(key);
  }
  return keys;
}

Result<SkelvarConfig> LoadSkelvarConfig(const SettingsFile& file) {
  if (file.error()) return file.error();
  SkelvarConfig config;
  if (Error err =
          yaml::Decode(file.document(), SkelvarConfigSchema(config), yaml::EmptyInput::kNoError)) {
    return err;
  }
  return config;
}

Result<SkelvarConfig> LoadSkelvarConfig(const std::string& path) {
  return LoadSkelvarConfig(ReadSettingsFile(path));
}

}  // namespace skelvar::shell
