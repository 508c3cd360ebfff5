// rabbitmq-c's wire forms as the client builds and keeps them: byte strings, the argument
// tables it sends, and deep copies of the tables it receives. Internal to the AMQP client.
// Plain functions and a value type: safe from any thread for distinct objects.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace skelvar::queue::amqp {

// An argument table as the consumer sends it (queue arguments): ordered entries whose
// values are 32-bit signed integers ('I') or long strings ('S').
struct TableEntry {
  std::string key;
  std::variant<int32_t, std::string> value;
  bool operator==(const TableEntry&) const = default;
};
using Table = std::vector<TableEntry>;

std::string BytesToString(amqp_bytes_t b);
// Borrows the text of `s`, which must outlive the result.
amqp_bytes_t StringBytes(const std::string& s);

// An argument table in rabbitmq-c's form that borrows the texts of `args`.
class WireTable {
 public:
  explicit WireTable(const Table& args);
  amqp_table_t get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{0, nullptr};
};

// Copies `in` into memory from `pool`, for every table the decoder can produce (see the
// definition). False only when the pool cannot allocate.
bool CloneTable(amqp_pool_t* pool, const amqp_table_t& in, amqp_table_t& out, int depth);

}  // namespace skelvar::queue::amqp
