/*
 * Records the failure that stopped the chain, so Failure() reports it, before writing that same
 * text as the reply body.
 */
#include "http/request.h"

namespace skelvar::http {

void Request::Fail(int status, skelvar::Error failure) {
  failure_ = std::move(failure);
  writer_->SetHeader("Content-Type", "text/html");
  writer_->WriteHeader(status);
  (void)writer_->Write(failure_.text());
}

}  // namespace skelvar::http
