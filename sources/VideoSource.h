#pragma once
// A frame source: the bridge between the worker thread, on which camera frames arrive
// from the SDK, and the RTSP media's pipeline. It wraps the media's appsrc: QueueFrame
// (worker thread) copies a unit into one GstBuffer and pushes it; the appsrc hands it
// to the codec's payloader on the pipeline's streaming thread.
//
// Lifetime: created by the RTSP side when its media is configured (event-loop/client
// thread), shared with the VideoStreamer's registration table while attached; Detach()
// is called when the media is unprepared.

#include "sources/VideoBase.h"

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

class VideoSource : public VideoBase {
 public:
  struct Params {
    std::int32_t format = 0;  // CameraFormat of the session
    std::int32_t cameraId = 0;
    std::int64_t searchStart = -1;
    std::int64_t searchEnd = -1;
    std::string streamName;
    std::string serverName;
  };

  // Makes the source of the codec (CameraSource for MPEG-4/H.264/H.265, JPEGSource for
  // Motion JPEG) around `appsrc`, sets the appsrc's caps and properties, and attaches a
  // live source (no search window) to its camera through the current VideoStreamer.
  static std::shared_ptr<VideoSource> Create(const Params& params, GstElement* appsrc);

  ~VideoSource() override;

  // Detaches from the camera (VideoStreamer::DelSource). Idempotent.
  void Detach();

  // The media has started (or resumed) playing: from here on units flow from the most
  // recent key frame, not from whatever went stale while the pipeline was blocked.
  virtual void StartFlowing() = 0;

  const Params& params() const { return params_; }
  bool hasSearchWindow() const { return params_.searchStart != -1 || params_.searchEnd != -1; }

 protected:
  VideoSource(const Params& params, GstElement* appsrc);

  Params params_;
  GstElement* appsrc_;  // a reference of our own, released in the destructor
  bool attached_ = false;
};

}  // namespace orvane
