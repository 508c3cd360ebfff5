// Loading the consumer configuration from a file: paths, byte-order mark, positions that
// name the file, system errors, and the example file shipped with the project.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>
#include <string>

#include "consumer_config/config.h"
#include "consumer_config/gitconfig.h"

namespace skelvar::consumer_config {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "skelvar-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, ReadsFileAndSkipsByteOrderMark) {
  const std::string text = "[rabbitmq]\nhost = broker\n[prefetch]\ncount = 9\n";
  for (const std::string& content : {text, "\xef\xbb\xbf" + text}) {
    auto result = LoadAndParse(Write("c.conf", content));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ((*result)->RabbitMq.Host, "broker");
    EXPECT_EQ((*result)->Prefetch.Count, 9);
  }
  // Columns count from after the mark.
  auto result = LoadAndParse(Write("bom.conf", "\xef\xbb\xbf[rabbit_mq]\n"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            (dir_ / "bom.conf").string() + ":1:8: illegal character U+005F '_'");
}

TEST_F(ConfigFileTest, SyntaxErrorsNameTheFile) {
  const std::string path = Write("bad.conf", "[rabbitmq]\nhost = \"open\n");
  auto result = LoadAndParse(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), path + ":2:8: string not terminated");
  // Value errors and warnings carry no position.
  result = LoadAndParse(Write("warn.conf", "[rabbitmq]\nstrictfailure\n"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "warning:\ncan't store data at section \"rabbitmq\", variable \"strictfailure\"\n");
}

TEST_F(ConfigFileTest, RelativePathIsTakenFromWorkingDirectory) {
  Write("rel.conf", "[rabbitmq]\nqueue = q\n[logs]\n_\n");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto result = LoadAndParse("./sub/../rel.conf");
  auto missing = LoadAndParse("missing.conf");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(result.ok());
  // The position names the absolute, cleaned path.
  const std::string abs = fs::canonical(dir_).string() + "/rel.conf";
  EXPECT_EQ(result.error().text(), abs + ":4:1: illegal character U+005F '_'");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "open " + fs::canonical(dir_).string() + "/missing.conf: no such file or directory");
}

TEST_F(ConfigFileTest, UnknownWorkingDirectoryStopsRelativePaths) {
  const fs::path gone = dir_ / "gone";
  ASSERT_TRUE(fs::create_directory(gone));
  Write("gone/c.conf", "[rabbitmq]\n");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  fs::remove_all(gone);
  auto relative = LoadAndParse("c.conf");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text(), "getwd: no such file or directory");
}

TEST_F(ConfigFileTest, SystemErrorsAreReturnedUnchanged) {
  const std::string missing = (dir_ / "missing.conf").string();
  auto result = LoadAndParse(missing);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(result.error().Is(ErrorKind::kSystem));
  EXPECT_EQ(result.error().code(), ENOENT);

  // A directory opens but cannot be read.
  result = LoadAndParse(dir_.string());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "read " + dir_.string() + ": is a directory");

  if (geteuid() != 0) {  // root reads files whatever their mode
    const std::string locked = Write("locked.conf", "[rabbitmq]\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    result = LoadAndParse(locked);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "open " + locked + ": permission denied");
  }
}

// Records which keys a text sets, through the same reader the loader uses.
class KeyRecorder : public gitconfig::Handler {
 public:
  Error OnSection(const std::string&, const std::string&) override { return Error(); }
  Error OnVariable(const std::string& section, const std::string&, const std::string& name,
                   bool, const std::string&) override {
    keys.insert(Lower(section) + "." + Lower(name));
    return Error();
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::set<std::string> keys;
};

TEST(ExampleFileTest, UsesEverySectionAndKeyAndLoadsCleanly) {
  const std::string path = std::string(SKELVAR_SOURCE_DIR) + "/examples/consumer.conf";
  auto result = LoadAndParse(path);
  ASSERT_TRUE(result.ok()) << result.error().text();
  Config& c = **result;
  EXPECT_EQ(c.AmqpUrl(), "amqp://worker:s3cr;t%23@rabbit.internal:5672/jobs");
  EXPECT_EQ(c.RoutingKeys(),
            (std::vector<std::string>{"thumbnails.create", "thumbnails.refresh", ""}));

  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  KeyRecorder recorder;
  ASSERT_FALSE(gitconfig::Read(text, path, recorder));
  const std::set<std::string> all = {
      "rabbitmq.amqpurl", "rabbitmq.host", "rabbitmq.username", "rabbitmq.password",
      "rabbitmq.port", "rabbitmq.vhost", "rabbitmq.queue", "rabbitmq.compression",
      "rabbitmq.onfailure", "rabbitmq.stricfailure", "prefetch.count", "prefetch.global",
      "queuesettings.routingkey", "queuesettings.messagettl",
      "queuesettings.deadletterexchange", "queuesettings.deadletterroutingkey",
      "queuesettings.priority", "queuesettings.nodeclare", "queuesettings.durable",
      "queuesettings.exclusive", "queuesettings.autodelete", "queuesettings.nowait",
      "queuesettings.queuetype", "queuesettings.deliverylimit",
      "exchange.name", "exchange.autodelete", "exchange.type", "exchange.durable",
      "logs.error", "logs.info", "logs.nodatetime", "logs.verbose"};
  EXPECT_EQ(recorder.keys, all);
}

}  // namespace
}  // namespace skelvar::consumer_config
