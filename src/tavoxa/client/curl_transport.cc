#include "tavoxa/client/curl_transport.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/errors.h"

namespace tavoxa::client {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What one transfer collects, and what the callbacks need to judge it.
struct Transfer {
  RawResponse response;
  std::size_t max_body_bytes = 0;
  bool body_too_large = false;
  std::chrono::milliseconds stall_timeout{0};
  std::stop_token stop;
  // Progress: the last time a byte went either way, and whether the answer has begun. The
  // wait between the end of the upload and the answer's first byte is the service thinking,
  // not a stall; only the overall time limit bounds it.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
  bool answer_started = false;
  bool stalled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->response.body.size() + n > transfer->max_body_bytes) {
    transfer->body_too_large = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  (void)dltotal;
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->stop.stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != transfer->last_down || ulnow != transfer->last_up) {
    transfer->last_down = dlnow;
    transfer->last_up = ulnow;
    transfer->last_progress = now;
    return 0;
  }
  const bool uploading = ultotal > 0 && ulnow < ultotal;
  if ((uploading || transfer->answer_started) && transfer->stall_timeout.count() > 0 &&
      now - transfer->last_progress >= transfer->stall_timeout) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  RawResponse* response = &transfer->response;
  transfer->answer_started = true;
  transfer->last_progress = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say): only the final answer's headers count.
    response->headers.clear();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Wakes a curl_multi_poll() from whichever thread requests the stop.
struct WakeMulti {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

bool is_http_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_.reset(curl_easy_init());
    if (!handle_) throw std::runtime_error("libcurl could not make a handle");
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::runtime_error("libcurl could not make a handle");
  }

  RawResponse send(const HttpRequest& request) override {
    if (!is_http_url(request.url)) {
      // Only the scheme is quoted: the rest of an address may carry credentials.
      const std::string scheme = request.url.substr(0, request.url.find(':'));
      throw std::invalid_argument("The service address must start with http:// or https://, not '" +
                                  scheme.substr(0, 20) + ":'.");
    }
    if (request.stop.stop_requested()) throw StoppedError();
    CURL* curl = handle_.get();
    curl_easy_reset(curl);
    Transfer transfer;
    transfer.max_body_bytes = request.max_body_bytes;
    transfer.stall_timeout = request.stall_timeout;
    transfer.stop = request.stop;
    Slist headers;
    auto add = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) throw std::bad_alloc();
      (void)headers.release();
      headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    // curl would add these on its own; a signed request must carry only what was signed.
    add("Expect:");
    add("Accept-Encoding:");
    if (!has_header(request, "accept")) add("Accept:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = perform(curl, request.stop);
    if (transfer.body_too_large) {
      throw ApiError(0, "response_too_large",
                     "The service's answer was larger than " +
                         std::to_string(request.max_body_bytes >> 20) +
                         " MB; it was not read to its end.");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) throw StoppedError();
    if (transfer.stalled) {
      throw TimeoutError("The transfer stalled: nothing arrived for " +
                         std::to_string(request.stall_timeout.count() / 1000) + " seconds.");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("Request timed out.");
    if (code != CURLE_OK) {
      // curl's generic text only: its error buffer may quote the request.
      throw ApiError(0, "connection_error",
                     std::string("Connection error: ") + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }

 private:
  static bool has_header(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
      if (equals_ignoring_ascii_case(key, name)) return true;
    }
    return false;
  }

  // Runs the transfer on a multi handle, so that a stop request from another thread wakes the
  // wait at once instead of at curl's next progress call.
  CURLcode perform(CURL* curl, const std::stop_token& stop) {
    CURLM* multi = multi_.get();
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
      throw std::runtime_error("libcurl could not start a transfer");
    }
    CURLcode result = CURLE_OK;
    {
      std::stop_callback wake(stop, WakeMulti{multi});
      while (true) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          result = CURLE_RECV_ERROR;
          break;
        }
        if (CURLMsg* done = next_done(multi)) {
          result = done->data.result;
          break;
        }
        if (stop.stop_requested()) {
          result = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        // Woken by the socket, by curl's own timers, by a stop request or, at the latest,
        // every 100 ms for the stall and stop checks of the progress callback.
        if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
          result = CURLE_RECV_ERROR;
          break;
        }
      }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
  }

  static CURLMsg* next_done(CURLM* multi) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) return message;
    }
    return nullptr;
  }

  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport() { return std::make_unique<CurlTransport>(); }

}  // namespace tavoxa::client
