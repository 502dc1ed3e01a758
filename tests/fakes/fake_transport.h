// An HttpTransport that answers from a queue and keeps every request it was given.
#ifndef TESTS_FAKES_FAKE_TRANSPORT_H_
#define TESTS_FAKES_FAKE_TRANSPORT_H_

#include <deque>
#include <functional>
#include <vector>

#include "tavoxa/client/http_transport.h"

namespace tavoxa::testing {

class FakeTransport final : public client::HttpTransport {
 public:
  // A reply is either a response or a failure to throw (a dropped connection, a timeout).
  using Reply = std::function<RawResponse()>;

  void push(RawResponse response);
  void push_failure(Reply thrower);
  // Shorthand: a response with `status`, JSON `body` and `headers`.
  void push(int status, std::string body,
            std::vector<std::pair<std::string, std::string>> headers = {});

  // Answers with the next queued reply; an empty queue answers 418 (not retried, so a test sees
  // it).
  RawResponse send(const client::HttpRequest& request) override;

  const std::vector<client::HttpRequest>& requests() const { return requests_; }

 private:
  std::deque<Reply> replies_;
  std::vector<client::HttpRequest> requests_;
};

}  // namespace tavoxa::testing

#endif  // TESTS_FAKES_FAKE_TRANSPORT_H_
