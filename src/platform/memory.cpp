#include "platform/memory.h"

#include <malloc.h>

namespace strova::platform {

namespace {

// Above the largest message (4 MiB) with room to spare, and glibc's own
// upper bound for its moving threshold on 64-bit systems.
constexpr int kMmapThreshold = 32 << 20;
// Freed memory at the top of a heap that is kept rather than trimmed.
constexpr int kTrimThreshold = 64 << 20;
// Heaps (arenas) at most. A backup's busy threads are a handful (walk,
// read, send, acknowledge); more heaps only keep more freed memory apart.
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
