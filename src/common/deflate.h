// Deflate compression (zlib's) in the two wrappings the exporter writes: the zlib format of
// RFC 1950 for message payloads and gzip for HTTP bodies. zlib itself stays out of this
// header, so that only this layer's sources compile against it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelvar {

enum class DeflateFormat { kZlib, kGzip };

// zlib's own levels: 0 (stored) to 9, or its default (6 today).
inline constexpr int kDefaultCompression = -1;
inline constexpr int kBestCompression = 9;

// Compresses as the data goes: every compressed piece goes to `sink` as soon as zlib gives
// it, so a large input is never held whole in both forms. Errors read "zlib: <reason>".
class Deflater {
 public:
  using Sink = std::function<void(std::string_view)>;

  Deflater(DeflateFormat format, int level, Sink sink);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Sets zlib up; Write and Finish need it to have succeeded.
  Error Open();
  Error Write(std::string_view data);
  // Ends the stream (the format's trailer included). Nothing may be written after it.
  Error Finish();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  DeflateFormat format_;
  int level_;
  Sink sink_;
};

// The whole of `data`, compressed in one call.
Result<std::string> Deflate(std::string_view data, DeflateFormat format, int level);

}  // namespace skelvar
