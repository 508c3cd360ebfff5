// The protocol-buffer encodings of a metric family (io.prometheus.client.MetricFamily): the
// wire format with its length prefix, the text format and the text format on one line. The
// fields our families carry are written out here instead of through a protobuf runtime,
// whose descriptor set-up at every start cost more resident memory than the whole server.
// The output is byte for byte what libprotobuf gives for the same message (the tests
// compare the two), so that scrapers see no difference.
#pragma once

#include <prometheus/metric_family.h>

#include <string>

namespace skelvar::exposition {

// Appends the family as one varint length and the serialized message.
void AppendProtoDelimited(std::string& out, const prometheus::MetricFamily& family);

// Appends the family in the protobuf text format (as TextFormat::PrintToString writes it),
// or, with `one_line`, in its single-line form (as Message::ShortDebugString writes it),
// then a line break.
void AppendProtoText(std::string& out, const prometheus::MetricFamily& family, bool one_line);

}  // namespace skelvar::exposition
