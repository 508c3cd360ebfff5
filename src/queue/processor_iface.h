// The seam between the consume loop and message processing: the loop hands every delivery
// to a Processor. It lives in queue/ because queue must not depend on processing/.
#pragma once

#include "common/error.h"

namespace skelvar::queue {

class Delivery;

class Processor {
 public:
  virtual ~Processor() = default;
  // Runs the message's command and settles the message. Returns no error, an error of
  // kind ErrorKind::kCreateCommand (the loop logs it and goes on) or one of kind
  // ErrorKind::kAcknowledgment (the loop ends).
  virtual Error Process(Delivery& delivery) = 0;
};

}  // namespace skelvar::queue
