#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/loop/sampling_loop.h"
#include "tavoxa/platform/stop_signals.h"

namespace tavoxa::cli {
namespace {

constexpr const char* kRunUsage =
    "usage: tavoxa run [options] PROMPT\n"
    "\n"
    "Sends PROMPT to the model and lets it use the computer, bash and str_replace_editor\n"
    "tools until it answers without a tool call. The API key is read from ANTHROPIC_API_KEY.\n"
    "\n"
    "options:\n"
    "  --provider anthropic|bedrock|vertex   how the model is reached (default anthropic)\n"
    "  --model ID                            model id (default: the provider's default model)\n"
    "  --max-tokens N                        tokens per response (default 4096)\n"
    "  --only-n-most-recent-images N         screenshots to keep in the conversation\n"
    "  --system-prompt-suffix TEXT           text added to the system prompt\n"
    "  --conversation FILE                   continue the conversation stored in FILE and\n"
    "                                        write it back when the run ends\n"
    "  --yield-to-user                       pause before the next desktop action when\n"
    "                                        someone moves the mouse\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) stops the running step at once and saves the conversation;\n"
    "a second one exits at once with status 128 + the signal (130 for Ctrl-C).\n";

struct RunArgs {
  std::string provider = "anthropic";
  std::optional<std::string> model;
  int max_tokens = 4096;
  std::optional<int> only_n_most_recent_images;
  std::string system_prompt_suffix;
  std::optional<std::string> conversation;
  bool yield_to_user = false;
  std::string prompt;
};

int whole_number(const std::string& flag, const std::string& text) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw std::invalid_argument(flag + " takes a whole number, not '" + text + "'");
  }
  return value;
}

RunArgs parse_args(const std::vector<std::string>& args) {
  RunArgs run;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!arg.starts_with("--")) {
      words.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--provider") {
      run.provider = take();
      if (!parse_api_provider(run.provider)) {
        throw std::invalid_argument("--provider must be anthropic, bedrock or vertex, not '" +
                                    run.provider + "'");
      }
    } else if (arg == "--model") {
      run.model = take();
    } else if (arg == "--max-tokens") {
      run.max_tokens = whole_number(arg, take());
    } else if (arg == "--only-n-most-recent-images") {
      run.only_n_most_recent_images = whole_number(arg, take());
    } else if (arg == "--system-prompt-suffix") {
      run.system_prompt_suffix = take();
    } else if (arg == "--conversation") {
      run.conversation = take();
    } else if (arg == "--yield-to-user") {
      if (has_value) throw std::invalid_argument("--yield-to-user takes no value");
      run.yield_to_user = true;
    } else {
      throw std::invalid_argument("unknown option " + arg + " (see tavoxa run --help)");
    }
  }
  if (words.empty()) throw std::invalid_argument("no PROMPT given (see tavoxa run --help)");
  for (const std::string& word : words) {
    if (!run.prompt.empty()) run.prompt += ' ';
    run.prompt += word;
  }
  return run;
}

Json load_conversation(const std::string& path) {
  if (!std::filesystem::exists(path)) return Json::array();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  Json conversation = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!conversation.is_array()) {
    throw std::runtime_error(path + " does not hold a JSON list of messages");
  }
  return conversation;
}

// Written beside the target and renamed over it, so a crash never leaves half a file.
void save_conversation(const std::string& path, const Json& conversation) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << conversation.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// "[image 1280x800 PNG, 123 KB]": enough for a person to see what the model was shown.
std::string image_note(const std::string& base64) {
  std::optional<std::string> bytes = base64_decode(base64);
  if (!bytes) return "[image: not valid base64]";
  std::string note = "[image";
  if (bytes->size() >= 24 && bytes->compare(1, 3, "PNG") == 0) {
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>((*bytes)[at]) << 24) |
             (static_cast<unsigned char>((*bytes)[at + 1]) << 16) |
             (static_cast<unsigned char>((*bytes)[at + 2]) << 8) |
             static_cast<unsigned char>((*bytes)[at + 3]);
    };
    note += " " + std::to_string(be32(16)) + "x" + std::to_string(be32(20)) + " PNG";
  }
  const size_t size = bytes->size();
  note += size >= 1024 ? ", " + std::to_string((size + 512) / 1024) + " KB]"
                       : ", " + std::to_string(size) + " bytes]";
  return note;
}

void print_block(const Json& block) {
  const std::string type = block.value("type", "");
  if (type == "text") {
    std::cout << block.value("text", "") << '\n';
  } else if (type == "tool_use") {
    std::cout
        << "[tool call] " << block.value("name", "?") << ' '
        << block.value("input", Json::object()).dump(-1, ' ', false, Json::error_handler_t::replace)
        << '\n';
  } else {
    std::cout << "[" << type << " block]\n";
  }
  std::cout.flush();
}

void print_result(const ToolResult& result) {
  auto present = [](const std::optional<std::string>& f) { return f && !f->empty(); };
  if (present(result.system())) std::cout << "[system] " << *result.system() << '\n';
  if (present(result.output())) std::cout << "[tool result] " << *result.output() << '\n';
  if (present(result.error())) std::cout << "[tool error] " << *result.error() << '\n';
  if (present(result.base64_image())) std::cout << image_note(*result.base64_image()) << '\n';
  if (!result) std::cout << "[tool result] (empty)\n";
  std::cout.flush();
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kRunUsage;
      return 0;
    }
    if (arg == "--") break;
  }
  RunArgs run;
  Json conversation;
  try {
    run = parse_args(args);
    if (run.conversation) conversation = load_conversation(*run.conversation);
  } catch (const std::exception& e) {
    std::cerr << "error: " << one_line(e.what()) << '\n';
    return 1;
  }
  if (!run.conversation) conversation = Json::array();

  const APIProvider provider = *parse_api_provider(run.provider);
  const char* raw_key = std::getenv("ANTHROPIC_API_KEY");
  const std::string key = raw_key != nullptr ? raw_key : "";
  if (provider == APIProvider::ANTHROPIC && key.empty()) {
    std::cerr << "error: set ANTHROPIC_API_KEY to use the anthropic provider\n";
    return 1;
  }
  // The shell tool's children inherit our environment; the key must not be one `env` away
  // from the model.
  ::unsetenv("ANTHROPIC_API_KEY");
  conversation.push_back({{"role", "user"}, {"content", run.prompt}});

  platform::StopOnSignals stop;
  int status = 0;
  try {
    sampling_loop(
        {.model = run.model.value_or(std::string(PROVIDER_TO_DEFAULT_MODEL_NAME[provider])),
         .provider = provider,
         .system_prompt_suffix = run.system_prompt_suffix,
         .messages = conversation,
         .output_callback = print_block,
         .tool_output_callback = [](const ToolResult& r, const std::string&) { print_result(r); },
         .api_response_callback = {},
         .api_key = key,
         .only_n_most_recent_images = run.only_n_most_recent_images,
         .max_tokens = run.max_tokens,
         .stop_token = stop.token(),
         .yield_to_user = run.yield_to_user});
    if (stop.signalled()) std::cerr << "stopped by the user\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << one_line(e.what()) << '\n';
    status = 1;
  }
  if (run.conversation) {
    try {
      save_conversation(*run.conversation, conversation);
    } catch (const std::exception& e) {
      std::cerr << "error: " << one_line(e.what()) << '\n';
      status = 1;
    }
  }
  return status;
}

}  // namespace tavoxa::cli
