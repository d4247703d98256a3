#pragma once

namespace orvane {

// Hands memory the allocator keeps free back to the system (after a crowd of connections
// has gone, the process would otherwise stay at its peak size).
void ReturnFreeMemory();

// Has GLib allocate its small blocks with the system allocator instead of its own
// per-thread caches, which never give memory back (with connection threads serving
// thousands of connections, they kept over 20 MB after the connections had gone).
// GLib reads its choice when the process loads, before main: so, called first thing in
// main with main's arguments, this sets G_SLICE=always-malloc and starts the program
// again in place (same process id, same arguments) when the environment does not name a
// choice already. Returns only when nothing was to be done or the restart failed.
void PreferSystemAllocator(char* argv[]);

}  // namespace orvane
