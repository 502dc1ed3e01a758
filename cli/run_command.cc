/*
 * Implements `tavoxa run`. parse_args turns the arguments into RunArgs, and ConversationFile loads
 * any earlier conversation. run_command appends the prompt, saves, and hands everything to
 * sampling_loop. The loop's callbacks print each model block and tool result, and save after every
 * message; a final save follows the loop whatever its outcome. Standard output is checked after
 * each print, and the shared output_gone flag asks the loop to stop once nobody can read it.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/common/json.h"
#include "tavoxa/loop/sampling_loop.h"
#include "tavoxa/platform/file.h"
#include "tavoxa/platform/process.h"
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
    "                                        write it back after every message\n"
    "  --yield-to-user                       pause before the next desktop action when\n"
    "                                        someone moves the mouse or presses a key\n"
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

// Accepts only text that std::stoi consumes entirely. "12" gives 12, while "12x" (2 of 3
// characters used), "" and out-of-range values, which make stoi throw, are rejected with the
// flag's name. stoi skips leading whitespace and takes a sign, so " 7" and "-3" pass.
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
    // Everything after "--" is prompt text, even words that look like options.
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // Any word not starting with "--", single-dash words included, is part of the prompt.
    if (!arg.starts_with("--")) {
      words.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    // Both "--flag=value" and "--flag value" are accepted: "--max-tokens=8000" becomes the name
    // "--max-tokens" with the value "8000".
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Takes the next argument as the value whatever it looks like, so "--model --yield-to-user"
    // sets the model to "--yield-to-user". A flag given twice keeps its last value.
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
  // Prompt words are joined by single spaces, so `tavoxa run open the file` and `tavoxa run "open
  // the" file` both give "open the file".
  if (words.empty()) throw std::invalid_argument("no PROMPT given (see tavoxa run --help)");
  for (const std::string& word : words) {
    if (!run.prompt.empty()) run.prompt += ' ';
    run.prompt += word;
  }
  return run;
}

// The conversation file of one run. A FIFO or a device would block or act when opened: only
// a regular file (or nothing yet) is one. Each save goes to a new file of a unique name beside
// it, renamed over it, so a crash or a kill never leaves half a file; the file keeps its mode.
// When another program (another run) replaced the file since this run last read or wrote it,
// the run saves beside it instead of over the other's turns, and says so once.
class ConversationFile {
 public:
  explicit ConversationFile(std::string path) : path_(std::move(path)) {}

  Json load() {
    std::optional<platform::FileInfo> info = platform::file_info(path_);
    // No file yet means an empty conversation. seen_ and mode_ stay empty, so a file that appears
    // before the first save counts as changed by another program.
    if (!info) return Json::array();
    // The type is checked before opening, because opening a FIFO or device could block or act. A
    // NotRegularFileError from the read itself gives the same message.
    if (info->type != platform::FileType::kRegular) {
      throw std::runtime_error(path_ + " is not a regular file");
    }
    std::string text;
    try {
      text = platform::read_regular_file(path_);
    } catch (const platform::NotRegularFileError&) {
      throw std::runtime_error(path_ + " is not a regular file");
    } catch (const std::system_error& e) {
      throw std::runtime_error("cannot read " + path_ + ": " + e.code().message());
    }
    // Stat'ed again after the read, so later saves compare against the file as this run read it.
    seen_ = platform::file_info(path_);
    mode_ = info->mode;
    // Nesting depth is checked before parsing, so an over-deep document is refused with its own
    // message instead of being parsed.
    if (json_too_deep(text)) throw std::runtime_error(path_ + " holds JSON " + json_too_deep_text());
    // With exceptions off, invalid JSON parses to a discarded value, which is not an array and so
    // meets the error below.
    Json conversation = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!conversation.is_array()) {
      throw std::runtime_error(path_ + " does not hold a JSON list of messages");
    }
    return conversation;
  }

  void save(const Json& conversation) {
    std::optional<platform::FileInfo> now = platform::file_info(path_);
    // A file that exists but differs from seen_ was replaced or edited by someone else. The run
    // then switches path_ to "<path>.run-<pid>" for this and later saves.
    if (now && !same(*now)) {
      const std::string elsewhere = path_ + ".run-" + std::to_string(platform::current_pid());
      std::cerr << "warning: " << path_ << " was changed by another program; this run's "
                << "conversation is saved to " << elsewhere << '\n';
      path_ = elsewhere;
    }
    try {
      // Written as the JSON indented by two, then a newline; invalid UTF-8 in strings is replaced
      // rather than making dump throw. An existing target gets no mode. A new one takes the loaded
      // file's mode, or none when nothing was loaded.
      platform::replace_file_atomically(
          path_, {conversation.dump(2, ' ', false, Json::error_handler_t::replace), "\n"},
          {.mode = platform::file_info(path_) ? std::nullopt : mode_, .create_parents = false});
    } catch (const platform::NotRegularFileError&) {
      throw std::runtime_error(path_ + " is not a regular file");
    } catch (const std::system_error& e) {
      throw std::runtime_error("cannot write " + path_ + ": " + e.code().message());
    }
    // Recorded after the write, so this run's own save is not taken for another program's change
    // next time.
    seen_ = platform::file_info(path_);
  }

 private:
  // With no record, nothing matches. Renaming a new file over the path changes the inode, so
  // another run's save is caught even at equal size and time.
  bool same(const platform::FileInfo& now) const {
    return seen_ && seen_->device == now.device && seen_->inode == now.inode &&
           seen_->size == now.size && seen_->modified.tv_sec == now.modified.tv_sec &&
           seen_->modified.tv_nsec == now.modified.tv_nsec;
  }

  std::string path_;
  std::optional<platform::FileInfo> seen_;  // as this run last read or wrote it
  std::optional<unsigned> mode_;            // of the file loaded, for a file saved beside it
};

// Error texts can carry paths or service messages with line breaks; each is printed as a single
// line.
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
  // A PNG begins with a signature whose bytes 1 to 3 read "PNG", and its header chunk stores width
  // at byte 16 and height at byte 20 as big-endian 32-bit numbers. At least 24 bytes are needed to
  // read both.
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
  // From 1024 bytes on, sizes are rounded to the nearest KB: 1535 bytes give (1535 + 512) / 1024 =
  // 1, and 1536 give 2. Smaller sizes are shown in bytes.
  note += size >= 1024 ? ", " + std::to_string((size + 512) / 1024) + " KB]"
                       : ", " + std::to_string(size) + " bytes]";
  return note;
}

// A field of a block as text: a text as it is, anything else (a service may send a number
// where a text belongs) as JSON.
std::string text_field(const Json& block, const char* key, const char* absent) {
  auto it = block.find(key);
  if (it == block.end()) return absent;
  // Non-text values are dumped on one line (indent -1), so a tool call's input object prints as
  // compact JSON.
  return it->is_string() ? it->get<std::string>()
                         : it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Set once standard output can no longer be written: nobody sees the run any more, so it stops.
std::atomic<bool> output_gone{false};

// Flushing pushes the text out now. main ignores SIGPIPE, so a closed reader shows as a failed
// write; that leaves cout failed, which sets output_gone.
void note_output_state() {
  std::cout.flush();
  if (!std::cout) output_gone.store(true);
}

void print_block(const Json& block) {
  const std::string type = text_field(block, "type", "");
  if (type == "text") {
    std::cout << text_field(block, "text", "") << '\n';
  } else if (type == "tool_use") {
    std::cout << "[tool call] " << text_field(block, "name", "?") << ' '
              << text_field(block, "input", "{}") << '\n';
  } else {
    std::cout << "[" << type << " block]\n";
  }
  note_output_state();
}

void print_result(const ToolResult& result) {
  auto present = [](const std::optional<std::string>& f) { return f && !f->empty(); };
  if (present(result.system())) std::cout << "[system] " << *result.system() << '\n';
  if (present(result.output())) std::cout << "[tool result] " << *result.output() << '\n';
  if (present(result.error())) std::cout << "[tool error] " << *result.error() << '\n';
  if (present(result.base64_image())) std::cout << image_note(*result.base64_image()) << '\n';
  // A result with nothing to show still gets a line, so every tool call has a visible answer.
  if (!result) std::cout << "[tool result] (empty)\n";
  note_output_state();
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  // Help is looked for before parsing, so it wins over other errors, but not after "--", where
  // "-h" is prompt text.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kRunUsage;
      return 0;
    }
    if (arg == "--") break;
  }
  RunArgs run;
  Json conversation;
  std::optional<ConversationFile> file;
  try {
    run = parse_args(args);
    // An unreadable or invalid conversation file ends the run before anything is sent.
    if (run.conversation) conversation = file.emplace(*run.conversation).load();
  } catch (const std::exception& e) {
    std::cerr << "error: " << one_line(e.what()) << '\n';
    return 1;
  }
  if (!run.conversation) conversation = Json::array();

  // parse_args accepted only provider names that parse_api_provider knows, so a given --provider
  // yields a value here.
  const APIProvider provider = *parse_api_provider(run.provider);
  const char* raw_key = std::getenv("ANTHROPIC_API_KEY");
  const std::string key = raw_key != nullptr ? raw_key : "";
  // Only the anthropic provider needs the key; the other providers run without it.
  if (provider == APIProvider::ANTHROPIC && key.empty()) {
    std::cerr << "error: set ANTHROPIC_API_KEY to use the anthropic provider\n";
    return 1;
  }
  // The shell tool's children inherit our environment; the key must not be one `env` away
  // from the model.
  ::unsetenv("ANTHROPIC_API_KEY");
  // The prompt is saved before the first request, so even a run that fails at once leaves it in
  // the file.
  conversation.push_back({{"role", "user"}, {"content", run.prompt}});
  if (run.conversation) {
    try {
      file->save(conversation);
    } catch (const std::exception& e) {
      std::cerr << "error: " << one_line(e.what()) << '\n';
      return 1;
    }
  }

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
         // Saved after every message, so that a run killed midway keeps its turns.
         .message_callback =
             [&](const Json& messages) {
               // Without --conversation there is no file and nothing to save.
               if (!run.conversation) return;
               // A failed save does not end the run: the final save tries again and reports.
               try {
                 file->save(messages);
               } catch (const std::exception& e) {
                 std::cerr << "warning: " << one_line(e.what()) << '\n';
               }
             },
         .api_key = key,
         .only_n_most_recent_images = run.only_n_most_recent_images,
         .max_tokens = run.max_tokens,
         .should_stop = [] { return output_gone.load(); },
         .stop_token = stop.token(),
         .yield_to_user = run.yield_to_user});
    // Checked before the signal, so a closed output gives status 1 even if a signal also came. A
    // stop by signal alone leaves status 0.
    if (output_gone.load()) {
      std::cerr << "error: standard output was closed; the run stopped\n";
      status = 1;
    } else if (stop.signalled()) {
      std::cerr << "stopped by the user\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << one_line(e.what()) << '\n';
    status = 1;
  }
  // The final save runs after both normal ends and errors. A failure here sets status 1 even when
  // the loop succeeded.
  if (run.conversation) {
    try {
      file->save(conversation);
    } catch (const std::exception& e) {
      std::cerr << "error: " << one_line(e.what()) << '\n';
      status = 1;
    }
  }
  return status;
}

}  // namespace tavoxa::cli
