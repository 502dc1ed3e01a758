/*
 * Implements the response records: a case-insensitive header lookup, ApiError's text, and
 * parse_message's checks that an answer is a message before callers read it.
 */
#include "tavoxa/client/records.h"

#include "tavoxa/common/json.h"
#include "tavoxa/common/secrets.h"
#include "tavoxa/common/text.h"

namespace tavoxa {
namespace {

// Status 0 means nothing arrived, so only the message is shown. Otherwise status 429, type
// rate_limit_error and message slow down read "Error code: 429 - rate_limit_error: slow down".
std::string describe(int status, const std::string& type, const std::string& message) {
  if (status == 0) return message;
  return "Error code: " + std::to_string(status) + " - " + type + ": " + message;
}

}  // namespace

// A linear scan in arrival order where the first matching name wins, so a repeated header yields
// only its first value.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Some services quote the request (headers, signature, canonical request) in their errors.
ApiError::ApiError(int status, std::string error_type, std::string message)
    : std::runtime_error(
          describe(status, scrub_service_text(error_type), scrub_service_text(message))),
      status_(status),
      error_type_(scrub_service_text(error_type)),
      message_(scrub_service_text(message)) {}

// Checks run in order: nesting depth before parsing, then valid JSON, then an object with a
// content array, then that every block is an object with a string type. No other block field is
// checked.
Json parse_message(const RawResponse& response) {
  if (json_too_deep(response.body)) {
    throw ApiError(response.status, "invalid_response",
                   "the response body is JSON " + json_too_deep_text());
  }
  Json message = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    throw ApiError(response.status, "invalid_response", "the response body is not valid JSON");
  }
  if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) {
    throw ApiError(response.status, "invalid_response",
                   "the response is not a message with a \"content\" list");
  }
  for (const Json& block : message["content"]) {
    if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) {
      throw ApiError(response.status, "invalid_response",
                     "a content block of the response has no \"type\"");
    }
  }
  return message;
}

}  // namespace tavoxa
