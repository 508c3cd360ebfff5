#include "common/deflate.h"

#define ZLIB_CONST  // next_in points at const bytes: no cast to feed a string_view
#include <fmt/format.h>
#include <zlib.h>

namespace skelvar {

namespace {

// What deflateInit2 takes for each wrapping: 15 window bits, plus 16 for gzip's.
int WindowBits(DeflateFormat format) { return format == DeflateFormat::kGzip ? 15 + 16 : 15; }

Error ZlibError(int rc, const z_stream& zs) {
  return Error::New(fmt::format("zlib: {}", zs.msg != nullptr ? zs.msg : zError(rc)));
}

}  // namespace

struct Deflater::Stream {
  z_stream zs{};
  ~Stream() { deflateEnd(&zs); }
};

Deflater::Deflater(DeflateFormat format, int level, Sink sink)
    : format_(format), level_(level), sink_(std::move(sink)) {}

Deflater::~Deflater() = default;

Error Deflater::Open() {
  auto stream = std::make_unique<Stream>();
  const int rc =
      deflateInit2(&stream->zs, level_, Z_DEFLATED, WindowBits(format_), 8, Z_DEFAULT_STRATEGY);
  // A stream that did not open is dropped here; deflateEnd refuses it without harm.
  if (rc != Z_OK) return ZlibError(rc, stream->zs);
  stream_ = std::move(stream);
  return Error();
}

namespace {

// Feeds `data` with `flush` and hands every output piece to `sink`, until zlib has taken
// the input (or, with Z_FINISH, has ended the stream).
Error Run(z_stream& zs, std::string_view data, int flush, const Deflater::Sink& sink) {
  zs.next_in = reinterpret_cast<const Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  unsigned char buf[16384];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    const int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return ZlibError(rc, zs);
    const size_t produced = sizeof buf - zs.avail_out;
    if (produced > 0) sink(std::string_view(reinterpret_cast<char*>(buf), produced));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
      return Error();
    }
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) return ZlibError(rc, zs);
  }
}

}  // namespace

Error Deflater::Write(std::string_view data) {
  if (!stream_) return Error::New("zlib: stream not open");
  return Run(stream_->zs, data, Z_NO_FLUSH, sink_);
}

Error Deflater::Finish() {
  if (!stream_) return Error::New("zlib: stream not open");
  return Run(stream_->zs, {}, Z_FINISH, sink_);
}

Result<std::string> Deflate(std::string_view data, DeflateFormat format, int level) {
  std::string out;
  Deflater deflater(format, level, [&out](std::string_view piece) { out.append(piece); });
  if (Error err = deflater.Open()) return err;
  if (Error err = deflater.Write(data)) return err;
  if (Error err = deflater.Finish()) return err;
  return out;
}

}  // namespace skelvar
