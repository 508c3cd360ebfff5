#include "processing/acknowledger.h"

namespace skelvar::processing {

Acknowledger::~Acknowledger() = default;

namespace {

// The actions 3 to 6, shared by both policies. False when `action` names none of them.
// The delivery's own error is dropped: the broker requeues what was not settled.
bool Settle(queue::Delivery& delivery, int64_t action) {
  switch (action) {
    case 3:
      (void)delivery.Reject(false);
      return true;
    case 4:
      (void)delivery.Reject(true);
      return true;
    case 5:
      (void)delivery.Nack(false);
      return true;
    case 6:
      (void)delivery.Nack(true);
      return true;
    default:
      return false;
  }
}

}  // namespace

Error Default::Ack(queue::Delivery& delivery, int exit_code) {
  if (exit_code == 0) {
    (void)delivery.Ack();
  } else if (!Settle(delivery, OnFailure_)) {
    (void)delivery.Nack(true);
  }
  return Error();
}

Error Strict::Ack(queue::Delivery& delivery, int exit_code) {
  if (exit_code == 0) {
    (void)delivery.Ack();
    return Error();
  }
  if (Settle(delivery, exit_code)) return Error();
  (void)delivery.Nack(true);
  return Error::New(fmt::format("unexpected exit code {}", exit_code));
}

}  // namespace skelvar::processing
