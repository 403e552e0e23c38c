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
// not stay flat: malloc_trim never gives back the free top of a heap other
// than the main one, a heap keeps that top up to the trim threshold, and
// with a heap per thread each heap ends up holding the largest passing
// buffer any thread left there. A service that ran 60 small backups (and a
// restore every tenth) measured twice the memory it had after its first,
// full backup, against 1.2 times with the bound.
// The bound has a price: a full backup of many small files is about a
// fifth slower with it, from threads waiting on the heaps' locks. The
// other ways out measured worse: a trim threshold of 1 or 8 MiB (2 times
// slower, or not flat), big buffers mapped on their own from 256 KiB
// (slower than the bound), a bound of 8 (nearly as slow).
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
