// How the process's allocator hands memory back to the system.
#pragma once

namespace strova::platform {

// Gives the memory that the allocator holds freed back to the system. For
// when a backup or a restore has ended: the agent then waits, often for an
// hour, and must not sit on what the run took. While a run lasts, the
// allocator keeps freed blocks for reuse: a backup or a restore allocates
// and frees messages of up to 4 MiB and block buffers of 256 KiB thousands
// of times a second, and giving them back at once would fault every page
// of the next message in again (memory.cpp says which allocator and why).
void ReleaseFreedMemory();

}  // namespace strova::platform
