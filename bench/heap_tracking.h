// Heap accounting for the benchmarks: linking heap_tracking.cc replaces the global operator
// new/delete, so every allocation of the process is counted.
#ifndef BENCH_HEAP_TRACKING_H_
#define BENCH_HEAP_TRACKING_H_

namespace bench {

// Bytes currently allocated through operator new.
long long heap_live();
// The high-water mark of heap_live() since the last reset_heap_peak().
long long heap_peak();
// Starts a new high-water mark at the current level.
void reset_heap_peak();

// Measures the heap high-water mark above the level at construction.
class PeakHeap final {
 public:
  PeakHeap() : base_(heap_live()) { reset_heap_peak(); }
  long long bytes() const { return heap_peak() - base_; }
  double megabytes() const { return static_cast<double>(bytes()) / 1e6; }

 private:
  long long base_;
};

}  // namespace bench

#endif  // BENCH_HEAP_TRACKING_H_
