/*
 * Tests the bash tool and its long-lived shell session. Commands run in one bash; output is read
 * up to an end marker, with standard error collected apart. One trailing line feed is stripped,
 * invalid UTF-8 is replaced, and kept output is bounded to a head and a tail. The tool wraps a
 * session, echoes each command to a console stream and restarts on request. It turns time-outs,
 * exited shells and commands that take the shell's own output into errors or restarts. A stop ends
 * the running command and its processes but keeps the shell, unless the shell will not give
 * control back.
 */
#include "tavoxa/tools/bash.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_temp_dir.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/process_tree.h"

namespace tavoxa {

// Readable failures: gtest would print a ToolResult as raw bytes.
void PrintTo(const ToolResult& result, std::ostream* os) {
  // Each field prints as a JSON string with invalid UTF-8 replaced, or as "absent", so an absent
  // field and an empty one look different in failure output.
  auto field = [](const std::optional<std::string>& value) {
    return value ? Json(*value).dump(-1, ' ', false, Json::error_handler_t::replace)
                 : std::string("absent");
  };
  *os << kind_name(result.kind()) << "{output=" << field(result.output())
      << ", error=" << field(result.error()) << ", base64_image=" << field(result.base64_image())
      << ", system=" << field(result.system()) << "}";
}

void PrintTo(const CLIResult& result, std::ostream* os) {
  // Forwards to the ToolResult printer, so CLI results print the same way, kind name included.
  PrintTo(static_cast<const ToolResult&>(result), os);
}

namespace {

using detail::BashOptions;
using detail::BashSession;
using detail::Seconds;
using testing::ScopedTempDir;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds the expected answer of a normal command: output and error are both present, even when
// empty.
CLIResult cli(std::string output, std::string error) {
  return CLIResult({.output = std::move(output), .error = std::move(error)});
}

// Wraps text as the tool's input object under the "command" key.
Json command(std::string text) { return Json{{"command", std::move(text)}}; }

// True while `pid` runs; a zombie counts as gone (a container's init may never reap it).
bool alive(pid_t pid) {
  // A stat line reads "pid (comm) state ...", and comm may hold spaces or parentheses, so the
  // state letter is taken two bytes after the last ')'. Without /proc, the platform probe decides.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return platform::process_exists(pid);
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  // A line too short to hold a state letter counts as not running.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls every 10 ms and returns false once the limit passes with the process still alive.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t parse_pid(const ToolResult& result) {
  // A result with no output parses as 0, which the callers' checks reject; non-numeric output
  // makes stol throw.
  return static_cast<pid_t>(std::stol(result.output().value_or("0")));
}

TEST(BashTool, DefinitionIsTypeAndNameOnly) {
  // The definition holds only the type and the name, in that key order.
  EXPECT_EQ(BashTool().to_params().dump(), R"({"type":"bash_20241022","name":"bash"})");
}

TEST(BashSession, AnswersCommandsLikeAShell) {
  struct Case {
    std::string_view name;
    std::string command;
    CLIResult expected;
  };
  // For example, printf 'a\n\n' writes "a\n\n", and only the last line feed goes, leaving "a\n".
  // The literal "<<exit>>" is plain output here, so the session does not stop on it. Standard
  // input is empty: cat ends at once and read gets nothing. A failing command is still a normal
  // answer. Each bad byte run becomes U+FFFD, and a truncated three-byte sequence becomes a single
  // one.
  const Case cases[] = {
      {"no line feed, sentinel on the same line", "printf abc", cli("abc", "")},
      {"no output at all", "true", cli("", "")},
      {"only one trailing line feed removed", "printf 'a\\n\\n'", cli("a\n", "")},
      {"standard error apart", "echo out; echo err >&2; echo err2 >&2", cli("out", "err\nerr2")},
      {"an old-style end marker is just output", "echo 'x<<exit>>y'", cli("x<<exit>>y", "")},
      {"commands read an empty input", "cat; read -r line; echo \"[$line]\"", cli("[]", "")},
      {"failing command is no tool failure", "ls /nonexistent-dir 2>&1 >/dev/null | wc -l; false",
       cli("1", "")},
      {"empty command", "", cli("", "")},
      {"trailing comment", "echo a # note", cli("a", "")},
      {"here-document", "cat <<'EOF'\nline $HOME\nEOF", cli("line $HOME", "")},
      {"trailing ampersand", "sleep 0 &", cli("", "")},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\342\\202c'", cli("a\uFFFDb\uFFFDc", "")},
      {"multi-byte text kept", "printf 'caf\\303\\251 \\342\\202\\254'", cli("café €", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case keeps one command's state out of the next.
    BashSession session;
    session.start();
    EXPECT_EQ(session.run(c.command), c.expected);
  }
}

// Shows that variables, the working directory and functions set in one call stay visible later,
// until a restart clears them.
TEST(BashTool, StateCarriesOverUntilRestart) {
  ScopedTempDir dir;
  BashTool tool;
  std::ostringstream console;
  tool.set_console(&console);
  EXPECT_EQ(
      tool(command("export GREETING=hi; cd '" + dir.path().string() + "'; f() { echo f$1; }")),
      cli("", ""));
  EXPECT_EQ(tool(command("echo $GREETING $(f 1) \"$PWD\"")),
            cli("hi f1 " + dir.path().string(), ""));

  // A command given with the restart is not run.
  EXPECT_EQ(tool(Json{{"command", "touch marker"}, {"restart", true}}),
            ToolResult({.system = "tool has been restarted."}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "marker"));
  // After the restart, GREETING and f are gone: the new shell starts with none of the old state.
  EXPECT_EQ(tool(command("echo \"[$GREETING]\"; type f >/dev/null 2>&1 || echo no-f")),
            cli("[]\nno-f", ""));
  // Every call is echoed to the console, including the command that came with the restart.
  EXPECT_EQ(console.str(),
            "### Running bash command: export GREETING=hi; cd '" + dir.path().string() +
                "'; f() { echo f$1; }\n"
                "### Running bash command: echo $GREETING $(f 1) \"$PWD\"\n"
                "### Running bash command: touch marker\n"
                "### Running bash command: echo \"[$GREETING]\"; type f >/dev/null 2>&1 || "
                "echo no-f\n");
}

TEST(BashTool, RefusesBadInvocations) {
  struct Case {
    std::string_view name;
    Json input;
    std::string message;
  };
  // A null command counts as missing. Wrong types report the parameter and the JSON type found, in
  // the same form as Inputs.
  const Case cases[] = {
      {"neither command nor restart", Json::object({{"other", 1}}), "no command provided."},
      {"null command counts as none", Json{{"command", nullptr}}, "no command provided."},
      {"command not text", Json{{"command", 42}},
       "Parameter `command` should be a string, not a number"},
      {"restart not boolean", Json{{"restart", "yes"}},
       "Parameter `restart` should be a boolean, not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BashTool tool;
    std::ostringstream console;
    tool.set_console(&console);
    EXPECT_THAT([&] { tool(c.input); }, ThrowsMessage<ToolError>(StrEq(c.message)));
  }
  // Without a command the shell is still started, ready for the next call.
  BashTool tool;
  std::ostringstream console;
  tool.set_console(&console);
  // Even a call that fails for lack of a command starts the session first and echoes "(none)".
  EXPECT_THROW(tool(Json::object()), ToolError);
  ASSERT_NE(tool.session(), nullptr);
  EXPECT_TRUE(tool.session()->started());
  EXPECT_EQ(console.str(), "### Running bash command: (none)\n");
  // A JSON array in place of an object raises InputError.
  EXPECT_THROW(tool(Json::array()), InputError);
}

TEST(BashSession, RefusesUseBeforeStart) {
  BashSession session;
  // Both run and stop refuse with the same ToolError until start has been called.
  EXPECT_THAT([&] { session.run("true"); },
              ThrowsMessage<ToolError>(StrEq("Session has not started.")));
  EXPECT_THAT([&] { session.stop(); }, ThrowsMessage<ToolError>(StrEq("Session has not started.")));
}

TEST(BashSession, EndedShellMustBeRestarted) {
  struct Case {
    std::string_view name;
    std::string command;
    ToolResult first;
    std::string code;
  };
  // An exit or a kill reports "bash has exited with returncode N", with a signal shown as a
  // negative number. Output and error written before the exit still come back in the same answer.
  const Case cases[] = {
      {"exit status", "echo bye; echo gone >&2; exit 3",
       ToolResult({.output = "bye",
                   .error = "gone\nbash has exited with returncode 3",
                   .system = "tool must be restarted"}),
       "3"},
      {"killed by a signal", "kill -9 $$",
       ToolResult(
           {.error = "bash has exited with returncode -9", .system = "tool must be restarted"}),
       "-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BashSession session;
    session.start();
    EXPECT_EQ(session.run(c.command), c.first);
    // Every later run gives the same ended answer with none of the new command's output, and the
    // session does not count as timed out.
    EXPECT_EQ(session.run("echo again"),
              ToolResult({.error = "bash has exited with returncode " + c.code,
                          .system = "tool must be restarted"}));
    EXPECT_FALSE(session.timed_out());
  }
}

TEST(BashTool, TimedOutShellStaysTimedOutUntilRestart) {
  // Times appear in the messages as given, so 0.3 prints as "0.3".
  BashTool tool({.timeout = Seconds(0.3), .output_delay = Seconds(0.05)});
  std::ostringstream console;
  tool.set_console(&console);
  const std::string message =
      "timed out: bash has not returned in 0.3 seconds and must be restarted";
  // A time-out throws a ToolError instead of returning a result, so the "started" output never
  // reaches the caller.
  EXPECT_THAT([&] { tool(command("echo started; sleep 30")); },
              ThrowsMessage<ToolError>(StrEq(message)));
  EXPECT_TRUE(tool.session()->timed_out());
  // Once timed out, each further command throws the same message; only a restart brings a working
  // shell back.
  EXPECT_THAT([&] { tool(command("echo again")); }, ThrowsMessage<ToolError>(StrEq(message)));
  EXPECT_EQ(tool(Json{{"restart", true}}), ToolResult({.system = "tool has been restarted."}));
  EXPECT_EQ(tool(command("echo fresh")), cli("fresh", ""));
}

TEST(BashSession, TimesOutWhileTheShellReadsNoMoreOfTheCommand) {
  // bash runs the first line before it reads on; the rest cannot fit into the pipe meanwhile.
  BashSession session({.timeout = Seconds(0.3), .output_delay = Seconds(0.05)});
  session.start();
  // bash runs "sleep 30" before reading on, and the megabyte of comment after it fills the pipe.
  // Writing the command therefore blocks, and the time-out must fire all the same.
  EXPECT_THAT([&] { session.run("sleep 30\n#" + std::string(1 << 20, 'x')); },
              ThrowsMessage<ToolError>(
                  StrEq("timed out: bash has not returned in 0.3 seconds and must be restarted")));
}

TEST(BashSession, EndedWinsOverTimedOut) {
  BashSession session({.timeout = Seconds(0.2), .output_delay = Seconds(0.05)});
  session.start();
  // The run times out at 0.2 s while the shell still sleeps, then the shell exits with status 4 at
  // 0.4 s. After 600 ms the next run reports the exit rather than the time-out.
  EXPECT_THROW(session.run("sleep 0.4; exit 4"), ToolError);
  ASSERT_TRUE(session.timed_out());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(session.run("echo again"), ToolResult({.error = "bash has exited with returncode 4",
                                                   .system = "tool must be restarted"}));
}

// OutputBuffer must find the end marker even when reads split it, and must bound what it keeps to
// a head and a tail.
TEST(OutputBuffer, FindsTheSentinelAcrossReadsAndBoundsWhatItKeeps) {
  struct Case {
    std::string_view name;
    std::size_t max_kept_bytes;
    std::vector<std::string> reads;
    bool sentinel_seen;
    std::string text;
  };
  // With 16 kept bytes, the head keeps 12 and the tail 4. For example, 11 a's, a three-byte € and
  // 20 b's make 34 bytes. The head stops at 11 because € would cross byte 12, and the tail keeps
  // "bbbb", so 34 - 11 - 4 = 19 bytes are reported left out. In the last case, a tail cut inside a
  // € drops that byte, so 38 - 12 - 3 = 23 are left out.
  const Case cases[] = {
      {"split in the middle", 1024, {"ab<<ex", "it>>cd"}, true, "ab"},
      {"split after its first byte", 1024, {"ab<", "<exit>>"}, true, "ab"},
      {"one byte per read", 1024, {"q", "<", "<", "e", "x", "i", "t", ">", ">", "r"}, true, "q"},
      {"what follows is dropped", 1024, {"x<<exit>>", "more", "<<exit>>"}, true, "x"},
      {"a prefix that goes nowhere is output", 1024, {"a<<e", "x"}, false, "a<<ex"},
      {"head ends before a character it cannot hold",
       16,
       {std::string(11, 'a') + "€" + std::string(20, 'b')},
       false,
       std::string(11, 'a') + "\n[... 19 bytes of output left out ...]\nbbbb"},
      {"tail wraps around over many reads",
       16,
       {std::string(12, 'a'), "bcdef", "gh", "ijk", "lm"},
       false,
       std::string(12, 'a') + "\n[... 8 bytes of output left out ...]\njklm"},
      {"head and a tail that lost nothing read as one",
       16,
       {std::string(12, 'a'), "bc", "d"},
       false,
       std::string(12, 'a') + "bcd"},
      {"tail starts after a cut character",
       16,
       {std::string(12, 'a') + std::string(20, 'b') + "€€"},
       false,
       std::string(12, 'a') + "\n[... 23 bytes of output left out ...]\n€"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::OutputBuffer buffer(c.max_kept_bytes, /*find_sentinel=*/true);
    buffer.expect({"<<exit>>"});
    for (const std::string& read : c.reads) buffer.append(read);
    EXPECT_EQ(buffer.sentinel_seen(), c.sentinel_seen);
    // take returns the kept text and resets the buffer, clearing the marker flag too, so a second
    // take is empty.
    EXPECT_EQ(buffer.take(false), c.text);
    EXPECT_FALSE(buffer.sentinel_seen());
    EXPECT_EQ(buffer.take(false), "");
  }
}

TEST(BashSession, StandardErrorStaysWithTheCommandThatWroteIt) {
  // Looks that come quickly leave the error reader little time: each command's own error
  // text must still be in its own answer, not the next one's.
  BashSession session({.output_delay = Seconds(0.001)});
  session.start();
  for (int i = 0; i < 50; ++i) {
    std::string n = std::to_string(i);
    // ASSERT stops at the first mixed-up pair, so one failure does not spread into the remaining
    // rounds.
    ASSERT_EQ(session.run("echo out" + n + "; echo err" + n + " >&2"), cli("out" + n, "err" + n));
  }
}

// A multi-byte character split across two commands' error output is put back together, not
// replaced.
TEST(BashSession, CharacterCutOnStandardErrorWaitsForItsRest) {
  BashSession session;
  session.start();
  // The first call ends on two of €'s three bytes. They are held back rather than replaced, and
  // the next call's first byte completes them.
  EXPECT_EQ(session.run("printf 'x\\342\\202' >&2"), cli("", "x"));
  EXPECT_EQ(session.run("printf '\\254\\n' >&2"), cli("", "€"));
}

TEST(BashSession, KeepsCollectingBetweenCommands) {
  testing::ScopedTempDir dir;
  const std::string done = (dir.path() / "done").string();
  BashSession session;
  session.start();
  // The background job writes after this answer has been given. Its late output and error are kept
  // and arrive with the next answer, ahead of that command's own output.
  EXPECT_EQ(session.run("(sleep 0.2; echo late; echo late-err >&2; : > '" + done + "') &"),
            cli("", ""));
  // Wait for the job itself, not for a time that a busy machine may overrun.
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(done));
  EXPECT_EQ(session.run("echo now"), cli("late\nnow", "late-err"));
}

TEST(BashSession, BoundsWhatItKeepsAndSaysHowMuchWasLeftOut) {
  BashSession session({.max_kept_bytes = 1024});
  session.start();
  // 768 bytes of head and 128 of tail are kept out of 100001; both streams are bounded.
  const std::string note = "\n[... 99105 bytes of output left out ...]\n";
  // 100000 a's plus a line feed make 100001 bytes. Keeping 768 of head and 128 of tail leaves
  // 99105 out. Stripping the tail's final line feed leaves 127 a's.
  const std::string expected = std::string(768, 'a') + note + std::string(127, 'a');
  EXPECT_EQ(session.run("yes a | tr -d '\\n' | head -c 100000; echo; "
                        "yes a | tr -d '\\n' | head -c 100000 >&2; echo >&2"),
            cli(expected, expected));
  // After a bounded answer, the next command starts with empty buffers and no note.
  EXPECT_EQ(session.run("echo fine"), cli("fine", ""));
}

// bash must lead its own process group, which is what lets stop signal the group as a whole.
TEST(BashSession, RunsBashLeadingItsOwnProcessGroup) {
  BashSession session;
  session.start();
  // read discards the first four stat fields, so group gets the fifth, the process group id. It
  // equals $$ only when bash leads its group.
  ToolResult result = session.run(
      "echo $$; read -r _ _ _ _ group _ </proc/$$/stat; echo $group; echo $BASH_VERSION");
  std::istringstream lines(result.output().value_or(""));
  std::string pid, pgid, version;
  std::getline(lines, pid);
  std::getline(lines, pgid);
  std::getline(lines, version);
  EXPECT_EQ(pid, std::to_string(session.pid()));
  EXPECT_EQ(pgid, pid);
  EXPECT_FALSE(version.empty());
}

TEST(BashSession, StopSignalsTheWholeGroup) {
  BashSession session;
  session.start();
  // The job's output goes to /dev/null, so only the group signal, not the pipes, decides whether
  // it ends.
  pid_t job = parse_pid(session.run("sleep 300 >/dev/null 2>&1 & echo $!"));
  ASSERT_GT(job, 0);
  // Stopping signals the whole group, so the background sleep ends along with the shell.
  session.stop();
  EXPECT_TRUE(gone_within(job, std::chrono::seconds(5)));
  EXPECT_TRUE(gone_within(session.pid(), std::chrono::seconds(5)));
  session.stop();  // an ended shell is left alone
}

TEST(BashTool, DiscardedSessionsLeaveNoProcessBehind) {
  std::ostringstream console;
  pid_t first_shell = 0, first_job = 0, second_shell = 0, second_job = 0;
  {
    BashTool tool;
    tool.set_console(&console);
    // A job that ignores SIGTERM and still holds the output pipes.
    first_job = parse_pid(tool(command("(trap '' TERM; sleep 300) & echo $!")));
    first_shell = tool.session()->pid();
    tool(Json{{"restart", true}});
    EXPECT_TRUE(gone_within(first_job, std::chrono::seconds(5)));
    EXPECT_TRUE(gone_within(first_shell, std::chrono::seconds(5)));

    second_job = parse_pid(tool(command("(trap '' TERM; sleep 300) & echo $!")));
    second_shell = tool.session()->pid();
    ASSERT_TRUE(alive(second_job));
  }
  // Destroying the tool at the end of the block must also end the second shell and its job.
  EXPECT_TRUE(gone_within(second_job, std::chrono::seconds(5)));
  EXPECT_TRUE(gone_within(second_shell, std::chrono::seconds(5)));
}

// Input that leaves bash waiting for more must answer quickly with bash's own error, and the
// session must stay usable.
TEST(BashSession, CommandsThatBreakTheShellsInputAnswerAtOnce) {
  struct Case {
    std::string_view name;
    std::string command;
    std::string error_part;
  };
  const Case cases[] = {
      {"open quote", "echo 'abc", "unexpected EOF while looking for matching"},
      {"unterminated here-document", "cat <<EOF\nabc", "delimited by end-of-file (wanted `EOF')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the default limit of 120 s, a hang would show as a time-out long after this test.
    BashSession session({.timeout = Seconds(20), .output_delay = Seconds(0.01)});
    session.start();
    const auto begin = std::chrono::steady_clock::now();
    ToolResult result = session.run(c.command);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // The error text checked is bash's own, for an open quote or an unfinished here-document.
    EXPECT_THAT(result.error().value_or(""), ::testing::HasSubstr(c.error_part));
    EXPECT_EQ(session.run("echo next"), cli("next", ""));
  }
}

TEST(BashTool, CommandThatTakesTheShellsOutputRestartsTheShell) {
  // Each command takes away the shell's standard output or standard error, by redirecting it to
  // /dev/null or by closing descriptors.
  const std::string commands[] = {"export KEEP=1; exec >/dev/null", "exec 2>&-",
                                  "export KEEP=1; exec >&- 62>&-"};
  for (const std::string& text : commands) {
    SCOPED_TRACE(text);
    BashTool tool({.timeout = Seconds(20), .output_delay = Seconds(0.01)});
    std::ostringstream console;
    tool.set_console(&console);
    const auto begin = std::chrono::steady_clock::now();
    ToolResult result = tool(command(text));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // The tool must notice within 10 s, say so in the error and restart, so KEEP is gone
    // afterwards.
    EXPECT_THAT(result.error().value_or(""), ::testing::HasSubstr("shell's own output"));
    EXPECT_EQ(result.system(), "tool has been restarted.");
    EXPECT_EQ(tool(command("echo \"[$KEEP]\"")), cli("[]", ""));
  }
}

// Runs `text` on the tool and requests the stop once the command had `lead` to get going.
struct Stopped {
  ToolResult result;
  std::chrono::steady_clock::duration took;
};

// Installs a fresh stop source, has another thread request the stop after lead, and afterwards
// puts in an unrequested source so later calls are not stopped at once.
Stopped run_and_stop(BashTool& tool, const std::string& text,
                     std::chrono::milliseconds lead = std::chrono::milliseconds(300)) {
  std::stop_source stop;
  tool.set_stop_source(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(lead);
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  ToolResult result = tool(command(text));
  const auto took = std::chrono::steady_clock::now() - begin;
  stopper.join();
  tool.set_stop_source(std::stop_source());
  return {std::move(result), took};
}

// After a stop, the command and every process it started must end, while the shell, its pid and
// its state stay.
TEST(BashTool, StopEndsTheCommandAndEverythingItStartedAndKeepsTheShell) {
  struct Case {
    std::string_view name;
    std::string command;
  };
  // Each would run for a minute or forever on its own.
  const Case cases[] = {
      {"sleep", "echo before; sleep 60; echo after"},
      {"busy child", "echo before; yes > /dev/null; echo after"},
      {"ignores SIGINT and SIGTERM", "echo before; sh -c 'trap \"\" INT TERM; sleep 60'; echo after"},
      {"pipeline with a background child", "echo before; sleep 60 & sleep 60 | cat; echo after"},
      {"child that left the group", "echo before; setsid sleep 60 & wait; echo after"},
      {"loop inside the shell", "echo before; while :; do :; done; echo after"},
      {"loop of short commands", "echo before; while :; do sleep 0.01; done; echo after"},
  };
  ScopedTempDir dir;
  BashTool tool({.output_delay = Seconds(0.02)});
  std::ostringstream console;
  tool.set_console(&console);
  tool(command("export KEEP=kept; cd '" + dir.path().string() + "'"));
  // A job of an earlier command is not the stopped command's.
  const pid_t earlier_job = parse_pid(tool(command("sleep 300 & echo $!")));
  const pid_t shell = tool.session()->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark limits the process check below to processes started after it, leaving out the
    // earlier job.
    const platform::StartMark since = platform::start_mark_now();
    // touch ran-on runs only if the shell went on past the stopped part, so the file's absence
    // shows the rest of the line was dropped.
    Stopped stopped = run_and_stop(tool, c.command + "; touch ran-on");
    EXPECT_LT(stopped.took, std::chrono::seconds(20));
    EXPECT_EQ(stopped.result.output(), "before");
    EXPECT_THAT(stopped.result.error().value_or(""), ::testing::HasSubstr(kInterruptedByUser));
    EXPECT_THAT(stopped.result.error().value_or(""), ::testing::HasSubstr("keeps its state"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran-on"));
    // No process of the shell's group or descent that started after the mark may remain, including
    // the child that left the group with setsid.
    EXPECT_THAT(platform::list_command_processes({.root = shell, .group = shell, .since = since}),
                ::testing::IsEmpty());
    // Same shell, same state, and it answers the next command normally.
    EXPECT_EQ(tool.session()->pid(), shell);
    EXPECT_EQ(tool(command("echo $KEEP $(basename \"$PWD\")")),
              cli("kept " + dir.path().filename().string(), ""));
  }
  EXPECT_TRUE(alive(earlier_job));
}

// A shell that does not give control back after a stop is replaced instead of kept.
TEST(BashTool, ShellThatDoesNotGiveControlBackIsRestarted) {
  BashTool tool({.output_delay = Seconds(0.02), .stop_grace = Seconds(0.3)});
  std::ostringstream console;
  tool.set_console(&console);
  tool(command("export KEEP=kept"));
  const pid_t shell = tool.session()->pid();
  // The shell ignores USR1 and loops inside itself. The tool replaces it: the old shell ends, a
  // new pid appears and KEEP is gone.
  Stopped stopped = run_and_stop(tool, "trap '' USR1; echo spinning; while :; do :; done");
  EXPECT_LT(stopped.took, std::chrono::seconds(20));
  EXPECT_EQ(stopped.result.output(), "spinning");
  EXPECT_THAT(stopped.result.error().value_or(""), ::testing::HasSubstr("restarted"));
  EXPECT_EQ(stopped.result.system(), "tool has been restarted.");
  EXPECT_TRUE(gone_within(shell, std::chrono::seconds(5)));
  EXPECT_NE(tool.session()->pid(), shell);
  EXPECT_EQ(tool(command("echo \"[$KEEP]\"")), cli("[]", ""));
}

}  // namespace
}  // namespace tavoxa
