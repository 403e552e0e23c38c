// How the process's allocator hands memory back to the system.
#pragma once

namespace strova::platform {

// Keeps freed blocks of up to a few dozen MiB in the process for reuse.
//
// A backup or a restore allocates and frees messages of up to 4 MiB and
// block buffers of 256 KiB thousands of times a second. An allocator that
// gave such blocks back to the system at once would fault every page of the
// next message in again: on a virtual machine those faults cost more than
// encrypting and hashing the data. The freed memory is kept while a run
// lasts, and ReleaseFreedMemory gives it back when the run ends. The
// allocator the programs are built with does this by itself (memory.cpp);
// the call stays first in main, before any thread starts, for any setting
// it may need.
void KeepFreedMemoryForReuse();

// Gives the memory that the allocator holds freed, in every heap, back to
// the system. For when a backup or a restore has ended: the agent then
// waits, often for an hour, and must not sit on what the run took.
void ReleaseFreedMemory();

}  // namespace strova::platform
