#include "queue/amqp/field_table.h"

#include <cstring>

#include "queue/delivery.h"

namespace skelvar::queue::amqp {

std::string BytesToString(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t StringBytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

WireTable::WireTable(const Table& args) {
  entries_.reserve(args.size());
  for (const TableEntry& e : args) {
    amqp_table_entry_t entry;
    entry.key = StringBytes(e.key);
    if (const int32_t* i = std::get_if<int32_t>(&e.value)) {
      entry.value.kind = AMQP_FIELD_KIND_I32;
      entry.value.value.i32 = *i;
    } else {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = StringBytes(std::get<std::string>(e.value));
    }
    entries_.push_back(entry);
  }
  table_.num_entries = static_cast<int>(entries_.size());
  table_.entries = entries_.empty() ? nullptr : entries_.data();
}

namespace {

bool CloneBytes(amqp_pool_t* pool, const amqp_bytes_t& in, amqp_bytes_t& out) {
  if (in.len == 0) {
    out = amqp_empty_bytes;
    return true;
  }
  amqp_pool_alloc_bytes(pool, in.len, &out);
  if (out.bytes == nullptr) return false;
  std::memcpy(out.bytes, in.bytes, in.len);
  return true;
}

bool CloneValue(amqp_pool_t* pool, const amqp_field_value_t& in, amqp_field_value_t& out,
                int depth) {
  out = in;  // every scalar kind is copied by value
  if (depth > kMaxFieldNesting) {
    out.kind = AMQP_FIELD_KIND_VOID;
    return true;
  }
  switch (in.kind) {
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
      return CloneBytes(pool, in.value.bytes, out.value.bytes);
    case AMQP_FIELD_KIND_TABLE:
      return CloneTable(pool, in.value.table, out.value.table, depth + 1);
    case AMQP_FIELD_KIND_ARRAY: {
      const amqp_array_t& items = in.value.array;
      out.value.array = amqp_empty_array;
      if (items.num_entries <= 0) return true;
      auto* copy = static_cast<amqp_field_value_t*>(amqp_pool_alloc(
          pool, sizeof(amqp_field_value_t) * static_cast<size_t>(items.num_entries)));
      if (copy == nullptr) return false;
      for (int i = 0; i < items.num_entries; ++i) {
        if (!CloneValue(pool, items.entries[i], copy[i], depth + 1)) return false;
      }
      out.value.array = amqp_array_t{items.num_entries, copy};
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

// The broker passes on any table a publisher sent, empty keys and empty arrays included,
// and rabbitmq-c decodes them; but its amqp_table_clone refuses an empty key. So the
// copy is made here, for every table the decoder can produce. Below kMaxFieldNesting
// levels containers are copied empty: the delivery does not carry values that deep. False
// only when the pool cannot allocate.
bool CloneTable(amqp_pool_t* pool, const amqp_table_t& in, amqp_table_t& out, int depth) {
  out = amqp_empty_table;
  if (in.num_entries <= 0) return true;
  auto* copy = static_cast<amqp_table_entry_t*>(
      amqp_pool_alloc(pool, sizeof(amqp_table_entry_t) * static_cast<size_t>(in.num_entries)));
  if (copy == nullptr) return false;
  for (int i = 0; i < in.num_entries; ++i) {
    if (!CloneBytes(pool, in.entries[i].key, copy[i].key) ||
        !CloneValue(pool, in.entries[i].value, copy[i].value, depth)) {
      return false;
    }
  }
  out = amqp_table_t{in.num_entries, copy};
  return true;
}

}  // namespace skelvar::queue::amqp
