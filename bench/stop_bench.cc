// How fast a stop request takes effect: from request_stop() to (a) the tool (or the model
// request) returning and (b) no process of the command being alive any more, for the cases
// of the stop table. Goal: every median <= 250 ms, every maximum <= 1 s.
//
//   stop_bench [--runs N]
//
// Typing uses the X display in $DISPLAY when there is one (a test Xvfb), else a desktop that
// paces the characters the same way without sending them anywhere. The model request goes to
// the fake service (tests/fake_service/fake_service.py), which answers after 30 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavoxa/client/curl_transport.h"
#include "tavoxa/client/messages_client.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/fd.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/process_tree.h"
#include "tavoxa/platform/system.h"
#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using tavoxa::Json;

// How long the work runs before the stop is requested.
constexpr auto kRunBeforeStop = std::chrono::milliseconds(300);

// One run's result: milliseconds from the stop request to the work returning, and, only when a
// leftover-process check was given, to that check passing.
struct Sample {
  double to_return_ms;
  std::optional<double> to_no_process_ms;
};

struct Row {
  std::string name;
  std::vector<Sample> samples;
};

// Takes the vector by value so the caller's order is kept; an even count averages the two middle
// values, e.g. {1, 2, 3, 10} gives 2.5. It needs a non-empty vector, which main ensures by keeping
// runs at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `work` on a thread, requests the stop after kRunBeforeStop and measures.
Sample measure(const std::function<void(std::stop_source&)>& work,
               const std::function<bool()>& processes_gone) {
  std::stop_source stop;
  // The work runs on its own thread; get() later rethrows any exception from it, so a failing case
  // reaches main.
  auto done = std::async(std::launch::async, [&] { work(stop); });
  std::this_thread::sleep_for(kRunBeforeStop);
  // Work that already finished had nothing to stop, so the run is rejected instead of recording a
  // near-zero time; get() first surfaces any exception it threw.
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    done.get();
    throw std::runtime_error("the work ended before the stop");
  }
  // The clock starts just before request_stop, so the time covers the work's reaction and its
  // return across threads.
  const auto requested = Clock::now();
  stop.request_stop();
  done.get();
  Sample sample{Ms(Clock::now() - requested).count(), std::nullopt};
  if (processes_gone) {
    // Polls every 200 µs until no process of the command is listed, giving up 10 s after the
    // request.
    while (!processes_gone()) {
      if (Clock::now() - requested > std::chrono::seconds(10)) {
        throw std::runtime_error("processes of the command still run after 10 s");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sample.to_no_process_ms = Ms(Clock::now() - requested).count();
  }
  return sample;
}

Row bash_case(const std::string& name, const std::string& command, int runs) {
  std::ostringstream console;
  tavoxa::BashTool tool;
  tool.set_console(&console);
  // A trivial first command makes the shell exist, so its pid can be read before the first
  // measured run.
  tool(Json{{"command", "true"}});  // the shell starts outside the timing
  Row row{name, {}};
  for (int i = 0; i < runs; ++i) {
    // Read anew each run because a stop may replace the shell; the note below reports when that
    // happened.
    const pid_t shell = tool.session()->pid();
    // Taken before the measured command is sent, and passed with the shell's pid as root and group
    // to list_command_processes for the leftover check.
    const tavoxa::platform::StartMark since = tavoxa::platform::start_mark_now();
    tavoxa::platform::CommandProcesses processes{.root = shell, .group = shell, .since = since};
    row.samples.push_back(measure(
        [&](std::stop_source& stop) {
          tool.set_stop_source(stop);
          tavoxa::ToolResult result = tool(Json{{"command", command}});
          // A run counts only when the tool reports an error containing "Stopped by the user";
          // success or any other error aborts the benchmark.
          if (!result.error() || result.error()->find("Stopped by the user") == std::string::npos) {
            throw std::runtime_error("the command was not stopped: " + result.error().value_or(""));
          }
        },
        [&] { return tavoxa::platform::list_command_processes(processes).empty(); }));
    // Goes to stderr so the table on stdout stays intact.
    if (tool.session()->pid() != shell) std::fprintf(stderr, "note: %s restarted the shell\n", name.c_str());
  }
  return row;
}

// A desktop that only paces the characters, for machines without a display.
class PacingDesktop final : public tavoxa::platform::DesktopAutomation {
 public:
  std::pair<double, double> screen_size() override { return {1024, 768}; }
  void move_to(int, int) override {}
  void button_down() override {}
  void button_up() override {}
  void click(std::string_view) override {}
  void double_click() override {}
  void press_keys(const std::vector<std::string>&) override {}
  // Waits one interval before each character after the first, so 2,000 characters mean 1,999
  // waits; a stop during a wait returns the count reached, e.g. 5 if it came while waiting before
  // the sixth.
  std::size_t type_text(std::string_view text, std::chrono::milliseconds interval,
                        std::stop_token stop) override {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0 && !tavoxa::wait_unless_stopped(interval, stop)) return i;
    }
    return text.size();
  }
  std::pair<double, double> pointer_position() override { return {0, 0}; }
  tavoxa::platform::Image capture() override { return {}; }
};

Row typing_case(int runs) {
  std::unique_ptr<tavoxa::platform::DesktopAutomation> desktop;
  std::string name = "typing 2,000 characters";
  const char* display = std::getenv("DISPLAY");
  // The X11 desktop is used only when DISPLAY is set and non-empty and its creation succeeds; any
  // exception falls back to the pacing desktop, and the row name records which one ran.
  if (display != nullptr && *display != '\0') {
    try {
      desktop = tavoxa::platform::make_x11_desktop(nullptr);
      name += " (X11)";
    } catch (const std::exception&) {
    }
  }
  if (!desktop) {
    desktop = std::make_unique<PacingDesktop>();
    name += " (paced, no display)";
  }
  tavoxa::ComputerTool tool(std::move(desktop), tavoxa::platform::make_default_system_info());
  std::ostringstream console;
  tool.set_console(&console);
  const std::string text(2000, 'x');
  Row row{name, {}};
  for (int i = 0; i < runs; ++i) {
    row.samples.push_back(measure(
        [&](std::stop_source& stop) {
          tool.set_stop_source(stop);
          tavoxa::ToolResult result = tool(Json{{"action", "type"}, {"text", text}});
          // No leftover-process check is passed for typing, so only the time to return is
          // recorded.
          if (!result.error()) throw std::runtime_error("typing was not stopped");
        },
        {}));
  }
  return row;
}

// The fake service, started as a child; its port is its first line of output.
struct Service {
  tavoxa::platform::Process process;
  int port;
};

Service start_service() {
  tavoxa::platform::Process process = tavoxa::platform::Process::spawn(
      {.argv = {"/usr/bin/python3", TAVOXA_SOURCE_DIR "/tests/fake_service/fake_service.py"},
       .search_path = false,
       .stdin_mode = tavoxa::platform::Stdio::kNull,
       .stdout_mode = tavoxa::platform::Stdio::kPipe});
  std::string line;
  char c = 0;
  // Reads one byte at a time up to the first newline; if output ends first, whatever was read is
  // parsed, and std::stoi throws on an empty or non-numeric line.
  while (tavoxa::platform::read_some(process.stdout_fd().get(), &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return Service{std::move(process), std::stoi(line)};
}

Row request_case(int runs) {
  Service service = start_service();
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port);
  // One transport serves the control calls and every client of the loop, and the shared_ptr keeps
  // it alive for all of them.
  auto transport = std::shared_ptr<tavoxa::client::HttpTransport>(
      tavoxa::client::make_curl_transport());
  Row row{"model request answered after 30 s", {}};
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  const Json tools = Json::array();
  const std::string model = "m";
  const std::string system = "s";
  // Each run first queues one reply delayed by 30 s, so the request is still waiting when the stop
  // comes after 300 ms.
  for (int i = 0; i < runs; ++i) {
    // One slow step per run, queued through the control endpoint.
    transport->send({.url = base + "/_control/script",
                     .headers = {{"content-type", "application/json"}},
                     .body = R"([{"delay": 30, "body": {"content": []}}])"});
    auto client = tavoxa::client::make_anthropic_client(
        "test-key", {.transport = transport,
                     .getenv = [&](const std::string& name) -> std::optional<std::string> {
                       if (name == "ANTHROPIC_BASE_URL") return base;
                       return std::nullopt;
                     }});
    row.samples.push_back(measure(
        [&](std::stop_source& stop) {
          // A StoppedError is the expected outcome; a normal return means the stop had no effect,
          // and the run fails.
          try {
            client->create({.messages = messages,
                            .model = model,
                            .system = system,
                            .tools = tools,
                            .stop = stop.get_token()});
          } catch (const tavoxa::StoppedError&) {
            return;
          }
          throw std::runtime_error("the request was not stopped");
        },
        {}));
  }
  // Asks the service to exit through its control endpoint, then waits so the child is reaped
  // before the table is printed.
  transport->send({.url = base + "/_control/shutdown"});
  service.process.wait();
  return row;
}

void print(const std::vector<Row>& rows) {
  std::printf("%-44s %5s %12s %12s %12s %12s\n", "case", "runs", "return med", "return max",
              "gone med", "gone max");
  // The goal holds only if, in every row, the median and maximum return times are within 250 ms
  // and 1 s, and likewise the process-gone times where they were measured.
  bool ok = true;
  for (const Row& row : rows) {
    std::vector<double> back;
    std::vector<double> gone;
    for (const Sample& s : row.samples) {
      back.push_back(s.to_return_ms);
      if (s.to_no_process_ms) gone.push_back(*s.to_no_process_ms);
    }
    const double back_med = median(back);
    const double back_max = *std::max_element(back.begin(), back.end());
    // Rows without a process check show "-" in both gone columns.
    char gone_med[32] = "-";
    char gone_max[32] = "-";
    if (!gone.empty()) {
      const double med = median(gone);
      const double max = *std::max_element(gone.begin(), gone.end());
      std::snprintf(gone_med, sizeof gone_med, "%.1f ms", med);
      std::snprintf(gone_max, sizeof gone_max, "%.1f ms", max);
      ok &= med <= 250 && max <= 1000;
    }
    ok &= back_med <= 250 && back_max <= 1000;
    std::printf("%-44s %5zu %9.1f ms %9.1f ms %12s %12s\n", row.name.c_str(), row.samples.size(),
                back_med, back_max, gone_med, gone_max);
  }
  std::printf("goal (every median <= 250 ms, every maximum <= 1 s): %s\n", ok ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  // Looks for --runs followed by a value. A trailing --runs with no value is ignored and runs
  // stays 9; a non-numeric value makes atoi return 0, which max raises to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    std::vector<Row> rows;
    rows.push_back(bash_case("bash: sleep 60", "sleep 60", runs));
    rows.push_back(bash_case("bash: yes > /dev/null", "yes > /dev/null", runs));
    // An empty trap makes the inner shell ignore INT and TERM, and ignored signals stay ignored
    // across exec, so the sleep ignores them too; this row passes only if those processes still
    // end within the limits.
    rows.push_back(bash_case("bash: ignores SIGINT and SIGTERM",
                             "sh -c 'trap \"\" INT TERM; sleep 60'", runs));
    // The background sleep stands outside the pipeline, so the process check waits for it as well
    // as for the pipeline.
    rows.push_back(
        bash_case("bash: pipeline with a background child", "sleep 60 & sleep 60 | cat", runs));
    rows.push_back(typing_case(runs));
    rows.push_back(request_case(runs));
    print(rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stop_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
