/*
 * Keeps every spoken text and, when given an event log, also appends it there with a "speak:"
 * prefix.
 */
#include "fakes/fake_speech.h"

namespace tavoxa::testing {

void FakeSpeech::speak(const std::string& text) {
  spoken_.push_back(text);
  if (events_ != nullptr) events_->push_back("speak:" + text);
}

}  // namespace tavoxa::testing
