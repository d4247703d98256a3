#include "rtsp/OnDemandSession.h"

#include "base/Codec.h"
#include "base/Log.h"
#include "base/Printable.h"
#include "rtsp/ClientConnection.h"
#include "rtsp/InterleavedRtcp.h"
#include "rtsp/KeyFrameCache.h"
#include "rtsp/ServerCore.h"
#include "rtsp/UdpJoin.h"
#include "sources/VideoSource.h"

#include <gst/base/gstbasesink.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The factory's C++ state lives behind a pointer: GObject allocates and zeroes the
// instance, so nothing with a constructor or destructor may live in it directly.
namespace orvane {
namespace {
struct MediaState;
}
struct SessionState {
  std::shared_ptr<ServerCore> core;
  SessionIdentity info;

  std::mutex lock;  // guards what follows
  // The shared media the library keeps cached for a live session (the latest one made).
  std::weak_ptr<MediaState> current;
};
}  // namespace orvane

G_BEGIN_DECLS
#define ORVANE_TYPE_ON_DEMAND_SESSION (orvane_on_demand_session_get_type())
G_DECLARE_FINAL_TYPE(OrvaneOnDemandSession, orvane_on_demand_session, ORVANE, ON_DEMAND_SESSION,
                     GstRTSPMediaFactory)
G_END_DECLS

struct _OrvaneOnDemandSession {
  GstRTSPMediaFactory parent;
  orvane::SessionState* state;
};

G_DEFINE_TYPE(OrvaneOnDemandSession, orvane_on_demand_session, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace orvane {

namespace {

constexpr guint kKeepAliveMs = 1000;

GQuark MediaQuark() {
  static const GQuark quark = g_quark_from_static_string("orvane-media-state");
  return quark;
}
GQuark StreamQuark() {
  static const GQuark quark = g_quark_from_static_string("orvane-stream-state");
  return quark;
}

struct StreamState;

// Everything we keep about one media of a session. Owned by the media (qdata), and
// shared with its describe timer and with the streams of its clients.
struct MediaState {
  std::shared_ptr<ServerCore> core;
  SessionIdentity info;
  std::shared_ptr<VideoSource> source;
  // What its payloader sent since the latest key frame, for clients joining it.
  std::shared_ptr<KeyFrameCache> keyFrames;
  std::shared_ptr<UdpJoins> udpJoins;  // with keyFrames
  GRef<GstElement> element;            // the media's bin, where a refused DESCRIBE posts its error
  GWeakRef media;                      // the media itself, while it lives
  std::atomic<bool> prepared{false};
  std::atomic<bool> unprepared{false};
  std::atomic<bool> failed{false};  // its DESCRIBE was refused for want of video
  // Its source takes no more frames (the camera sends another format than the one the
  // media was described with, or frames RTP cannot carry): it takes no new client, and
  // those it has are sent away.
  std::atomic<bool> sourceEnded{false};

  MediaState() { g_weak_ref_init(&media, nullptr); }
  ~MediaState() { g_weak_ref_clear(&media); }
  MediaState(const MediaState&) = delete;
  MediaState& operator=(const MediaState&) = delete;

  // Held across a change of the playing count and the source's start or stop that it
  // calls for, so that a client leaving and another one playing at the same moment
  // cannot stop the source after it was started for the newcomer.
  // Lock order: flowLock, then lock (then the source's own hand-over lock).
  std::mutex flowLock;

  std::mutex lock;  // guards what follows
  GRef<GSource> describeTimer;
  GRef<GSource> keepAliveTimer;       // while the media lives (see OnKeepAlive)
  std::vector<StreamState*> streams;  // client streams set up and not yet deleted
  int playing = 0;                    // of which are playing

  // Destroys one of the timers above, if it still runs (outside the lock).
  void CancelTimer(GRef<GSource> MediaState::*slot) {
    GRef<GSource> timer;
    {
      std::lock_guard<std::mutex> guard(lock);
      timer = std::move(this->*slot);
    }
    if (timer) g_source_destroy(timer.get());
  }
};

// One client's stream of a media; lives until the library disposes of the stream.
struct StreamState {
  explicit StreamState(std::shared_ptr<MediaState> of, GstRTSPClient* owner)
      : media(std::move(of)) {
    g_weak_ref_init(&client, owner);
  }
  ~StreamState() { g_weak_ref_clear(&client); }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  std::shared_ptr<MediaState> media;
  GWeakRef client;       // the connection that set it up, while it lives
  bool playing = false;  // guarded by media->lock
};

std::shared_ptr<MediaState> MediaStateOf(GstRTSPMedia* media) {
  if (!media) return nullptr;
  auto* held =
      static_cast<std::shared_ptr<MediaState>*>(g_object_get_qdata(G_OBJECT(media), MediaQuark()));
  return held ? *held : nullptr;
}

void DeleteHeldMediaState(gpointer p) { delete static_cast<std::shared_ptr<MediaState>*>(p); }

// Pipeline thread (any): the RTP sinks must not wait on the clock for a processing
// deadline; every unit goes out as soon as it is due. The RTP sessions put the wall
// clock's time (not the pipeline's monotonic one) in their sender reports, which players
// use to place the stream in real time; that is their default, stated here because the
// pipeline clock no longer is the wall clock.
void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "ntp-time-source")) {
    gst_util_set_object_arg(G_OBJECT(element), "ntp-time-source", "ntp");
  }
  if (!GST_IS_BASE_SINK(element)) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "processing-deadline")) {
    g_object_set(element, "processing-deadline", static_cast<guint64>(0), nullptr);
  }
}

// Media thread: the first key frame reached the payloader; the DESCRIBE can be answered.
void OnPrepared(GstRTSPMedia*, gpointer data) {
  auto* state = static_cast<MediaState*>(data);
  state->prepared = true;
  state->CancelTimer(&MediaState::describeTimer);
}

// Whichever thread unprepares the media (a client thread, a media thread, the session
// pool cleanup in the event loop). Runs after the library's own handler, so the media
// has let go of its pipeline. The name leaves the table before the mount, and both
// before the source detaches, so that the next DESCRIBE builds a new session with a new
// format query. Only if the table still holds this session (same serial): a client that
// came while this media was ending has retired it already and put a new session of the
// same name in its place, which must stay.
void OnUnprepared(GstRTSPMedia*, gpointer data) {
  auto* state = static_cast<MediaState*>(data);
  if (state->unprepared.exchange(true)) return;
  state->CancelTimer(&MediaState::describeTimer);
  state->CancelTimer(&MediaState::keepAliveTimer);
  if (state->core->sessions.Remove(state->info.streamName, state->info.serial)) {
    LOG(DEBUG) << "last reference; removing media session";
  }
  if (state->source) state->source->Detach();
}

// Event loop: the camera sent nothing a client could be given in time. Posting an error
// fails the preparation, and the library answers the DESCRIBE with 503.
gboolean OnDescribeTimeout(gpointer data) {
  auto& state = **static_cast<std::shared_ptr<MediaState>*>(data);
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.describeTimer.reset();
  }
  if (state.prepared || state.unprepared || !state.element) return G_SOURCE_REMOVE;
  state.failed = true;
  LOG(WARNING) << "no video from camera " << state.info.cameraId << " on "
               << Printable(state.info.serverName) << "; refusing "
               << Printable(state.info.streamName);
  GError* error =
      g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "no video from the camera");
  gst_element_post_message(
      state.element.get(),
      gst_message_new_error(GST_OBJECT(state.element.get()), error, state.info.streamName.c_str()));
  g_error_free(error);
  return G_SOURCE_REMOVE;
}

// Event loop, every second: a playing media still waiting for the camera's first key
// frame sends a unit players skip, so that its clients (their RTCP answers it) are not
// taken for gone while the camera's key-frame interval runs.
gboolean OnKeepAlive(gpointer data) {
  auto state = static_cast<std::weak_ptr<MediaState>*>(data)->lock();
  if (!state || state->unprepared) return G_SOURCE_REMOVE;
  if (state->source) state->source->KeepAlive();
  return G_SOURCE_CONTINUE;
}

void DeleteHeldWeakMediaState(gpointer p) { delete static_cast<std::weak_ptr<MediaState>*>(p); }

// Attaches a timer of the media to the event loop; `slot` keeps it (under the media's
// lock), so that the media's end can destroy it.
void AttachMediaTimer(MediaState& state, GRef<GSource> MediaState::*slot, guint ms,
                      GSourceFunc callback, gpointer data, GDestroyNotify destroy) {
  auto timer = GRef<GSource>::Adopt(g_timeout_source_new(ms));
  g_source_set_callback(timer.get(), callback, data, destroy);
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.*slot = timer;
  }
  g_source_attach(timer.get(), state.core->context.get());
}

void StartKeepAliveTimer(const std::shared_ptr<MediaState>& state) {
  AttachMediaTimer(*state, &MediaState::keepAliveTimer, kKeepAliveMs, OnKeepAlive,
                   new std::weak_ptr<MediaState>(state), DeleteHeldWeakMediaState);
}

void StartDescribeTimer(const std::shared_ptr<MediaState>& state) {
  // A search window is refused at once: the SDK offers no recorded video.
  const auto ms =
      state->info.hasSearchWindow ? 0u : static_cast<guint>(state->core->describeTimeout.count());
  AttachMediaTimer(*state, &MediaState::describeTimer, ms, OnDescribeTimeout,
                   new std::shared_ptr<MediaState>(state), DeleteHeldMediaState);
}

// Dispose of a client's stream (TEARDOWN, connection closed, session reclaimed).
void OnStreamDisposed(gpointer data, GObject*) {
  std::unique_ptr<StreamState> stream(static_cast<StreamState*>(data));
  MediaState& media = *stream->media;
  LOG(DEBUG) << "deleting stream";
  int remaining = 0;
  bool stopFlowing = false;
  std::lock_guard<std::mutex> flow(media.flowLock);
  {
    std::lock_guard<std::mutex> guard(media.lock);
    auto& streams = media.streams;
    streams.erase(std::remove(streams.begin(), streams.end(), stream.get()), streams.end());
    remaining = static_cast<int>(streams.size());
    if (stream->playing) stopFlowing = --media.playing == 0;
  }
  if (remaining > 0) LOG(DEBUG) << "references remain; not removing media session";
  if (stopFlowing && media.source) media.source->StopFlowing();
  // With no stream left the media is unprepared once no client holds it any more, and
  // OnUnprepared takes the session off the server.
}

// Event loop, after the source of a media took its last frame (the camera's format
// changed, or it sent a frame RTP cannot carry): the session leaves the table, so that
// the next DESCRIBE builds one anew, and every client of the media is sent away (its
// connection closed), free to come back. The media is then unprepared as usual once
// nobody holds it.
gboolean OnSourceEnded(gpointer data) {
  auto& state = **static_cast<std::shared_ptr<MediaState>*>(data);
  if (state.core->sessions.Remove(state.info.streamName, state.info.serial)) {
    LOG(DEBUG) << "media source ended; removing media session";
  }
  std::vector<GRef<GstRTSPClient>> clients;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    for (StreamState* stream : state.streams) {
      auto client =
          GRef<GstRTSPClient>::Adopt(static_cast<GstRTSPClient*>(g_weak_ref_get(&stream->client)));
      if (client) clients.push_back(std::move(client));
    }
  }
  for (const auto& client : clients) ClientConnectionCloseOnItsThread(client.get());
  return G_SOURCE_REMOVE;
}

// Worker thread (the source's end): hands it to the event loop.
void SourceEndedUnder(const std::weak_ptr<MediaState>& weak) {
  auto state = weak.lock();
  if (!state || state->sourceEnded.exchange(true)) return;
  auto idle = GRef<GSource>::Adopt(g_idle_source_new());
  g_source_set_callback(idle.get(), OnSourceEnded, new std::shared_ptr<MediaState>(state),
                        DeleteHeldMediaState);
  g_source_attach(idle.get(), state->core->context.get());
}

// Client thread, inside the library's construction of a media for `factory`.
void ConfigureMedia(OrvaneOnDemandSession* self, GstRTSPMedia* media) {
  const SessionState& session = *self->state;
  auto state = std::make_shared<MediaState>();
  state->core = session.core;
  state->info = session.info;
  state->element = GRef<GstElement>::Adopt(gst_rtsp_media_get_element(media));
  g_weak_ref_set(&state->media, media);

  if (state->element && GST_IS_BIN(state->element.get())) {
    auto appsrc =
        GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(state->element.get()), "src"));
    std::weak_ptr<MediaState> weak = state;
    state->source =
        VideoSource::Create(session.info, appsrc.get(), [weak] { SourceEndedUnder(weak); });
    auto payloader =
        GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(state->element.get()), "pay0"));
    const Codec* codec = FindCodec(session.info.format);
    if (payloader && codec) {
      state->keyFrames = std::make_shared<KeyFrameCache>(*codec);
      KeyFrameCache::Watch(state->keyFrames, payloader.get());
      state->udpJoins = std::make_shared<UdpJoins>(state->keyFrames);
    }

    auto pipeline = GRef<GstObject>::Adopt(gst_object_get_parent(GST_OBJECT(state->element.get())));
    if (pipeline && GST_IS_BIN(pipeline.get())) {
      g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(OnDeepElementAdded),
                       nullptr);
      if (GstRTSPStream* stream = gst_rtsp_media_get_stream(media, 0)) {
        SendInterleavedRtcpDirectly(GST_BIN(pipeline.get()), stream);
      }
      UdpJoins::Watch(state->udpJoins, GST_BIN(pipeline.get()));
    }
  }

  g_object_set_qdata_full(G_OBJECT(media), MediaQuark(), new std::shared_ptr<MediaState>(state),
                          DeleteHeldMediaState);
  g_signal_connect(media, "prepared", G_CALLBACK(OnPrepared), state.get());
  g_signal_connect_after(media, "unprepared", G_CALLBACK(OnUnprepared), state.get());
  if (!session.info.hasSearchWindow) {
    std::lock_guard<std::mutex> guard(self->state->lock);
    self->state->current = state;
  }
  StartDescribeTimer(state);
  if (!session.info.hasSearchWindow) StartKeepAliveTimer(state);
}

// A prepared media takes one more client unless it has begun to unprepare (or failed).
// Asking the library to prepare it again is that test and the claim in one step under
// the media's own lock: a prepared media only counts one more preparation, one that is
// unpreparing, unprepared or failed refuses. A media still preparing is joined without
// a claim: the library's own preparation for the client waits for it.
bool JoinMedia(MediaState& state, MediaHold& hold) {
  if (state.unprepared || state.failed || state.sourceEnded) return false;
  if (!state.prepared) return true;
  auto media = GRef<GstRTSPMedia>::Adopt(static_cast<GstRTSPMedia*>(g_weak_ref_get(&state.media)));
  if (!media || state.unprepared) return false;
  if (!gst_rtsp_media_prepare(media.get(), nullptr)) return false;
  hold = MediaHold(std::move(media));
  return true;
}

}  // namespace

GRef<GstRTSPMediaFactory> OnDemandSessionNew(std::shared_ptr<ServerCore> core,
                                             SessionIdentity identity) {
  const Codec* codec = FindCodec(identity.format);
  if (!codec) return {};
  auto* self =
      static_cast<OrvaneOnDemandSession*>(g_object_new(ORVANE_TYPE_ON_DEMAND_SESSION, nullptr));
  auto factory = GRef<GstRTSPMediaFactory>::Adopt(GST_RTSP_MEDIA_FACTORY(self));
  self->state = new SessionState;
  self->state->core = core;
  self->state->info = std::move(identity);

  // appsrc's remaining properties and its caps are the frame source's (VideoSource).
  const std::string launch =
      std::string("( appsrc name=src is-live=true format=time ! ") + codec->payloader + " )";
  gst_rtsp_media_factory_set_launch(factory.get(), launch.c_str());
  gst_rtsp_media_factory_set_shared(factory.get(), !self->state->info.hasSearchWindow);
  gst_rtsp_media_factory_set_address_pool(factory.get(), core->addressPool.get());
  gst_rtsp_media_factory_set_clock(factory.get(), core->clock.get());
  return factory;
}

bool JoinSession(GstRTSPMediaFactory* factory, std::int32_t format, MediaHold& hold) {
  if (!factory || !G_TYPE_CHECK_INSTANCE_TYPE(factory, ORVANE_TYPE_ON_DEMAND_SESSION)) return true;
  SessionState& session = *ORVANE_ON_DEMAND_SESSION(factory)->state;
  if (session.info.format != format) return false;  // made before the camera's format changed
  if (session.info.hasSearchWindow) return true;    // every client gets a media of its own
  std::shared_ptr<MediaState> current;
  {
    std::lock_guard<std::mutex> guard(session.lock);
    current = session.current.lock();
  }
  return !current || JoinMedia(*current, hold);
}

std::uint64_t SessionSerial(GstRTSPMediaFactory* factory) {
  if (!factory || !G_TYPE_CHECK_INSTANCE_TYPE(factory, ORVANE_TYPE_ON_DEMAND_SESSION)) return 0;
  return ORVANE_ON_DEMAND_SESSION(factory)->state->info.serial;
}

bool ApplySessionDescription(GstRTSPMedia* media, GstSDPMessage* sdp) {
  auto state = MediaStateOf(media);
  if (!state || !sdp) return false;
  if (const Codec* codec = FindCodec(state->info.format)) {
    gst_sdp_message_set_session_name(sdp, codec->description);
  }
  gst_sdp_message_set_information(sdp, state->info.streamName.c_str());
  return true;
}

std::shared_ptr<KeyFrameCache> KeyFramesOf(GstRTSPMedia* media) {
  auto state = MediaStateOf(media);
  return state ? state->keyFrames : nullptr;
}

std::shared_ptr<UdpJoins> UdpJoinsOf(GstRTSPMedia* media) {
  auto state = MediaStateOf(media);
  return state ? state->udpJoins : nullptr;
}

void NoteStreamSetUp(GstRTSPSessionMedia* stream, GstRTSPClient* client) {
  if (!stream || g_object_get_qdata(G_OBJECT(stream), StreamQuark())) return;
  auto media = MediaStateOf(gst_rtsp_session_media_get_media(stream));
  if (!media) return;
  auto* state = new StreamState(media, client);
  {
    std::lock_guard<std::mutex> guard(media->lock);
    media->streams.push_back(state);
  }
  g_object_set_qdata(G_OBJECT(stream), StreamQuark(), state);
  g_object_weak_ref(G_OBJECT(stream), OnStreamDisposed, state);
}

bool NoteStreamPlaying(GstRTSPSessionMedia* stream, bool playing) {
  auto* state = stream
                    ? static_cast<StreamState*>(g_object_get_qdata(G_OBJECT(stream), StreamQuark()))
                    : nullptr;
  if (!state) return false;
  MediaState& media = *state->media;
  bool first = false;  // the first client to play, or the last one to stop
  bool othersPlaying = false;
  std::lock_guard<std::mutex> flow(media.flowLock);
  {
    std::lock_guard<std::mutex> guard(media.lock);
    othersPlaying = media.playing - (state->playing ? 1 : 0) > 0;
    if (state->playing != playing) {
      state->playing = playing;
      first = playing ? media.playing++ == 0 : --media.playing == 0;
    }
  }
  if (!first || !media.source) return othersPlaying;
  // Before the library lets the media run: the client starts from the freshest key
  // frame, not from what piled up while the media waited for its first PLAY.
  if (playing) {
    media.source->StartFlowing();
  } else {
    media.source->StopFlowing();
  }
  return othersPlaying;
}

}  // namespace orvane

static gchar* orvane_on_demand_session_gen_key(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
  return g_strdup(ORVANE_ON_DEMAND_SESSION(factory)->state->info.streamName.c_str());
}

static void orvane_on_demand_session_configure(GstRTSPMediaFactory* factory, GstRTSPMedia* media) {
  GST_RTSP_MEDIA_FACTORY_CLASS(orvane_on_demand_session_parent_class)->configure(factory, media);
  orvane::ConfigureMedia(ORVANE_ON_DEMAND_SESSION(factory), media);
}

static void orvane_on_demand_session_finalize(GObject* object) {
  delete ORVANE_ON_DEMAND_SESSION(object)->state;
  G_OBJECT_CLASS(orvane_on_demand_session_parent_class)->finalize(object);
}

static void orvane_on_demand_session_class_init(OrvaneOnDemandSessionClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvane_on_demand_session_finalize;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = orvane_on_demand_session_gen_key;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->configure = orvane_on_demand_session_configure;
}

static void orvane_on_demand_session_init(OrvaneOnDemandSession* self) { self->state = nullptr; }
