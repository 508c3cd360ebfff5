// Acknowledgement policies: the exit code of a message's command decides how the message is
// settled with the broker.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "queue/delivery.h"

namespace skelvar::processing {

class Acknowledger {
 public:
  virtual ~Acknowledger();
  virtual Error Ack(queue::Delivery& delivery, int exit_code) = 0;
};

// 0 acknowledges; every other code gets the action `OnFailure` names (3 reject, 4 reject
// and requeue, 5 nack, anything else nack and requeue). Never fails.
class Default final : public Acknowledger {
 public:
  // 64 bits like the configuration value, so that no large setting wraps onto 3..6.
  explicit Default(int64_t OnFailure = 0) : OnFailure_(OnFailure) {}
  Error Ack(queue::Delivery& delivery, int exit_code) override;
  int64_t OnFailure() const { return OnFailure_; }

 private:
  // Constant after construction.
  const int64_t OnFailure_;
};

// 0 acknowledges and 3 to 6 name their own action; any other code is requeued with a nack
// and reported as "unexpected exit code N".
class Strict final : public Acknowledger {
 public:
  Error Ack(queue::Delivery& delivery, int exit_code) override;
};

}  // namespace skelvar::processing
