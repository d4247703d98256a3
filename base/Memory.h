#pragma once

namespace orvane {

// Hands memory the allocator keeps free back to the system (after a crowd of connections
// has gone, the process would otherwise stay at its peak size).
void ReturnFreeMemory();

}  // namespace orvane
