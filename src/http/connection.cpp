#include "http/connection.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/percent_decode.h"

namespace skelvar::http::conn {

std::optional<std::string> DecodedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The caller answers a malformed escape with "400 Bad Request: invalid URI".
  skelvar::Result<std::string> path = PercentDecode(
      target, {.malformed = [](std::string_view) { return skelvar::Error::New("invalid URI"); }});
  if (!path.ok()) return std::nullopt;
  return std::move(*path);
}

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
  if (!status_) headers_.Set(std::move(name), std::move(value));
}

void ConnWriter::WriteHeader(int status) {
  if (status_) return;
  status_ = status < 100 || status > 999 ? 500 : status;
}

skelvar::Error ConnWriter::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  if (failed_) return failed_;
  if (!BodyAllowed())
    return skelvar::Error::New("http: request method or response status code does not allow body");
  written_ += data.size();
  if (head_) return {};
  if (streaming_) {
    Send(data);
    return failed_;
  }
  buffer_.append(data);
  if (sink_ && buffer_.size() > kStreamThreshold) StartStreaming();
  return failed_;
}

template <class Body>
void ConnWriter::FillHead(bhttp::response<Body>& res, bool streaming) {
  res.version(version_ >= 11 ? 11 : 10);
  res.result(static_cast<unsigned>(status_));
  if (bhttp::int_to_status(static_cast<unsigned>(status_)) == bhttp::status::unknown)
    res.reason("status code " + std::to_string(status_));
  // Sorted by name, as clients of the Go server saw them; the framing fields are ours.
  std::vector<const std::pair<std::string, std::string>*> fields;
  for (const auto& field : headers_.All()) {
    const std::string& name = field.first;
    if (ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Transfer-Encoding") ||
        ascii::EqualFold(name, "Connection") || ascii::EqualFold(name, "Date"))
      continue;
    fields.push_back(&field);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string value;
  for (const auto* field : fields) {
    // A value cannot be allowed to start a header of its own.
    value = field->second;
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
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
  std::string pending;
  pending.swap(buffer_);
  Send(pending);
}

void ConnWriter::Send(std::string_view data) {
  if (data.empty() || failed_) return;
  if (error_code ec = sink_->SendBody(data, version_ >= 11))
    failed_ = skelvar::Error::New("write: " + ec.message(), ErrorKind::kSystem, ec.value());
}

void ConnWriter::EndStream() {
  if (failed_ || version_ < 11) return;
  if (error_code ec = sink_->SendLastChunk())
    failed_ = skelvar::Error::New("write: " + ec.message(), ErrorKind::kSystem, ec.value());
}

namespace {
// Deadlines due within this much of each other are handled by one sweep.
constexpr std::chrono::milliseconds kSweepSlack{10};
}  // namespace

void LoopSessions::Bind(const asio::any_io_executor& ex) {
  ex_ = ex;
  // A timer's service makes the loop's reactor: an epoll, an eventfd and a timerfd. Made now,
  // they are there before the first answer, not added by the first connection or deadline
  // this loop gets. The timer itself goes; its service stays with the io_context.
  asio::steady_timer made_now(ex_);
}

void LoopSessions::Arm(std::chrono::steady_clock::time_point when) {
  std::shared_ptr<asio::steady_timer> timer = timer_.lock();
  if (!timer) {
    timer = std::make_shared<asio::steady_timer>(ex_);
    timer_ = timer;
  }
  armed_for_ = when;
  timer->expires_at(SaturatingAdd(when, kSweepSlack));  // cancels the wait for a later sweep
  timer->async_wait([this, timer](error_code ec) {
    if (ec) return;
    armed_for_ = std::chrono::steady_clock::time_point::max();
    Sweep();
  });
}

void LoopSessions::Disarm() {
  armed_for_ = std::chrono::steady_clock::time_point::max();
  if (std::shared_ptr<asio::steady_timer> timer = timer_.lock()) timer->cancel();
}

void LoopSessions::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<Session*> due;
  for (Session* s : list_) {
    if (s->deadline_ <= now) {
      due.push_back(s);
    } else {
      next = std::min(next, s->deadline_);
    }
  }
  // Closing only cancels a connection's operations: none of them is freed before their
  // handlers run, after this loop.
  for (Session* s : due) s->Close();
  if (next != std::chrono::steady_clock::time_point::max() && next < armed_for_) Arm(next);
}

void LoopSessions::CloseIdle() {
  std::vector<Session*> all(list_.begin(), list_.end());
  for (Session* s : all) s->CloseIfIdle();
}

void LoopSessions::CloseAll() {
  std::vector<Session*> all(list_.begin(), list_.end());
  for (Session* s : all) s->Close();
}

void LoopSessions::ShedOne() {
  Session* pick = nullptr;
  for (Session* s : list_) {
    if (!s->Sheddable()) continue;
    if (!pick || (s->idle_ && !pick->idle_) ||
        (s->idle_ == pick->idle_ && s->since_ < pick->since_))
      pick = s;
  }
  if (pick) pick->Close();
}

}  // namespace skelvar::http::conn
