#include "rtsp/InterleavedRtcp.h"

#include "base/GRef.h"

#include <cstdint>

namespace orvane {

namespace {

GWeakRef* NewWeakRef(GstRTSPStream* stream) {
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, stream);
  return weak;
}

void DeleteWeakRef(gpointer data) {
  auto* weak = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(weak);
  delete weak;
}

GRef<GstRTSPStream> StreamOf(gpointer weak) {
  return GRef<GstRTSPStream>::Adopt(
      static_cast<GstRTSPStream*>(g_weak_ref_get(static_cast<GWeakRef*>(weak))));
}

// Sender and receiver reports, the first packet of every compound RTCP packet (RTP payload
// types 72-76, which these values would be with the marker bit, are reserved for that
// reason).
bool IsRtcp(GstBuffer* buffer) {
  std::uint8_t head[2];
  if (!buffer || gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return false;
  return (head[0] >> 6) == 2 && head[1] >= 200 && head[1] <= 204;
}

void SendToInterleavedClients(GstRTSPStream* stream, GstBuffer* buffer, GstBufferList* list) {
  GList* transports = gst_rtsp_stream_transport_filter(stream, nullptr, nullptr);
  for (GList* item = transports; item; item = item->next) {
    auto* trans = static_cast<GstRTSPStreamTransport*>(item->data);
    const GstRTSPTransport* transport = gst_rtsp_stream_transport_get_transport(trans);
    if (!transport || transport->lower_transport != GST_RTSP_LOWER_TRANS_TCP) continue;
    // A report the connection cannot take now (an HTTP tunnel whose previous one is still
    // queued) is skipped: the next one follows within seconds. A connection that failed
    // is closed by the library, as from its own thread.
    if (buffer) gst_rtsp_stream_transport_send_rtcp(trans, buffer);
    if (list) gst_rtsp_stream_transport_send_rtcp_list(trans, list);
  }
  g_list_free_full(transports, g_object_unref);
}

// The sink's streaming thread: the RTP session's for the RTCP sink. The RTP sink shows
// itself with its first packet and is left alone from then on.
GstPadProbeReturn OnSinkData(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer =
      (info->type & GST_PAD_PROBE_TYPE_BUFFER) ? GST_PAD_PROBE_INFO_BUFFER(info) : nullptr;
  GstBufferList* list = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                            ? GST_PAD_PROBE_INFO_BUFFER_LIST(info)
                            : nullptr;
  GstBuffer* first =
      buffer ? buffer
             : (list && gst_buffer_list_length(list) > 0 ? gst_buffer_list_get(list, 0) : nullptr);
  if (!first) return GST_PAD_PROBE_OK;
  if (!IsRtcp(first)) return GST_PAD_PROBE_REMOVE;
  if (auto stream = StreamOf(data)) SendToInterleavedClients(stream.get(), buffer, list);
  return GST_PAD_PROBE_DROP;
}

// Pipeline thread (any), as the library adds an element to the media's pipeline or to a
// bin in it. `data`: a weak reference to the stream.
void OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "appsink") != 0) return;
  auto stream = StreamOf(data);
  auto pad = GRef<GstPad>::Adopt(gst_element_get_static_pad(element, "sink"));
  if (!stream || !pad) return;
  // Weak: the stream holds its sinks, and a strong reference from the sink's pad would
  // keep both for ever.
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      OnSinkData, NewWeakRef(stream.get()), DeleteWeakRef);
}

}  // namespace

void SendInterleavedRtcpDirectly(GstBin* pipeline, GstRTSPStream* stream) {
  if (!pipeline || !stream) return;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(OnElementAdded), NewWeakRef(stream),
      [](gpointer data, GClosure*) { DeleteWeakRef(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace orvane
