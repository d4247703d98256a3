#pragma once
// A frame source: the bridge between the worker thread, on which camera frames arrive
// from the SDK, and the RTSP media's pipeline. It wraps the media's appsrc: QueueFrame
// (worker thread) copies a unit into one GstBuffer and pushes it; the appsrc hands it
// to the codec's payloader on the pipeline's streaming thread.
//
// Lifetime: created by the RTSP side when its media is configured (event-loop/client
// thread), shared with the VideoStreamer's registration table while attached; Detach()
// is called when the media is unprepared.
//
// Feeding starts at a key frame. Until the media plays, only what describes the media is
// pushed: the camera's first key frame where one is waiting, else the camera's remembered
// parameter sets or a unit decoders skip (H.264, H.265), or a gap event (MPEG-4, and a
// Motion JPEG camera whose first frame is late); after that the frames since the most
// recent key frame wait in a small bounded cache of our own rather than in the blocked
// appsrc, and StartFlowing hands that cache over, so a client starts from the freshest key
// frame instead of seconds of stale video. All units of one camera frame carry the
// frame's arrival time (monotonic: the media pipelines run on the monotonic system clock),
// and the last one the marker flag.

#include "base/Codec.h"
#include "base/GRef.h"
#include "base/ReportPacer.h"
#include "base/VideoBase.h"
#include "sources/CameraLink.h"
#include "sources/SessionIdentity.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class VideoSource : public VideoBase, public std::enable_shared_from_this<VideoSource> {
 public:
  using Params = SessionIdentity;

  // Bounds of one camera frame: a frame of more units or bytes is dropped whole (cameras
  // that cut a picture into one slice per macroblock row send a hundred units and more).
  static constexpr std::size_t kMaxUnitsPerFrame = 4096;
  static constexpr std::uint64_t kMaxFrameBytes = 16u << 20;
  // Bounds of the appsrc queue. A frame is admitted whole while the queue stays within
  // them, and always into an empty queue; the appsrc's own limits lie one whole frame
  // above them, so that the appsrc never drops a unit by itself.
  static constexpr std::uint64_t kMaxQueuedUnits = 2048;
  static constexpr std::uint64_t kMaxQueuedBytes = 32u << 20;
  // Bounds of the cache kept while the media does not play.
  static constexpr std::size_t kMaxCachedUnits = 16384;
  static constexpr std::uint64_t kMaxCachedBytes = 16u << 20;

  // Makes the source of the codec (CameraSource for MPEG-4/H.264/H.265, JPEGSource for
  // Motion JPEG) around `appsrc`, sets the appsrc's caps and properties, and attaches a
  // live source (no search window) to its camera through the current camera link.
  // Null (and a log line) for a format that is not served or an element that is not an
  // appsrc.
  // `ended` runs once, on the worker thread, when the source takes no more frames: the
  // camera's first frame of another format arrived, or a frame RTP cannot carry came after
  // the media was described. It must return at once.
  using Ended = std::function<void()>;
  static std::shared_ptr<VideoSource> Create(const Params& params, GstElement* appsrc,
                                             Ended ended = {});

  ~VideoSource() override;
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // Detaches from the camera (CameraLink::DelSource). Idempotent.
  void Detach();

  // The media has started (or resumed) playing: from here on units flow from the most
  // recent key frame, not from whatever went stale while the pipeline was blocked.
  // Any thread but the worker; idempotent while flowing.
  virtual void StartFlowing();
  // The media paused: cache again (from the next key frame) until StartFlowing.
  void StopFlowing();

  // Event-loop thread, every second: while the media plays but the camera's first key
  // frame has not come, a unit decoders skip goes out (H.264/H.265), so that clients get
  // packets to answer (RTCP) and are not reclaimed as silent during a long key-frame
  // interval.
  void KeepAlive();

  // Worker thread. See VideoBase: a frame of another format than the session's ends the
  // source's intake for good.
  bool TakesFormat(std::int32_t format) final;
  // Worker thread. See VideoBase.
  void QueueFrame(const std::uint8_t* data, std::uint64_t size, std::int64_t frameTimeNs,
                  bool lastUnitOfFrame) final;

  // The appsrc caps of this source's codec.
  virtual GRef<GstCaps> Caps() const;
  // Sets the appsrc's properties and caps (Create does this; the appsrc must not have
  // left the READY state yet).
  void ConfigureAppsrc();

  const Params& params() const { return params_; }
  bool hasSearchWindow() const { return params_.hasSearchWindow; }
  bool flowing() const { return flowing_.load(std::memory_order_acquire); }

 protected:
  // `params.format` has a row in the codec table.
  VideoSource(const Params& params, GstElement* appsrc);

  const Codec& codec_;
  // Worker thread: whether this unit (as queued, without a start code) makes its frame a
  // frame a decoder can start from.
  bool IsKeyUnit(const std::uint8_t* data, std::uint64_t size) const {
    return codec_.isKeyUnit(data, size);
  }

  Params params_;
  GRef<GstElement> appsrc_;  // a reference of our own
  bool attached_ = false;

 private:
  struct Frame {
    std::int64_t timeNs = 0;
    bool key = false;
    bool oversized = false;  // went over the frame bounds: its units are dropped
    std::uint64_t bytes = 0;
    std::vector<GRef<GstBuffer>> units;
  };
  enum class PushResult { Ok, NoRoom, Refused };

  void CompleteFrame();           // worker
  void KeepConfig(Frame& frame);  // worker
  GRef<GstBuffer> UnitBuffer(const std::uint8_t* data, std::uint64_t size) const;
  // Buffers for `units` added to `frame`, at its start or its end; false when no memory.
  bool AddUnits(Frame& frame, const CameraLink::ConfigUnits& units, bool atStart) const;
  // The codec's unit that decoders skip.
  std::vector<std::uint8_t> PlaceholderUnit() const {
    return {codec_.placeholderUnit, codec_.placeholderUnit + codec_.placeholderSize};
  }
  void OnNeedData();                   // appsrc's streaming thread
  void DescribeWithPlaceholder();      // appsrc's streaming thread
  void DescribeWithGap();              // appsrc's streaming thread
  void NoteDropped(bool queueFull);    // worker
  void Refuse(const char* reason);     // worker
  void End();                          // worker
  void PushLive(Frame& frame);         // worker, while flowing
  void CacheFrame(Frame&& frame);      // worker, while not flowing
  PushResult PushFrame(Frame& frame);  // consumes the frame's units
  bool PushFrames(std::vector<Frame>& frames);
  std::vector<Frame> TakeCache();
  GstClockTime RunningTimeOf(std::int64_t frameTimeNs) const;
  bool AppsrcPlaying() const;

  // Worker thread only: the units of the frame that is arriving, the parameter sets among
  // them, and the last parameter sets handed to the link.
  Frame assembling_;
  CameraLink::ConfigUnits assemblingConfig_;
  CameraLink::ConfigUnits rememberedConfig_;
  // Worker thread only: frames dropped since the last report, and when that was.
  std::uint64_t droppedQueueFull_ = 0;
  std::uint64_t droppedOversized_ = 0;
  std::uint64_t skippedForKey_ = 0;
  ReportPacer dropReports_{std::chrono::minutes(1)};  // per stream
  bool refused_ = false;
  bool caveatTold_ = false;     // the camera's frames cannot be carried: nothing more is taken
  bool formatChanged_ = false;  // the camera sends another format: nothing more is taken
  Ended onEnded_;               // set by Create, before the source attaches
  bool endTold_ = false;        // onEnded_ has run

  // Set under handOverMutex_; read by the worker without it on its live path.
  std::atomic<bool> flowing_{false};
  // While flowing: wait for a key frame before pushing (worker, after StartFlowing).
  std::atomic<bool> needKey_{true};

  // Serialises pushes into the appsrc, so that the units of two frames never interleave
  // (the worker, StartFlowing, the describing and keep-alive units); a leaf lock.
  std::mutex pushMutex_;
  std::int64_t lastPushedTimeNs_ = 0;  // under pushMutex_

  // The hand-over between the worker and StartFlowing/StopFlowing; held only to move
  // frames in and out, never across a push into the appsrc.
  std::mutex handOverMutex_;
  // Frames still to push, from a key frame on, before the payloader has put out the
  // key frame and the media can be described; 0 once that is done.
  std::size_t describing_ = 0;
  // The media has been described with the camera's parameter sets, a placeholder unit or
  // a gap, before any key frame (once per source).
  bool describedEarly_ = false;
  // The camera's frames were refused (a DESCRIBE waiting for them fails).
  bool refusedWhileDescribing_ = false;
  // Told when describing_ comes to 0 or the frames are refused.
  std::condition_variable described_;
  std::vector<Frame> gop_;      // frames since the most recent key frame, oldest first
  bool gopValid_ = false;       // gop_ (possibly empty) continues from a key frame
  bool handingOver_ = false;    // StartFlowing is pushing the cache outside the lock
  bool stopRequested_ = false;  // StopFlowing ran during that hand-over
  std::size_t gopUnits_ = 0;
  std::uint64_t gopBytes_ = 0;
};

}  // namespace orvane
