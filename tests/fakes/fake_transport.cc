/*
 * Queues replies as callables. push wraps a fixed response in a lambda holding its own copy, and
 * push_failure queues a callable that throws. send records each request before anything else, so
 * the request is kept even when the queue is empty or the reply throws.
 */
#include "fakes/fake_transport.h"

namespace tavoxa::testing {

void FakeTransport::push(RawResponse response) {
  replies_.push_back([response] { return response; });
}

void FakeTransport::push_failure(Reply thrower) { replies_.push_back(std::move(thrower)); }

void FakeTransport::push(int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  push(RawResponse{.status = status, .headers = std::move(headers), .body = std::move(body)});
}

RawResponse FakeTransport::send(const client::HttpRequest& request) {
  requests_.push_back(request);
  if (replies_.empty()) return RawResponse{.status = 418, .body = "no reply queued"};
  // The reply is removed before it runs, so a throwing reply is still used up and the next send
  // gets the following one.
  Reply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply();
}

}  // namespace tavoxa::testing
