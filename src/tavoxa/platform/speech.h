// Speaking a text aloud through the platform's speech program.
#ifndef TAVOXA_PLATFORM_SPEECH_H_
#define TAVOXA_PLATFORM_SPEECH_H_

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tavoxa::platform {

class Speech {
 public:
  virtual ~Speech() = default;
  // Speaks `text` and returns when the speech has ended. Never throws for a missing or failing
  // speech program: speech is a courtesy, and the conversation must not depend on it.
  virtual void speak(const std::string& text) = 0;
  // The same, cut short when `stop` is requested. By default it speaks to the end.
  virtual void speak_until_stopped(const std::string& text, const std::stop_token& stop) {
    (void)stop;
    speak(text);
  }
};

// The argument list that speaks `text` on the system named `system_name` ("Darwin": say,
// "Linux": espeak), the text as the one and only argument; empty for any other system.
std::vector<std::string> speech_command(const std::string& system_name, const std::string& text);

// Runs speech_command(system_name, text) found on PATH, without a shell, and waits for it.
// Its output is discarded and its exit status ignored.
class ProgramSpeech final : public Speech {
 public:
  explicit ProgramSpeech(std::string system_name);
  void speak(const std::string& text) override;
  // Ends the speech program at once when `stop` is requested.
  void speak_until_stopped(const std::string& text, const std::stop_token& stop) override;

 private:
  std::string system_name_;
};

// Speech for this machine (its uname system name).
std::unique_ptr<Speech> make_default_speech();

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_SPEECH_H_
