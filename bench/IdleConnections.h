#pragma once
// What idle connections cost the real server: its memory (VmRSS) and threads before, with
// `count` connections open that send nothing, and after they have closed (the server
// gives freed memory back a few seconds after many connections have gone).

#include <cstddef>

namespace orvane::bench {

// Prints one table; 0 when the server ran throughout.
int RunIdleConnections(std::size_t count);

}  // namespace orvane::bench
