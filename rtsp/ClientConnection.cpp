#include "rtsp/ClientConnection.h"

#include "base/GRef.h"
#include "base/Log.h"
#include "rtsp/ClientOutput.h"
#include "rtsp/InterleavedChannels.h"
#include "rtsp/KeyFrameCache.h"
#include "rtsp/OnDemandSession.h"
#include "rtsp/ServerCore.h"
#include "rtsp/SessionLookup.h"
#include "rtsp/StreamMountPoints.h"
#include "rtsp/StreamName.h"
#include "rtsp/UdpJoin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {
// How long a DESCRIBE that no SETUP follows may keep its media (and so its camera).
constexpr guint kDescribeHoldSeconds = 10;
// More than this sent with no request answered meanwhile, and still coming at more than
// kFloodBytesPerSecond, is a request that never ends.
constexpr std::int64_t kMaxUnansweredBytes = 256 * 1024;
constexpr std::int64_t kFloodBytesPerSecond = 16 * 1024;
// How often at most a connection's arriving data is looked at: a flood at loopback speed
// brings well under a megabyte in this time.
constexpr std::chrono::milliseconds kArrivalSpacing{50};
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
  // answer went out, and at the last look; `arrivals` runs that look on the server's
  // socket-events thread whenever data comes (see WatchArrivals). Lock order: socketLock,
  // then the socket events' own.
  std::mutex socketLock;
  std::unique_ptr<SocketWatch> socket;
  std::unique_ptr<SocketEvents::Registration> arrivals;
  std::int64_t receivedAtLastAnswer = 0;
  std::int64_t receivedAtLastLook = 0;
  std::chrono::steady_clock::time_point lastLook = std::chrono::steady_clock::now();

  // Our handle, taken out with what it tells (the watch on it ends).
  struct TakenSocket {
    std::unique_ptr<SocketWatch> socket;
    std::int64_t receivedAtLastAnswer = 0;
    std::int64_t receivedAtLastLook = 0;
    std::chrono::steady_clock::time_point lastLook;
  };
  TakenSocket TakeSocket() {
    std::lock_guard<std::mutex> guard(socketLock);
    arrivals.reset();
    return {std::move(socket), receivedAtLastAnswer, receivedAtLastLook, lastLook};
  }
  // The connection has closed: our handle goes (it would keep the socket open), and with
  // it what watches it.
  void DropSocket() { TakeSocket(); }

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

  // Our writer of all the connection is sent (see ClientOutput), from its first answer
  // on; null for an HTTP tunnel and once the connection has closed. A leaf lock.
  std::mutex outputLock;
  std::shared_ptr<ClientOutput> output;
  bool outputDecided = false;  // the connection's thread only

  std::shared_ptr<ClientOutput> Output() {
    std::lock_guard<std::mutex> guard(outputLock);
    return output;
  }
  void DropOutput() {
    std::shared_ptr<ClientOutput> old;
    {
      std::lock_guard<std::mutex> guard(outputLock);
      old = std::move(output);
    }
    if (old) old->Shutdown();
  }

  // The PLAY under way joins a media other clients play (the connection's thread).
  bool joinsPlayingMedia = false;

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

// A weak reference to `client`, shared by whatever may outlive it.
std::shared_ptr<GWeakRef> WeakRefTo(GstRTSPClient* client) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), client);
  return weak;
}

// From then on, the connection's arriving data is looked at on the socket-events thread
// (see ClientConnectionFloods). Under the state's socketLock.
void WatchArrivals(GstRTSPClient* client, orvane::ClientState& state) {
  if (!state.socket || !state.core->socketEvents) return;
  // The source holds a weak reference: the connection may go first.
  std::shared_ptr<GWeakRef> weak = WeakRefTo(client);
  state.arrivals =
      state.socket->OnArrival(*state.core->socketEvents, orvane::kArrivalSpacing, [weak] {
        auto own = orvane::GRef<GstRTSPClient>::Adopt(
            static_cast<GstRTSPClient*>(g_weak_ref_get(weak.get())));
        if (own) orvane::ClientConnectionCutIfFlooding(own.get());
      });
}

// HTTP tunnels. A player opens a GET connection, on which the answers go, and a POST
// connection, on which its requests come (base64), both naming one cookie; the library
// merges the second into the first and ends the second's client. When the POST comes
// second, the GET's client reads from the POST's socket from then on, so our handle on
// that socket goes to the GET's client: a flood through the tunnel is cut like any other.
// The GET connections answered 200, by cookie, until their POST comes (a leaf lock).
constexpr std::size_t kMaxWaitingTunnels = 1024;
struct TunnelOwners {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<GWeakRef>> byCookie;
};
TunnelOwners& Tunnels() {
  static TunnelOwners tunnels;
  return tunnels;
}

// The connection's thread, as the library ends the client of a connection with a tunnel
// cookie: when it was a POST merged into its GET's connection, our handle on its socket
// goes to the GET's client.
void HandSocketToTunnelOwner(GstRTSPClient* client, const std::string& cookie) {
  orvane::GRef<GstRTSPClient> owner;
  {
    std::lock_guard<std::mutex> guard(Tunnels().lock);
    auto found = Tunnels().byCookie.find(cookie);
    if (found == Tunnels().byCookie.end()) return;
    owner = orvane::GRef<GstRTSPClient>::Adopt(
        static_cast<GstRTSPClient*>(g_weak_ref_get(found->second.get())));
    if (owner.get() == client) return;  // the GET itself, or a GET merged into its POST
    if (!owner || !gst_rtsp_connection_is_tunneled(gst_rtsp_client_get_connection(owner.get()))) {
      return;
    }
    Tunnels().byCookie.erase(found);  // one POST per GET
  }
  orvane::ClientState::TakenSocket taken = StateOf(client).TakeSocket();
  if (!taken.socket) return;
  orvane::ClientState& state = StateOf(owner.get());
  std::lock_guard<std::mutex> guard(state.socketLock);
  if (!state.open) return;
  state.arrivals.reset();
  state.socket = std::move(taken.socket);
  state.receivedAtLastAnswer = taken.receivedAtLastAnswer;
  state.receivedAtLastLook = taken.receivedAtLastLook;
  state.lastLook = taken.lastLook;
  WatchArrivals(owner.get(), state);
}

// The library's send function once our writer has the connection's output: every
// response and every interleaved packet. Under the library's send lock.
gboolean SendThroughOutput(GstRTSPClient* client, GstRTSPMessage* messages, guint count,
                           gboolean close, gpointer) {
  auto output = StateOf(client).Output();
  return output && output->Send(messages, count, close);
}

// The connection's thread, as its first answer is about to go out (nothing has been
// written to it before): our writer takes its output over, unless it is part of an HTTP
// tunnel.
void TakeOverOutput(GstRTSPClient* client, orvane::ClientState& state) {
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  if (!connection || gst_rtsp_connection_is_tunneled(connection) ||
      gst_rtsp_connection_get_tunnelid(connection) || !state.core->socketEvents) {
    return;
  }
  GSocket* socket = gst_rtsp_connection_get_write_socket(connection);
  auto watch = socket ? orvane::SocketWatch::Of(socket) : nullptr;
  if (!watch) return;
  std::shared_ptr<GWeakRef> weak = WeakRefTo(client);
  auto withClient = [weak](void (*action)(GstRTSPClient*)) {
    auto own =
        orvane::GRef<GstRTSPClient>::Adopt(static_cast<GstRTSPClient*>(g_weak_ref_get(weak.get())));
    if (own) action(own.get());
  };
  orvane::ClientOutput::Callbacks callbacks;
  callbacks.close = [withClient] {
    withClient([](GstRTSPClient* own) { orvane::ClientConnectionCloseOnItsThread(own); });
  };
  callbacks.giveUp = [withClient] { withClient(orvane::ClientConnectionStopReceiving); };
  auto output = std::make_shared<orvane::ClientOutput>(std::move(watch), state.core->socketEvents,
                                                       state.address, std::move(callbacks));
  {
    std::lock_guard<std::mutex> guard(state.outputLock);
    state.output = std::move(output);
  }
  gst_rtsp_client_set_send_messages_func(client, SendThroughOutput, nullptr, nullptr);
}

// RTP-Info "url=<url>;seq=<n>;rtptime=<n>" entries, one per stream, comma-separated: the
// entry of the stream whose URL ends in `control` gets `seq` and `rtptime`.
std::string AnnounceInRtpInfo(const std::string& rtpInfo, const std::string& control,
                              std::uint16_t seq, std::uint32_t rtptime) {
  std::vector<std::string> entries;
  std::istringstream in(rtpInfo);
  for (std::string entry; std::getline(in, entry, ',');) entries.push_back(entry);
  std::string out;
  for (std::string& entry : entries) {
    std::string url = entry.substr(0, entry.find(';'));
    while (!url.empty() && url.front() == ' ') url.erase(0, 1);
    const bool ours = entries.size() == 1 ||
                      (url.size() >= control.size() &&
                       url.compare(url.size() - control.size(), control.size(), control) == 0);
    if (ours) {
      entry = url + ";seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime);
    }
    if (!out.empty()) out += ",";
    out += entry;
  }
  return out;
}

GQuark JoinedQuark() {
  static const GQuark quark = g_quark_from_static_string("orvane-joined");
  return quark;
}

// The connection's thread, before the library handles a PLAY that joins a media others
// play: the UDP streams of the session that have not played yet are to be added to their
// sink once they have what they lack (see UdpJoins), not as the library would.
void ExpectUdpJoins(GstRTSPSessionMedia* sessmedia) {
  auto joins = orvane::UdpJoinsOf(gst_rtsp_session_media_get_media(sessmedia));
  GPtrArray* transports = gst_rtsp_session_media_get_transports(sessmedia);
  if (!joins || !transports) {
    if (transports) g_ptr_array_unref(transports);
    return;
  }
  for (guint i = 0; i < transports->len; ++i) {
    auto* trans = static_cast<GstRTSPStreamTransport*>(g_ptr_array_index(transports, i));
    if (trans && !g_object_get_qdata(G_OBJECT(trans), JoinedQuark())) joins->Expect(trans);
  }
  g_ptr_array_unref(transports);
}

// The connection's thread, as a PLAY is answered 200 (before the library starts sending
// to the client): each stream of the session that has not played yet, when `othersPlay`
// its media, starts with the latest key frame of the media and what followed, which the
// answer's RTP-Info announces; over TCP through our writer, over UDP sent now (see
// UdpJoins for the live packets that follow).
void PrepareJoins(orvane::ClientState& state, GstRTSPContext* ctx, GstRTSPMessage* response,
                  bool othersPlay) {
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(ctx->sessmedia);
  auto keyFrames = orvane::KeyFramesOf(media);
  if (!keyFrames) return;
  GPtrArray* transports = gst_rtsp_session_media_get_transports(ctx->sessmedia);
  if (!transports) return;
  auto output = state.Output();
  for (guint i = 0; i < transports->len; ++i) {
    auto* trans = static_cast<GstRTSPStreamTransport*>(g_ptr_array_index(transports, i));
    const GstRTSPTransport* transport =
        trans ? gst_rtsp_stream_transport_get_transport(trans) : nullptr;
    if (!transport || g_object_get_qdata(G_OBJECT(trans), JoinedQuark())) continue;
    g_object_set_qdata(G_OBJECT(trans), JoinedQuark(), GINT_TO_POINTER(1));
    // The first client of a media gets the source's own key frame from its start.
    if (!othersPlay) continue;
    std::optional<orvane::ClientOutput::Announce> announce;
    if (transport->lower_transport == GST_RTSP_LOWER_TRANS_TCP) {
      if (!output) continue;
      announce = output->PrepareJoin(static_cast<std::uint8_t>(transport->interleaved.min),
                                     keyFrames->FromLatestKeyFrame(), keyFrames);
    } else if (transport->lower_transport == GST_RTSP_LOWER_TRANS_UDP) {
      auto joins = orvane::UdpJoinsOf(media);
      if (!joins) continue;
      const std::vector<orvane::RtpPacket> replay = keyFrames->FromLatestKeyFrame();
      std::optional<orvane::UdpJoins::Replay> sent;
      std::uint32_t firstTimestamp = 0;
      if (!replay.empty() && orvane::BytesOf(replay) <= orvane::UdpJoins::kMaxReplayBytes) {
        const std::vector<std::uint32_t> timestamps = orvane::ReplayTimestamps(replay);
        sent.emplace();
        sent->packets.reserve(replay.size());
        for (std::size_t p = 0; p < replay.size(); ++p) {
          sent->packets.push_back(orvane::WithTimestamp(replay[p], timestamps[p]));
        }
        sent->lastSeq = replay.back().seq;
        firstTimestamp = timestamps.front();
      }
      if (joins->Decide(trans, sent) && sent) {
        announce = orvane::ClientOutput::Announce{replay.front().seq, firstTimestamp};
      }
    }
    if (!announce) continue;
    gchar* rtpInfo = nullptr;
    if (gst_rtsp_message_get_header(response, GST_RTSP_HDR_RTP_INFO, &rtpInfo, 0) != GST_RTSP_OK ||
        !rtpInfo) {
      continue;
    }
    gchar* control = gst_rtsp_stream_get_control(gst_rtsp_stream_transport_get_stream(trans));
    const std::string updated =
        AnnounceInRtpInfo(rtpInfo, control ? control : "", announce->seq, announce->rtptime);
    g_free(control);
    gst_rtsp_message_remove_header(response, GST_RTSP_HDR_RTP_INFO, -1);
    gst_rtsp_message_add_header(response, GST_RTSP_HDR_RTP_INFO, updated.c_str());
  }
  g_ptr_array_unref(transports);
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

// Whether `session` already has a transport for `stream` of `media`.
static bool StreamSetUpIn(GstRTSPSession* session, GstRTSPMedia* media, GstRTSPStream* stream) {
  struct Search {
    GstRTSPMedia* media;
    guint index;
    bool found;
  } search{media, gst_rtsp_stream_get_index(stream), false};
  GList* none = gst_rtsp_session_filter(
      session,
      [](GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (gst_rtsp_session_media_get_media(sessionMedia) == s->media &&
            gst_rtsp_session_media_get_transport(sessionMedia, s->index) != nullptr) {
          s->found = true;
        }
        return GST_RTSP_FILTER_KEEP;
      },
      &search);
  g_list_free_full(none, g_object_unref);
  return search.found;
}

// A SETUP whose interleaved channels cannot be framed is refused before any session or
// transport is made for it. So is a second SETUP of a stream its session has set up
// already: the library would swap the transport under a stream that may be playing, and
// its TCP sender would go on framing packets for channels the connection no longer has
// (the process aborts). Players set a stream up once per session.
static GstRTSPStatusCode orvane_client_connection_pre_setup_request(GstRTSPClient* client,
                                                                    GstRTSPContext* ctx) {
  if (PARENT_CLASS->pre_setup_request) {
    const GstRTSPStatusCode code = PARENT_CLASS->pre_setup_request(client, ctx);
    if (code != GST_RTSP_STS_OK) return code;
  }
  if (ctx->session && ctx->media && ctx->stream &&
      StreamSetUpIn(ctx->session, ctx->media, ctx->stream)) {
    return GST_RTSP_STS_METHOD_NOT_VALID_IN_THIS_STATE;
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
  if (!state.outputDecided && gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_RESPONSE) {
    state.outputDecided = true;
    TakeOverOutput(client, state);
  }
  GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
  if (ctx && ctx->method == GST_RTSP_PLAY && ctx->sessmedia &&
      gst_rtsp_message_parse_response(message, &code, nullptr, nullptr) == GST_RTSP_OK &&
      code == GST_RTSP_STS_OK) {
    PrepareJoins(state, ctx, message, state.joinsPlayingMedia);
    state.joinsPlayingMedia = false;
  }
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
  StateOf(client).joinsPlayingMedia = orvane::NoteStreamPlaying(ctx->sessmedia, true);
  if (StateOf(client).joinsPlayingMedia) ExpectUdpJoins(ctx->sessmedia);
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

// "tunnel-http-response": a GET connection of an HTTP tunnel is answered; one answered
// 200 waits for its POST, one refused is closed.
static void orvane_client_connection_tunnel_http_response(GstRTSPClient* client,
                                                          GstRTSPMessage* request,
                                                          GstRTSPMessage* response) {
  if (PARENT_CLASS->tunnel_http_response) {
    PARENT_CLASS->tunnel_http_response(client, request, response);
  }
  GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
  if (gst_rtsp_message_parse_response(response, &code, nullptr, nullptr) != GST_RTSP_OK ||
      code != GST_RTSP_STS_OK) {
    // Refused (a second GET with a cookie already waiting): the answer says "Connection:
    // close", but the library would keep the connection until the idle limit.
    orvane::ClientConnectionCloseOnItsThread(client);
    return;
  }
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  const gchar* cookie = connection ? gst_rtsp_connection_get_tunnelid(connection) : nullptr;
  if (!cookie) return;
  std::lock_guard<std::mutex> guard(Tunnels().lock);
  auto& table = Tunnels().byCookie;
  if (table.size() >= kMaxWaitingTunnels) {
    // Cookies of connections gone without their "closed".
    for (auto it = table.begin(); it != table.end();) {
      auto alive = orvane::GRef<GstRTSPClient>::Adopt(
          static_cast<GstRTSPClient*>(g_weak_ref_get(it->second.get())));
      it = alive ? std::next(it) : table.erase(it);
    }
  }
  auto& entry = table[cookie];
  if (entry) {
    auto other = orvane::GRef<GstRTSPClient>::Adopt(
        static_cast<GstRTSPClient*>(g_weak_ref_get(entry.get())));
    if (other) return;  // the first GET keeps the cookie
  }
  entry = WeakRefTo(client);
}

static void orvane_client_connection_closed(GstRTSPClient* client) {
  if (PARENT_CLASS->closed) PARENT_CLASS->closed(client);
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  if (const gchar* cookie = connection ? gst_rtsp_connection_get_tunnelid(connection) : nullptr) {
    HandSocketToTunnelOwner(client, cookie);
    std::lock_guard<std::mutex> guard(Tunnels().lock);
    auto found = Tunnels().byCookie.find(cookie);
    if (found != Tunnels().byCookie.end()) {
      auto owner = orvane::GRef<GstRTSPClient>::Adopt(
          static_cast<GstRTSPClient*>(g_weak_ref_get(found->second.get())));
      if (!owner || owner.get() == client) Tunnels().byCookie.erase(found);
    }
  }
  StateOf(client).ReleaseHold();
  StateOf(client).StopDescribeTimer();
  StateOf(client).LogClosed();
  StateOf(client).SetThreadContext(nullptr);
  StateOf(client).DropSocket();
  StateOf(client).DropOutput();
}

static void orvane_client_connection_finalize(GObject* object) {
  auto* self = ORVANE_CLIENT_CONNECTION(object);
  if (self->state) {
    self->state->StopDescribeTimer();
    self->state->LogClosed();
    self->state->DropSocket();
    self->state->DropOutput();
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
  client->tunnel_http_response = orvane_client_connection_tunnel_http_response;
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
  GstRTSPClient* client = GST_RTSP_CLIENT(self);
  {
    std::lock_guard<std::mutex> guard(self->state->socketLock);
    WatchArrivals(client, *self->state);
  }
  return client;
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

bool ClientConnectionFloods(GstRTSPClient* client) {
  if (!ORVANE_IS_CLIENT_CONNECTION(client)) return false;
  ClientState& state = StateOf(client);
  std::lock_guard<std::mutex> guard(state.socketLock);
  if (!state.socket) return false;
  const std::int64_t received = state.socket->ReceivedBytes();
  if (received < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsedMs = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - state.lastLook).count(), 1);
  const std::int64_t recent = received - state.receivedAtLastLook;
  state.receivedAtLastLook = received;
  state.lastLook = now;
  return recent * 1000 > kFloodBytesPerSecond * elapsedMs &&
         received - state.receivedAtLastAnswer > kMaxUnansweredBytes;
}

bool ClientConnectionCutIfFlooding(GstRTSPClient* client) {
  if (!ClientConnectionFloods(client)) return false;
  LOG(WARNING) << "client " << StateOf(client).address << ": more than "
               << (kMaxUnansweredBytes >> 10) << " KiB sent with no request complete; closing";
  ClientConnectionStopReceiving(client);
  return true;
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
