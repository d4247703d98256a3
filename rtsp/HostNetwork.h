#pragma once
// What the RTSP server asks of the host's network stack beyond GLib: the one place with
// calls of the operating system's socket API.

#include <gio/gio.h>

#include <cstdint>
#include <string>

namespace orvane {

// The IPv4 address a client on the network reaches this host at: the source address of
// the default route (found without sending anything), else the first interface that is
// up and not loopback, else loopback.
std::string PrimaryIpv4Address();

// Raises the process's soft limit of open descriptors to its hard limit, and returns the
// soft limit in force (what the connection cap is derived from).
std::uint64_t RaiseDescriptorLimit();

// A TCP peer that takes none of our data for `milliseconds` is dropped by the kernel.
void SetStalledPeerTimeout(GSocket* connection, unsigned milliseconds);

// The kernel queues about this much of the peer's data for the connection, at most.
void SetReceiveBuffer(GSocket* connection, int bytes);

}  // namespace orvane
