#include "platform/memory.h"

#include <malloc.h>

namespace strova::platform {

namespace {

// Above the largest message (4 MiB) with room to spare, and glibc's own
// upper bound for its moving threshold on 64-bit systems.
constexpr int kMmapThreshold = 32 << 20;
// Freed memory at the top of a heap that is kept rather than trimmed.
constexpr int kTrimThreshold = 64 << 20;
// Heaps (arenas) at most. Kept because without it the agent's memory does
// not stay flat: a heap other than the main one keeps its freed top (up to
// the trim threshold) even through ReleaseFreedMemory, and with a heap per
// thread a run of 60 small backups measured 1.7 times the memory after the
// first, full one (against 1.2 with the bound). Its price was the lock
// contention of many threads on few heaps; the backup's hot path no longer
// allocates per file and block (the read stage's chunk pool, paths built in
// one string), and a full backup measured no slower with the bound than
// without it.
constexpr int kMaxArenas = 4;

}  // namespace

void KeepFreedMemoryForReuse() {
  // Setting either value also stops glibc from moving the thresholds on its
  // own. A failure leaves the defaults, which are slower but correct.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kMaxArenas);
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace strova::platform
