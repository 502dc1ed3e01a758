/*
 * Tests choosing and running the text-to-speech program. The system name picks a program only when
 * spelled exactly. The text reaches the program as one argument with no shell in between. A
 * missing or failing program is ignored without an exception, and a stop request ends a running
 * speech early. Executable scripts written into a temporary directory are found instead of real
 * programs, because ScopedPath makes that directory the whole PATH.
 */
#include "tavoxa/platform/speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "fakes/scoped_temp_dir.h"

namespace tavoxa::platform {
namespace {

using ::testing::ElementsAre;

// Puts `dir` alone on PATH for the life of the object.
class ScopedPath final {
 public:
  explicit ScopedPath(const std::string& dir) {
    // If PATH was unset, old_ stays empty, so the destructor sets PATH to an empty string rather
    // than removing it.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  // Restores the saved PATH when the object goes out of scope, so the other tests see the old
  // search path.
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(SpeechCommand, PicksTheProgramBySystemName) {
  EXPECT_THAT(speech_command("Darwin", "hi"), ElementsAre("say", "hi"));
  EXPECT_THAT(speech_command("Linux", "hi"), ElementsAre("espeak", "hi"));
  EXPECT_TRUE(speech_command("FreeBSD", "hi").empty());
  // Matching is case-sensitive: lower-case "linux" gets no command, just like an unknown system.
  EXPECT_TRUE(speech_command("linux", "hi").empty());
}

TEST(ProgramSpeech, HandsTheTextOverAsOneArgumentWithoutAShell) {
  testing::ScopedTempDir dir;
  const auto log = dir.path() / "log";
  // The fake program records its argument count and each argument between markers.
  for (const char* name : {"espeak", "say"}) {
    // Each script appends its own path ($0), its argument count, then every argument wrapped in <
    // and > to one shared log. The log therefore shows which program ran, in what order, and
    // exactly where each argument begins and ends.
    const auto program = dir.write(
        name, "#!/bin/sh\nprintf '%s|%d|' \"$0\" \"$#\" >> '" + log.string() +
                  "'\nfor a in \"$@\"; do printf '<%s>' \"$a\" >> '" + log.string() + "'; done\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }
  ScopedPath path(dir.path().string());
  // Quotes, command substitution, backticks, shell operators, a backslash and a line feed: if a
  // shell parsed this text, the count would not be 1, or the touch would create pwned.
  const std::string tricky = "it's \"quoted\" $(touch pwned) `id` ; | & * \\ \n new line";
  ProgramSpeech("Linux").speak(tricky);
  ProgramSpeech("Darwin").speak("mac");
  // No program is chosen for this name, so this call adds nothing to the log.
  ProgramSpeech("Windows").speak("nothing");
  EXPECT_EQ(testing::ScopedTempDir::read(log), (dir.path() / "espeak").string() + "|1|<" + tricky +
                                                   ">" + (dir.path() / "say").string() +
                                                   "|1|<mac>");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST(ProgramSpeech, AMissingOrFailingProgramChangesNothing) {
  testing::ScopedTempDir dir;
  ScopedPath path(dir.path().string());
  // PATH holds only the empty directory, so espeak cannot be found; the call must still return
  // normally.
  EXPECT_NO_THROW(ProgramSpeech("Linux").speak("nobody hears this"));
  const auto failing = dir.write("say", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(failing, std::filesystem::perms(0755));
  // The script exits with status 3, and that status must not surface as an exception.
  EXPECT_NO_THROW(ProgramSpeech("Darwin").speak("fails quietly"));
}

TEST(ProgramSpeech, StopEndsTheSpeechAtOnce) {
  testing::ScopedTempDir dir;
  const auto program = dir.write("espeak", "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  ScopedPath path(dir.path().string());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  // The espeak script sleeps 60 s; returning in well under 30 s shows the stop ended the child
  // rather than waiting for it.
  ProgramSpeech("Linux").speak_until_stopped("a long text", stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tavoxa::platform
