// The agent loop's own work per iteration on a conversation holding 20 screenshots of ~1 MB
// base64 each: prune, build and serialise the request, parse the response, convert the tool
// result, append. The service and the tool are in-memory stand-ins, so only the loop is
// measured. loop_compare.py runs this beside Python's json.dumps/json.loads of the same
// conversation.
//
//   LOOP_BENCH_CONVERSATION=conv.json loop_bench [Google Benchmark flags]
//
// Without LOOP_BENCH_CONVERSATION the conversation is generated here with the same shape.


#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>

#include "heap_tracking.h"
#include "tavoxa/client/http_transport.h"
#include "tavoxa/loop/sampling_loop.h"


namespace tavoxa {
namespace {

constexpr int kScreenshots = 20;
// Characters per generated image, so the 20 screenshots put about 20,000,000 base64 characters
// into the conversation.
constexpr size_t kImageChars = 1'000'000;

// Draws each character from the 64-letter base64 alphabet; the fixed seeds used by the callers
// give the same content on every run.
std::string random_base64(std::mt19937& rng, size_t chars) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(chars, 'A');
  for (char& c : out) c = kAlphabet[rng() % 64];
  return out;
}

Json make_conversation() {
  // A conversation file, when named, replaces the generated one entirely and must hold valid JSON
  // for Json::parse.
  if (const char* path = std::getenv("LOOP_BENCH_CONVERSATION")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }
  std::mt19937 rng(1);
  // One user text, then per screenshot an assistant tool_use and a user tool_result under the same
  // id, giving 1 + 2 × 20 = 41 messages.
  Json messages = Json::array({{{"role", "user"}, {"content", "Tidy up my desktop."}}});
  for (int i = 0; i < kScreenshots; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back(
        {{"role", "assistant"},
         {"content", Json::array({{{"type", "text"}, {"text", "Taking a screenshot."}},
                                  {{"type", "tool_use"},
                                   {"id", id},
                                   {"name", "computer"},
                                   {"input", {{"action", "screenshot"}}}}})}});
    messages.push_back(
        {{"content",
          Json::array({{{"type", "tool_result"},
                        {"content", Json::array({{{"type", "image"},
                                                  {"source",
                                                   {{"type", "base64"},
                                                    {"media_type", "image/png"},
                                                    {"data", random_base64(rng, kImageChars)}}}}})},
                        {"tool_use_id", id},
                        {"is_error", false}}})},
         {"role", "user"}});
  }
  return messages;
}

// Answers a screenshot request first, then a closing text: one call = two loop iterations.
class CannedService final : public client::HttpTransport {
 public:
  // Keeps the size of the last request body for the request_body_MB counter and alternates answers
  // by call count: even calls get a tool_use, odd calls end the turn. calls_ persists across runs,
  // so the pairing relies on each run taking both answers in turn.
  RawResponse send(const client::HttpRequest& request) override {
    body_bytes_ = request.body.size();
    static const std::string kTool =
        R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"One more look."},{"type":"tool_use","id":"toolu_new","name":"computer","input":{"action":"screenshot"}}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":1}})";
    static const std::string kDone =
        R"({"id":"msg_2","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";
    return RawResponse{.status = 200, .body = (calls_++ % 2 == 0) ? kTool : kDone};
  }
  size_t body_bytes_ = 0;

 private:
  int calls_ = 0;
};

class ScreenshotTool final : public BaseAnthropicTool {
 public:
  explicit ScreenshotTool(const std::string* image) : image_(image) {}
  // Ignores its input and returns the image the pointer refers to, so that string must outlive the
  // tool, as the one in BM_LoopCall does.
  ToolResult operator()(const Json&) override { return ToolResult({.base64_image = *image_}); }
  Json to_params() const override {
    return {{"name", "computer"},
            {"type", "computer_20241022"},
            {"display_width_px", 1280},
            {"display_height_px", 800},
            {"display_number", nullptr}};
  }

 private:
  const std::string* image_;
};

// Discards everything spoken, so speech adds nothing to the measured time.
class Silent final : public platform::Speech {
 public:
  void speak(const std::string&) override {}
};

void BM_LoopCall(benchmark::State& state) {
  Json messages = make_conversation();
  // Serialised once before timing, only for the conversation_MB counter.
  const size_t conversation_bytes = messages.dump().size();
  std::mt19937 rng(2);
  // The tool's answer image, made with a different seed from the conversation's images.
  const std::string image = random_base64(rng, kImageChars);
  // Shared by every run, so after the loop body_bytes_ holds the body size of the last request of
  // the last run.
  auto service = std::make_shared<CannedService>();
  auto speech = std::make_shared<Silent>();
  // Message count of the starting conversation; the erase after each run trims back to it, so
  // every iteration starts from the same messages.
  const size_t original = messages.size();
  long long peak_extra = 0;
  for (auto _ : state) {
    // Counts only heap growth above this point, leaving out the conversation already held; the
    // maximum over iterations becomes peak_extra_heap_MB.
    const bench::PeakHeap heap;
    sampling_loop(
        {.model = "claude-3-5-sonnet-20241022",
         .provider = APIProvider::ANTHROPIC,
         .system_prompt_suffix = "",
         .messages = messages,
         .api_key = "bench",
         // Above the count: the whole conversation is walked, nothing is removed.
         .only_n_most_recent_images = kScreenshots + 5,
         .make_tools =
             [&image] { return ToolCollection::of(std::make_unique<ScreenshotTool>(&image)); },
         .make_client =
             [&service](APIProvider, const std::string& key) {
               client::ClientSettings settings;
               settings.transport = service;
               return client::make_anthropic_client(key, settings);
             },
         .speech = speech});
    peak_extra = std::max(peak_extra, heap.bytes());
    // The trim happens outside the timing, so only the loop's own work is measured.
    state.PauseTiming();
    messages.erase(messages.begin() + static_cast<long>(original), messages.end());
    state.ResumeTiming();
  }
  // Fixed at 2 because CannedService answers each call pair with a tool request and then a closing
  // text.
  state.counters["iterations_per_call"] = 2;
  state.counters["conversation_MB"] = static_cast<double>(conversation_bytes) / 1e6;
  state.counters["request_body_MB"] = static_cast<double>(service->body_bytes_) / 1e6;
  state.counters["peak_extra_heap_MB"] = static_cast<double>(peak_extra) / 1e6;
}
BENCHMARK(BM_LoopCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavoxa

BENCHMARK_MAIN();
