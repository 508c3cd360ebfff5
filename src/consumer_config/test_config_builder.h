// Test and benchmark only: builds a Config as a consumer configuration file with the given
// keys would, for tests of the layers that read the record (a table that varies one key
// per case). The keys go through the reader itself, so a built record holds nothing a file
// could not give. Not for the service: it reads files (config.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "consumer_config/config.h"

namespace skelvar::consumer_config {

class TestConfigBuilder {
 public:
  // `key` is "section.variable" as the file spells it in any letter case
  // ("queuesettings.nodeclare"), `value` the text after "="; any text goes (it is quoted).
  // A later value of a key replaces an earlier one, except that each value of
  // `queuesettings.routingkey` adds a key.
  TestConfigBuilder& Set(std::string_view key, std::string_view value);

  // The record, or the reader's error for a key or value it refuses (positions count the
  // lines of the text the keys were written into, one key per line).
  Result<std::shared_ptr<Config>> Build() const;

 private:
  std::string text_;
};

}  // namespace skelvar::consumer_config
