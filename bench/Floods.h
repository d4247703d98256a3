#pragma once
// What a request that never ends costs the real server: one connection writes a million
// header lines, or a 10 MB body, as fast as loopback takes them; the table shows how much
// of it the server took in before it cut the connection, how long that took, and the
// server's peak memory above its base meanwhile.

namespace orvane::bench {

// Prints one table; 0 when the server ran throughout.
int RunFloods();

}  // namespace orvane::bench
