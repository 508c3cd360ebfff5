// The collector settings as the start-up report sees them: which keys a settings file
// sets, whether they name anything to consume, which of them are not in force, and
// whether two paths name one file.
#include "shell/skelvar_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/settings.h"
#include "shell/yaml_decode.h"

namespace skelvar::shell {
namespace {

// A settings file as ReadSettingsFile leaves it after reading `text`.
SettingsFile FileWith(const std::string& text) {
  return SettingsFile::TEST_FromText("/settings.yaml", text);
}

// A text that fails to decode is reported as a test failure and gives a default SkelvarConfig, so
// the case still runs.
SkelvarConfig Decoded(const std::string& text) {
  Result<SkelvarConfig> config = LoadSkelvarConfig(FileWith(text));
  EXPECT_TRUE(config.ok()) << text << ": " << config.error().text();
  return config.ok() ? *config : SkelvarConfig();
}

// TopLevelKeys lists the root mapping's keys in file order, repeats included (url, url). Empty,
// comment-only, list-rooted or unparsable text gives none.
TEST(SkelvarConfigTest, TopLevelKeysInTheFilesOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"port: 1\nurl: x\nlog:\n  level: info\n", {"port", "url", "log"}},
      {"", {}},
      {"# only a comment\n", {}},
      {"- url\n- port\n", {}},  // a list, no mapping
      {"url: [x\n", {}},        // does not parse
      {"url: x\nurl: y\n", {"url", "url"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yaml::Document::Parse(c.text).TopLevelKeys(), c.keys) << c.text;
  }
}

// NamesWork is true once any of url, executable, configuration or queue_name has a value. A url
// made of blanks does not count, and switches such as pipe or max_cycles alone are not enough.
TEST(SkelvarConfigTest, NamesWorkWithAUrlAnExecutableAFileOrAQueue) {
  struct Case {
    std::string text;
    bool names_work;
  } cases[] = {
      {"", false},
      {"url: \"  \"\n", false},  // blanks only are no URL
      {"pipe: true\nstrict_exit_code: true\nmax_cycles: 3\n", false},
      {"url: amqp://127.0.0.1/\n", true},
      {"executable: /bin/true\n", true},
      {"configuration: /etc/consumer.conf\n", true},
      {"queue_name: jobs\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NamesWork(Decoded(c.text)), c.names_work) << c.text;
}

// CollectorKeysNotInForce lists, in file order, the collector keys whose file value differs from
// the loaded settings, or from the defaults when none are loaded; keys of other readers, such as
// port and log, never appear. In the duration case 1m equals the loaded 60s and is left out, while
// max_cycles 2, pipe yes and execution_timeout 5s differ. A file the collector would reject lists
// all its collector keys, a repeated key appears once, and an unparsable file lists nothing.
TEST(SkelvarConfigTest, KeysNotInForceAreTheOnesWhoseValueDiffers) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> in_force;  // nullopt: no settings loaded
    std::vector<std::string> want;
  } cases[] = {
      {"other readers' keys and equal values are left out",
       "port: 1\nurl: amqp://a/\nqueue_name: q\nlog:\n  level: info\n",
       "url: amqp://a/\n",
       {"queue_name"}},
      {"without settings every set key counts",
       "queue_name: q\nurl: amqp://a/\n",
       std::nullopt,
       {"queue_name", "url"}},
      {"keys at their defaults change nothing without settings",
       "pipe: false\nmax_cycles: 32\nstop_timeout: 30s\nurl: \"\"\n",
       std::nullopt,
       {}},
      {"each kind compared by value, a duration in any spelling",
       "stop_timeout: 1m\nmax_cycles: 2\npipe: yes\nexecution_timeout: 5s\n",
       "stop_timeout: 60s\n",
       {"max_cycles", "pipe", "execution_timeout"}},
      {"an emptied text differs", "queue_name: \"\"\n", "queue_name: q\n", {"queue_name"}},
      {"a wrong type makes the collector refuse the whole file: none of its keys would count",
       "max_cycles: many\nqueue_name: q\n",
       "queue_name: q\n",
       {"max_cycles", "queue_name"}},
      {"a key given twice rejects the mapping, for every reader: listed once",
       "queue_name: a\nqueue_name: b\n",
       std::nullopt,
       {"queue_name"}},
      {"a file that does not parse sets nothing", "queue_name: [q\n", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<SkelvarConfig> in_force;
    // The optional owns the decoded settings, so the pointer passed below stays valid for the
    // call; without settings the function gets nullptr.
    if (c.in_force) in_force = Decoded(*c.in_force);
    EXPECT_EQ(CollectorKeysNotInForce(FileWith(c.file), in_force ? &*in_force : nullptr), c.want)
        << c.name;
  }
  // A file recorded with a read error lists nothing, even though it carries text.
  SettingsFile unread = SettingsFile::TEST_FromText(
      "/settings.yaml", "queue_name: q\n", Error::New("open /settings.yaml: permission denied"));
  EXPECT_TRUE(CollectorKeysNotInForce(unread, nullptr).empty()) << "a file that was not read";
}

TEST(SkelvarConfigTest, SameFileByPathOrByTheFileAPathNames) {
  // mkdtemp replaces the XXXXXX in tmpl with a fresh name and creates that directory.
  char tmpl[] = "/tmp/skelvar-config-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string a = dir + "/a.yaml", copy = dir + "/copy.yaml", link = dir + "/link.yaml";
  std::ofstream(a) << "url: x\n";
  std::ofstream(copy) << "url: x\n";
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  // SameFile treats a symlink and a path through .. as the file they name, and treats a copy with
  // the same content as a different file. Two missing files match only when their paths are
  // identical. substr(5) drops the leading /tmp/, so the third path climbs to /tmp and back into
  // dir.
  struct Case {
    std::string left, right;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, link, true},
      {a, dir + "/../" + dir.substr(5) + "/a.yaml", true},
      {a, copy, false},
      {dir + "/missing.yaml", dir + "/missing.yaml", true},
      {dir + "/missing.yaml", dir + "/other-missing.yaml", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFile(ReadSettingsFile(c.left), ReadSettingsFile(c.right)), c.same)
        << c.left << " and " << c.right;
  }
  // Only the created files are removed; rmdir succeeds only once the directory is empty.
  for (const std::string& f : {a, copy, link}) ::unlink(f.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace skelvar::shell
