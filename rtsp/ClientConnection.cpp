#include "rtsp/ClientConnection.h"

#include "base/GRef.h"
#include "base/Log.h"
#include "rtsp/InterleavedChannels.h"
#include "rtsp/OnDemandSession.h"
#include "rtsp/ServerCore.h"
#include "rtsp/SessionLookup.h"
#include "rtsp/StreamMountPoints.h"
#include "rtsp/StreamName.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace orvane {
namespace {
// How long a DESCRIBE that no SETUP follows may keep its media (and so its camera).
constexpr guint kDescribeHoldSeconds = 10;
}  // namespace

struct ClientState {
  std::shared_ptr<ServerCore> core;
  std::string address;
  std::atomic<bool> open{true};
  // When the connection last answered a request (or opened), steady clock.
  std::atomic<std::chrono::steady_clock::rep> lastAnswer{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  // Our own handle on the socket (null when none could be had, and once the connection
  // has closed: it would keep the socket open), the bytes the peer had sent when the last
  // answer went out, and at the event loop's last look (its own). A leaf lock.
  std::mutex socketLock;
  std::unique_ptr<SocketWatch> socket;
  std::int64_t receivedAtLastAnswer = 0;
  std::int64_t receivedAtLastLook = 0;

  // The claim of the lookup of the request under way on a live media (see MediaHold).
  // Lock order: holdLock, then describeLock; both leaves otherwise.
  std::mutex holdLock;
  MediaHold hold;

  // The library keeps the media of the connection's latest DESCRIBE prepared, for the
  // SETUP that should follow, until the connection's next DESCRIBE or SETUP or its end;
  // a client that never sets up would keep the camera subscribed that long. This timer
  // (on the connection's thread) bounds it: a connection with no session when it runs
  // out is closed.
  std::mutex describeLock;
  GRef<GSource> describeTimer;

  void StopDescribeTimer() {
    GRef<GSource> timer;
    {
      std::lock_guard<std::mutex> guard(describeLock);
      timer = std::move(describeTimer);
    }
    if (timer) g_source_destroy(timer.get());
  }

  void Hold(MediaHold claim) {
    std::lock_guard<std::mutex> guard(holdLock);
    hold = std::move(claim);  // the previous claim is given back
  }
  void ReleaseHold() { Hold(MediaHold()); }

  // The main context of the connection's thread, from the thread pool; held while the
  // connection is open (the thread ends after it closes).
  std::mutex contextLock;
  GRef<GMainContext> threadContext;

  void SetThreadContext(GMainContext* context) {
    std::lock_guard<std::mutex> guard(contextLock);
    threadContext = GRef<GMainContext>::Ref(context);
  }
  GRef<GMainContext> ThreadContext() {
    std::lock_guard<std::mutex> guard(contextLock);
    return threadContext;
  }

  // The "closed" signal or, should the library drop the client without it, finalize.
  void LogClosed() {
    if (!open.exchange(false)) return;
    LOG(INFO) << "client " << address << ": connection closed";
    --core->openConnections;
  }
};
}  // namespace orvane

G_BEGIN_DECLS
#define ORVANE_TYPE_CLIENT_CONNECTION (orvane_client_connection_get_type())
G_DECLARE_FINAL_TYPE(OrvaneClientConnection, orvane_client_connection, ORVANE, CLIENT_CONNECTION,
                     GstRTSPClient)
G_END_DECLS

struct _OrvaneClientConnection {
  GstRTSPClient parent;
  orvane::ClientState* state;
};

G_DEFINE_TYPE(OrvaneClientConnection, orvane_client_connection, GST_TYPE_RTSP_CLIENT)

#define PARENT_CLASS GST_RTSP_CLIENT_CLASS(orvane_client_connection_parent_class)

namespace {

orvane::ClientState& StateOf(GstRTSPClient* client) {
  return *ORVANE_CLIENT_CONNECTION(client)->state;
}

// Whether the connection has set up a client session that still exists.
bool HasSessions(GstRTSPClient* client) {
  GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
  const bool any = sessions != nullptr;
  g_list_free_full(sessions, g_object_unref);
  return any;
}

}  // namespace

static GstRTSPStatusCode orvane_client_connection_pre_describe_request(GstRTSPClient* client,
                                                                       GstRTSPContext* ctx) {
  if (PARENT_CLASS->pre_describe_request) {
    const GstRTSPStatusCode code = PARENT_CLASS->pre_describe_request(client, ctx);
    if (code != GST_RTSP_STS_OK) return code;
  }
  if (!ctx->uri) return GST_RTSP_STS_BAD_REQUEST;
  // Found or made, the session is mounted under its exact name for the library to find.
  orvane::MediaHold hold;
  bool atLimit = false;
  auto session = orvane::LookupServerMediaSession(
      StateOf(client).core, orvane::RequestPath(ctx->uri).substr(1), hold, atLimit);
  StateOf(client).Hold(std::move(hold));
  if (session) return GST_RTSP_STS_OK;
  return atLimit ? GST_RTSP_STS_SERVICE_UNAVAILABLE : GST_RTSP_STS_NOT_FOUND;
}

// The library's path of a request URL, which it matches against the mounted sessions
// and the client's streams. For a SETUP, the URL is the content base plus the track
// control: the session it names is looked up (and made if need be) here, before the
// library searches its mount points; a rejected name gets a path under which nothing is
// mounted, so the SETUP is answered 404. Other requests on a stream name the content
// base, which ends in the "/" that the library added to the stream's URL.
static gchar* orvane_client_connection_make_path_from_uri(GstRTSPClient* client,
                                                          const GstRTSPUrl* uri) {
  GstRTSPContext* ctx = gst_rtsp_context_get_current();
  if (!ctx || ctx->client != client || !ctx->request) {
    return g_strdup(orvane::PathWithQuery(uri).c_str());
  }
  std::string path = orvane::RequestPath(uri);
  switch (ctx->method) {
    case GST_RTSP_DESCRIBE:
      break;
    case GST_RTSP_SETUP: {
      orvane::MediaHold hold;
      bool atLimit = false;  // a SETUP without its DESCRIBE gets 404 at the limits too
      if (!orvane::LookupServerMediaSession(
              StateOf(client).core, orvane::StreamNameOfSetupPath(path.substr(1)), hold, atLimit)) {
        path = "/";
      }
      StateOf(client).Hold(std::move(hold));
      break;
    }
    default:
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      break;
  }
  return g_strdup(path.c_str());
}

// The connection's thread, kDescribeHoldSeconds after its latest DESCRIBE: with no
// session set up since, the connection is closed, which makes the library let go of the
// media it keeps for it.
static gboolean OnDescribeHoldOver(gpointer data) {
  auto client = orvane::GRef<GstRTSPClient>::Adopt(
      static_cast<GstRTSPClient*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
  if (!client || !StateOf(client.get()).open) return G_SOURCE_REMOVE;
  {
    std::lock_guard<std::mutex> guard(StateOf(client.get()).describeLock);
    StateOf(client.get()).describeTimer.reset();
  }
  // It plays another stream: its own end frees the media.
  if (HasSessions(client.get())) return G_SOURCE_REMOVE;
  LOG(INFO) << "client " << StateOf(client.get()).address << ": described a stream and set up "
            << "nothing for " << orvane::kDescribeHoldSeconds << " s; closing the connection";
  gst_rtsp_client_close(client.get());
  return G_SOURCE_REMOVE;
}

// The connection's thread, as a DESCRIBE is answered: (re)starts the bound above.
static void StartDescribeTimer(GstRTSPClient* client) {
  orvane::ClientState& state = StateOf(client);
  orvane::GRef<GMainContext> context = state.ThreadContext();
  if (!context) return;
  state.StopDescribeTimer();
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, client);
  auto timer =
      orvane::GRef<GSource>::Adopt(g_timeout_source_new_seconds(orvane::kDescribeHoldSeconds));
  g_source_set_callback(timer.get(), OnDescribeHoldOver, weak, [](gpointer data) {
    g_weak_ref_clear(static_cast<GWeakRef*>(data));
    delete static_cast<GWeakRef*>(data);
  });
  {
    std::lock_guard<std::mutex> guard(state.describeLock);
    state.describeTimer = timer;
  }
  g_source_attach(timer.get(), context.get());
}

static GstSDPMessage* orvane_client_connection_create_sdp(GstRTSPClient* client,
                                                          GstRTSPMedia* media) {
  GstSDPMessage* sdp = PARENT_CLASS->create_sdp(client, media);
  if (sdp) orvane::ApplySessionDescription(media, sdp);
  StartDescribeTimer(client);
  return sdp;
}

// A SETUP whose interleaved channels cannot be framed is refused before any session or
// transport is made for it.
static GstRTSPStatusCode orvane_client_connection_pre_setup_request(GstRTSPClient* client,
                                                                    GstRTSPContext* ctx) {
  if (PARENT_CLASS->pre_setup_request) {
    const GstRTSPStatusCode code = PARENT_CLASS->pre_setup_request(client, ctx);
    if (code != GST_RTSP_STS_OK) return code;
  }
  gchar* transport = nullptr;
  for (gint index = 0; gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_TRANSPORT, &transport,
                                                   index) == GST_RTSP_OK;
       ++index) {
    if (transport && !orvane::InterleavedChannelsUsable(transport)) return GST_RTSP_STS_BAD_REQUEST;
  }
  return GST_RTSP_STS_OK;
}

// "send-message": a response goes out, so the request under way on this connection is
// over, whatever its outcome (a SETUP refused 461 included): its lookup's claim is given
// back. From here on the library's own preparation, if any, holds the media.
static void orvane_client_connection_send_message(GstRTSPClient* client, GstRTSPContext* ctx,
                                                  GstRTSPMessage* message) {
  if (PARENT_CLASS->send_message) PARENT_CLASS->send_message(client, ctx, message);
  if (ctx && ctx->client == client && ctx->request && ctx == gst_rtsp_context_get_current()) {
    StateOf(client).ReleaseHold();
  }
  orvane::ClientState& state = StateOf(client);
  state.lastAnswer = std::chrono::steady_clock::now().time_since_epoch().count();
  std::lock_guard<std::mutex> guard(state.socketLock);
  if (state.socket) state.receivedAtLastAnswer = state.socket->ReceivedBytes();
}

static GstRTSPStatusCode orvane_client_connection_pre_play_request(GstRTSPClient* client,
                                                                   GstRTSPContext* ctx) {
  if (PARENT_CLASS->pre_play_request) {
    const GstRTSPStatusCode code = PARENT_CLASS->pre_play_request(client, ctx);
    if (code != GST_RTSP_STS_OK) return code;
  }
  orvane::NoteStreamPlaying(ctx->sessmedia, true);
  return GST_RTSP_STS_OK;
}

static GstRTSPStatusCode orvane_client_connection_pre_pause_request(GstRTSPClient* client,
                                                                    GstRTSPContext* ctx) {
  if (PARENT_CLASS->pre_pause_request) {
    const GstRTSPStatusCode code = PARENT_CLASS->pre_pause_request(client, ctx);
    if (code != GST_RTSP_STS_OK) return code;
  }
  orvane::NoteStreamPlaying(ctx->sessmedia, false);
  return GST_RTSP_STS_OK;
}

// "setup-request": the SETUP succeeded and the client's stream exists.
static void orvane_client_connection_setup_request(GstRTSPClient* client, GstRTSPContext* ctx) {
  if (PARENT_CLASS->setup_request) PARENT_CLASS->setup_request(client, ctx);
  // The library no longer keeps the described media for this connection: its stream
  // holds it now.
  StateOf(client).StopDescribeTimer();
  orvane::NoteStreamSetUp(ctx->sessmedia, client);
}

// "new-session": a client session silent for the reclamation period is reclaimed by
// the session pool's cleanup, with no grace period on top.
static void orvane_client_connection_new_session(GstRTSPClient* client, GstRTSPSession* session) {
  if (PARENT_CLASS->new_session) PARENT_CLASS->new_session(client, session);
  gst_rtsp_session_set_timeout(session, StateOf(client).core->reclamationSeconds);
  g_object_set(session, "extra-timeout", 0u, nullptr);
}

static void orvane_client_connection_closed(GstRTSPClient* client) {
  if (PARENT_CLASS->closed) PARENT_CLASS->closed(client);
  StateOf(client).ReleaseHold();
  StateOf(client).StopDescribeTimer();
  StateOf(client).LogClosed();
  StateOf(client).SetThreadContext(nullptr);
  std::lock_guard<std::mutex> guard(StateOf(client).socketLock);
  StateOf(client).socket.reset();
}

static void orvane_client_connection_finalize(GObject* object) {
  auto* self = ORVANE_CLIENT_CONNECTION(object);
  if (self->state) {
    self->state->StopDescribeTimer();
    self->state->LogClosed();
    delete self->state;
    self->state = nullptr;
  }
  G_OBJECT_CLASS(orvane_client_connection_parent_class)->finalize(object);
}

static void orvane_client_connection_class_init(OrvaneClientConnectionClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvane_client_connection_finalize;
  GstRTSPClientClass* client = GST_RTSP_CLIENT_CLASS(klass);
  client->pre_describe_request = orvane_client_connection_pre_describe_request;
  client->make_path_from_uri = orvane_client_connection_make_path_from_uri;
  client->create_sdp = orvane_client_connection_create_sdp;
  client->pre_setup_request = orvane_client_connection_pre_setup_request;
  client->send_message = orvane_client_connection_send_message;
  client->pre_play_request = orvane_client_connection_pre_play_request;
  client->pre_pause_request = orvane_client_connection_pre_pause_request;
  client->setup_request = orvane_client_connection_setup_request;
  client->new_session = orvane_client_connection_new_session;
  client->closed = orvane_client_connection_closed;
}

static void orvane_client_connection_init(OrvaneClientConnection* self) { self->state = nullptr; }

namespace orvane {

GstRTSPClient* ClientConnectionNew(std::shared_ptr<ServerCore> core, const std::string& address,
                                   std::unique_ptr<SocketWatch> socket) {
  auto* self =
      static_cast<OrvaneClientConnection*>(g_object_new(ORVANE_TYPE_CLIENT_CONNECTION, nullptr));
  self->state = new ClientState();
  self->state->core = std::move(core);
  self->state->address = address;
  self->state->socket = std::move(socket);
  ++self->state->core->openConnections;
  LOG(INFO) << "client " << address << ": connected";
  return GST_RTSP_CLIENT(self);
}

void ClientConnectionSetThreadContext(GstRTSPClient* client, GMainContext* context) {
  if (ORVANE_IS_CLIENT_CONNECTION(client)) StateOf(client).SetThreadContext(context);
}

bool ClientConnectionCloseOnItsThread(GstRTSPClient* client) {
  if (!ORVANE_IS_CLIENT_CONNECTION(client)) return false;
  // The context is let go only after the connection is marked closed.
  GRef<GMainContext> context = StateOf(client).ThreadContext();
  if (!context) return !StateOf(client).open;
  auto idle = GRef<GSource>::Adopt(g_idle_source_new());
  g_source_set_callback(
      idle.get(),
      [](gpointer data) -> gboolean {
        auto* own = static_cast<GstRTSPClient*>(data);
        if (StateOf(own).open) gst_rtsp_client_close(own);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(client), g_object_unref);
  g_source_attach(idle.get(), context.get());
  return true;
}

bool ClientConnectionFloods(GstRTSPClient* client, std::int64_t unanswered,
                            std::int64_t sinceLook) {
  if (!ORVANE_IS_CLIENT_CONNECTION(client)) return false;
  ClientState& state = StateOf(client);
  std::lock_guard<std::mutex> guard(state.socketLock);
  if (!state.socket) return false;
  const std::int64_t received = state.socket->ReceivedBytes();
  if (received < 0) return false;
  const std::int64_t recent = received - state.receivedAtLastLook;
  state.receivedAtLastLook = received;
  return recent > sinceLook && received - state.receivedAtLastAnswer > unanswered;
}

void ClientConnectionStopReceiving(GstRTSPClient* client) {
  if (!ORVANE_IS_CLIENT_CONNECTION(client)) return;
  {
    std::lock_guard<std::mutex> guard(StateOf(client).socketLock);
    if (StateOf(client).socket) StateOf(client).socket->StopReceiving();
  }
  ClientConnectionCloseOnItsThread(client);
}

bool ClientConnectionIdleFor(GstRTSPClient* client, std::chrono::steady_clock::duration limit) {
  if (!ORVANE_IS_CLIENT_CONNECTION(client)) return false;
  const std::chrono::steady_clock::time_point last{
      std::chrono::steady_clock::duration(StateOf(client).lastAnswer.load())};
  if (std::chrono::steady_clock::now() - last < limit) return false;
  return !HasSessions(client);
}

}  // namespace orvane
