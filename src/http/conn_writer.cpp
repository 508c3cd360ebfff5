/*
 * Implements the writer a handler answers through. Headers, status and body bytes collect in the
 * writer until TakeResponse builds one Beast response with a Content-Length. A writer with a sink
 * that passes kStreamThreshold instead sends its head and buffered bytes through the sink and each
 * later write straight after, closed by EndStream. FillHead shapes both kinds of head alike, and
 * after the first send error every Write returns that error.
 */
#include "http/conn_writer.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <utility>
#include <vector>

#include "common/ascii.h"

namespace skelvar::http::conn {

// Formats once per second per thread: while std::time returns the same second the thread's cached
// string is reused, so no lock is needed, and the reference stays valid until this thread calls
// again in a later second.
const std::string& HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

void ConnWriter::SetHeader(std::string name, std::string value) {
  // Once a status is set, by WriteHeader or the first Write, header changes are ignored.
  if (!status_) headers_.Set(std::move(name), std::move(value));
}

void ConnWriter::WriteHeader(int status) {
  if (status_) return;
  // The first status wins; an out-of-range one such as 42 or 1000 becomes 500.
  status_ = status < 100 || status > 999 ? 500 : status;
}

skelvar::Error ConnWriter::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  if (failed_) return failed_;
  if (!BodyAllowed())
    return skelvar::Error::New("http: request method or response status code does not allow body");
  // Counted even for HEAD, so a HEAD answer's Content-Length is the size its body would have had.
  written_ += data.size();
  if (head_) return {};
  if (streaming_) {
    Send(data);
    return failed_;
  }
  buffer_.append(data);
  // Only a writer with a sink (a pool thread's) streams; one on the loop buffers its whole answer.
  if (sink_ && buffer_.size() > kStreamThreshold) StartStreaming();
  return failed_;
}

template <class Body>
void ConnWriter::FillHead(bhttp::response<Body>& res, bool streaming) {
  res.version(version_ >= 11 ? 11 : 10);
  res.result(static_cast<unsigned>(status_));
  // Beast has no reason phrase for an unregistered code such as 599, so one is made from the
  // number.
  if (bhttp::int_to_status(static_cast<unsigned>(status_)) == bhttp::status::unknown)
    res.reason("status code " + std::to_string(status_));
  // Sorted by name, as clients of the Go server saw them; the framing fields are ours.
  std::vector<const std::pair<std::string, std::string>*> fields;
  for (const auto& field : headers_.All()) {
    const std::string& name = field.first;
    // Framing and date fields from the handler are dropped; they are written below from the
    // writer's own state.
    if (ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Transfer-Encoding") ||
        ascii::EqualFold(name, "Connection") || ascii::EqualFold(name, "Date"))
      continue;
    fields.push_back(&field);
  }
  // Stable, so several fields of one name keep the order they were set in.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string value;
  for (const auto* field : fields) {
    // A value cannot be allowed to start a header of its own.
    value = field->second;
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    res.insert(field->first, value);
  }
  res.set(bhttp::field::date, HttpDate());
  if (BodyAllowed()) {
    if (!streaming) {
      res.content_length(written_);
    } else if (version_ >= 11) {
      res.chunked(true);
    }
  }
  if (!keep_alive_) {
    res.set(bhttp::field::connection, "close");
  } else if (version_ < 11) {
    res.set(bhttp::field::connection, "keep-alive");
  }
}

bhttp::response<bhttp::string_body> ConnWriter::TakeResponse(bool stopping) {
  if (!status_) WriteHeader(200);
  if (stopping) keep_alive_ = false;
  bhttp::response<bhttp::string_body> res;
  FillHead(res, false);
  // A HEAD answer keeps its Content-Length but carries no body.
  if (!head_ && BodyAllowed()) res.body() = std::move(buffer_);
  return res;
}

void ConnWriter::StartStreaming() {
  streaming_ = true;
  if (version_ < 11) keep_alive_ = false;  // the close ends the body
  bhttp::response<bhttp::empty_body> head;
  FillHead(head, true);
  if (error_code ec = sink_->SendHead(head)) {
    failed_ = skelvar::Error::New("write: " + ec.message(), ErrorKind::kSystem, ec.value());
    return;
  }
  // What was buffered goes out first, right after the head; the swap empties buffer_ and its
  // memory goes with pending.
  std::string pending;
  pending.swap(buffer_);
  Send(pending);
}

void ConnWriter::Send(std::string_view data) {
  // Skipped when empty, since a zero-size chunk would read as the end of a chunked body.
  if (data.empty() || failed_) return;
  if (error_code ec = sink_->SendBody(data, version_ >= 11))
    failed_ = skelvar::Error::New("write: " + ec.message(), ErrorKind::kSystem, ec.value());
}

void ConnWriter::EndStream() {
  // On HTTP/1.0 the close ends the body, so there is no last chunk.
  if (failed_ || version_ < 11) return;
  if (error_code ec = sink_->SendLastChunk())
    failed_ = skelvar::Error::New("write: " + ec.message(), ErrorKind::kSystem, ec.value());
}

}  // namespace skelvar::http::conn
