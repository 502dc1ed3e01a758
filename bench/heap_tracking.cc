/*
 * Replaces the global new and delete operators so each allocation through them passes through
 * track or untrack. These keep a shared atomic count of live bytes and a high-water mark of it.
 * Sizes come from malloc_usable_size, so the counts include the allocator's rounding.
 * reset_heap_peak lowers the mark to the current level, which PeakHeap then measures against.
 */
#include "heap_tracking.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const long long live = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // Retries until the peak is at least live; a failed exchange reloads peak, so a higher mark set
  // by another thread is never lowered.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void untrack(void* p) {
  if (p == nullptr) return;
  g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  return p == nullptr ? nullptr : track(p);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  return p == nullptr ? nullptr : track(p);
}
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }

namespace bench {

long long heap_live() { return g_live.load(); }
long long heap_peak() { return g_peak.load(); }
void reset_heap_peak() { g_peak.store(g_live.load()); }

}  // namespace bench
