#pragma once

namespace orvane {

// Names the calling thread for debuggers and the system's thread lists (at most 15
// characters are kept).
void SetThreadName(const char* name);

}  // namespace orvane
