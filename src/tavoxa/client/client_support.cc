/*
 * Helpers shared by the clients: lookups that prefer hooks in ClientSettings over the process
 * environment, clock and transport, the retry loop and its rules, turning an error answer into an
 * ApiError, percent-encoding, and a hand-written JSON writer for the request body.
 * send_with_retries ties the retry pieces together: it resets headers, lets the caller sign,
 * sends, and on failure either rethrows or pauses for a server-requested or backoff delay.
 * serialize_body reserves the body once from estimated_size, then writes it with write_json and
 * write_escaped, which hand any non-ASCII string to the library's serializer.
 */
#include "tavoxa/client/client_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "tavoxa/client/curl_transport.h"
#include "tavoxa/common/json.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/system.h"

namespace tavoxa::client::detail {
namespace {

using std::chrono::milliseconds;

// Only text that strtod reads to its very end as a finite number counts: empty text, trailing
// characters such as "2s", infinity and NaN all give nullopt.
std::optional<double> parse_number(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Accepts only weekday, day, month name, year, time, then GMT with nothing after it; timegm reads
// the fields as UTC.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string short_body(const std::string& body) {
  constexpr size_t kLimit = 500;
  return body.size() <= kLimit ? body : body.substr(0, kLimit) + "...";
}

// One generator per thread, seeded once, so concurrent retries share no state; values lie in [0,
// 1).
double jitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// A getenv hook in settings replaces the process environment entirely; either way an empty value
// counts as unset.
std::optional<std::string> env(const ClientSettings& settings, const std::string& name) {
  std::optional<std::string> value;
  if (settings.getenv) {
    value = settings.getenv(name);
  } else if (const char* raw = std::getenv(name.c_str())) {
    value = raw;
  }
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Falls back to "/" when neither the settings nor the system give a home folder.
std::string home_folder(const ClientSettings& settings) {
  if (!settings.home.empty()) return settings.home;
  std::string home = platform::make_default_system_info()->home();
  return home.empty() ? "/" : home;
}

std::chrono::system_clock::time_point now(const ClientSettings& settings) {
  return settings.now ? settings.now() : std::chrono::system_clock::now();
}

std::shared_ptr<HttpTransport> transport_of(const ClientSettings& settings) {
  if (settings.transport) return settings.transport;
  return make_curl_transport();
}

// x-should-retry "false" stops a retry even of a 503; any value other than "true" or "false" is
// ignored and the status decides.
bool should_retry(const RawResponse& response) {
  if (auto flag = response.header("x-should-retry")) {
    if (*flag == "true") return true;
    if (*flag == "false") return false;
  }
  const int s = response.status;
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

std::optional<milliseconds> requested_delay(const RawResponse& response,
                                            std::chrono::system_clock::time_point now) {
  std::optional<double> seconds;
  if (auto ms = response.header("retry-after-ms")) {
    if (auto value = parse_number(*ms)) seconds = *value / 1000.0;
  }
  if (!seconds) {
    if (auto after = response.header("retry-after")) {
      if (auto value = parse_number(*after)) {
        seconds = *value;
      } else if (auto when = parse_http_date(*after)) {
        seconds = std::chrono::duration<double>(*when - now).count();
      }
    }
  }
  // A wait of 0 or less, over 60 s, or one that does not parse gives nullopt, so the caller falls
  // back to backoff; e.g. retry-after "2.5" gives 2500 ms, and an unparseable retry-after-ms falls
  // through to retry-after.
  if (!seconds || *seconds <= 0 || *seconds > 60) return std::nullopt;
  return milliseconds(static_cast<long long>(std::llround(*seconds * 1000.0)));
}

// E.g. retries_made 0 with jitter 0.5 gives 0.5 s * 0.875, so 437 ms after truncation; from
// retries_made 4 the base is capped at 8 s, so the wait lies between 6 and 8 s.
milliseconds backoff_delay(int retries_made, double jitter_value) {
  double base = std::min(0.5 * std::pow(2.0, retries_made), 8.0);
  return milliseconds(static_cast<long long>(base * (1.0 - 0.25 * jitter_value) * 1000.0));
}

ApiError error_from_response(const RawResponse& response) {
  std::string type;
  std::string message;
  // A body nested too deeply to parse safely is shown like one that is not JSON.
  Json body = json_too_deep(response.body)
                  ? Json(Json::value_t::discarded)
                  : Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // An absent or non-string field reads as empty, so the fallbacks below take over.
  auto text = [](const Json& object, const char* key) -> std::string {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      // Anthropic {"error": {"type", "message"}} or Google {"error": {"code", "status", ...}}.
      type = text(*error, "type");
      if (type.empty()) type = text(*error, "status");
      message = text(*error, "message");
    } else if (error != body.end() && error->is_string()) {
      // OAuth2 token endpoints: {"error": "invalid_grant", "error_description": "..."}.
      type = error->get<std::string>();
      message = text(body, "error_description");
    } else {
      // Bedrock: {"message": "..."} with the type in a header.
      message = text(body, "message");
      if (message.empty()) message = text(body, "Message");
    }
  }
  if (type.empty()) {
    if (auto aws_type = response.header("x-amzn-ErrorType")) {
      // Only the part before the first ':' is kept, e.g. "ThrottlingException:extra" gives
      // "ThrottlingException".
      type = aws_type->substr(0, aws_type->find(':'));
    }
  }
  if (type.empty()) type = "api_error";
  // Without a message the body itself is shown, cut to 500 bytes; an empty body leaves the message
  // empty for the status text below.
  if (message.empty())
    message = body.is_discarded() ? short_body(response.body) : short_body(body.dump());
  if (message.empty())
    message = "the service answered with status " + std::to_string(response.status);
  return ApiError(response.status, type, message);
}

RawResponse send_with_retries(const ClientSettings& settings, HttpTransport& transport,
                              HttpRequest& request,
                              const std::function<void(HttpRequest&)>& before_attempt) {
  // Copied once so every attempt starts from the caller's headers; before_attempt then adds its
  // own, and stale signatures never pile up.
  const auto base_headers = request.headers;
  request.timeout = settings.timeout;
  // A sleep hook in settings runs the whole delay without watching the stop token; either way a
  // stop seen afterwards ends the loop with StoppedError.
  const auto pause = [&](milliseconds delay) {
    if (settings.sleep) {
      settings.sleep(delay);
    } else {
      wait_unless_stopped(delay, request.stop);
    }
    if (request.stop.stop_requested()) throw StoppedError();
  };
  for (int attempt = 0;; ++attempt) {
    // attempt counts from 0, so max_retries 2 allows three sends; at 0 or below the first send is
    // also the last.
    const bool last = attempt >= settings.max_retries;
    if (request.stop.stop_requested()) throw StoppedError();
    request.headers = base_headers;
    if (before_attempt) before_attempt(request);
    RawResponse response;
    // Only connection_error ApiErrors and timeouts are retried, with plain backoff, since no
    // answer exists to read a delay from.
    try {
      response = transport.send(request);
    } catch (const ApiError& e) {
      // Only a connection that failed is worth another try; an oversized answer would be
      // oversized again.
      if (last || e.error_type() != "connection_error") throw;
      pause(backoff_delay(attempt, jitter()));
      continue;
    } catch (const TimeoutError&) {
      if (last) throw;
      pause(backoff_delay(attempt, jitter()));
      continue;
    }
    if (response.status >= 200 && response.status < 300) return response;
    if (last || !should_retry(response)) throw error_from_response(response);
    // A delay the server asked for takes precedence over backoff.
    pause(requested_delay(response, now(settings)).value_or(backoff_delay(attempt, jitter())));
  }
}

// E.g. "a:b/c" with keep_slash false gives "a%3Ab%2Fc"; each byte of a multi-byte character is
// encoded on its own, in upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // By byte value: std::isalnum follows the C locale, which a host may change.
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

namespace {

// Close to the serialised size of `value` without writing it: the body is reserved once, so
// a 20 MB conversation never sits in memory twice while the string grows.
size_t estimated_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::object: {
      size_t size = 2;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The 4 covers the key's quotes, the colon and a comma; numbers and other scalars are
        // guessed at 24 bytes.
        size += it.key().size() + 4 + estimated_size(*it);
      }
      return size;
    }
    case Json::value_t::array: {
      size_t size = 2;
      for (const Json& item : value) size += estimated_size(item) + 1;
      return size;
    }
    default:
      return 24;
  }
}

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` needs more than copying: below 0x20, '"', '\\' or
// above 0x7F (which may need UTF-8 repair).
bool needs_care(uint64_t word) {
  // zero_byte is nonzero when some byte of v is zero, so XOR with a repeated '"' or '\\' turns
  // matching bytes into zeros; a false alarm only sends those bytes down the byte-by-byte path,
  // which handles any byte.
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return ((word - kOnes * 0x20) & ~word & kHighs) != 0 || (word & kHighs) != 0 ||
         zero_byte(word ^ (kOnes * '"')) != 0 || zero_byte(word ^ (kOnes * '\\')) != 0;
}

void write_escaped(std::string& out, const std::string& text) {
  const char* data = text.data();
  const size_t size = text.size();
  // mark is where this string starts in out, so the non-ASCII path can discard what was already
  // written.
  const size_t mark = out.size();
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < size) {
    // Screenshots are megabytes of plain base64: skip them eight bytes at a time.
    if (i + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (!needs_care(word)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      // Non-ASCII text goes through the library, which also repairs invalid UTF-8.
      out.resize(mark);
      nlohmann::detail::serializer<Json> serializer(
          nlohmann::detail::output_adapter<char, std::string>(out), ' ',
          Json::error_handler_t::replace);
      serializer.dump(Json(text), false, false, 0);
      return;
    }
    const char* escape = nullptr;
    char unicode[8];
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c < 0x20) {
          std::snprintf(unicode, sizeof unicode, "\\u%04x", c);
          escape = unicode;
        }
    }
    // Bytes that need no escape stay in the pending run and are copied later in one append.
    if (escape != nullptr) {
      out.append(data + run, i - run);
      out += escape;
      run = i + 1;
    }
    ++i;
  }
  out.append(data + run, size - run);
  out += '"';
}

// Writes `value` as compact JSON, as Json::dump(-1, ' ', false, replace) would.
void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_escaped(out, it.key());
        out += ':';
        write_json(out, *it);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_escaped(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    // Numbers and any other type go through the library's own dump with the same replace handler.
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string serialize_body(const MessageRequest& request, BodyShape shape) {
  std::string body;
  // A little slack for escapes; a text full of them costs one reallocation, nothing worse.
  const size_t estimate = estimated_size(request.messages) + estimated_size(request.tools) +
                          request.system.size() + request.model.size() + 512;
  // E.g. an estimate of 6400 reserves 6500 bytes.
  body.reserve(estimate + estimate / 64);
  body += "{\"max_tokens\":";
  body += std::to_string(request.max_tokens);
  body += ",\"messages\":";
  write_json(body, request.messages);
  // Only the direct shape names the model in the body; Bedrock carries it in the URL path instead.
  if (shape == BodyShape::kDirect) {
    body += ",\"model\":";
    write_escaped(body, request.model);
  }
  // system is always written, as a JSON string, even when empty.
  body += ",\"system\":";
  write_escaped(body, request.system);
  body += ",\"tools\":";
  write_json(body, request.tools);
  if (shape == BodyShape::kBedrock) {
    // The beta list is always written, as [] when there are none.
    body += ",\"anthropic_version\":\"bedrock-2023-05-31\",\"anthropic_beta\":[";
    for (size_t i = 0; i < request.betas.size(); ++i) {
      if (i > 0) body += ',';
      write_escaped(body, request.betas[i]);
    }
    body += ']';
  } else if (shape == BodyShape::kVertex) {
    body += ",\"anthropic_version\":\"vertex-2023-10-16\"";
  }
  body += "}";
  return body;
}

}  // namespace tavoxa::client::detail
