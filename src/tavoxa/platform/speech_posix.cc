/*
 * Maps the system name to a speech program's argument list and runs it as a child with null stdin,
 * stdout and stderr. It waits until the child ends or a stop request kills it.
 */
#include <system_error>

#include "tavoxa/platform/process.h"
#include "tavoxa/platform/speech.h"
#include "tavoxa/platform/system.h"

namespace tavoxa::platform {

std::vector<std::string> speech_command(const std::string& system_name, const std::string& text) {
  if (system_name == "Darwin") return {"say", text};
  if (system_name == "Linux") return {"espeak", text};
  return {};
}

ProgramSpeech::ProgramSpeech(std::string system_name) : system_name_(std::move(system_name)) {}

void ProgramSpeech::speak(const std::string& text) { speak_until_stopped(text, {}); }

void ProgramSpeech::speak_until_stopped(const std::string& text, const std::stop_token& stop) {
  std::vector<std::string> argv = speech_command(system_name_, text);
  // An unknown system has no speech program, so nothing is spoken.
  if (argv.empty()) return;
  try {
    Process child = Process::spawn({.argv = std::move(argv),
                                    .search_path = true,
                                    .stdin_mode = Stdio::kNull,
                                    .stdout_mode = Stdio::kNull,
                                    .stderr_mode = Stdio::kNull});
    // With no deadline, nullopt comes only from a stop request. The child is then killed and
    // reaped so it does not linger as a zombie.
    if (!child.wait_until(std::chrono::steady_clock::time_point::max(), stop)) {
      child.kill(sigkill());
      child.wait();
    }
  } catch (const std::system_error&) {
    // A machine without the speech program simply stays silent.
  }
}

std::unique_ptr<Speech> make_default_speech() {
  return std::make_unique<ProgramSpeech>(system_name());
}

}  // namespace tavoxa::platform
