// The file editor on large files: view, str_replace and insert on a generated text file
// (50 MB, and 100 MB to show that the cost grows linearly), against the least any whole-file
// edit must do: read the file and write it back durably. Reports medians, the ratio of each
// command to that reference at the same size, and the peak heap in use during one command.
//
//   edit_bench [--benchmark_repetitions=N] [other Google Benchmark flags]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "heap_tracking.h"
#include "tavoxa/platform/file.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/edit.h"

namespace {

namespace fs = std::filesystem;
using tavoxa::EditTool;
using tavoxa::Json;

constexpr std::string_view kMarker = "UNIQUE_MARKER_LINE_FOR_THE_BENCHMARK";

using bench::PeakHeap;

struct Sample {
  std::string path;
  std::string bytes;  // the original content, restored between iterations
  std::size_t lines = 0;
};

// A text file of about `megabytes` MB: source-like lines, a tab in every tenth, and one
// marker line in the middle. Made once per size and kept for the whole run.
std::map<int, Sample> samples;

const Sample& sample(int megabytes) {
  auto it = samples.find(megabytes);
  if (it != samples.end()) return it->second;
  Sample s;
  s.path = (fs::temp_directory_path() /
            ("tavoxa-edit-bench-" + std::to_string(tavoxa::platform::current_pid()) + "-" +
             std::to_string(megabytes) + ".txt"))
               .string();
  const std::size_t target = static_cast<std::size_t>(megabytes) * 1000 * 1000;
  s.bytes.reserve(target + 128);
  bool marked = false;
  while (s.bytes.size() < target) {
    if (!marked && s.bytes.size() >= target / 2) {
      s.bytes.append(kMarker).append("\n");
      marked = true;
    } else {
      const std::string n = std::to_string(s.lines);
      s.bytes.append(s.lines % 10 == 0 ? "\t" : "    ")
          .append("value_")
          .append(n)
          .append(" = compute(value_")
          .append(n)
          .append(", 'some text here');  // note\n");
    }
    ++s.lines;
  }
  std::ofstream(s.path, std::ios::binary) << s.bytes;
  return samples.emplace(megabytes, std::move(s)).first->second;
}

void restore(const Sample& s) {
  std::ofstream(s.path, std::ios::binary | std::ios::trunc) << s.bytes;
}

void finish(benchmark::State& state, const Sample& s, double peak_mb) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
  state.counters["peak_heap_MB"] = peak_mb;
  state.counters["peak_per_file"] = peak_mb * 1e6 / static_cast<double>(s.bytes.size());
}

// Reference: read the whole file and write it back durably through a temporary file and a
// rename (the primitive every edit ends with).
void BM_Reference_ReadWrite(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    const std::string text = tavoxa::platform::read_regular_file(s.path);
    tavoxa::platform::replace_file_atomically(s.path, {text});
    peak = std::max(peak, heap.megabytes());
  }
  finish(state, s, peak);
}

void BM_View(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    EditTool tool;
    benchmark::DoNotOptimize(tool({{"command", "view"}, {"path", s.path}}));
    peak = std::max(peak, heap.megabytes());
  }
  finish(state, s, peak);
}

// A range near the end, so the whole file is scanned for its lines.
void BM_ViewRange(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  const auto last = static_cast<int64_t>(s.lines);
  double peak = 0;
  for (auto _ : state) {
    PeakHeap heap;
    EditTool tool;
    benchmark::DoNotOptimize(
        tool({{"command", "view"}, {"path", s.path}, {"view_range", {last - 40, last}}}));
    peak = std::max(peak, heap.megabytes());
  }
  finish(state, s, peak);
}

// Each command runs on the original file (restored outside the timing) with a fresh tool, so
// every iteration does the same work: tab expansion of the whole file included.
template <typename Command>
void edit_benchmark(benchmark::State& state, Command command) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore(s);
    state.ResumeTiming();
    PeakHeap heap;
    {
      EditTool tool;
      const tavoxa::ToolResult result = command(tool, s);
      if (result.error()) state.SkipWithError(result.error()->c_str());
    }
    peak = std::max(peak, heap.megabytes());
  }
  restore(s);
  finish(state, s, peak);
}

void BM_StrReplace(benchmark::State& state) {
  edit_benchmark(state, [](EditTool& tool, const Sample& s) {
    return tool({{"command", "str_replace"},
                 {"path", s.path},
                 {"old_str", kMarker},
                 {"new_str", "replaced\nwith two lines"}});
  });
}

void BM_Insert(benchmark::State& state) {
  edit_benchmark(state, [](EditTool& tool, const Sample& s) {
    return tool({{"command", "insert"},
                 {"path", s.path},
                 {"insert_line", s.lines / 2},
                 {"new_str", "inserted line\n\tand another"}});
  });
}

BENCHMARK(BM_Reference_ReadWrite)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_View)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewRange)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrReplace)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps the median time of each benchmark for the ratios at the end.
class MedianReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Without repetitions there is no median: the single run stands for it.
      if (run.aggregate_name == "median" || run.run_type == Run::RT_Iteration) {
        std::string name = run.benchmark_name();
        name = name.substr(0, name.find("_median"));
        medians_[name] = run.GetAdjustedRealTime();
      }
    }
  }

  void print_ratios() const {
    std::printf("\nmedian time relative to reading and rewriting the file (same size):\n");
    for (const auto& [name, time] : medians_) {
      const std::string size = name.substr(name.find('/'));
      auto reference = medians_.find("BM_Reference_ReadWrite" + size);
      if (reference == medians_.end() || name.starts_with("BM_Reference")) continue;
      std::printf("  %-20s %8.2f ms  %5.2fx\n", name.c_str(), time, time / reference->second);
    }
    std::printf("\ngrowth from 50 MB to 100 MB (2.00 = linear):\n");
    for (const auto& [name, time] : medians_) {
      if (!name.ends_with("/50")) continue;
      const std::string base = name.substr(0, name.size() - 3);
      auto big = medians_.find(base + "/100");
      if (big != medians_.end()) std::printf("  %-20s %5.2fx\n", base.c_str(), big->second / time);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool has_repetitions = false;
  for (char* arg : args)
    has_repetitions |= std::string_view(arg).starts_with("--benchmark_repetitions");
  if (!has_repetitions) {
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  for (const auto& [megabytes, s] : samples) {
    std::error_code ignored;
    fs::remove(s.path, ignored);
  }
  benchmark::Shutdown();
  return 0;
}
