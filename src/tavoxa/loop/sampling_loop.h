// The entry operation of the agent: sampling_loop, with the fixed system prompt, the providers
// and their default models, and the beta flag.
#ifndef TAVOXA_LOOP_SAMPLING_LOOP_H_
#define TAVOXA_LOOP_SAMPLING_LOOP_H_

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavoxa/client/messages_client.h"
#include "tavoxa/client/records.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/speech.h"
#include "tavoxa/platform/system.h"
#include "tavoxa/tools/base.h"
#include "tavoxa/tools/collection.h"

namespace tavoxa {

// The ways to reach the model service. A member compares equal to its text ("anthropic",
// "bedrock", "vertex").
enum class APIProvider { ANTHROPIC, BEDROCK, VERTEX };

// "anthropic", "bedrock" or "vertex".
constexpr std::string_view to_string(APIProvider provider) {
  switch (provider) {
    case APIProvider::ANTHROPIC:
      return "anthropic";
    case APIProvider::BEDROCK:
      return "bedrock";
    case APIProvider::VERTEX:
      return "vertex";
  }
  return "";
}

constexpr bool operator==(APIProvider provider, std::string_view text) {
  return to_string(provider) == text;
}

// The member whose text is `text` exactly; nullopt for any other text.
constexpr std::optional<APIProvider> parse_api_provider(std::string_view text) {
  for (APIProvider p : {APIProvider::ANTHROPIC, APIProvider::BEDROCK, APIProvider::VERTEX}) {
    if (p == text) return p;
  }
  return std::nullopt;
}

// Each provider's default model id; a lookup by the provider's text finds the same entry.
// The loop never consults it: callers choose the model.
struct ProviderModelTable {
  std::array<std::pair<APIProvider, std::string_view>, 3> entries;

  constexpr std::string_view operator[](APIProvider provider) const {
    for (const auto& [p, model] : entries) {
      if (p == provider) return model;
    }
    return "";
  }
  // Throws std::out_of_range for a text that names no provider.
  std::string_view at(std::string_view provider_text) const;
};

inline constexpr ProviderModelTable PROVIDER_TO_DEFAULT_MODEL_NAME{{{
    {APIProvider::ANTHROPIC, "claude-3-5-sonnet-20241022"},
    {APIProvider::BEDROCK, "anthropic.claude-3-5-sonnet-20241022-v2:0"},
    {APIProvider::VERTEX, "claude-3-5-sonnet-v2@20241022"},
}}};

// The beta feature every request asks for.
inline constexpr std::string_view BETA_FLAG = "computer-use-2024-10-22";

// The system prompt as assembled when the library was loaded, with this machine's
// architecture and the local date of that moment. sampling_loop does not send this copy: it
// assembles the prompt afresh for every call, so a process that runs for days sends today's
// date.
extern const std::string SYSTEM_PROMPT;

// The system prompt for `system`'s machine() and local_date(); SYSTEM_PROMPT is this for the
// real machine at load time.
std::string build_system_prompt(const platform::SystemInfo& system);

// The error text of the tool result given to every tool call that a stop request kept from
// running.
inline constexpr std::string_view kStoppedByUser = "Stopped by the user before this tool ran.";

// The provider as a caller passes it: a member of APIProvider or its text. A text naming none
// of the three is kept as given; sampling_loop rejects it before any request.
class ProviderChoice {
 public:
  ProviderChoice(APIProvider provider) : text_(to_string(provider)) {}  // NOLINT: implicit
  ProviderChoice(std::string text) : text_(std::move(text)) {}          // NOLINT: implicit
  ProviderChoice(const char* text) : text_(text) {}                     // NOLINT: implicit

  const std::string& text() const { return text_; }
  std::optional<APIProvider> provider() const { return parse_api_provider(text_); }

 private:
  std::string text_;
};

// Makes the tools of one sampling_loop call.
using ToolFactory = std::function<ToolCollection()>;
// Makes the client for one request; `api_key` is passed only for APIProvider::ANTHROPIC and
// is empty otherwise.
using ClientFactory = std::function<std::unique_ptr<client::MessagesClient>(
    APIProvider provider, const std::string& api_key)>;

// A conversation that lives where the loop may not touch it directly (the Python module keeps
// it in the caller's own list). sampling_loop calls it on the loop's thread only.
class Conversation {
 public:
  virtual ~Conversation() = default;
  // The messages as they are now, a JSON array, read before every request; the reference
  // stays valid until the next call on this object.
  virtual const Json& read() = 0;
  // Appends `message` at the end.
  virtual void append(Json message) = 0;
  // Removes old screenshots in place, as detail::maybe_filter_to_n_most_recent_images does.
  virtual void filter_images(int images_to_keep, int min_removal_threshold) = 0;
};

// The parameters of sampling_loop, named: SamplingLoopOptions{.model = ..., .messages = conv}.
struct SamplingLoopOptions {
  // Sent with every request, unchanged.
  std::string model;
  // How the service is reached.
  ProviderChoice provider = APIProvider::ANTHROPIC;
  // Added to the system prompt after one space; empty adds nothing.
  std::string system_prompt_suffix;
  // The conversation: a JSON array of {"role", "content"} messages that the caller owns. The
  // loop appends to it in place (the caller sees every appended message, also when the call
  // fails) and prunes old screenshots in it. Left alone when `conversation` is set.
  Json& messages;
  // Sees every content block of every response, in order, after the assistant message was
  // appended and, for a tool-use block, before its tool runs. Empty: not called.
  std::function<void(const Json& block)> output_callback;
  // Sees every tool result (as the collection gave it) with its tool-use id, after it was
  // converted into a tool-result block and spoken. Empty: not called.
  std::function<void(const ToolResult& result, const std::string& tool_use_id)>
      tool_output_callback;
  // Sees the raw response of every request before it is parsed. Empty: not called.
  std::function<void(const RawResponse& response)> api_response_callback;
  // Called with `messages` after every message the loop appends (also the closing tool
  // results of a failed or stopped step), e.g. to save it; with a `conversation` of the
  // caller's, `messages` is passed as given. Empty: not called.
  std::function<void(const Json& messages)> message_callback;
  // The key of the direct client; never passed to the Bedrock and Vertex clients.
  std::string api_key;
  // When given and not 0: screenshots to keep, pruned before every request.
  std::optional<int> only_n_most_recent_images;
  // Sent with every request, unchanged.
  int max_tokens = 4096;

  // Asked before every request and before every tool call. When it answers true the call
  // returns normally: every tool-use block of the last response still gets a tool-result block
  // (those not run carry the error kStoppedByUser, and tool_output_callback sees them as
  // ToolFailure results), so the conversation is valid for the next request. Empty: never
  // stops. It may be called from the loop's thread only; make it cheap and thread-safe with
  // whatever sets the flag.
  std::function<bool()> should_stop;
  // The stop that does not wait for the step to end: when it is requested, from any thread, the
  // request under way is aborted (no retry follows) and the running tool ends its work at once
  // (a shell command with everything it started, typing between two characters, a drag with
  // its button released, the wait for a launcher). The interrupted call's result holds what it
  // had produced and kInterruptedByUser; the calls after it get kStoppedByUser; the call
  // returns normally with the conversation valid for the next request. Empty: only
  // should_stop stops.
  std::stop_token stop_token;
  // Lets the computer tool pause the run when the person at the computer moves the pointer
  // (ComputerToolSettings::yield_to_user). Used by the default tools only.
  bool yield_to_user = false;
  // Makes the tools for this call; empty: ComputerTool, BashTool and EditTool, in that order.
  ToolFactory make_tools;
  // Makes the client for each request; empty: the real client of the provider.
  ClientFactory make_client;
  // Speaks the tool results; null: the speech program of this system.
  std::shared_ptr<platform::Speech> speech;
  // The machine and date the system prompt names; null: this machine, asked at each call.
  std::shared_ptr<const platform::SystemInfo> system_info;
  // When set, the conversation: the loop reads, appends and prunes only through it, and
  // `messages` is neither read nor changed. Not owned; it must outlive the call.
  Conversation* conversation = nullptr;
};

// Runs the agent until a response asks for no tool (or a stop was requested) and returns
// options.messages. Blocks the calling thread; the callbacks and the conversation's members
// run on it.
// Catches nothing: std::invalid_argument for a provider text naming none of the three (after
// the pruning, before any request); ApiError, TimeoutError, CredentialsError from the client;
// whatever a callback or a tool (other than ToolError) throws. What was appended to the
// conversation before the failure stays there.
Json& sampling_loop(const SamplingLoopOptions& options);

// The real client for `provider` with the production settings.
std::unique_ptr<client::MessagesClient> make_default_client(APIProvider provider,
                                                            const std::string& api_key);

}  // namespace tavoxa

#endif  // TAVOXA_LOOP_SAMPLING_LOOP_H_
