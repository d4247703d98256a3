#pragma once
// A real pipeline around a source under test: "appsrc name=src ! ... ! appsink name=sink",
// on the monotonic system clock as the RTSP media uses, plus helpers to make units and read
// back what came out.

#include "base/Clock.h"
#include "base/GRef.h"
#include "sources/VideoSource.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

inline void InitGStreamer() {
  static const bool done = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

using Bytes = std::vector<std::uint8_t>;

// Takes a new object, floating or not, into an owning handle.
template <typename T>
GRef<T> Own(T* object) {
  if (object && g_object_is_floating(object)) g_object_ref_sink(object);
  return GRef<T>::Adopt(object);
}

struct Output {
  Bytes data;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  bool marker = false;
  bool delta = false;
};

class Harness {
 public:
  // `middle` goes between the appsrc and the appsink, e.g. "rtph264pay pt=98"; empty for
  // the appsrc's buffers as they are.
  explicit Harness(const std::string& middle = "", const std::string& sinkOptions = "") {
    InitGStreamer();
    const std::string description = "appsrc name=src ! " + (middle.empty() ? "" : middle + " ! ") +
                                    "appsink name=sink sync=false async=false " + sinkOptions;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
      ADD_FAILURE() << "pipeline " << description << ": " << error->message;
      g_error_free(error);
    }
    pipeline_ = Own(pipeline);
    appsrc_ = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    appsink_ = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    GRef<GstClock> clock = Own(GST_CLOCK(
        g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr)));
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock.get());
  }
  ~Harness() {
    source_.reset();
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  GstElement* appsrc() const { return appsrc_.get(); }
  GstElement* pipeline() const { return pipeline_.get(); }

  bool SetState(GstState state) {
    const GstStateChangeReturn r = gst_element_set_state(pipeline_.get(), state);
    if (r == GST_STATE_CHANGE_FAILURE) return false;
    GstState current = GST_STATE_VOID_PENDING;
    return gst_element_get_state(pipeline_.get(), &current, nullptr, 5 * GST_SECOND) !=
               GST_STATE_CHANGE_FAILURE &&
           current == state;
  }
  bool Play() { return SetState(GST_STATE_PLAYING); }
  // Runs the pipeline under a source of `format` that has not started flowing. A source of
  // a codec with a placeholder unit (H.264, H.265) describes its media with it as soon as
  // the pipeline runs; it is taken off here, so that what follows is the test's own.
  bool PlayDescribed(std::int32_t format) {
    if (!Play()) return false;
    const Codec* codec = FindCodec(format);
    if (!codec || !codec->placeholderUnit) return true;
    Output placeholder;
    return Pull(placeholder);
  }

  GstClockTime BaseTime() const { return gst_element_get_base_time(pipeline_.get()); }

  // The next buffer out of the pipeline, or nothing after `timeoutMs`.
  bool Pull(Output& out, int timeoutMs = 2000) {
    GRef<GstSample> sample = GRef<GstSample>::Adopt(gst_app_sink_try_pull_sample(
        GST_APP_SINK(appsink_.get()), static_cast<GstClockTime>(timeoutMs) * GST_MSECOND));
    if (!sample) return false;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    out.data.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    out.pts = GST_BUFFER_PTS(buffer);
    out.marker = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_MARKER);
    out.delta = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return true;
  }
  // Buffers until `enough` says so (each awaited for up to 5 s), then whatever else
  // comes out without a gap of `quietMs`: the expected ones plus any surplus.
  std::vector<Output> PullUntil(const std::function<bool(const std::vector<Output>&)>& enough,
                                int quietMs = 150) {
    std::vector<Output> all;
    Output out;
    while (all.size() < 100000 && !enough(all) && Pull(out, 5000)) all.push_back(out);
    while (all.size() < 100000 && Pull(out, quietMs)) all.push_back(out);
    return all;
  }
  std::vector<Output> PullAll(std::size_t expected, int quietMs = 150) {
    return PullUntil([expected](const std::vector<Output>& all) { return all.size() >= expected; },
                     quietMs);
  }

  std::shared_ptr<VideoSource> source_;

 private:
  GRef<GstElement> pipeline_;
  GRef<GstElement> appsrc_;
  GRef<GstElement> appsink_;
};

// Queues one camera frame on `source`: every unit with the frame's time, the last flagged.
inline void QueueUnits(VideoBase& source, const std::vector<Bytes>& units, std::int64_t timeNs) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    source.QueueFrame(units[i].data(), units[i].size(), timeNs, i + 1 == units.size());
  }
}

inline Bytes WithStartCode(const Bytes& unit) {
  Bytes out(4 + unit.size());
  out[3] = 1;
  std::copy(unit.begin(), unit.end(), out.begin() + 4);
  return out;
}

}  // namespace orvane::test
