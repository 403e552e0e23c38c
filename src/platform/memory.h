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
// The price is up to 64 MiB of freed memory kept per heap. Call it first in
// main, before any thread starts.
void KeepFreedMemoryForReuse();

}  // namespace strova::platform
