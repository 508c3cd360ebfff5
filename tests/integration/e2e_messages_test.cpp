// Messages published to a real RabbitMQ reach the worker exactly as published, in every
// way of handing them over, and the exit code settles them as the policy says.
#include <amqp.h>

#include "integration/e2e_support.h"

namespace skelvar::e2e {
namespace {

// The properties every message of these tests is published with.
struct Published {
  std::string body;
  std::string message_id;
  std::string correlation_id = "corr-42";
  std::string content_type = "text/plain";
  std::string app_id = "e2e";
  uint64_t timestamp = 1700000000;
  std::string header_text = "h\u00e9llo <tag>";
  int32_t header_number = 42;
};

Error PublishWithProperties(const RabbitMq& broker, const std::string& queue, const Published& m) {
  amqp_table_entry_t entries[2];
  entries[0].key = amqp_cstring_bytes("x-text");
  entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[0].value.value.bytes = amqp_cstring_bytes(m.header_text.c_str());
  entries[1].key = amqp_cstring_bytes("x-number");
  entries[1].value.kind = AMQP_FIELD_KIND_I32;
  entries[1].value.value.i32 = m.header_number;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG |
                 AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_APP_ID_FLAG |
                 AMQP_BASIC_TIMESTAMP_FLAG | AMQP_BASIC_HEADERS_FLAG |
                 AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_PRIORITY_FLAG;
  props.content_type = amqp_cstring_bytes(m.content_type.c_str());
  props.message_id = amqp_cstring_bytes(m.message_id.c_str());
  props.correlation_id = amqp_cstring_bytes(m.correlation_id.c_str());
  props.app_id = amqp_cstring_bytes(m.app_id.c_str());
  props.timestamp = m.timestamp;
  props.delivery_mode = 2;
  props.priority = 3;
  props.headers.num_entries = 2;
  props.headers.entries = entries;
  return broker.Publish({"", queue}, m.body, 1, &props);
}

// Runs the exporter with `options` against a fresh queue, publishes `messages`, scrapes
// until the worker has recorded them all, and returns the records in arrival order.
std::vector<Record> RunMessages(ExporterOptions options, const std::vector<Published>& messages,
                                std::string* diagnostics) {
  RabbitMq* broker = Broker();
  if (broker == nullptr) return {};
  TempDir dir;
  std::string record = dir.path() + "/record.txt";
  options.url = broker->Uri();
  options.queue = QueueName();
  options.executable = RecordingWorker(dir) + " fixed-arg";
  options.env["E2E_RECORD"] = record;
  broker->DeleteQueue(options.queue);
  EXPECT_FALSE(broker->DeclareQueue(options.queue));
  Exporter exporter(dir, options);
  if (!exporter.ready()) {
    ADD_FAILURE() << exporter.Output();
    return {};
  }
  for (const Published& m : messages) {
    EXPECT_FALSE(PublishWithProperties(*broker, options.queue, m));
  }
  ScrapeUntil(exporter, 30s, [&] { return ReadRecords(record).size() >= messages.size(); });
  std::vector<Record> records = ReadRecords(record);
  EXPECT_EQ(records.size(), messages.size()) << exporter.Output();
  // Every message gets acknowledged: the queue ends with nothing ready or unacknowledged
  // while the exporter still runs.
  int depth = -1;
  WaitUntil(30s, [&] { return (depth = QueueDepth(*broker, options.queue)) == 0; });
  EXPECT_EQ(depth, 0) << exporter.Output();
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
  *diagnostics = exporter.Output();
  return records;
}

void ExpectProperties(const Record& r, const Published& m, const std::string& queue) {
  EXPECT_EQ(r.at("body"), m.body);
  EXPECT_EQ(r.at("args"), "fixed-arg");
  EXPECT_EQ(r.at("message_id"), m.message_id);
  EXPECT_EQ(r.at("correlation_id"), m.correlation_id);
  EXPECT_EQ(r.at("content_type"), m.content_type);
  EXPECT_EQ(r.at("app_id"), m.app_id);
  EXPECT_EQ(r.at("delivery_mode"), "2");
  EXPECT_EQ(r.at("priority"), "3");
  EXPECT_EQ(r.at("timestamp"), std::to_string(m.timestamp));
  EXPECT_EQ(r.at("header.x-text"), m.header_text);
  EXPECT_EQ(r.at("header.x-number"), std::to_string(m.header_number));
  EXPECT_EQ(r.at("info.routing_key"), queue);
  EXPECT_EQ(r.at("info.exchange"), "");
  EXPECT_EQ(r.at("info.redelivered"), "false");
  EXPECT_EQ(r.at("info.message_count"), "0");
  EXPECT_EQ(r.at("info.consumer_tag").rfind("ctag-", 0), 0u) << r.at("info.consumer_tag");
  EXPECT_EQ(r.count("envelope_keys"), 0u) << r.at("envelope_keys");
}

std::vector<Published> TwoMessages() {
  Published a;
  a.body = "id=1 first message with <markup> & \u00fcnicode";
  a.message_id = "m-1";
  Published b;
  b.body = "id=2 second";
  b.message_id = "m-2";
  b.header_text = "another";
  b.header_number = -7;
  return {a, b};
}

TEST(E2eMessages, EveryWayOfHandingOverDeliversWhatWasPublished) {
  struct Case {
    const char* name;
    bool pipe, metadata, compressed;
  };
  for (const Case& c : {Case{"argument, body only", false, false, false},
                        Case{"argument, with metadata", false, true, false},
                        Case{"argument, compressed", false, false, true},
                        Case{"argument, metadata and compressed", false, true, true},
                        Case{"pipe, metadata on descriptor 3", true, false, true}}) {
    SCOPED_TRACE(c.name);
    ExporterOptions options;
    options.pipe = c.pipe;
    options.include_metadata = c.metadata;
    options.consumer_conf =
        ConsumerConf("ignored-because-queue_name-wins",
                     std::string("Compression = ") + (c.compressed ? "true" : "false") + "\n");
    if (c.compressed && !c.pipe) options.env["E2E_COMPRESSED"] = "1";
    std::vector<Published> messages = TwoMessages();
    std::string output;
    std::vector<Record> records = RunMessages(options, messages, &output);
    ASSERT_EQ(records.size(), messages.size()) << output;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      const Record& r = records[i];
      EXPECT_EQ(r.at("mode"), c.pipe ? "pipe" : "argument");
      if (c.pipe || c.metadata) {
        ExpectProperties(r, messages[i], QueueName());
      } else {
        // The bare body: no metadata travels with it.
        EXPECT_EQ(r.at("body"), messages[i].body);
        EXPECT_EQ(r.at("args"), "fixed-arg");
        EXPECT_EQ(r.count("message_id"), 0u);
      }
    }
  }
}

// Headers with an empty key, at the top and nested, once brought the service down on every
// start: such a message is run like any other, and so is the next one.
TEST(E2eMessages, EmptyHeaderKeysAreCarriedLikeAnyOther) {
  RabbitMq* broker = Broker();
  ASSERT_NE(broker, nullptr);
  RecordedQueue q(*broker);
  ASSERT_FALSE(q.declare_error);
  q.options.pipe = true;
  Exporter exporter(q.dir, q.options);
  ASSERT_TRUE(exporter.ready()) << exporter.Output();

  amqp_table_entry_t inner[1];
  inner[0].key = amqp_empty_bytes;
  inner[0].value.kind = AMQP_FIELD_KIND_I32;
  inner[0].value.value.i32 = 1;
  amqp_table_entry_t headers[2];
  headers[0].key = amqp_empty_bytes;
  headers[0].value.kind = AMQP_FIELD_KIND_UTF8;
  headers[0].value.value.bytes = amqp_cstring_bytes("top");
  headers[1].key = amqp_cstring_bytes("n");
  headers[1].value.kind = AMQP_FIELD_KIND_TABLE;
  headers[1].value.value.table = amqp_table_t{1, inner};
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_HEADERS_FLAG;
  props.headers = amqp_table_t{2, headers};
  ASSERT_FALSE(broker->Publish({"", q.queue}, "id=1", 1, &props));
  ASSERT_FALSE(broker->Publish({"", q.queue}, "id=2", 1, nullptr));

  ScrapeUntil(exporter, 30s, [&] { return ReadRecords(q.record).size() >= 2; });
  std::vector<Record> records = ReadRecords(q.record);
  ASSERT_EQ(records.size(), 2u) << exporter.Output();
  EXPECT_EQ(records[0].at("body"), "id=1");
  EXPECT_EQ(records[0].at("header."), "top");
  EXPECT_EQ(records[0].at("header.n"), R"({"": 1})");
  EXPECT_EQ(records[1].at("body"), "id=2");
  int depth = -1;
  WaitUntil(30s, [&] { return (depth = QueueDepth(*broker, q.queue)) == 0; });
  EXPECT_EQ(depth, 0) << exporter.Output();
  EXPECT_EQ(exporter.Stop(), 0) << exporter.Output();
}

}  // namespace
}  // namespace skelvar::e2e
