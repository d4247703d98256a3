#include "sources/VideoSource.h"

#include "base/Clock.h"
#include "base/Codec.h"
#include "base/Log.h"
#include "base/Printable.h"
#include "sources/CameraLink.h"
#include "sources/CameraSource.h"
#include "sources/JPEGSource.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>

#include <boost/format.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

namespace orvane {

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Whether the clock reads what MonotonicNs reads.
bool IsMonotonicSystemClock(GstClock* clock) {
  if (!GST_IS_SYSTEM_CLOCK(clock)) return false;
  GstClockType type = GST_CLOCK_TYPE_REALTIME;
  g_object_get(clock, "clock-type", &type, nullptr);
  return type == GST_CLOCK_TYPE_MONOTONIC;
}

}  // namespace

std::shared_ptr<VideoSource> VideoSource::Create(const Params& params, GstElement* appsrc,
                                                 Ended ended) {
  if (!appsrc || !GST_IS_APP_SRC(appsrc)) {
    LOG(ERROR) << "stream " << Printable(params.streamName) << ": the media has no appsrc to feed";
    return nullptr;
  }
  if (!FindCodec(params.format)) {
    LOG(ERROR) << "stream " << Printable(params.streamName) << ": camera format " << params.format
               << " is not served";
    return nullptr;
  }
  std::shared_ptr<VideoSource> source;
  if (params.format == JPEG) {
    source = std::make_shared<JPEGSource>(params, appsrc);
  } else {
    source = std::make_shared<CameraSource>(params, appsrc);
  }
  source->ConfigureAppsrc();
  source->onEnded_ = std::move(ended);
  // The appsrc asks for data once its pipeline runs; a weak reference, since the media
  // may keep the appsrc longer than it keeps the source.
  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = [](GstAppSrc*, guint, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<VideoSource>*>(data)->lock()) self->OnNeedData();
  };
  gst_app_src_set_callbacks(
      GST_APP_SRC(appsrc), &callbacks, new std::weak_ptr<VideoSource>(source),
      [](gpointer data) { delete static_cast<std::weak_ptr<VideoSource>*>(data); });
  if (!source->hasSearchWindow()) {
    if (const CameraLink::Claim link = CameraLink::Current()) {
      link->AddSource(params.serverName, params.cameraId, source);
      source->attached_ = true;
    }
  }
  return source;
}

VideoSource::VideoSource(const Params& params, GstElement* appsrc)
    : codec_(*FindCodec(params.format)), params_(params), appsrc_(GRef<GstElement>::Ref(appsrc)) {}

GRef<GstCaps> VideoSource::Caps() const {
  GRef<GstCaps> caps = GRef<GstCaps>::Adopt(gst_caps_from_string(codec_.caps));
  if (!caps || !codec_.capsConfig) return caps;
  // The camera's configuration as last seen while the server runs, so that a cold camera
  // is described with it; else the codec's own.
  CameraLink::ConfigUnits remembered;
  if (!hasSearchWindow()) {
    if (const CameraLink::Claim link = CameraLink::Current()) {
      remembered = link->RememberedConfig(params_.serverName, params_.cameraId);
    }
  }
  std::vector<std::uint8_t> config;
  for (const auto& unit : remembered) config.insert(config.end(), unit.begin(), unit.end());
  if (config.empty()) config.assign(codec_.capsConfig, codec_.capsConfig + codec_.capsConfigSize);
  GstBuffer* codecData = gst_buffer_new_memdup(config.data(), config.size());
  gst_caps_set_simple(caps.get(), "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
  gst_buffer_unref(codecData);
  return caps;
}

VideoSource::~VideoSource() { Detach(); }

void VideoSource::Detach() {
  if (!attached_) return;
  attached_ = false;
  if (const CameraLink::Claim link = CameraLink::Current()) {
    link->DelSource(params_.serverName, params_.cameraId, hasSearchWindow(), this);
  }
}

void VideoSource::ConfigureAppsrc() {
  GstAppSrc* src = GST_APP_SRC(appsrc_.get());
  // Live, time-stamped by us, never blocking the worker: a full queue drops the newest
  // unit (and the worker then waits for the next key frame, see PushLive).
  g_object_set(appsrc_.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
               "do-timestamp", FALSE, "emit-signals", FALSE, "min-latency", static_cast<gint64>(0),
               nullptr);
  gst_app_src_set_max_buffers(src, kMaxQueuedUnits + kMaxUnitsPerFrame);
  gst_app_src_set_max_bytes(src, kMaxQueuedBytes + kMaxFrameBytes);
  gst_app_src_set_leaky_type(src, GST_APP_LEAKY_TYPE_UPSTREAM);
  gst_app_src_set_stream_type(src, GST_APP_STREAM_TYPE_STREAM);
  if (GRef<GstCaps> caps = Caps()) gst_app_src_set_caps(src, caps.get());
  std::lock_guard<std::mutex> lock(handOverMutex_);
  if (!flowing_.load(std::memory_order_relaxed)) describing_ = codec_.framesToDescribe;
}

// Worker thread.
bool VideoSource::TakesFormat(std::int32_t format) {
  if (formatChanged_) return false;
  if (format == params_.format) return true;
  // The session was described with the old format and its payloader takes nothing else:
  // what was assembling is dropped and the session's owner ends it.
  formatChanged_ = true;
  assembling_ = Frame{};
  assemblingConfig_.clear();
  End();
  return false;
}

// Worker thread.
void VideoSource::End() {
  if (endTold_) return;
  endTold_ = true;
  if (onEnded_) onEnded_();
}

// Worker thread.
void VideoSource::QueueFrame(const std::uint8_t* data, std::uint64_t size, std::int64_t frameTimeNs,
                             bool lastUnitOfFrame) {
  if (!data || size == 0) return;
  LOG(DEBUG) << "QueueFrame: NAL type = 0x" << boost::format("%02x") % unsigned{data[0]};
  if (refused_) return;
  if (codec_.carriage) {
    const FrameCarriage carriage = codec_.carriage(data, size);
    if (carriage.refusal) {
      Refuse(carriage.refusal);
      return;
    }
    if (carriage.caveat && !caveatTold_) {
      caveatTold_ = true;
      LOG(WARNING) << "stream " << Printable(params_.streamName) << ": camera " << params_.cameraId
                   << " on " << Printable(params_.serverName) << ": " << carriage.caveat;
    }
  }

  // A frame whose last unit went missing ends where the next frame begins.
  if ((!assembling_.units.empty() || assembling_.oversized) && assembling_.timeNs != frameTimeNs) {
    CompleteFrame();
  }
  if (assembling_.units.empty() && !assembling_.oversized) {
    assembling_.timeNs = frameTimeNs;
    assembling_.key = false;
    assembling_.bytes = 0;
  }

  const std::size_t prefix = codec_.prefixStartCode ? sizeof kStartCode : 0;
  if (!assembling_.oversized && (assembling_.units.size() >= kMaxUnitsPerFrame ||
                                 assembling_.bytes + size + prefix > kMaxFrameBytes)) {
    // Nothing of it is kept; the rest of its units are let go as they come.
    assembling_.oversized = true;
    assembling_.units.clear();
  }
  if (assembling_.oversized) {
    if (lastUnitOfFrame) CompleteFrame();
    return;
  }

  GRef<GstBuffer> buffer = UnitBuffer(data, size);
  if (!buffer) return;

  assembling_.key = assembling_.key || IsKeyUnit(data, size);
  if (codec_.configBytes) {
    if (const std::size_t config = codec_.configBytes(data, size)) {
      assemblingConfig_.emplace_back(data, data + config);
    }
  }
  assembling_.bytes += size + prefix;
  assembling_.units.push_back(std::move(buffer));

  if (lastUnitOfFrame) CompleteFrame();
}

// Worker thread.
void VideoSource::CompleteFrame() {
  Frame frame = std::move(assembling_);
  assembling_ = Frame{};
  if (!frame.oversized && frame.key) KeepConfig(frame);
  assemblingConfig_.clear();
  if (frame.oversized) {
    // What follows it up to the next key frame cannot be decoded without it.
    needKey_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(handOverMutex_);
      gopValid_ = false;
    }
    NoteDropped(false);
    return;
  }
  if (frame.units.empty()) return;
  if (flowing_.load(std::memory_order_acquire)) {
    PushLive(frame);
  } else {
    CacheFrame(std::move(frame));
  }
}

// Worker thread, while flowing.
void VideoSource::PushLive(Frame& frame) {
  if (needKey_.load(std::memory_order_relaxed) && !frame.key) {
    if (droppedQueueFull_ + droppedOversized_ > 0) ++skippedForKey_;
    return;
  }
  // A dropped unit would corrupt every picture up to the next key frame; drop the whole
  // frame instead and wait for that key frame.
  const PushResult result = PushFrame(frame);
  needKey_.store(result != PushResult::Ok, std::memory_order_relaxed);
  if (result == PushResult::NoRoom) NoteDropped(true);
}

// Worker thread. The camera sends frames that no player could be shown: said once, and
// the media fails (a DESCRIBE waiting for it is answered 503) rather than send a stream
// nobody can see; a media already described ends, its clients sent away.
void VideoSource::Refuse(const char* reason) {
  refused_ = true;
  LOG(WARNING) << "stream " << Printable(params_.streamName) << ": camera " << params_.cameraId
               << " on " << Printable(params_.serverName) << " sends frames RTP cannot carry ("
               << reason << "); refusing the stream";
  GError* error = g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT, "%s", reason);
  gst_element_post_message(appsrc_.get(),
                           gst_message_new_error(GST_OBJECT(appsrc_.get()), error, reason));
  g_error_free(error);
  {
    // A DESCRIBE waiting for the first frame is answered now.
    std::lock_guard<std::mutex> lock(handOverMutex_);
    refusedWhileDescribing_ = true;
  }
  described_.notify_all();
  End();
}

// Worker thread, on a key frame. Parameter sets precede every key frame that goes out,
// so that a client can start at any of them: those a frame carries are kept (and handed
// to the link when they changed); a key frame that came without them gets the last ones.
// (The H.264/H.265 payloaders could insert them too, but they do so before every slice of
// a key picture, between the slices of one picture, which decoders reject. The MPEG-4
// payloader inserts its configuration itself.)
void VideoSource::KeepConfig(Frame& frame) {
  static constexpr std::size_t kMaxConfigBytes = 64 << 10;
  if (!codec_.configBytes || hasSearchWindow()) return;
  if (assemblingConfig_.empty()) {
    if (codec_.capsConfig) return;
    if (rememberedConfig_.empty()) {
      if (const CameraLink::Claim link = CameraLink::Current()) {
        rememberedConfig_ = link->RememberedConfig(params_.serverName, params_.cameraId);
      }
    }
    AddUnits(frame, rememberedConfig_, true);
    return;
  }
  if (assemblingConfig_ == rememberedConfig_) return;
  std::size_t bytes = 0;
  for (const auto& unit : assemblingConfig_) bytes += unit.size();
  if (bytes > kMaxConfigBytes) return;
  rememberedConfig_ = assemblingConfig_;
  if (const CameraLink::Claim link = CameraLink::Current()) {
    link->RememberConfig(params_.serverName, params_.cameraId, rememberedConfig_);
  }
}

// One unit as the payloader gets it: a buffer of its own, with the start code where the
// codec wants one. Null when no memory could be had.
GRef<GstBuffer> VideoSource::UnitBuffer(const std::uint8_t* data, std::uint64_t size) const {
  const std::size_t prefix = codec_.prefixStartCode ? sizeof kStartCode : 0;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size + prefix, nullptr);
  if (!buffer) return {};
  gst_buffer_fill(buffer, 0, kStartCode, prefix);
  gst_buffer_fill(buffer, prefix, data, size);
  return GRef<GstBuffer>::Adopt(buffer);
}

bool VideoSource::AddUnits(Frame& frame, const CameraLink::ConfigUnits& units, bool atStart) const {
  std::vector<GRef<GstBuffer>> buffers;
  std::uint64_t bytes = 0;
  for (const auto& unit : units) {
    GRef<GstBuffer> buffer = UnitBuffer(unit.data(), unit.size());
    if (!buffer) return false;
    bytes += gst_buffer_get_size(buffer.get());
    buffers.push_back(std::move(buffer));
  }
  frame.units.insert(atStart ? frame.units.begin() : frame.units.end(),
                     std::make_move_iterator(buffers.begin()),
                     std::make_move_iterator(buffers.end()));
  frame.bytes += bytes;
  return true;
}

// The appsrc's streaming thread, when its queue is empty: the first time, while the media
// waits to be described and no key frame has come yet, the media is described at once
// whatever the camera's key-frame interval. Clients still start at a key frame: what
// StartFlowing and the live path push begins with one.
void VideoSource::OnNeedData() {
  if (hasSearchWindow()) return;
  if (codec_.placeholderUnit) {
    DescribeWithPlaceholder();
  } else {
    DescribeWithGap();
  }
}

// The camera's remembered parameter sets (or else a unit decoders skip) go through the
// payloader.
void VideoSource::DescribeWithPlaceholder() {
  std::unique_lock<std::mutex> lock(handOverMutex_);
  // A key frame already waiting describes the media itself, with the next frame that
  // comes (CacheFrame), and keeps the times in order.
  if (describedEarly_ || describing_ == 0 || handingOver_ || gopValid_ ||
      flowing_.load(std::memory_order_relaxed)) {
    return;
  }
  describedEarly_ = true;
  CameraLink::ConfigUnits config;
  if (const CameraLink::Claim link = CameraLink::Current()) {
    config = link->RememberedConfig(params_.serverName, params_.cameraId);
  }
  if (config.empty()) config.push_back(PlaceholderUnit());
  Frame frame;
  frame.timeNs = MonotonicNs();
  if (!AddUnits(frame, config, false)) return;
  lock.unlock();
  const bool pushed = PushFrame(frame) == PushResult::Ok;
  lock.lock();
  if (pushed) describing_ = 0;
}

// A codec with no unit that decoders skip (Motion JPEG, MPEG-4): a gap event lets the
// RTSP library describe the media from the payloader's caps (the MPEG-4 configuration
// comes from codec_data) without waiting for a packet; the gap reaches no client. Where the first
// frame tells whether RTP can carry the camera's frames at all (Motion JPEG, which has a picture to
// start from in every frame), it is waited for a little first, so that such a camera is refused
// before its DESCRIBE is answered.
void VideoSource::DescribeWithGap() {
  static constexpr auto kFirstFrameWait = std::chrono::milliseconds(400);
  std::unique_lock<std::mutex> lock(handOverMutex_);
  const bool withFrames = codec_.framesToDescribe > 0;
  if (describedEarly_ || (withFrames && describing_ == 0) || handingOver_ ||
      flowing_.load(std::memory_order_relaxed)) {
    return;
  }
  describedEarly_ = true;
  if (withFrames && codec_.carriage) {
    described_.wait_for(lock, kFirstFrameWait,
                        [this] { return describing_ == 0 || refusedWhileDescribing_; });
    if (describing_ == 0 || refusedWhileDescribing_ || handingOver_ ||
        flowing_.load(std::memory_order_relaxed)) {
      return;
    }
  }
  // From here on the worker only caches frames until the media plays.
  describing_ = 0;
  lock.unlock();
  // The base source sends its segment only with its first buffer; a gap needs one before
  // it. The base source's own segment then follows again with the first frame, the same.
  GstBaseSrc* base = GST_BASE_SRC(appsrc_.get());
  GstSegment segment;
  GST_OBJECT_LOCK(base);
  gst_segment_copy_into(&base->segment, &segment);
  GST_OBJECT_UNLOCK(base);
  GstClockTime now = RunningTimeOf(MonotonicNs());
  if (!GST_CLOCK_TIME_IS_VALID(now)) now = 0;
  GstPad* pad = GST_BASE_SRC_PAD(base);
  gst_pad_push_event(pad, gst_event_new_segment(&segment));
  gst_pad_push_event(pad, gst_event_new_gap(now, GST_CLOCK_TIME_NONE));
}

void VideoSource::KeepAlive() {
  if (!codec_.placeholderUnit || hasSearchWindow() || !flowing() ||
      !needKey_.load(std::memory_order_relaxed)) {
    return;
  }
  Frame frame;
  frame.timeNs = MonotonicNs();
  if (AddUnits(frame, {PlaceholderUnit()}, false)) PushFrame(frame);
}

// Worker thread. Counts a dropped frame and tells the counts at most once a minute.
void VideoSource::NoteDropped(bool queueFull) {
  ++(queueFull ? droppedQueueFull_ : droppedOversized_);
  if (!dropReports_.Due()) return;
  LOG(WARNING) << "stream " << Printable(params_.streamName)
               << ": frames dropped since the last report: " << droppedQueueFull_
               << " for a full queue (the pipeline fell behind), " << droppedOversized_ << " over "
               << kMaxUnitsPerFrame << " units or " << (kMaxFrameBytes >> 20) << " MiB; "
               << skippedForKey_ << " more skipped until the next key frame";
  droppedQueueFull_ = 0;
  droppedOversized_ = 0;
  skippedForKey_ = 0;
}

// Worker thread, while not flowing.
void VideoSource::CacheFrame(Frame&& frame) {
  std::unique_lock<std::mutex> lock(handOverMutex_);
  if (flowing_.load(std::memory_order_relaxed)) {
    // StartFlowing finished between our look at the flag and the lock.
    lock.unlock();
    PushLive(frame);
    return;
  }
  if (frame.key) {
    TakeCache();
    gopValid_ = true;
  }
  if (!gopValid_) return;  // nothing to decode it from
  if (gopUnits_ + frame.units.size() > kMaxCachedUnits ||
      gopBytes_ + frame.bytes > kMaxCachedBytes) {
    // A group of pictures too long to keep: the first PLAY waits for the next key frame.
    TakeCache();
    gopValid_ = false;
    return;
  }
  gopUnits_ += frame.units.size();
  gopBytes_ += frame.bytes;
  gop_.push_back(std::move(frame));

  if (describing_ == 0 || handingOver_ || !AppsrcPlaying()) return;
  // The media cannot be described before a key frame reaches the payloader: push what
  // we have from the key frame on. The cache then continues from what was pushed.
  std::vector<Frame> batch = TakeCache();
  lock.unlock();
  const bool pushed = PushFrames(batch);
  lock.lock();
  if (pushed) {
    describing_ = batch.size() >= describing_ ? 0 : describing_ - batch.size();
    if (describing_ == 0) described_.notify_all();
  } else {
    describing_ = codec_.framesToDescribe;
    gopValid_ = false;                                // start again from the next key frame
    needKey_.store(true, std::memory_order_relaxed);  // also if StartFlowing ran meanwhile
  }
}

// A live appsrc hands nothing downstream before PLAYING, and only then are the clock and
// base time that stamp the buffers known.
bool VideoSource::AppsrcPlaying() const {
  GstState state = GST_STATE_NULL;
  GstState pending = GST_STATE_NULL;
  gst_element_get_state(appsrc_.get(), &state, &pending, 0);
  return state == GST_STATE_PLAYING;
}

void VideoSource::StartFlowing() {
  std::unique_lock<std::mutex> lock(handOverMutex_);
  if (flowing_.load(std::memory_order_relaxed) || handingOver_) return;
  handingOver_ = true;
  stopRequested_ = false;
  // A valid cache continues from a key frame: the one it holds or, when it is empty, the
  // one pushed to describe the media.
  bool needKey = !gopValid_;
  // Push the cache outside the lock; the worker keeps caching meanwhile, so go round
  // until it is empty, then switch the worker to pushing live.
  while (!needKey && !gop_.empty()) {
    std::vector<Frame> batch = TakeCache();
    lock.unlock();
    const bool pushed = PushFrames(batch);
    lock.lock();
    if (!pushed || !gopValid_) needKey = true;
  }
  describing_ = 0;  // the media plays: it has been described
  TakeCache();
  gopValid_ = false;
  handingOver_ = false;
  if (stopRequested_) return;  // StopFlowing came while the cache was being pushed
  needKey_.store(needKey, std::memory_order_relaxed);
  flowing_.store(true, std::memory_order_release);
}

void VideoSource::StopFlowing() {
  std::lock_guard<std::mutex> lock(handOverMutex_);
  stopRequested_ = handingOver_;
  flowing_.store(false, std::memory_order_release);
  TakeCache();
  gopValid_ = false;
}

// Under handOverMutex_: empties the cache, handing its frames to the caller.
std::vector<VideoSource::Frame> VideoSource::TakeCache() {
  std::vector<Frame> frames;
  frames.swap(gop_);
  gopUnits_ = 0;
  gopBytes_ = 0;
  return frames;
}

bool VideoSource::PushFrames(std::vector<Frame>& frames) {
  for (Frame& frame : frames) {
    if (PushFrame(frame) != PushResult::Ok) return false;
  }
  return true;
}

VideoSource::PushResult VideoSource::PushFrame(Frame& frame) {
  std::lock_guard<std::mutex> push(pushMutex_);
  // Times never go back, even when a keep-alive unit stamped now went just before a frame
  // that arrived a moment earlier.
  frame.timeNs = std::max(frame.timeNs, lastPushedTimeNs_);
  lastPushedTimeNs_ = frame.timeNs;
  GstAppSrc* src = GST_APP_SRC(appsrc_.get());
  const std::uint64_t queuedUnits = gst_app_src_get_current_level_buffers(src);
  const std::uint64_t queuedBytes = gst_app_src_get_current_level_bytes(src);
  if (queuedUnits > 0 && (queuedUnits + frame.units.size() > kMaxQueuedUnits ||
                          queuedBytes + frame.bytes > kMaxQueuedBytes)) {
    return PushResult::NoRoom;
  }
  const GstClockTime pts = RunningTimeOf(frame.timeNs);
  for (std::size_t i = 0; i < frame.units.size(); ++i) {
    GstBuffer* buffer = frame.units[i].Release();
    // We hold the only reference, so the buffer is writable.
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (!frame.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (i + 1 == frame.units.size()) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_MARKER);
    if (gst_app_src_push_buffer(src, buffer) != GST_FLOW_OK) {
      frame.units.clear();
      return PushResult::Refused;
    }
  }
  frame.units.clear();
  return PushResult::Ok;
}

// The pipeline runs on the monotonic system clock, so the arrival time of a frame is a
// clock time and its running time is that minus the base time. On another clock the age
// of the frame is carried over instead.
GstClockTime VideoSource::RunningTimeOf(std::int64_t frameTimeNs) const {
  GRef<GstClock> clock = GRef<GstClock>::Adopt(gst_element_get_clock(appsrc_.get()));
  if (!clock) return GST_CLOCK_TIME_NONE;  // not playing yet
  const auto base = static_cast<std::int64_t>(gst_element_get_base_time(appsrc_.get()));
  std::int64_t clockTime = frameTimeNs;
  if (!IsMonotonicSystemClock(clock.get())) {
    const auto now = static_cast<std::int64_t>(gst_clock_get_time(clock.get()));
    clockTime = now - (MonotonicNs() - frameTimeNs);
  }
  return clockTime > base ? static_cast<GstClockTime>(clockTime - base) : 0;
}

}  // namespace orvane
