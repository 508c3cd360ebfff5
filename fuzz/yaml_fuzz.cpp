// The YAML settings readers: no document may crash the decoder or let a yaml-cpp exception
// escape, and a document that does not parse must leave every field as it was.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/yaml_decode.h"

namespace {

struct Settings {
  std::string level = "debug", path = "/var/log/exporter.log", size = "10MB", address = "127.0.0.1";
  std::chrono::nanoseconds age = std::chrono::hours(168);
  int64_t port = 8080;
  bool insecure = true;

  bool operator==(const Settings&) const = default;
};

skelvar::yaml::Schema SchemaFor(Settings& s) {
  skelvar::yaml::Schema log("logger.Config");
  log.String("level", &s.level)
      .String("log_path", &s.path)
      .String("max_size", &s.size)
      .Duration("max_age", &s.age);
  skelvar::yaml::Schema root("exporter.Config");
  root.Mapping("log", std::move(log))
      .String("address", &s.address)
      .Int64("port", &s.port)
      .Bool("insecure", &s.insecure);
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto empty : {skelvar::yaml::EmptyInput::kNoError, skelvar::yaml::EmptyInput::kEOF}) {
    Settings s;
    skelvar::Error err = skelvar::yaml::Decode(text, SchemaFor(s), empty);
    if (err && err.text().rfind("yaml: line ", 0) == 0 && !(s == Settings())) std::abort();
  }
  return 0;
}
