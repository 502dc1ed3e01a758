// What the model-service client hands back: the raw response of a request and the errors that
// end a request.
#ifndef TAVOXA_CLIENT_RECORDS_H_
#define TAVOXA_CLIENT_RECORDS_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavoxa {

using Json = nlohmann::ordered_json;

// One answer of the service exactly as it arrived, before any parsing.
struct RawResponse {
  // The HTTP status code (200 for a message).
  int status = 0;
  // The response headers in arrival order; names as the server spelled them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body bytes unchanged (JSON for every answer the service itself gives).
  std::string body;

  // The value of the first header named `name` (compared without regard to case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The service answered with an error, or could not be reached. what() reads
// "Error code: {status} - {error_type}: {message}", or "{message}" when there is no status.
// Never carries a key, token or signature.
class ApiError : public std::runtime_error {
 public:
  // `status` 0 means no answer arrived (connection refused, dropped, unreadable).
  ApiError(int status, std::string error_type, std::string message);

  // The HTTP status, or 0 when no answer arrived.
  int status() const { return status_; }
  // The service's error type ("invalid_request_error", "overloaded_error",
  // "ValidationException", "NOT_FOUND", ...); "connection_error" when nothing arrived;
  // "api_error" when the body named none.
  const std::string& error_type() const { return error_type_; }
  // The service's own message, or a short description when it gave none.
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string error_type_;
  std::string message_;
};

// The credentials, region or project that a Bedrock or Vertex client needs could not be found
// or read. The text names what is missing and where it was looked for, never a secret.
class CredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parsed answer: the message whose "content" holds the response's blocks, kept as the
// JSON objects the service sent. Throws ApiError (status as received, "invalid_response")
// when the body is not a JSON object with a "content" list, or nests deeper than kMaxJsonDepth.
Json parse_message(const RawResponse& response);

}  // namespace tavoxa

#endif  // TAVOXA_CLIENT_RECORDS_H_
