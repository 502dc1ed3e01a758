#include "tavoxa/loop/sampling_loop.h"

#include <stdexcept>

#include "tavoxa/common/secrets.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/loop/upkeep.h"
#include "tavoxa/tools/default_tools.h"

namespace tavoxa {
namespace {

// Speech for results that must not be spoken (calls that never ran).
class Silence final : public platform::Speech {
 public:
  void speak(const std::string&) override {}
};

// The caller's speech, cut short by the run's stop.
class StoppableSpeech final : public platform::Speech {
 public:
  StoppableSpeech(platform::Speech& speech, std::stop_token stop)
      : speech_(speech), stop_(std::move(stop)) {}
  void speak(const std::string& text) override { speech_.speak_until_stopped(text, stop_); }

 private:
  platform::Speech& speech_;
  std::stop_token stop_;
};

// The result with every known secret (the caller's key, the credentials the clients found)
// taken out of its texts, before the model or any callback sees it.
ToolResult without_secrets(const ToolResult& result, const std::vector<std::string>& keys) {
  ResultChanges changes;
  auto clean = [&](const std::optional<std::string>& field,
                   std::optional<std::optional<std::string>>& change) {
    if (!field) return;
    std::string redacted = redact_secrets(*field, keys);
    if (redacted != *field) change = std::move(redacted);
  };
  clean(result.output(), changes.output);
  clean(result.error(), changes.error);
  clean(result.system(), changes.system);
  if (!changes.output && !changes.error && !changes.system) return result;
  return result.replace(changes);
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Answers every tool-use block of `content` from index `from` on with an error result, so
// the conversation can still be sent: the service refuses a tool-use block without a result.
void answer_unrun(const Json& content, size_t from, const std::string& error, Json& results) {
  Silence silence;
  for (size_t i = from; i < content.size(); ++i) {
    const Json& block = content[i];
    if (block.value("type", "") != "tool_use") continue;
    results.push_back(detail::make_api_tool_result(ToolFailure({.error = error}),
                                                   text_of(block.value("id", Json(""))), silence));
  }
}

// The caller's Json as a conversation: read in place, so nothing is copied.
class JsonConversation final : public Conversation {
 public:
  explicit JsonConversation(Json& messages) : messages_(messages) {}

  const Json& read() override { return messages_; }
  void append(Json message) override { messages_.push_back(std::move(message)); }
  void filter_images(int images_to_keep, int min_removal_threshold) override {
    detail::maybe_filter_to_n_most_recent_images(messages_, images_to_keep, min_removal_threshold);
  }

 private:
  Json& messages_;
};

}  // namespace

std::string_view ProviderModelTable::at(std::string_view provider_text) const {
  std::optional<APIProvider> provider = parse_api_provider(provider_text);
  if (!provider)
    throw std::out_of_range("no default model for provider '" + std::string(provider_text) + "'");
  return (*this)[*provider];
}

std::unique_ptr<client::MessagesClient> make_default_client(APIProvider provider,
                                                            const std::string& api_key) {
  switch (provider) {
    case APIProvider::ANTHROPIC:
      return client::make_anthropic_client(api_key);
    case APIProvider::VERTEX:
      return client::make_vertex_client();
    case APIProvider::BEDROCK:
      return client::make_bedrock_client();
  }
  throw std::invalid_argument("unknown API provider");
}

Json& sampling_loop(const SamplingLoopOptions& options) {
  JsonConversation own(options.messages);
  if (!options.conversation && !options.messages.is_array())
    throw std::invalid_argument("messages must be a list of messages");
  Conversation& conversation = options.conversation ? *options.conversation : own;

  ToolCollection tools =
      options.make_tools ? options.make_tools() : make_default_tools(options.yield_to_user);
  // One source for the whole call: the caller's token feeds it, and a tool may request it
  // (the computer tool does when the person takes over the pointer).
  std::stop_source stop;
  std::stop_callback forward(options.stop_token, [&stop] { stop.request_stop(); });
  tools.set_stop_source(stop);
  std::shared_ptr<platform::Speech> speech =
      options.speech ? options.speech
                     : std::shared_ptr<platform::Speech>(platform::make_default_speech());
  std::string system = options.system_info
                           ? build_system_prompt(*options.system_info)
                           : build_system_prompt(*platform::make_default_system_info());
  if (!options.system_prompt_suffix.empty()) system += " " + options.system_prompt_suffix;
  const auto stop_requested = [&] {
    if (stop.stop_requested()) return true;
    if (options.should_stop && options.should_stop()) {
      stop.request_stop();
      return true;
    }
    return false;
  };
  const std::vector<std::string> keys = {options.api_key};
  const auto append = [&](Json message) {
    conversation.append(std::move(message));
    if (options.message_callback) options.message_callback(options.messages);
  };

  while (true) {
    if (options.only_n_most_recent_images && *options.only_n_most_recent_images != 0) {
      conversation.filter_images(*options.only_n_most_recent_images, 10);
    }
    std::optional<APIProvider> provider = options.provider.provider();
    if (!provider) {
      throw std::invalid_argument("Unknown API provider: '" + options.provider.text() +
                                  "' (expected anthropic, bedrock or vertex)");
    }
    if (stop_requested()) return options.messages;

    const std::string no_key;
    const std::string& key = *provider == APIProvider::ANTHROPIC ? options.api_key : no_key;
    std::unique_ptr<client::MessagesClient> client = options.make_client
                                                         ? options.make_client(*provider, key)
                                                         : make_default_client(*provider, key);
    const Json tool_params = tools.to_params();
    RawResponse raw;
    try {
      raw = client->create({.max_tokens = options.max_tokens,
                            .messages = conversation.read(),
                            .model = options.model,
                            .system = system,
                            .tools = tool_params,
                            .betas = {std::string(BETA_FLAG)},
                            .stop = stop.get_token()});
    } catch (const StoppedError&) {
      // Nothing was appended for this request: the conversation is as valid as before it.
      return options.messages;
    }
    client.reset();
    if (options.api_response_callback) options.api_response_callback(raw);
    Json message = parse_message(raw);
    raw = {};

    // The blocks are walked from a copy: a callback may grow the caller's list under us.
    const Json content = message["content"];
    append(Json{{"role", "assistant"}, {"content", std::move(message["content"])}});

    Json results = Json::array();
    bool stopped = false;
    size_t next_unanswered = 0;
    try {
      for (size_t index = 0; index < content.size(); ++index) {
        const Json& block = content[index];
        if (options.output_callback) options.output_callback(block);
        if (block["type"] != "tool_use") continue;
        const std::string id = text_of(block.value("id", Json("")));
        ToolResult result;
        if (!stopped && stop_requested()) stopped = true;
        if (stopped) {
          result = ToolFailure({.error = std::string(kStoppedByUser)});
          Silence silence;
          results.push_back(detail::make_api_tool_result(result, id, silence));
          next_unanswered = index + 1;
        } else {
          const Json no_input = Json::object();
          result = without_secrets(tools.run(text_of(block.value("name", Json(""))),
                                             block.contains("input") ? block["input"] : no_input),
                                   keys);
          // A result of a stopped step is not read aloud: the person asked for quiet.
          Silence silence;
          StoppableSpeech stoppable(*speech, stop.get_token());
          platform::Speech& voice =
              stop.stop_requested() ? static_cast<platform::Speech&>(silence) : stoppable;
          results.push_back(detail::make_api_tool_result(result, id, voice));
          next_unanswered = index + 1;
        }
        if (options.tool_output_callback) options.tool_output_callback(result, id);
      }
    } catch (const std::exception& e) {
      // The failure still ends the call, but the conversation stays sendable: what the tools
      // already did is kept, and every call left without an answer says why.
      answer_unrun(
          content, next_unanswered,
          std::string("The tool call did not complete: the agent stopped with an error (") +
              e.what() + ").",
          results);
      if (!results.empty()) append(Json{{"content", std::move(results)}, {"role", "user"}});
      throw;
    }

    if (results.empty()) return options.messages;
    append(Json{{"content", std::move(results)}, {"role", "user"}});
    if (stopped) return options.messages;
  }
}

}  // namespace tavoxa
