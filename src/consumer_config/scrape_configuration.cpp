#include "consumer_config/scrape_configuration.h"

#include <utility>

#include "common/ascii.h"
#include "logging/logger.h"

namespace skelvar::consumer_config {

Result<std::shared_ptr<Config>> configuration(const std::string& path) {
  if (path.empty()) return CreateFromString("");
  return LoadAndParse(path);
}

Result<std::shared_ptr<Config>> LoadConfiguration(const shell::SkelvarConfig* settings) {
  if (settings == nullptr || !shell::NamesWork(*settings)) {
    static constexpr const char* kMissing =
        "configuration file or url or queue or executable must be specified";
    log::Errorf("{}", kMissing);
    return Error::New(kMissing);
  }
  auto config = configuration(settings->Configuration);
  if (!config.ok()) {
    log::Errorf("failed parsing configuration: {}", config.error());
    return Error::Wrap("failed parsing configuration: " + config.error().text(), config.error());
  }
  std::shared_ptr<Config> c = std::move(config).value();
  // A `url` of blanks only is a list of no URLs: the same as no `url`.
  if (!ascii::SplitBlanks(settings->Url).empty()) c->RabbitMq.AmqpUrl = settings->Url;
  if (!settings->Queue_name.empty()) c->RabbitMq.Queue = settings->Queue_name;
  // These three win over the file in both directions.
  c->Logs.NoDateTime = settings->No_datetime;
  c->RabbitMq.Stricfailure = settings->Strict_exit_code;
  c->QueueSettings.Nodeclare = settings->No_declare;
  return c;
}

}  // namespace skelvar::consumer_config
