/*
 * Measures how long a GStreamer player in this process takes from sending DESCRIBE to its first
 * decoded buffer. A launch string builds rtspsrc ! decodebin ! fakesink. A "before-send" handler
 * on the source stamps the DESCRIBE, and a "pad-added" handler on decodebin puts a one-shot buffer
 * probe on each decoded pad. Both stamps live in a mutex-guarded FirstPicture, because the
 * handlers run on GStreamer's threads while the caller polls the bus every 10 ms. Polling stops on
 * two stamps, an error message, or 15 s.
 */
#include "FirstPicture.h"

#include "DirectSdkClient.h"
#include "base/GRef.h"

#include <gst/gst.h>
#include <gst/rtsp/rtsp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace orvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stamp of 0 means not yet seen; each stamp is set once.
struct FirstPicture {
  std::mutex mutex;
  std::int64_t describeUs = 0;
  std::int64_t pictureUs = 0;
};

gboolean OnBeforeSend(GstElement*, GstRTSPMessage* message, gpointer user) {
  auto* state = static_cast<FirstPicture*>(user);
  if (IsRequest(message, GST_RTSP_DESCRIBE)) {
    std::lock_guard<std::mutex> guard(state->mutex);
    // Only the first DESCRIBE is kept, so a later one does not move the start.
    if (state->describeUs == 0) state->describeUs = RealtimeMicros();
  }
  // Returning TRUE lets rtspsrc send the message.
  return TRUE;
}

GstPadProbeReturn OnPicture(GstPad*, GstPadProbeInfo*, gpointer user) {
  auto* state = static_cast<FirstPicture*>(user);
  std::lock_guard<std::mutex> guard(state->mutex);
  if (state->pictureUs == 0) state->pictureUs = RealtimeMicros();
  // Removing the probe makes it fire once per pad; if several pads appear, the earliest buffer on
  // any of them wins.
  return GST_PAD_PROBE_REMOVE;
}

void OnDecodedPad(GstElement*, GstPad* pad, gpointer user) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &OnPicture, user, nullptr);
}

}  // namespace

bool IsRequest(GstRTSPMessage* message, GstRTSPMethod method) {
  GstRTSPMethod found;
  const gchar* uri = nullptr;
  GstRTSPVersion version;
  return gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_REQUEST &&
         gst_rtsp_message_parse_request(message, &found, &uri, &version) == GST_RTSP_OK &&
         found == method;
}

// latency=0 and sync=false keep the jitter buffer and clock waits out of the figure.
double TimeToFirstPicture(const std::string& url, bool tcp, std::string& decoder) {
  using orvane::GRef;
  FirstPicture state;
  GError* parseError = nullptr;
  const std::string description =
      "rtspsrc name=src latency=0 protocols=" + std::string(tcp ? "tcp" : "udp") +
      " location=" + url + " ! decodebin name=dec ! fakesink sync=false";
  GstElement* parsed = gst_parse_launch(description.c_str(), &parseError);
  orvane::GErrorPtr error(parseError);
  if (parsed == nullptr) {
    std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
    return -1;
  }
  // gst_object_ref_sink turns the floating reference from parsing into one the GRef owns.
  auto pipeline = GRef<GstElement>::Adopt(GST_ELEMENT(gst_object_ref_sink(parsed)));
  auto source = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  auto decodebin = GRef<GstElement>::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "dec"));
  g_signal_connect(source.get(), "before-send", G_CALLBACK(&OnBeforeSend), &state);
  g_signal_connect(decodebin.get(), "pad-added", G_CALLBACK(&OnDecodedPad), &state);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  auto bus = GRef<GstBus>::Adopt(gst_element_get_bus(pipeline.get()));
  const auto deadline = Clock::now() + 15s;
  double result = -1;
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      if (state.pictureUs != 0 && state.describeUs != 0) {
        // Both stamps are wall-clock microseconds: 1,250,000 − 1,000,000 = 250 ms.
        result = static_cast<double>(state.pictureUs - state.describeUs) / 1000.0;
        break;
      }
    }
    auto message = GRef<GstMessage>::Adopt(
        gst_bus_timed_pop_filtered(bus.get(), 10 * GST_MSECOND, GST_MESSAGE_ERROR));
    if (message) {
      GError* failure = nullptr;
      gst_message_parse_error(message.get(), &failure, nullptr);
      orvane::GErrorPtr owned(failure);
      std::fprintf(stderr, "first picture: %s\n", owned ? owned->message : "?");
      // On an error message the result stays -1.
      break;
    }
  }
  // The decoder's name is looked up once. decodebin's children are walked recursively, and the
  // last element whose class contains "Decoder" gives the name.
  if (decoder.empty()) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(decodebin.get()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
      if (factory != nullptr &&
          std::strstr(gst_element_factory_get_klass(factory), "Decoder") != nullptr)
        decoder = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  // Stopping sends TEARDOWN; the state change returns when rtspsrc has closed.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return result;
}

}  // namespace orvane::bench
