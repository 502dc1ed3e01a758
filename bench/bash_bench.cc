// Throughput of the bash tool on a command printing ~124 MB, against the same command piped
// straight into `wc -c`. Run each benchmark in its own process (bench/bash_throughput.sh does)
// so that peak_rss_MiB belongs to it alone.

#include <cstddef>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "tavoxa/platform/fd.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/bash.h"

namespace {

constexpr const char* kCommand = "seq 1 15000000";
constexpr double kOutputBytes = 123888897;  // what kCommand prints

double peak_rss_mib() {
  return static_cast<double>(tavoxa::platform::peak_resident_bytes()) / (1024.0 * 1024.0);
}

void BM_DirectPipe(benchmark::State& state) {
  for (auto _ : state) {
    tavoxa::platform::Process process = tavoxa::platform::Process::spawn({
        .argv = {"/bin/sh", "-c", std::string(kCommand) + " | wc -c"},
        .search_path = false,
        .stdout_mode = tavoxa::platform::Stdio::kPipe,
    });
    std::string out;
    char chunk[256];
    while (std::size_t n =
               tavoxa::platform::read_some(process.stdout_fd().get(), chunk, sizeof chunk)) {
      out.append(chunk, n);
    }
    process.wait();
    if (std::stod(out) != kOutputBytes) state.SkipWithError("unexpected byte count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_DirectPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Arg: the look interval in milliseconds (200 is the tool's default).
void BM_BashTool(benchmark::State& state) {
  std::ostringstream console;
  tavoxa::BashTool tool({.output_delay = tavoxa::detail::Seconds(state.range(0) / 1000.0)});
  tool.set_console(&console);
  tool(tavoxa::Json{{"command", "true"}});  // the shell is started outside the timing
  std::size_t answer = 0;
  for (auto _ : state) {
    tavoxa::ToolResult result = tool(tavoxa::Json{{"command", kCommand}});
    answer = result.output() ? result.output()->size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
  state.counters["answer_MiB"] = static_cast<double>(answer) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_BashTool)
    ->Arg(200)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
