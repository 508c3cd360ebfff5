// The head memory one connection holds, charged against what all connections share (see
// Shared), with the heap sizes that memory takes as glibc lays it out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "http/conn_shared.h"

namespace skelvar::http::conn {

// Heap bytes a block of `n` bytes takes with its allocator's header, as glibc lays it out.
constexpr size_t HeapBlock(size_t n) {
  return n == 0 ? 0 : std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t{15});
}
// Heap bytes of a string: none while its text fits inside the object.
inline size_t HeapBytes(const std::string& s) {
  const char* self = reinterpret_cast<const char*>(&s);
  if (s.data() >= self && s.data() < self + sizeof s) return 0;
  return HeapBlock(s.capacity() + 1);
}

// The head memory one connection holds (its read buffer and its parsed request), and what of
// it is drawn on the shared budget: all beyond kHeadFree. Used on the connection's loop; it
// gives everything back when destroyed, on whichever thread lets go of the connection last.
class HeadCharge {
 public:
  explicit HeadCharge(Shared& shared) : shared_(shared) {}
  ~HeadCharge() {
    shared_.ReturnHead(drawn_);
    if (Held() > 0) shared_.TellFreed(Held());
  }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  // Each false, with nothing changed, when the shared budget has no room for it. Call them
  // after the memory is freed or before it is taken.
  bool SetBuffer(size_t bytes) { return Update(bytes, parsed_); }
  bool AddParsed(size_t bytes) { return Update(buffer_, parsed_ + bytes); }
  void ClearParsed() { (void)Update(buffer_, 0); }

  size_t Held() const { return buffer_ + parsed_; }

 private:
  bool Update(size_t buffer, size_t parsed) {
    size_t total = buffer + parsed;
    size_t want = total > kHeadFree ? total - kHeadFree : 0;
    if (want > drawn_) {
      size_t more = want - drawn_;
      if (!shared_.DrawHead(more)) return false;
    } else if (want < drawn_) {
      shared_.ReturnHead(drawn_ - want);
      // The caller has freed it. What stays within kHeadFree is told only at the end, so
      // that ordinary requests never count.
      shared_.TellFreed(drawn_ - want);
    }
    drawn_ = want;
    buffer_ = buffer;
    parsed_ = parsed;
    return true;
  }

  Shared& shared_;
  size_t buffer_ = 0;
  size_t parsed_ = 0;
  size_t drawn_ = 0;  // of the shared head budget
};

}  // namespace skelvar::http::conn
