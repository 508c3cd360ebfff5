// The names a metric type goes by in each form the metrics path writes or reports, one row
// per type, so that the forms cannot drift apart.
#pragma once

#include <prometheus/metric_type.h>

#include <string_view>

namespace skelvar::exposition {

struct MetricTypeNames {
  prometheus::MetricType type;
  int proto_number;             // metrics.proto's MetricType enum
  std::string_view proto_name;  // that enum's name, as the protobuf text forms print it
  std::string_view text;        // the text format's "# TYPE" word
  std::string_view go_name;     // the Go client's name, as gathering errors show it
};

// Indexed by proto_number.
inline constexpr MetricTypeNames kMetricTypes[] = {
    {prometheus::MetricType::Counter, 0, "COUNTER", "counter", "Counter"},
    {prometheus::MetricType::Gauge, 1, "GAUGE", "gauge", "Gauge"},
    {prometheus::MetricType::Summary, 2, "SUMMARY", "summary", "Summary"},
    {prometheus::MetricType::Untyped, 3, "UNTYPED", "untyped", "Untyped"},
    {prometheus::MetricType::Histogram, 4, "HISTOGRAM", "histogram", "Histogram"},
};

// The row of `type`; a type missing from the table reads as untyped.
constexpr const MetricTypeNames& NamesOf(prometheus::MetricType type) {
  for (const MetricTypeNames& row : kMetricTypes) {
    if (row.type == type) return row;
  }
  return kMetricTypes[3];
}

}  // namespace skelvar::exposition
