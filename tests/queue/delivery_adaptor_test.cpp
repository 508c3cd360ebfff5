// The delivery adaptor over messages that really went through the broker: properties,
// headers of every kind, delivery information, and settling on the arrival channel.
#include "queue/delivery_adaptor.h"

#include <future>
#include <optional>
#include <thread>

#include "broker_support.h"
#include "common/json.h"

namespace skelvar::queue::testing {
namespace {

class DeliveryTest : public BrokerTest {
 protected:
  // Publishes `count` messages with `props`, runs a cycle until `count` were processed,
  // stops it and returns what the processor saw.
  std::vector<Seen> RoundTrip(const std::string& queue, const amqp_basic_properties_t* props,
                              const std::string& body, std::shared_ptr<FakeProcessor> processor,
                              int count = 1, std::string* tag = nullptr) {
    auto config = MakeConfig(
        queue, [&](TestConfigBuilder& c) { c.Set("prefetch.count", std::to_string(count)); });
    auto consumer = NewConsumerFromConfig(*config, processor);
    EXPECT_TRUE(consumer.ok()) << consumer.error().text();
    if (!consumer.ok()) return {};
    if (tag != nullptr) *tag = (*consumer)->Tag();
    skelvar::testing::PublishOptions options;
    options.routing_key = queue;
    EXPECT_FALSE(broker_->Publish(options, body, count, props));
    auto result =
        std::async(std::launch::async, [c = *consumer] { return RunConsumeCycle(c, {}); });
    EXPECT_TRUE(processor->WaitForEntered(static_cast<size_t>(count)));
    (*consumer)->RequestStop();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    return processor->seen();
  }
};

TEST_F(DeliveryTest, MessageWithoutPropertiesGivesEmptyRecords) {
  std::string queue = Name();
  std::string tag;
  auto seen = RoundTrip(queue, nullptr, std::string("body\0with nul", 13),
                        std::make_shared<FakeProcessor>(), 1, &tag);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, std::string("body\0with nul", 13));
  const Properties& p = seen[0].properties;
  EXPECT_FALSE(p.Headers.has_value());
  EXPECT_EQ(p.ContentType, "");
  EXPECT_EQ(p.DeliveryMode, 0);
  EXPECT_EQ(p.Priority, 0);
  EXPECT_EQ(p.Timestamp, kGoZeroTimeUnix);
  EXPECT_EQ(p.AppID, "");
  auto json = PropertiesJson(p);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"application_headers\":null"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"timestamp\":\"0001-01-01T00:00:00Z\""), std::string::npos) << *json;
  const Info& info = seen[0].info;
  EXPECT_EQ(info.MessageCount, 0u);
  EXPECT_EQ(info.ConsumerTag, tag);
  EXPECT_EQ(info.DeliveryTag, 1u);
  EXPECT_FALSE(info.Redelivered);
  EXPECT_EQ(info.Exchange, "");
  EXPECT_EQ(info.RoutingKey, queue);
  EXPECT_FALSE(seen[0].settle_error);
}

TEST_F(DeliveryTest, EveryPropertyAndHeaderKindIsCarried) {
  amqp_table_entry_t inner[1];
  inner[0].key = amqp_cstring_bytes("inner");
  inner[0].value.kind = AMQP_FIELD_KIND_I32;
  inner[0].value.value.i32 = 7;
  amqp_field_value_t items[2];
  items[0].kind = AMQP_FIELD_KIND_UTF8;
  items[0].value.bytes = amqp_cstring_bytes("a");
  items[1].kind = AMQP_FIELD_KIND_I32;
  items[1].value.i32 = 1;
  static const char kRaw[] = {0, 1, 'h', 'i'};
  amqp_table_entry_t headers[8];
  headers[0].key = amqp_cstring_bytes("nested");
  headers[0].value.kind = AMQP_FIELD_KIND_TABLE;
  headers[0].value.value.table = amqp_table_t{1, inner};
  headers[1].key = amqp_cstring_bytes("list");
  headers[1].value.kind = AMQP_FIELD_KIND_ARRAY;
  headers[1].value.value.array = amqp_array_t{2, items};
  headers[2].key = amqp_cstring_bytes("raw");
  headers[2].value.kind = AMQP_FIELD_KIND_BYTES;
  headers[2].value.value.bytes = amqp_bytes_t{sizeof kRaw, const_cast<char*>(kRaw)};
  headers[3].key = amqp_cstring_bytes("flag");
  headers[3].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  headers[3].value.value.boolean = 1;
  headers[4].key = amqp_cstring_bytes("when");
  headers[4].value.kind = AMQP_FIELD_KIND_TIMESTAMP;
  headers[4].value.value.u64 = 0;
  headers[5].key = amqp_cstring_bytes("price");
  headers[5].value.kind = AMQP_FIELD_KIND_DECIMAL;
  headers[5].value.value.decimal = amqp_decimal_t{2, 1234};
  headers[6].key = amqp_cstring_bytes("big");
  headers[6].value.kind = AMQP_FIELD_KIND_I64;
  headers[6].value.value.i64 = -5;
  headers[7].key = amqp_cstring_bytes("none");
  headers[7].value.kind = AMQP_FIELD_KIND_VOID;

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG |
                 AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG |
                 AMQP_BASIC_PRIORITY_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                 AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_EXPIRATION_FLAG |
                 AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_TIMESTAMP_FLAG | AMQP_BASIC_TYPE_FLAG |
                 AMQP_BASIC_USER_ID_FLAG | AMQP_BASIC_APP_ID_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.content_encoding = amqp_cstring_bytes("gzip");
  props.headers = amqp_table_t{8, headers};
  props.delivery_mode = 2;
  props.priority = 4;
  props.correlation_id = amqp_cstring_bytes("corr");
  props.reply_to = amqp_cstring_bytes("replies");
  props.expiration = amqp_cstring_bytes("60000");
  props.message_id = amqp_cstring_bytes("id-1");
  props.timestamp = 0;
  props.type = amqp_cstring_bytes("kind");
  props.user_id = amqp_cstring_bytes("guest");
  props.app_id = amqp_cstring_bytes("app");

  auto seen = RoundTrip(Name(), &props, "{}", std::make_shared<FakeProcessor>());
  ASSERT_EQ(seen.size(), 1u);
  const Properties& p = seen[0].properties;
  EXPECT_EQ(p.ContentType, "application/json");
  EXPECT_EQ(p.ContentEncoding, "gzip");
  EXPECT_EQ(p.DeliveryMode, 2);
  EXPECT_EQ(p.Priority, 4);
  EXPECT_EQ(p.CorrelationID, "corr");
  EXPECT_EQ(p.ReplyTo, "replies");
  EXPECT_EQ(p.Expiration, "60000");
  EXPECT_EQ(p.MessageID, "id-1");
  EXPECT_EQ(p.Timestamp, 0);  // the epoch, not the zero time
  EXPECT_EQ(p.Type, "kind");
  EXPECT_EQ(p.UserID, "guest");
  EXPECT_EQ(p.AppID, "app");
  ASSERT_TRUE(p.Headers.has_value());
  const FieldTable& h = *p.Headers;
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(std::get<int32_t>(std::get<FieldTable>(h.at("nested").value).at("inner").value), 7);
  const auto& list = std::get<FieldValue::Array>(h.at("list").value);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<std::string>(list[0].value), "a");
  EXPECT_EQ(std::get<FieldValue::Bytes>(h.at("raw").value).data, std::string(kRaw, sizeof kRaw));
  EXPECT_TRUE(std::get<bool>(h.at("flag").value));
  EXPECT_EQ(std::get<FieldValue::Timestamp>(h.at("when").value).unix_seconds, 0);
  EXPECT_EQ(std::get<FieldValue::Decimal>(h.at("price").value).value, 1234);
  EXPECT_EQ(std::get<int64_t>(h.at("big").value), -5);
  EXPECT_TRUE(std::holds_alternative<FieldValue::Void>(h.at("none").value));

  auto json = PropertiesJson(p);
  ASSERT_TRUE(json.ok()) << json.error().text();
  for (const char* part : {"\"nested\":{\"inner\":7}", "\"list\":[\"a\",1]", "\"raw\":\"AAFoaQ==\"",
                           "\"price\":{\"Scale\":2,\"Value\":1234}", "\"none\":null"}) {
    EXPECT_NE(json->find(part), std::string::npos) << part << " in " << *json;
  }
  EXPECT_NE(json->find("\"timestamp\":\"" + FormatRFC3339Local(0) + "\""), std::string::npos)
      << *json;
}

TEST_F(DeliveryTest, EmptyHeaderKeysArriveAsAnyOtherKey) {
  amqp_table_entry_t inner[1];
  inner[0].key = amqp_empty_bytes;
  inner[0].value.kind = AMQP_FIELD_KIND_I32;
  inner[0].value.value.i32 = 2;
  amqp_table_entry_t headers[1];
  headers[0].key = amqp_empty_bytes;
  headers[0].value.kind = AMQP_FIELD_KIND_TABLE;
  headers[0].value.value.table = amqp_table_t{1, inner};
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_HEADERS_FLAG;
  props.headers = amqp_table_t{1, headers};
  auto seen = RoundTrip(Name(), &props, "poison?", std::make_shared<FakeProcessor>());
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].properties.Headers.has_value());
  auto json = PropertiesJson(seen[0].properties);
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_NE(json->find(R"("application_headers":{"":{"":2}})"), std::string::npos) << *json;
}

TEST_F(DeliveryTest, SettlingUsesTheMultipleFlagAndTheRequeueFlag) {
  const struct {
    const char* name;
    std::function<Error(Delivery&)> settle_second;
    uint32_t left;
  } cases[] = {
      // The first delivery is left open; settling the second settles both (multiple on).
      {"ack", [](Delivery& d) { return d.Ack(); }, 0},
      {"nack-drop", [](Delivery& d) { return d.Nack(false); }, 0},
      {"nack-requeue", [](Delivery& d) { return d.Nack(true); }, 2},
      // basic.reject has no multiple flag: only the second is settled, and the first comes
      // back when the cycle's connection closes.
      {"reject-drop", [](Delivery& d) { return d.Reject(false); }, 1},
      {"reject-requeue", [](Delivery& d) { return d.Reject(true); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string queue = Name(std::string("-") + c.name);
    auto processor = std::make_shared<FakeProcessor>();
    processor->settle = false;
    int n = 0;
    auto settle = c.settle_second;
    processor->handler = [&n, settle](Delivery& d) {
      if (++n == 2) {
        Error err = settle(d);
        EXPECT_FALSE(err) << err.text();
      }
      return Error();
    };
    // A requeued message may come back before the cycle has stopped; it is seen again but
    // not settled, so it returns to the queue with the connection's close.
    auto seen = RoundTrip(queue, nullptr, "x", processor, 2);
    EXPECT_GE(seen.size(), 2u);
    EXPECT_TRUE(WaitForReady(queue, c.left));
  }
}

TEST_F(DeliveryTest, SettlingAfterTheConnectionClosedFailsAndTheBrokerRequeues) {
  std::string queue = Name();
  auto processor = std::make_shared<FakeProcessor>();
  processor->settle = false;
  std::shared_ptr<Consumer> self;
  Error ack_error;
  processor->handler = [&](Delivery& d) {
    self->Close();
    ack_error = d.Ack();
    return Error();
  };
  auto config = MakeConfig(queue);
  auto counters = std::make_shared<ExporterCounters>();
  auto consumer =
      NewConsumerFromConfig(*config, processor, log::Entry({}), std::nullopt, {}, counters);
  ASSERT_TRUE(consumer.ok());
  self = *consumer;
  skelvar::testing::PublishOptions options;
  options.routing_key = queue;
  ASSERT_FALSE(broker_->Publish(options, "x", 1));
  EXPECT_FALSE(RunConsumeCycle(self, {}));
  EXPECT_EQ(ack_error.text(), "Exception (504) Reason: \"channel/connection is not open\"");
  // The lost acknowledgement is counted; the cycle registered, and its end was its own
  // close, not a loss.
  EXPECT_EQ(counters->settle_failures().load(), 1u);
  EXPECT_GT(counters->last_cycle_success_ns().load(), 0);
  for (const auto& failures : counters->cycle_failures()) EXPECT_EQ(failures.load(), 0u);
  EXPECT_TRUE(WaitForReady(queue, 1));
}

TEST(DeliveryAdaptorTest, MessageWithoutChannelCannotBeSettled) {
  amqp::ReceivedMessage message;
  message.body = "b";
  ExporterCounters counters;
  DeliveryAdaptor d(std::move(message), &counters);
  EXPECT_EQ(d.Ack().text(), "delivery not initialized");
  EXPECT_EQ(d.Nack(true).text(), "delivery not initialized");
  EXPECT_EQ(d.Reject(false).text(), "delivery not initialized");
  EXPECT_EQ(d.Body(), "b");
  EXPECT_EQ(counters.settle_failures().load(), 3u);
}

// A publisher may send empty keys and empty containers, and the broker passes them on: the
// received message's own copy must hold them (an empty key once brought the service down).
TEST(DeliveryAdaptorTest, EmptyKeysAndEmptyContainersSurviveTheCopy) {
  amqp_table_entry_t deepest[1];
  deepest[0].key = amqp_empty_bytes;
  deepest[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  deepest[0].value.value.boolean = 1;
  amqp_field_value_t items[3];
  items[0].kind = AMQP_FIELD_KIND_TABLE;
  items[0].value.table = amqp_table_t{1, deepest};
  items[1].kind = AMQP_FIELD_KIND_ARRAY;
  items[1].value.array = amqp_array_t{0, nullptr};
  items[2].kind = AMQP_FIELD_KIND_BYTES;
  items[2].value.bytes = amqp_empty_bytes;
  amqp_table_entry_t nested[2];
  nested[0].key = amqp_empty_bytes;
  nested[0].value.kind = AMQP_FIELD_KIND_UTF8;
  nested[0].value.value.bytes = amqp_cstring_bytes("x");
  nested[1].key = amqp_cstring_bytes("e");
  nested[1].value.kind = AMQP_FIELD_KIND_TABLE;
  nested[1].value.value.table = amqp_empty_table;
  amqp_table_entry_t headers[4];
  headers[0].key = amqp_empty_bytes;
  headers[0].value.kind = AMQP_FIELD_KIND_I32;
  headers[0].value.value.i32 = 1;
  headers[1].key = amqp_cstring_bytes("n");
  headers[1].value.kind = AMQP_FIELD_KIND_TABLE;
  headers[1].value.value.table = amqp_table_t{2, nested};
  headers[2].key = amqp_cstring_bytes("a");
  headers[2].value.kind = AMQP_FIELD_KIND_ARRAY;
  headers[2].value.value.array = amqp_array_t{3, items};
  headers[3].key = amqp_cstring_bytes("s");
  headers[3].value.kind = AMQP_FIELD_KIND_UTF8;
  headers[3].value.value.bytes = amqp_empty_bytes;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_HEADERS_FLAG;
  props.headers = amqp_table_t{4, headers};

  const std::string expected = R"({"":1,"a":[{"":true},[],""],"n":{"":"x","e":{}},"s":""})";
  std::optional<amqp::MessageProperties> original(std::in_place, props);
  amqp::MessageProperties copy = *original;
  original.reset();  // the copy must not point into the original's memory
  amqp::MessageProperties moved = std::move(copy);
  JsonWriter out;
  ASSERT_FALSE(WriteFieldValueJson(out, FieldValue(*ConvertProperties(moved.get()).Headers)));
  EXPECT_EQ(*out.Finish(), expected);
}

// A frame can nest tables tens of thousands deep; walking them all would overflow a stack.
// Up to the limit they are carried, beyond it the metadata cannot be written.
TEST(DeliveryAdaptorTest, HeadersNestedBeyondTheLimitCannotBeWritten) {
  for (int depth : {kMaxFieldNesting, kMaxFieldNesting + 1, 30000}) {
    SCOPED_TRACE(depth);
    std::vector<amqp_table_entry_t> chain(static_cast<size_t>(depth));
    for (int i = depth - 1; i >= 0; --i) {
      chain[i].key = amqp_cstring_bytes("k");
      if (i == depth - 1) {
        chain[i].value.kind = AMQP_FIELD_KIND_I32;
        chain[i].value.value.i32 = 1;
      } else {
        chain[i].value.kind = AMQP_FIELD_KIND_TABLE;
        chain[i].value.value.table = amqp_table_t{1, &chain[i + 1]};
      }
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_HEADERS_FLAG;
    props.headers = amqp_table_t{1, chain.data()};
    amqp::MessageProperties copy(props);
    auto json = PropertiesJson(ConvertProperties(copy.get()));
    if (depth <= kMaxFieldNesting) {
      ASSERT_TRUE(json.ok()) << json.error().text();
      EXPECT_NE(json->find("{\"k\":1}"), std::string::npos);
    } else {
      EXPECT_EQ(json.error().text(), "json: header values nested deeper than 1000 levels");
    }
  }
}

TEST(DeliveryAdaptorTest, ConvertsWideningKindsAndKeepsTheLastRepeatedKey) {
  amqp_table_entry_t entries[5];
  entries[0].key = amqp_cstring_bytes("u16");
  entries[0].value.kind = AMQP_FIELD_KIND_U16;
  entries[0].value.value.u16 = 65535;
  entries[1].key = amqp_cstring_bytes("u32");
  entries[1].value.kind = AMQP_FIELD_KIND_U32;
  entries[1].value.value.u32 = 4294967295u;
  entries[2].key = amqp_cstring_bytes("i8");
  entries[2].value.kind = AMQP_FIELD_KIND_I8;
  entries[2].value.value.i8 = -1;
  entries[3].key = amqp_cstring_bytes("k");
  entries[3].value.kind = AMQP_FIELD_KIND_F32;
  entries[3].value.value.f32 = 0.5f;
  entries[4].key = amqp_cstring_bytes("k");
  entries[4].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[4].value.value.bytes = amqp_cstring_bytes("last");
  FieldTable t = ConvertTable(amqp_table_t{5, entries});
  EXPECT_EQ(std::get<int32_t>(t.at("u16").value), 65535);
  EXPECT_EQ(std::get<int64_t>(t.at("u32").value), 4294967295LL);
  EXPECT_EQ(std::get<uint8_t>(t.at("i8").value), 255);
  EXPECT_EQ(std::get<std::string>(t.at("k").value), "last");
}

}  // namespace
}  // namespace skelvar::queue::testing
