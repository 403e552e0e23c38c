// How the process's allocator hands memory back to the system.
#pragma once

namespace strova::platform {

// Keeps freed blocks of up to a few dozen MiB in the process for reuse.
//
// A backup or a restore allocates and frees messages of up to 4 MiB and
// block buffers of 256 KiB thousands of times a second. By default glibc
// serves such sizes with fresh mappings, or trims its heaps as soon as they
// shrink, and the next message faults every page in again: on a virtual
// machine those faults cost more than encrypting and hashing the data.
// The price is up to 64 MiB of freed memory kept per heap, while a run
// lasts: ReleaseFreedMemory gives it back when the run ends. The number of
// heaps is bounded too (glibc would make up to eight per core, each keeping
// its own freed memory). Call it first in main, before any thread starts.
void KeepFreedMemoryForReuse();

// Gives the memory that the allocator holds freed, in every heap, back to
// the system. For when a backup or a restore has ended: the agent then
// waits, often for an hour, and must not sit on what the run took.
void ReleaseFreedMemory();

}  // namespace strova::platform
