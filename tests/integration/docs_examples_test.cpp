// The example files and workers that the documents hand out, and the texts that
// docs/configuration.md and docs/debian.md quote, against the built exporter and a broker:
// each file is used as shipped, with only its ports, paths and broker address replaced.
#include <sys/stat.h>

#include <optional>

#include "integration/docs_support.h"

namespace skelvar::docs {
namespace {

// `text` with every `from` replaced; fails the test when `from` is not there, so that a
// file that changed is noticed rather than run as it is.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no \"" << from << "\" to replace";
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Lines of the exporter's output that report a problem, in either layout.
std::vector<std::string> ProblemLines(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    for (const char* mark :
         {"level=warning", "level=error", "[WARNING]", "[ERROR]", "Failed to write"}) {
      if (line.find(mark) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// The example settings and consumer configuration, as shipped but for the port, the paths
// under /var/log and the broker's address, against a broker with the example's user,
// password and virtual host: start-up and a whole consume cycle (the example's exchange,
// bindings, dead-letter and priority arguments) without one warning or error.
TEST(DocsExamplesTest, SettingsAndConsumerConfigurationLoadWithoutAWarning) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  for (const std::vector<std::string>& ctl :
       {std::vector<std::string>{"add_vhost", "jobs"},
        {"add_user", "worker", "s3cr;t#"},
        {"set_permissions", "-p", "jobs", "worker", ".*", ".*", ".*"}}) {
    auto out = broker->Ctl(ctl);
    ASSERT_TRUE(out.ok() || out.error().text().find("already exists") != std::string::npos)
        << out.error().text();
  }
  TempDir dir;
  std::string consumer = ReadFile(kSource + "/examples/consumer.conf");
  consumer = Replaced(consumer, "Host = rabbit.internal", "Host = 127.0.0.1");
  consumer = Replaced(consumer, "Port = 5672", "Port = " + std::to_string(broker->port()));
  consumer = Replaced(consumer, "/var/log/skelvar-exporter", dir.path());
  std::string consumer_path = dir.Write("consumer.conf", consumer);

  std::string settings = ReadFile(kSource + "/examples/skelvar-exporter.yaml");
  settings = Replaced(settings, "\nport: 8080\n", "\nport: @PORT@\n");
  settings = Replaced(settings, "log_path: /var/log/exporter.log", "log_path: @DIR@/exporter.log");
  settings = Replaced(settings, "configuration: \"\"", "configuration: " + consumer_path);
  Exporter exporter(dir, {.settings = settings, .header = false});
  ASSERT_TRUE(exporter.Serving()) << exporter.Transcript();
  EXPECT_EQ(exporter.Scrape().status, 200);
  EXPECT_TRUE(exporter.Shows("Succeeded registering consumer. Waiting for messages..."))
      << exporter.Transcript();
  EXPECT_EQ(exporter.Stop(), 0);
  EXPECT_EQ(ProblemLines(exporter.Transcript()), std::vector<std::string>{})
      << exporter.Transcript();
  auto queues = broker->Ctl({"list_queues", "-p", "jobs", "name", "arguments"});
  ASSERT_TRUE(queues.ok()) << queues.error().text();
  EXPECT_NE(queues->find("x-max-priority"), std::string::npos) << *queues;
  EXPECT_NE(queues->find("x-dead-letter-exchange"), std::string::npos) << *queues;
}

// The README's worker block: the sh block that is a script.
std::string ReadmeWorker() {
  const std::string readme = DocText("README.md");
  const std::string start = "```sh\n#!/bin/sh\n";
  size_t at = readme.find(start);
  if (at == std::string::npos) return "";
  at += 6;
  return readme.substr(at, readme.find("```", at) - at);
}

// Each worker the documents hand out takes one published message through the exporter:
// executed, counted with exit code 0, and its work done.
TEST(DocsExamplesTest, TheWorkersProcessAMessage) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  const std::string readme_worker = ReadmeWorker();
  ASSERT_FALSE(readme_worker.empty()) << "README.md has no sh block that starts with #!/bin/sh";
  struct Case {
    std::string name;
    std::string executable;  // "" : the README's worker
    std::string settings;
    std::string work_file;  // relative to the case's directory
    std::string work;       // what it holds after the message
  } cases[] = {
      {"examples/worker.sh with the metadata envelope", kSource + "/examples/worker.sh",
       "include_metadata: true\n", "record", "\"body\":\"hello from the docs\""},
      {"examples/worker.py in pipe mode", kSource + "/examples/worker.py", "pipe: true\n", "record",
       "\"body\": \"hello from the docs\""},
      {"the README's worker", "", "", "jobs.log", "got: hello from the docs\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string queue = "docs.workers." + std::to_string(n++);
    (void)broker->DeleteQueue(queue);
    ASSERT_FALSE(broker->DeclareQueue(queue));
    std::string executable =
        c.executable.empty() ? Script(dir, "worker", readme_worker) : c.executable;
    Exporter exporter(dir, {.settings = "url: " + broker->Uri() + "\nqueue_name: " + queue +
                                        "\nexecutable: " + executable + "\n" + c.settings,
                            .env = {{"WORKER_RECORD", dir.path() + "/record"},
                                    {"WORKER_STATE", dir.path() + "/state"},
                                    {"HOME", dir.path()},
                                    // Debian's python3, not a version manager's shim.
                                    {"PATH", "/usr/bin:/bin"}}});
    ASSERT_TRUE(exporter.Serving()) << exporter.Transcript();
    ASSERT_FALSE(broker->Publish(ToQueue(queue), "hello from the docs"));
    std::optional<double> executed;
    WaitUntil(30s, [&] {
      executed = Sample(exporter.Scrape().body, "skelvar_process_total{exit_code=\"0\"}");
      return executed.has_value();
    });
    EXPECT_EQ(executed, 1.0) << exporter.Transcript();
    EXPECT_NE(ReadFile(dir.path() + "/" + c.work_file).find(c.work), std::string::npos)
        << ReadFile(dir.path() + "/" + c.work_file);
    EXPECT_EQ(exporter.Stop(), 0);
  }
}

// docs/debian.md: the package's settings file differs from the built-in defaults in the
// log path and in exporter_metrics. The log path is what the unit's sandbox needs; the
// exporter's own metrics show in the scrape, which they do not with the example file.
TEST(DocsTextsTest, ThePackagesSettingsTurnOnTheExportersOwnMetrics) {
  EXPECT_NE(Squeezed(DocText("docs/debian.md"))
                .find("every key at its default except `log.log_path` and `exporter_metrics`"),
            std::string::npos);
  struct Case {
    std::string file, log_path;
    bool own_metrics;
  } cases[] = {
      {"examples/skelvar-exporter.yaml", "/var/log/exporter.log", false},
      {"debian/conf/skelvar-exporter.yaml", "/var/log/skelvar-exporter/exporter.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    std::string settings = ReadFile(kSource + "/" + c.file);
    settings = Replaced(settings, "\nport: 8080\n", "\nport: @PORT@\n");
    settings = Replaced(settings, "log_path: " + c.log_path, "log_path: @DIR@/exporter.log");
    Exporter exporter(dir, {.settings = settings, .header = false});
    ASSERT_TRUE(exporter.Serving()) << exporter.Transcript();
    std::string body = exporter.Scrape().body;
    EXPECT_EQ(body.find("\nskelvar_exporter_build_info{") != std::string::npos, c.own_metrics)
        << body;
    EXPECT_TRUE(Sample(body, "skelvar_process_duration_seconds_count").has_value()) << body;
    EXPECT_EQ(exporter.Stop(), 0);
  }
}

// The settings and consumer file of a scrape that only reads its consumer configuration:
// the broker it would dial next is never reached.
Setup ParseOnly(const std::string& consumer_path) {
  return {.settings = "url: amqp://127.0.0.1:1/\nexecutable: /bin/true\nconfiguration: " +
                      consumer_path + "\n"};
}

// docs/configuration.md on a consumer configuration that does not load: "warning:" for one
// unknown name, "warnings:" for more, one line per unknown key, and identical lines for
// an unknown section.
TEST(DocsTextsTest, ConsumerConfigurationFailuresAreQuotedAsLogged) {
  const std::string doc = Squeezed(DocText("docs/configuration.md"));
  struct Case {
    std::string conf;
    std::vector<std::string> quotes;
    std::string repeated;  // a line that comes more than once, one after the other
  } cases[] = {
      {"[RabbitMq]\nBogus = 1\n",
       {"failed parsing configuration: warning:",
        "can't store data at section \"S\", variable \"V\""},
       ""},
      {"[RabbitMq]\nBogus = 1\nOther = 2\n",
       {"failed parsing configuration: warnings:",
        "can't store data at section \"S\", variable \"V\"",
        "can't store data at section \"S\", variable \"V\""},
       ""},
      {"[Nosuch]\nKey = 1\n",
       {"failed parsing configuration: warnings:", "can't store data at section \"S\""},
       "can't store data at section \"Nosuch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    for (const std::string& quote : c.quotes) {
      EXPECT_NE(doc.find(quote), std::string::npos) << "docs/configuration.md lacks " << quote;
    }
    TempDir dir;
    Exporter exporter(dir, ParseOnly(dir.Write("consumer.conf", c.conf)));
    ASSERT_TRUE(exporter.Serving()) << exporter.Transcript();
    exporter.Scrape();
    EXPECT_TRUE(exporter.Shows("failed to load configuration"));
    EXPECT_EQ(exporter.Stop(), 0);
    EXPECT_EQ(MissingInOrder(exporter.Transcript(), c.quotes), "") << exporter.Transcript();
    if (!c.repeated.empty()) {
      std::string twice = c.repeated + "\n" + c.repeated + "\n";
      EXPECT_NE(exporter.Transcript().find(twice), std::string::npos) << exporter.Transcript();
    }
  }
}

// docs/configuration.md: the [Logs] files are created with mode 0660 less the umask.
TEST(DocsTextsTest, CommandLogsAreCreatedWithTheModeTheDocumentGives) {
  EXPECT_NE(Squeezed(DocText("docs/configuration.md"))
                .find("created with mode 0660 less the umask: 0640 under the usual umask 022 "
                      "and the unit's 0027"),
            std::string::npos);
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  struct Case {
    std::string umask;
    mode_t mode;
  } cases[] = {{"022", 0640}, {"0027", 0640}, {"0", 0660}};
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + c.umask);
    TempDir dir;
    std::string conf = dir.Write("consumer.conf", "[Logs]\nInfo = " + dir.path() +
                                                      "/command.log\nError = " + dir.path() +
                                                      "/command-error.log\n");
    Exporter exporter(
        dir, {.settings = "url: " + broker->Uri() + "\nqueue_name: docs.logs\n" +
                          "executable: /bin/true\nconfiguration: " + conf + "\n",
              .wrapper = {"/bin/sh", "-c", "umask " + c.umask + " && exec \"$0\" \"$@\""}});
    ASSERT_TRUE(exporter.Serving()) << exporter.Transcript();
    exporter.Scrape();
    EXPECT_TRUE(exporter.Shows("Succeeded registering consumer")) << exporter.Transcript();
    EXPECT_EQ(exporter.Stop(), 0);
    for (const char* name : {"/command.log", "/command-error.log"}) {
      struct stat st;
      ASSERT_EQ(::stat((dir.path() + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << name;
    }
  }
}

}  // namespace
}  // namespace skelvar::docs
