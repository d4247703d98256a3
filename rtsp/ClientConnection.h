#pragma once
// DynamicRTSPServer's client connection: the library's client with our hooks, made when
// an accepted connection sends its first bytes. It logs "client <ip>: connection closed"
// at its end (the listener logged "client <ip>: connected"), runs the session lookup for DESCRIBE
// and SETUP, writes our session description lines, gives every new client session the reclamation
// timeout, and tells the media when its clients start and stop playing. A connection that described
// a stream and has set up nothing 10 s later is closed, so that the media the library keeps for it
// is let go.
//
// Threads: created on the event loop (the hand-over of a waiting connection); its arriving data is
// looked at on the server's socket-events thread (SocketEvents); everything else runs on the
// connection's own thread from the library's thread pool.

#include "rtsp/SocketWatch.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

struct ServerCore;

// A new client connection for the peer at `address` (dotted IPv4, no port), watched
// through `socket` (may be null), of a connection the listener has logged ("client
// <address>: connected") and counted open; its end logs "client <address>: connection
// closed" and counts it gone. Full reference.
GstRTSPClient* ClientConnectionNew(std::shared_ptr<ServerCore> core, const std::string& address,
                                   std::unique_ptr<SocketWatch> socket = nullptr);

// The thread pool tells the connection which thread's main context it runs in (event
// loop, before the connection is attached there).
void ClientConnectionSetThreadContext(GstRTSPClient* client, GMainContext* context);

// Any thread: has the connection closed on its own thread, as when its peer leaves. The
// library's close, called on another thread while the connection's thread is handling
// it, races with that thread (GLib then crashes). True also when it has closed already;
// false when it cannot be done (not ours, or no thread known), for the caller to close
// it the library's way.
bool ClientConnectionCloseOnItsThread(GstRTSPClient* client);

// The socket-events thread, whenever data arrives on the connection (at most every 50 ms),
// and the event loop once a second: whether the peer has sent more than 256 KiB since the
// connection last answered a request, and still sends at more than 16 KiB a second: a request that
// never ends (the library keeps every header line of a request, and nothing of ours runs on the
// connection's thread while it reads). Players send a few hundred bytes a request, and an
// interleaved session's RTCP is a few hundred bytes a second at most.
bool ClientConnectionFloods(GstRTSPClient* client);
// The same, and when it does: WARNING "client <ip>: more than 256 KiB sent with no request
// complete; closing", and the connection is reset (ClientConnectionStopReceiving).
bool ClientConnectionCutIfFlooding(GstRTSPClient* client);

// Any thread: resets the connection's socket, which ends the library's read loop, and has
// the connection closed on its thread.
void ClientConnectionStopReceiving(GstRTSPClient* client);

// Any thread: whether the connection has no client session and has answered no request
// (nor been opened) for `limit`: a connection that holds a descriptor and does nothing.
bool ClientConnectionIdleFor(GstRTSPClient* client, std::chrono::steady_clock::duration limit);

}  // namespace orvane
