#include "rtsp/DynamicRTSPServer.h"

#include "base/Log.h"
#include "base/Memory.h"
#include "base/Printable.h"
#include "base/ReportPacer.h"
#include "link/VideoStreamer.h"
#include "rtsp/ClientConnection.h"
#include "rtsp/ConnectionThreadPool.h"
#include "rtsp/HostNetwork.h"
#include "rtsp/ServerCore.h"
#include "rtsp/StreamMountPoints.h"
#include "rtsp/ViewerAuth.h"
#include "rtsp/WaitingConnections.h"

#include <gio/gnetworking.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace orvane {

// The server's own state, behind the pointer in its GObject instance.
struct ServerState {
  std::shared_ptr<ServerCore> core;
  // The peer of the connection being handed to the library and our handle on its socket
  // (event loop only).
  std::string pendingAddress;
  std::unique_ptr<orvane::SocketWatch> pendingSocket;
  bool clientCreated = false;
};

}  // namespace orvane

G_BEGIN_DECLS
#define ORVANE_TYPE_RTSP_SERVER (orvane_rtsp_server_get_type())
G_DECLARE_FINAL_TYPE(OrvaneRtspServer, orvane_rtsp_server, ORVANE, RTSP_SERVER, GstRTSPServer)
G_END_DECLS

struct _OrvaneRtspServer {
  GstRTSPServer parent;
  orvane::ServerState* state;
};

G_DEFINE_TYPE(OrvaneRtspServer, orvane_rtsp_server, GST_TYPE_RTSP_SERVER)

// Event loop, from gst_rtsp_server_transfer_connection: our kind of client, configured as
// the library configures its own.
namespace orvane {
// The largest request body a client may send; a longer one ends its connection.
constexpr guint kMaxRequestBodyBytes = 64 * 1024;
}  // namespace orvane

static GstRTSPClient* orvane_rtsp_server_create_client(GstRTSPServer* server) {
  orvane::ServerState& state = *ORVANE_RTSP_SERVER(server)->state;
  GstRTSPClient* client =
      orvane::ClientConnectionNew(state.core, state.pendingAddress, std::move(state.pendingSocket));
  state.clientCreated = true;

  gst_rtsp_client_set_session_pool(client, state.core->clientSessions.NewPool().get());
  auto mounts = orvane::GRef<GstRTSPMountPoints>::Adopt(gst_rtsp_server_get_mount_points(server));
  gst_rtsp_client_set_mount_points(client, mounts.get());
  auto threads = orvane::GRef<GstRTSPThreadPool>::Adopt(gst_rtsp_server_get_thread_pool(server));
  gst_rtsp_client_set_thread_pool(client, threads.get());
  auto auth = orvane::GRef<GstRTSPAuth>::Adopt(gst_rtsp_server_get_auth(server));
  gst_rtsp_client_set_auth(client, auth.get());
  // RTSP requests here carry bodies of a few hundred bytes at most; the library's default
  // would let one connection make us hold gigabytes.
  gst_rtsp_client_set_content_length_limit(client, orvane::kMaxRequestBodyBytes);
  return client;
}

static void orvane_rtsp_server_finalize(GObject* object) {
  delete ORVANE_RTSP_SERVER(object)->state;
  G_OBJECT_CLASS(orvane_rtsp_server_parent_class)->finalize(object);
}

static void orvane_rtsp_server_class_init(OrvaneRtspServerClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvane_rtsp_server_finalize;
  GST_RTSP_SERVER_CLASS(klass)->create_client = orvane_rtsp_server_create_client;
}

static void orvane_rtsp_server_init(OrvaneRtspServer* self) { self->state = nullptr; }

namespace orvane {

namespace {

constexpr guint kFirstRtpPort = 6970;
constexpr guint kLastRtpPort = 65534;
constexpr guint kCleanupIntervalMs = 1000;
constexpr guint kAcceptRetryMs = 100;
// A TCP peer that takes none of our data for this long (a player that stopped reading
// its interleaved stream, a host that vanished) is dropped by the kernel; the library
// then closes the connection and reclaims its sessions, and no other client waits on it.
constexpr unsigned kStalledPeerTimeoutMs = 20000;
// How long the server's end waits for its connections to close on their own threads;
// longer than a DESCRIBE may wait for its camera.
constexpr std::chrono::seconds kClientsCloseLimit{5};

// Descriptors kept for everything but client connections: the log, the servers' links,
// the media's RTP and RTCP sockets, the library's own.
constexpr std::uint64_t kReservedDescriptors = 256;
// Refused connections are told at most this often.
constexpr std::chrono::seconds kRefusalReportInterval{60};

// A connection holds its socket, our two handles on it (the watch on what arrives, and
// the writer of what it is sent) and, while a request is handled, a descriptor more: a
// quarter of what is left after the reserve.
std::size_t ConnectionCap(std::uint64_t descriptorLimit) {
  if (descriptorLimit <= 2 * kReservedDescriptors)
    return std::max<std::uint64_t>(descriptorLimit / 5, 1);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>((descriptorLimit - kReservedDescriptors) / 4, 1u << 20));
}

// What the kernel queues of a client's data: RTSP requests and interleaved RTCP are small,
// and a bigger buffer only lets a flood (see ClientConnectionFloods) in faster.
constexpr int kReceiveBufferBytes = 64 * 1024;

std::string AddressText(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return "0.0.0.0";
  GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
  GCharPtr text(g_inet_address_to_string(inet));
  return text ? text.get() : "0.0.0.0";
}

}  // namespace

GRef<GSocket> SetUpOurSocket(std::uint32_t listenAddress, std::uint16_t port) {
  GError* raw = nullptr;
  auto socket = GRef<GSocket>::Adopt(
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &raw));
  GErrorPtr error(raw);
  if (!socket) return {};

  auto inet = GRef<GInetAddress>::Adopt(g_inet_address_new_from_bytes(
      reinterpret_cast<const guint8*>(&listenAddress), G_SOCKET_FAMILY_IPV4));
  auto bindAddress = GRef<GSocketAddress>::Adopt(g_inet_socket_address_new(inet.get(), port));
  raw = nullptr;
  // With address reuse, a restarted server gets its port back at once, whatever
  // connections of the previous run linger in TIME_WAIT (a bind without it would also
  // clear an SO_REUSEADDR set beforehand).
  if (!bindAddress || !g_socket_bind(socket.get(), bindAddress.get(), TRUE, &raw)) {
    error.reset(raw);
    return {};
  }
  g_socket_set_listen_backlog(socket.get(), SOMAXCONN);
  raw = nullptr;
  if (!g_socket_listen(socket.get(), &raw)) {
    error.reset(raw);
    return {};
  }
  g_socket_set_blocking(socket.get(), FALSE);
  return socket;
}

namespace {

// Accepts on the listening socket in the event loop. Shared with its GSource callbacks,
// so that the server may go (on another thread) while a callback runs: once `closed` is
// set under the lock, no callback touches the socket or the server again.
struct Listener : std::enable_shared_from_this<Listener> {
  std::shared_ptr<ServerCore> core;
  GRef<GstRTSPServer> server;
  GRef<GSocket> socket;
  // Where accepted connections wait for their first bytes (see HandOver).
  std::shared_ptr<WaitingConnections> waiting;

  std::mutex lock;  // guards what follows
  bool closed = false;
  GRef<GSource> acceptSource;
  GRef<GSource> acceptRetry;
  std::chrono::steady_clock::time_point lastWarning{};
  std::uint64_t refused = 0;  // connections closed at accept since the last report
  ReportPacer refusalReports{kRefusalReportInterval};

  void Arm();  // under the lock, or before any callback exists
  void AcceptPending();
  void Accept(GRef<GSocket> connection);
  void HandOver(GRef<GSocket> connection, const WaitingConnections::Peer& peer);
  void Close();

  static gpointer Hold(Listener* self) {
    return new std::shared_ptr<Listener>(self->shared_from_this());
  }
  static void Drop(gpointer held) { delete static_cast<std::shared_ptr<Listener>*>(held); }
  static Listener& Of(gpointer held) { return **static_cast<std::shared_ptr<Listener>*>(held); }

  static gboolean OnIncoming(GSocket*, GIOCondition, gpointer held) {
    Of(held).AcceptPending();
    return G_SOURCE_CONTINUE;
  }
  static gboolean OnRetry(gpointer held) {
    Listener& self = Of(held);
    std::lock_guard<std::mutex> guard(self.lock);
    self.acceptRetry.reset();
    if (!self.closed) self.Arm();
    return G_SOURCE_REMOVE;
  }
};

void Listener::Arm() {
  acceptSource = GRef<GSource>::Adopt(g_socket_create_source(socket.get(), G_IO_IN, nullptr));
  g_source_set_callback(acceptSource.get(), G_SOURCE_FUNC(OnIncoming), Hold(this), Drop);
  g_source_attach(acceptSource.get(), core->context.get());
}

// Event loop. Takes every connection waiting on the listening socket.
void Listener::AcceptPending() {
  std::lock_guard<std::mutex> guard(lock);
  while (!closed) {
    GError* raw = nullptr;
    auto connection = GRef<GSocket>::Adopt(g_socket_accept(socket.get(), nullptr, &raw));
    GErrorPtr error(raw);
    if (connection) {
      Accept(std::move(connection));
      continue;
    }
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return;
    // Out of descriptors or the like: the socket stays readable, so stop watching it for
    // a moment instead of spinning, and say so at most once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWarning >= std::chrono::seconds(1)) {
      lastWarning = now;
      LOG(WARNING) << "accepting an RTSP connection failed: "
                   << (error ? error->message : "unknown error");
    }
    if (acceptSource) g_source_destroy(acceptSource.get());
    acceptSource.reset();
    acceptRetry = GRef<GSource>::Adopt(g_timeout_source_new(kAcceptRetryMs));
    g_source_set_callback(acceptRetry.get(), OnRetry, Hold(this), Drop);
    g_source_attach(acceptRetry.get(), core->context.get());
    return;
  }
}

// Event loop, under the lock. The connection counts as open from here; it waits, at
// little cost, for its first bytes before it goes to the library (HandOver).
void Listener::Accept(GRef<GSocket> connection) {
  if (core->openConnections.load() >= core->maxConnections) {
    // Closed at once: no client, no thread, no log line per connection.
    g_socket_close(connection.get(), nullptr);
    ++refused;
    if (refusalReports.Due()) {
      LOG(WARNING) << "connection limit reached: " << refused
                   << " connection(s) refused since the last report, "
                   << core->openConnections.load() << " open, at most " << core->maxConnections;
      refused = 0;
    }
    return;
  }
  GError* raw = nullptr;
  auto remote = GRef<GSocketAddress>::Adopt(g_socket_get_remote_address(connection.get(), &raw));
  GErrorPtr error(raw);
  WaitingConnections::Peer peer;
  peer.address = AddressText(remote.get());
  peer.port = remote && G_IS_INET_SOCKET_ADDRESS(remote.get())
                  ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote.get()))
                  : 0;
  SetStalledPeerTimeout(connection.get(), kStalledPeerTimeoutMs);
  SetReceiveBuffer(connection.get(), kReceiveBufferBytes);
  ++core->openConnections;
  LOG(INFO) << "client " << peer.address << ": connected";
  waiting->Add(std::move(connection), std::move(peer));
}

// Event loop, once the connection has data (or its peer has ended it). It goes to the
// library as if its own listener had accepted it: the library makes a client through our
// create_client and gives it a thread from the thread pool.
void Listener::HandOver(GRef<GSocket> connection, const WaitingConnections::Peer& peer) {
  std::lock_guard<std::mutex> guard(lock);
  auto& state = *ORVANE_RTSP_SERVER(server.get())->state;
  state.pendingAddress = peer.address;
  state.pendingSocket = SocketWatch::Of(connection.get());
  state.clientCreated = false;
  // The library takes the socket over, whatever the outcome.
  const gboolean transferred =
      !closed && gst_rtsp_server_transfer_connection(server.get(), connection.Release(),
                                                     peer.address.c_str(), peer.port, nullptr);
  if (!transferred && !state.clientCreated) {
    // No client came to be: the connection is closed without one.
    if (connection) g_socket_close(connection.get(), nullptr);
    state.pendingSocket.reset();
    LOG(INFO) << "client " << peer.address << ": connection closed";
    --core->openConnections;
  }
}

void Listener::Close() {
  std::lock_guard<std::mutex> guard(lock);
  closed = true;
  for (GRef<GSource>* source : {&acceptSource, &acceptRetry}) {
    if (*source) g_source_destroy(source->get());
    source->reset();
  }
  if (socket) g_socket_close(socket.get(), nullptr);
  for (const auto& peer : waiting->CloseAll()) {
    LOG(INFO) << "client " << peer.address << ": connection closed";
    --core->openConnections;
  }
}

// Event loop, every second: reclaim the client sessions that have been silent for the
// reclamation period. Their streams end, and with the last one the media and session.
// Also closes the connections that have been idle for too long, and any flood the watch on
// arriving data has not cut yet.
struct CleanupWatch {
  std::weak_ptr<ServerCore> core;
  GRef<GstRTSPServer> server;
  std::weak_ptr<WaitingConnections> waiting;
};

GstRTSPFilterResult CloseIfIdle(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  const std::chrono::milliseconds limit{
      static_cast<ServerCore*>(data)->idleConnectionLimitMs.load()};
  if (ClientConnectionCutIfFlooding(client)) return GST_RTSP_FILTER_KEEP;
  if (ClientConnectionIdleFor(client, limit)) {
    LOG(INFO) << "client " << gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(client))
              << ": no request for "
              << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s; closing";
    ClientConnectionCloseOnItsThread(client);
  }
  return GST_RTSP_FILTER_KEEP;
}

gboolean OnCleanup(gpointer data) {
  auto* watch = static_cast<CleanupWatch*>(data);
  auto core = watch->core.lock();
  if (!core) return G_SOURCE_REMOVE;
  core->clientSessions.CleanUp();
  GList* kept = gst_rtsp_server_client_filter(watch->server.get(), CloseIfIdle, core.get());
  g_list_free_full(kept, g_object_unref);
  if (auto waiting = watch->waiting.lock()) {
    const std::chrono::milliseconds limit{core->idleConnectionLimitMs.load()};
    for (const auto& peer : waiting->CloseIdle(limit)) {
      LOG(INFO) << "client " << peer.address << ": no request for "
                << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s; closing";
      LOG(INFO) << "client " << peer.address << ": connection closed";
      --core->openConnections;
    }
  }
  return G_SOURCE_CONTINUE;
}

// Event loop, every few seconds: once many connections have gone since the last look, the
// memory they held goes back to the system.
struct MemoryWatch {
  std::weak_ptr<ServerCore> core;
  std::size_t peak = 0;
};
constexpr guint kMemoryWatchMs = 5000;
constexpr std::size_t kConnectionsGoneBeforeTrim = 64;

gboolean OnMemoryWatch(gpointer data) {
  auto* watch = static_cast<MemoryWatch*>(data);
  auto core = watch->core.lock();
  if (!core) return G_SOURCE_REMOVE;
  const std::size_t open = core->openConnections.load();
  watch->peak = std::max(watch->peak, open);
  if (watch->peak - open >= kConnectionsGoneBeforeTrim) {
    ReturnFreeMemory();
    watch->peak = open;
  }
  return G_SOURCE_CONTINUE;
}

GstRTSPFilterResult CloseClientOnItsThread(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  return ClientConnectionCloseOnItsThread(client) ? GST_RTSP_FILTER_KEEP : GST_RTSP_FILTER_REMOVE;
}
GstRTSPFilterResult RemoveClient(GstRTSPServer*, GstRTSPClient*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}
std::size_t ClientCount(GstRTSPServer* server) {
  GList* clients = gst_rtsp_server_client_filter(server, nullptr, nullptr);
  const std::size_t count = g_list_length(clients);
  g_list_free_full(clients, g_object_unref);
  return count;
}

}  // namespace

struct DynamicRTSPServer::Impl {
  std::shared_ptr<ServerCore> core;
  GRef<GstRTSPServer> server;
  std::shared_ptr<Listener> listener;
  GRef<GSource> cleanupTimer;
  GRef<GSource> memoryTimer;
  std::string urlPrefix;
};

DynamicRTSPServer::DynamicRTSPServer(VideoStreamer& streamer, GRef<GSocket> socket,
                                     std::uint16_t port, unsigned reclamationSeconds,
                                     std::size_t maxConnections)
    : impl_(std::make_unique<Impl>()) {
  // Start-up normally has done this; the media pipelines cannot be built without it.
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  auto mounts = GRef<GstRTSPMountPoints>::Adopt(StreamMountPointsNew());
  auto core = std::make_shared<ServerCore>(streamer, mounts, reclamationSeconds);
  core->maxConnections = maxConnections ? maxConnections : ConnectionCap(RaiseDescriptorLimit());
  impl_->core = core;

  auto* self = static_cast<OrvaneRtspServer*>(g_object_new(ORVANE_TYPE_RTSP_SERVER, nullptr));
  self->state = new ServerState{core, {}, {}, false};
  impl_->server = GRef<GstRTSPServer>::Adopt(GST_RTSP_SERVER(self));
  GstRTSPServer* server = impl_->server.get();

  gst_rtsp_server_set_mount_points(server, mounts.get());
  auto threads = GRef<GstRTSPThreadPool>::Adopt(ConnectionThreadPoolNew());
  gst_rtsp_server_set_thread_pool(server, threads.get());

  // The listening socket is ours (bound before the loop runs, so a failure is known at
  // start-up); the library has no way to adopt one, so we accept on it in the event loop
  // and hand every connection over with gst_rtsp_server_transfer_connection.
  std::string host;
  if (socket) {
    GError* raw = nullptr;
    auto local = GRef<GSocketAddress>::Adopt(g_socket_get_local_address(socket.get(), &raw));
    GErrorPtr error(raw);
    if (local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local.get()));
      GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local.get()));
      if (!g_inet_address_get_is_any(inet)) host = AddressText(local.get());
    }
    impl_->listener = std::make_shared<Listener>();
    impl_->listener->core = core;
    impl_->listener->server = impl_->server;
    impl_->listener->socket = std::move(socket);
    std::weak_ptr<Listener> weakListener = impl_->listener;
    impl_->listener->waiting = WaitingConnections::Create(
        core->context,
        [weakListener](GRef<GSocket> connection, const WaitingConnections::Peer& peer) {
          if (auto listener = weakListener.lock()) {
            listener->HandOver(std::move(connection), peer);
          } else {
            g_socket_close(connection.get(), nullptr);
          }
        });
    std::lock_guard<std::mutex> guard(impl_->listener->lock);
    impl_->listener->Arm();
  }
  if (host.empty()) host = PrimaryIpv4Address();
  impl_->urlPrefix = "rtsp://" + host + ":" + std::to_string(port) + "/";

  impl_->cleanupTimer = GRef<GSource>::Adopt(g_timeout_source_new(kCleanupIntervalMs));
  std::weak_ptr<WaitingConnections> waiting;
  if (impl_->listener) waiting = impl_->listener->waiting;
  g_source_set_callback(impl_->cleanupTimer.get(), OnCleanup,
                        new CleanupWatch{core, impl_->server, waiting},
                        [](gpointer data) { delete static_cast<CleanupWatch*>(data); });
  g_source_attach(impl_->cleanupTimer.get(), core->context.get());

  impl_->memoryTimer = GRef<GSource>::Adopt(g_timeout_source_new(kMemoryWatchMs));
  g_source_set_callback(impl_->memoryTimer.get(), OnMemoryWatch, new MemoryWatch{core, 0},
                        [](gpointer data) { delete static_cast<MemoryWatch*>(data); });
  g_source_attach(impl_->memoryTimer.get(), core->context.get());
}

namespace {

// Runs what is due in the event loop's context, when no other thread runs it (the service
// thread, once its loop has ended): the media's timers and the callbacks the closing
// clients and media hand to the event loop still fire while the server ends. When another
// thread runs the loop, it does that itself.
void RunDueEvents(GMainContext* context) {
  if (!g_main_context_acquire(context)) return;
  g_main_context_iteration(context, FALSE);
  g_main_context_release(context);
}

}  // namespace

// The end of the RTSP side, before the VideoStreamer's (any thread; the service thread in
// the product): no new connections, every client closed on its own thread (bounded wait),
// every client session removed (so every media is unprepared and every source detached),
// every session unmounted.
DynamicRTSPServer::~DynamicRTSPServer() {
  if (impl_->listener) impl_->listener->Close();
  if (impl_->cleanupTimer) g_source_destroy(impl_->cleanupTimer.get());
  if (impl_->memoryTimer) g_source_destroy(impl_->memoryTimer.get());
  GMainContext* context = impl_->core->context.get();
  GstRTSPServer* server = impl_->server.get();
  gst_rtsp_server_client_filter(server, CloseClientOnItsThread, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kClientsCloseLimit;
  while (ClientCount(server) > 0 && std::chrono::steady_clock::now() < deadline) {
    RunDueEvents(context);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A connection whose thread no longer runs its loop.
  gst_rtsp_server_client_filter(server, RemoveClient, nullptr);
  impl_->core->clientSessions.RemoveAllSessions();
  impl_->core->sessions.Clear();
  RunDueEvents(context);
}

std::string DynamicRTSPServer::RtspUrlPrefix() const { return impl_->urlPrefix; }

void DynamicRTSPServer::SetIdleConnectionLimit(std::chrono::milliseconds limit) {
  impl_->core->idleConnectionLimitMs = limit.count();
}

void DynamicRTSPServer::RequireViewers(const std::vector<ViewerAccount>& accounts) {
  if (accounts.empty()) {
    gst_rtsp_server_set_auth(impl_->server.get(), nullptr);
    return;
  }
  auto auth = GRef<GstRTSPAuth>::Adopt(ViewerAuthNew(accounts));
  gst_rtsp_server_set_auth(impl_->server.get(), auth.get());
}

void ServerCore::TellSessionLimit(const std::string& streamName, const std::string& camera) {
  std::lock_guard<std::mutex> guard(limitLock_);
  ++refusedAtLimit_;
  if (!limitReports_.Due()) return;
  LOG(WARNING) << "session limit reached: refusing " << Printable(streamName) << " ("
               << refusedAtLimit_ << " name(s) refused since the last report; at most "
               << SessionTable::kMaxPerCamera << " sessions of camera " << Printable(camera) << ", "
               << SessionTable::kMaxTotal << " in all)";
  refusedAtLimit_ = 0;
}

ServerCore::ServerCore(VideoStreamer& streamer, GRef<GstRTSPMountPoints> mountPoints,
                       unsigned reclamation)
    : link(&streamer),
      sessions(std::move(mountPoints)),
      reclamationSeconds(reclamation),
      addressPool(GRef<GstRTSPAddressPool>::Adopt(gst_rtsp_address_pool_new())),
      clock(GRef<GstClock>::Adopt(GST_CLOCK(gst_object_ref_sink(
          g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr))))),
      context(GRef<GMainContext>::Ref(streamer.Context())) {
  gst_rtsp_address_pool_add_range(addressPool.get(), GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                  GST_RTSP_ADDRESS_POOL_ANY_IPV4, kFirstRtpPort, kLastRtpPort, 0);
  std::string error;
  socketEvents = SocketEvents::Start(error);
  if (!socketEvents) {
    LOG(ERROR) << "cannot watch client sockets (" << error
               << "): floods are cut only at the once-a-second cleanup, and TCP clients get "
                  "the library's own writer (no fast start for them)";
  }
}

}  // namespace orvane
