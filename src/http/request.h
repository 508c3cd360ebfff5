// One request on the metrics path as the middleware chain sees it: the incoming request, its
// writer and the chain's steps (`handlers`), which run in order on the request's handler
// thread. A step stops the request by answering it with Fail. Used by that one thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/http_request.h"
#include "http/response_writer.h"

namespace skelvar::http {

class Request;
using HandlerFunc = std::function<void(Request&)>;

class Request {
 public:
  // `req` and `writer` outlive the request.
  Request(const HttpRequest& req, ResponseWriter& writer, std::vector<HandlerFunc> handlers)
      : req_(&req), writer_(&writer), handlers_(std::move(handlers)) {}

  // The incoming request (`Req`: a member cannot share its class's name) and its writer.
  const HttpRequest& Req() const { return *req_; }
  ResponseWriter& Writer() const { return *writer_; }
  const std::vector<HandlerFunc>& handlers() const { return handlers_; }
  // Set once a step has stopped the chain: the text of its answer.
  const skelvar::Error& Failure() const { return failure_; }

  // Stops the chain with `failure` (an error) and answers: "text/html", `status`, the text
  // of `failure`, no line break.
  void Fail(int status, skelvar::Error failure);

 private:
  // Constant after construction.
  const HttpRequest* req_;
  ResponseWriter* writer_;
  std::vector<HandlerFunc> handlers_;

  skelvar::Error failure_;
};

}  // namespace skelvar::http
