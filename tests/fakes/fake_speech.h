// Speech that records what it was asked to say, optionally into a shared event log.
#ifndef TESTS_FAKES_FAKE_SPEECH_H_
#define TESTS_FAKES_FAKE_SPEECH_H_

#include <string>
#include <vector>

#include "tavoxa/platform/speech.h"

namespace tavoxa::testing {

class FakeSpeech final : public platform::Speech {
 public:
  // `events`, when given, gets "speak:{text}" appended for every call (must outlive this).
  explicit FakeSpeech(std::vector<std::string>* events = nullptr) : events_(events) {}
  void speak(const std::string& text) override;

  const std::vector<std::string>& spoken() const { return spoken_; }

 private:
  std::vector<std::string> spoken_;
  std::vector<std::string>* events_;
};

}  // namespace tavoxa::testing

#endif  // TESTS_FAKES_FAKE_SPEECH_H_
