#include "platform/memory.h"

#if STROVA_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#else
#include <malloc.h>
#endif

namespace strova::platform {

// The programs run on tcmalloc, linked in by the build, rather than on
// glibc's allocator. A backup keeps about 28 threads allocating at once
// (read helpers, the stages, gRPC's and SQLite's work), and glibc leaves a
// choice between two faults there:
// - A heap per thread, glibc's default. malloc_trim never gives back the
//   free top of a heap other than the main one, so each heap keeps the
//   largest passing buffer (messages of 4 MiB) any thread left there: a
//   service that ran 60 small backups (and a restore every tenth) measured
//   twice the memory it had after its first, full backup.
// - A bound on the number of heaps. Memory then stays flat, but the
//   threads wait on the heaps' locks: with 4 heaps a full backup of many
//   small files took 1.2 times as long. Lower trim thresholds cost up to
//   2 times (the 4 MiB messages trimmed and faulted in again), and so did
//   mapping big buffers on their own.
// tcmalloc serves small blocks from per-thread caches, without a shared
// lock, and keeps large freed spans in one page heap that
// ReleaseFreeMemory empties. Measured on the same backups: as fast as
// glibc without a bound, and the memory after the 60th backup within 1.2
// times what it was after the first. A sanitizer build keeps the
// sanitizer's allocator.

// Its defaults keep freed spans for reuse while a run lasts, giving some
// back as more is freed; measured, they need no setting.
void ReleaseFreedMemory() {
#if STROVA_TCMALLOC
  MallocExtension_ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
}

}  // namespace strova::platform
