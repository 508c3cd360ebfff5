// The metrics path's exposition handler: gathers the Server's registry for every request,
// negotiates the format (text 0.0.4 or the protocol-buffer forms) and the compression, and
// answers gathering failures with a 500.
#pragma once

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"

namespace skelvar::exposition {

class Gatherer;

enum class ExpositionFormat { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// The format an Accept header asks for; text when nothing matches.
ExpositionFormat NegotiateFormat(std::string_view accept);
// The response content type of `format`, escaping parameter included.
std::string FormatContentType(ExpositionFormat format);

// "identity", "gzip" or "zstd", from an Accept-Encoding header (empty: no header).
std::string NegotiateEncoding(std::string_view accept_encoding);

// The text exposition format 0.0.4, in the Go client's order.
std::string EncodeText(const std::vector<prometheus::MetricFamily>& families);
// One of the protocol-buffer forms.
Result<std::string> EncodeProto(const std::vector<prometheus::MetricFamily>& families,
                                ExpositionFormat format);

// Compression of a whole body with the negotiated encoding.
Result<std::string> Compress(std::string_view data, std::string_view encoding);

http::Handler ExpositionHandler(std::shared_ptr<Gatherer> gatherer);

}  // namespace skelvar::exposition
