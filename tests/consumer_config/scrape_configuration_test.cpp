// The consumer configuration of one scrape: which collector settings replace the file's
// values, which win over it in both directions, and that each load reads the file afresh.
#include "consumer_config/scrape_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace skelvar::consumer_config {
namespace {

// LogCapture collects emitted log lines into lines_, which the defaults test requires to stay
// empty. TempDir keeps the written files for the life of each test.
class ScrapeConfigurationTest : public skelvar::testing::LogCapture {
 protected:
  // Writing the same name again replaces the file's content and returns the same path; the edit
  // test relies on this.
  std::string WriteFile(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  skelvar::testing::TempDir dir_;
};

TEST_F(ScrapeConfigurationTest, UrlAndQueueReplaceTheFilesOnlyWhenGiven) {
  std::string file =
      WriteFile("c.conf", "[RabbitMq]\nAmqpUrl = amqp://file:5672/\nQueue = file-queue\n");
  struct Case {
    std::string url, queue;
    std::string want_url, want_queue;
  };
  // A setting that is empty or only blanks leaves the file's value. Any other URL, even a
  // space-separated list, replaces the file's value exactly as written.
  for (const Case& c : std::vector<Case>{
           {"", "", "amqp://file:5672/", "file-queue"},
           {"amqp://yaml:5672/", "", "amqp://yaml:5672/", "file-queue"},
           {"", "yaml-queue", "amqp://file:5672/", "yaml-queue"},
           {"amqp://yaml:5672/", "yaml-queue", "amqp://yaml:5672/", "yaml-queue"},
           // A list replaces it as it stands; blanks only are no URL at all.
           {"amqp://y1/ amqp://y2/", "", "amqp://y1/ amqp://y2/", "file-queue"},
           {" \t ", "", "amqp://file:5672/", "file-queue"},
       }) {
    SCOPED_TRACE(c.url + " | " + c.queue);
    shell::SkelvarConfig settings;
    settings.Configuration = file;
    settings.Url = c.url;
    settings.Queue_name = c.queue;
    auto loaded = LoadConfiguration(&settings);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ((*loaded)->AmqpUrl(), c.want_url);
    EXPECT_EQ((*loaded)->QueueName(), c.want_queue);
  }
}

// Each file is paired with the opposite setting, so passing needs the settings to override the
// file both ways.
TEST_F(ScrapeConfigurationTest, TheThreeBooleansWinOverTheFileInBothDirections) {
  std::string all_true = WriteFile("true.conf",
                                   "[RabbitMq]\nStricfailure = true\n"
                                   "[QueueSettings]\nNodeclare = true\n"
                                   "[Logs]\nNoDateTime = true\n");
  std::string all_false = WriteFile("false.conf",
                                    "[RabbitMq]\nStricfailure = false\n"
                                    "[QueueSettings]\nNodeclare = false\n"
                                    "[Logs]\nNoDateTime = false\n");
  // No_declare and No_datetime come back inverted, as MustDeclareQueue and WithDateTime, while
  // Strict_exit_code comes back unchanged as Stricfailure.
  for (const auto& [file, setting] :
       std::vector<std::pair<std::string, bool>>{{all_true, false}, {all_false, true}}) {
    SCOPED_TRACE(file);
    shell::SkelvarConfig settings;
    settings.Configuration = file;
    settings.Strict_exit_code = setting;
    settings.No_declare = setting;
    settings.No_datetime = setting;
    auto loaded = LoadConfiguration(&settings);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ((*loaded)->Stricfailure(), setting);
    EXPECT_EQ((*loaded)->WithDateTime(), !setting);
    EXPECT_EQ((*loaded)->MustDeclareQueue(), !setting);
  }
}

TEST_F(ScrapeConfigurationTest, EmptyPathGivesTheBuiltInDefaults) {
  // An empty path must give the same values as parsing empty text, with prefetch 3 and a durable
  // queue.
  auto defaults = configuration("");
  ASSERT_TRUE(defaults.ok());
  auto reference = CreateFromString("");
  ASSERT_TRUE(reference.ok());
  EXPECT_EQ((*defaults)->AmqpUrl(), (*reference)->AmqpUrl());
  EXPECT_EQ((*defaults)->QueueName(), (*reference)->QueueName());
  EXPECT_EQ((*defaults)->PrefetchCount(), 3);
  EXPECT_TRUE((*defaults)->QueueIsDurable());

  // Only the executable set: the defaults, with the three booleans from the settings.
  shell::SkelvarConfig settings;
  settings.Executable = "/bin/true";
  settings.No_declare = true;
  settings.Strict_exit_code = true;
  settings.No_datetime = true;
  // With no Configuration path, loading still succeeds: it gives the defaults plus the three
  // settings, and logs nothing.
  auto loaded = LoadConfiguration(&settings);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ((*loaded)->AmqpUrl(), (*reference)->AmqpUrl());
  EXPECT_EQ((*loaded)->QueueName(), "");
  EXPECT_EQ((*loaded)->Onfailure(), 0);
  EXPECT_FALSE((*loaded)->Compression());
  EXPECT_TRUE((*loaded)->Stricfailure());
  EXPECT_FALSE((*loaded)->MustDeclareQueue());
  EXPECT_FALSE((*loaded)->WithDateTime());
  // The streamed front() is only evaluated on failure, that is, when lines_ is not empty.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
}

TEST_F(ScrapeConfigurationTest, ConsumerFileEditsTakeEffectAtTheNextLoad) {
  std::string file = WriteFile("c.conf", "[RabbitMq]\nQueue = first\n");
  shell::SkelvarConfig settings;
  settings.Configuration = file;
  auto first = LoadConfiguration(&settings);
  ASSERT_TRUE(first.ok());
  // The file is rewritten between loads. The first result must still say "first", so each load
  // builds its own Config from a fresh read.
  WriteFile("c.conf", "[RabbitMq]\nQueue = second\n");
  auto second = LoadConfiguration(&settings);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*first)->QueueName(), "first");
  EXPECT_EQ((*second)->QueueName(), "second");
}

}  // namespace
}  // namespace skelvar::consumer_config
