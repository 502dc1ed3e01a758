/*
 * Exercises the transport from make_curl_transport against the fake service child process. It
 * checks that status, headers and body come back, that request bytes go out unaltered, and that
 * each failure maps to its own exception type. Each test scripts the service's answers first and
 * then sends. Scripted steps are consumed in the order of the sends, so the order of the two must
 * match.
 */
#include "tavoxa/client/curl_transport.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/fake_service.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/errors.h"

namespace tavoxa::client {
namespace {

TEST(CurlTransport, ReturnsStatusHeadersAndBodyAndSendsExactlyTheGivenHeaders) {
  testing::FakeService service;
  service.script({{{"status", 418}, {"headers", {{"X-Thing", "a b"}}}, {"body", "teapot"}}});
  auto transport = make_curl_transport();
  RawResponse response =
      transport->send({.url = service.url() + "/v1/messages?beta=true",
                       .headers = {{"x-one", "1"}, {"content-type", "text/plain"}},
                       .body = std::string("b\0dy", 4)});
  EXPECT_EQ(response.status, 418);
  // Header lookup ignores case: the server sent X-Thing and the test asks for x-thing.
  EXPECT_EQ(response.header("x-thing"), "a b");
  EXPECT_EQ(response.body, "teapot");
  Json recorded = service.requests().at(0);
  EXPECT_EQ(recorded["body"], std::string("b\0dy", 4));
  std::vector<std::string> names;
  for (const Json& h : recorded["headers"]) names.push_back(h[0]);
  // Only the given headers plus Host and Content-Length may arrive, so any extra header the
  // transport added would fail this match.
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("Host", "x-one", "content-type", "Content-Length"));
}

TEST(CurlTransport, ReportsDroppedConnectionsRefusalsAndTimeouts) {
  testing::FakeService service;
  // The first step drops the connection. The second delays its answer past the 300 ms timeout of
  // the second send.
  service.script({{{"drop", true}}, {{"delay", 2}}});
  auto transport = make_curl_transport();
  try {
    transport->send({.url = service.url() + "/x"});
    FAIL() << "no error";
  } catch (const ApiError& e) {
    // A dropped connection has no HTTP status, so it is reported as status 0 with type
    // connection_error.
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.error_type(), "connection_error");
  }
  EXPECT_THROW(
      transport->send({.url = service.url() + "/x", .timeout = std::chrono::milliseconds(300)}),
      TimeoutError);
  // Port 1 on loopback: nothing listens there.
  EXPECT_THROW(transport->send({.url = "http://127.0.0.1:1/x"}), ApiError);
}

TEST(CurlTransport, BoundsTheAnswerAbortsStallsAndRefusesOtherSchemes) {
  testing::FakeService service;
  // The 5000-byte body exceeds the 1000-byte cap of the first send. The second step stalls
  // mid-answer, and the 300 ms stall timeout must cut it short well before the stall ends.
  service.script({{{"body", std::string(5000, 'x')}},
                  {{"body", std::string(5000, 'y')}, {"stall", 5}}});
  auto transport = make_curl_transport();
  try {
    transport->send({.url = service.url() + "/x", .max_body_bytes = 1000});
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.error_type(), "response_too_large");
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(transport->send({.url = service.url() + "/x",
                                .stall_timeout = std::chrono::milliseconds(300)}),
               TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  // Schemes other than http are refused with std::invalid_argument, not with ApiError.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(transport->send({.url = url}), std::invalid_argument);
  }
}

TEST(CurlTransport, StopAbortsTheTransferAtOnce) {
  testing::FakeService service;
  service.script({{{"delay", 30}, {"body", "late"}}});
  auto transport = make_curl_transport();
  std::stop_source stop;
  // A second thread requests the stop 300 ms in, while the service is still delaying its answer.
  // The send must end with StoppedError long before that delay runs out.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(transport->send({.url = service.url() + "/x", .stop = stop.get_token()}),
               StoppedError);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tavoxa::client
