// The shipped settings files (examples/skelvar-exporter.yaml and the package's conffile)
// against the decoders' own key tables: each file names every key the exporter reads, no
// other, each at its built-in default, except where the package must differ.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>

#include "app/settings_schema.h"
#include "common/file_io.h"
#include "shell/skelvar_config.h"

namespace skelvar::app {
namespace {

// Dotted key ("log.level") to its value as text.
using Values = std::map<std::string, std::string>;

void Flatten(const yaml::Schema& schema, const std::string& prefix, Values& out) {
  using Kind = yaml::SchemaEntry::Kind;
  for (const yaml::SchemaEntry& e : schema.entries()) {
    const std::string name = prefix + e.key;
    switch (e.kind) {
      case Kind::kMapping:
        Flatten(*e.nested, name + ".", out);
        break;
      case Kind::kString:
        out[name] = *static_cast<const std::string*>(e.target);
        break;
      case Kind::kBool:
        out[name] = *static_cast<const bool*>(e.target) ? "true" : "false";
        break;
      case Kind::kInt64:
        out[name] = std::to_string(*static_cast<const int64_t*>(e.target));
        break;
      case Kind::kDuration: {
        const auto* d = static_cast<const std::chrono::nanoseconds*>(e.target);
        out[name] = std::to_string(d->count()) + "ns";
        break;
      }
      case Kind::kStringList:
      case Kind::kText:
        ADD_FAILURE() << name << ": the settings files have no key of this kind yet";
        break;
    }
  }
}

// The three records one settings file fills, at their built-in defaults: the exporter
// settings, the scrape settings and the collector settings.
struct Records {
  shell::ExporterSettings exporter = shell::kDefaultExporterSettings;
  shell::ScrapeSettings scrape;
  shell::SkelvarConfig collector;

  // Every key the decoders know, with the value the records hold for it.
  Values Flat() {
    Values out;
    Flatten(ExporterSchema(exporter), "", out);
    Flatten(ScrapeSettingsSchema(scrape), "", out);
    Flatten(shell::SkelvarConfigSchema(collector), "", out);
    return out;
  }

  // Decodes `text` over the records, as the exporter's three readers do.
  void Decode(const std::string& text) {
    for (const yaml::Schema& schema : {ExporterSchema(exporter), ScrapeSettingsSchema(scrape),
                                       shell::SkelvarConfigSchema(collector)}) {
      Error err = yaml::Decode(text, schema, yaml::EmptyInput::kNoError);
      EXPECT_FALSE(err) << schema.type_name() << ": " << err.text();
    }
  }
};

// The keys a YAML text holds, nested mappings as dotted names, whatever the decoders know.
void FileKeys(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& item : node) {
    const std::string key = prefix + item.first.as<std::string>();
    if (item.second.IsMap()) {
      FileKeys(item.second, key + ".", out);
    } else {
      out.insert(key);
    }
  }
}

std::set<std::string> KeysOf(const Values& values) {
  std::set<std::string> keys;
  for (const auto& [key, value] : values) keys.insert(key);
  return keys;
}

TEST(ExampleSettingsTest, EveryKeyOnceAtItsDefaultSaveWhereThePackageMustDiffer) {
  struct Case {
    std::string file;
    // Keys whose value differs from the default on purpose; the file says why.
    std::set<std::string> differ;
  };
  const std::string source = SKELVAR_SOURCE_DIR;
  for (const Case& c :
       {Case{"examples/skelvar-exporter.yaml", {}},
        // The unit's sandbox lets the service write only under its own
        // directories; the package's alert rules need the exporter's own
        // metrics.
        Case{"debian/conf/skelvar-exporter.yaml", {"log.log_path", "exporter_metrics"}}}) {
    SCOPED_TRACE(c.file);
    Result<std::string> text = ReadFile(source + "/" + c.file);
    ASSERT_TRUE(text.ok()) << text.error().text();

    const Values defaults = Records().Flat();
    std::set<std::string> in_file;
    FileKeys(YAML::Load(*text), "", in_file);
    EXPECT_EQ(in_file, KeysOf(defaults)) << "the file's keys (left) against the decoders' keys";

    Records decoded;
    decoded.Decode(*text);
    const Values values = decoded.Flat();
    for (const auto& [key, want] : defaults) {
      if (c.differ.count(key) != 0) {
        EXPECT_NE(values.at(key), want) << key << " is at its default: take it off the list";
      } else {
        EXPECT_EQ(values.at(key), want) << key << " is not at its built-in default";
      }
    }
  }
}

}  // namespace
}  // namespace skelvar::app
