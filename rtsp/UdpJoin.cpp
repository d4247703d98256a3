#include "rtsp/UdpJoin.h"

#include "base/Log.h"

#include <algorithm>

namespace orvane {

namespace {

constexpr std::chrono::seconds kExpectedAtMost{30};

void DeleteHeldJoins(gpointer data, GClosure* = nullptr) {
  delete static_cast<std::shared_ptr<UdpJoins>*>(data);
}

bool SocketIs(GstElement* sink, GSocket* socket) {
  GSocket* v4 = nullptr;
  GSocket* v6 = nullptr;
  g_object_get(sink, "socket", &v4, "socket-v6", &v6, nullptr);
  const bool same = socket && (socket == v4 || socket == v6);
  if (v4) g_object_unref(v4);
  if (v6) g_object_unref(v6);
  return same;
}

// Blocking: a datagram socket waits only for room in its own buffer.
void SendTo(GSocket* socket, GSocketAddress* address, const char* data, std::size_t size) {
  GError* error = nullptr;
  if (g_socket_send_to(socket, address, data, size, nullptr, &error) < 0) {
    LOG(DEBUG) << "UDP join: send failed: " << error->message;
    g_error_free(error);
  }
}

}  // namespace

void UdpJoins::Watch(const std::shared_ptr<UdpJoins>& joins, GstBin* pipeline) {
  if (!joins || !pipeline) return;
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(OnElementAdded),
                        new std::shared_ptr<UdpJoins>(joins), DeleteHeldJoins,
                        static_cast<GConnectFlags>(0));
}

// Pipeline thread (any), as the library adds an element to the media's pipeline.
void UdpJoins::OnElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "multiudpsink") != 0) return;
  const auto& joins = *static_cast<std::shared_ptr<UdpJoins>*>(data);
  g_signal_connect_data(element, "add", G_CALLBACK(OnAdd), new std::shared_ptr<UdpJoins>(joins),
                        DeleteHeldJoins, static_cast<GConnectFlags>(0));
  g_signal_connect_data(element, "remove", G_CALLBACK(OnRemove),
                        new std::shared_ptr<UdpJoins>(joins), DeleteHeldJoins,
                        static_cast<GConnectFlags>(0));
  auto pad = GRef<GstPad>::Adopt(gst_element_get_static_pad(element, "sink"));
  if (!pad) return;
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      OnSinkData, new std::shared_ptr<UdpJoins>(joins),
      [](gpointer held) { DeleteHeldJoins(held); });
}

bool UdpJoins::Expect(GstRTSPStreamTransport* transport) {
  const GstRTSPTransport* client = gst_rtsp_stream_transport_get_transport(transport);
  if (!client || client->lower_transport != GST_RTSP_LOWER_TRANS_UDP || !client->destination ||
      client->client_port.min <= 0) {
    return false;
  }
  Pending join;
  join.transport = transport;
  join.host = client->destination;
  join.port = client->client_port.min;
  join.address = GRef<GSocketAddress>::Adopt(
      g_inet_socket_address_new_from_string(client->destination, client->client_port.min));
  if (!join.address) return false;
  join.socket = GRef<GSocket>::Adopt(
      gst_rtsp_stream_get_rtp_socket(gst_rtsp_stream_transport_get_stream(transport),
                                     g_socket_address_get_family(join.address.get())));
  if (!join.socket) return false;
  join.since = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  // A join whose "add" never came (its PLAY failed) is forgotten, as is one of the same
  // client address that this one supersedes.
  pending_.remove_if([&](const Pending& p) {
    return p.state == State::Expected &&
           (join.since - p.since > kExpectedAtMost || (p.host == join.host && p.port == join.port));
  });
  pending_.push_back(std::move(join));
  return true;
}

bool UdpJoins::Decide(GstRTSPStreamTransport* transport, const std::optional<Replay>& replay) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.transport == transport && !p.decidedAt;
  });
  if (it == pending_.end()) return false;
  // Under the lock: the sink's probe adds no client before its replay is out (a
  // millisecond or so of sending, on a socket that waits for nothing but its own buffer).
  if (replay) {
    for (const std::string& packet : replay->packets) {
      SendTo(it->socket.get(), it->address.get(), packet.data(), packet.size());
    }
    it->through = replay->lastSeq;
  }
  it->decidedAt = std::chrono::steady_clock::now();
  return true;
}

std::list<UdpJoins::Pending>::iterator UdpJoins::Find(GstElement* sink, const gchar* host,
                                                      gint port) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->port != port || it->host != (host ? host : "")) continue;
    if (it->sink ? it->sink == sink : SocketIs(sink, it->socket.get())) return it;
  }
  return pending_.end();
}

// The thread that adds the client: the library's, as it starts sending to a client, or
// ours in AddReady (then the join is Adding and the add goes through).
void UdpJoins::OnAdd(GstElement* sink, const gchar* host, gint port, gpointer data) {
  UdpJoins& self = **static_cast<std::shared_ptr<UdpJoins>*>(data);
  std::lock_guard<std::mutex> guard(self.lock_);
  auto it = self.Find(sink, host, port);
  if (it == self.pending_.end() || it->state != State::Expected) return;
  it->state = State::Held;
  it->sink = sink;
  ++self.held_;
  g_signal_stop_emission_by_name(sink, "add");
}

void UdpJoins::OnRemove(GstElement* sink, const gchar* host, gint port, gpointer data) {
  UdpJoins& self = **static_cast<std::shared_ptr<UdpJoins>*>(data);
  std::lock_guard<std::mutex> guard(self.lock_);
  auto it = self.Find(sink, host, port);
  if (it == self.pending_.end()) return;
  switch (it->state) {
    case State::Adding:
      it->removed = true;  // AddReady removes it again once added
      return;
    case State::Held:
      --self.held_;
      // Never added: the sink has nothing to remove.
      g_signal_stop_emission_by_name(sink, "remove");
      break;
    case State::Expected:
      break;
  }
  self.pending_.erase(it);
}

// The sink's streaming thread.
GstPadProbeReturn UdpJoins::OnSinkData(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  UdpJoins& self = **static_cast<std::shared_ptr<UdpJoins>*>(data);
  if (self.held_.load() == 0) return GST_PAD_PROBE_OK;
  GstBuffer* first = nullptr;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    first = GST_PAD_PROBE_INFO_BUFFER(info);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (gst_buffer_list_length(list) > 0) first = gst_buffer_list_get(list, 0);
  }
  std::uint8_t header[12];
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  if (!first || gst_buffer_extract(first, 0, header, sizeof header) != sizeof header ||
      !ReadRtpHeader(header, sizeof header, seq, timestamp) ||
      (header[1] >= 200 && header[1] <= 204)) {  // RTCP, the other sink
    return GST_PAD_PROBE_OK;
  }
  self.AddReady(GST_ELEMENT(GST_PAD_PARENT(pad)), seq);
  return GST_PAD_PROBE_OK;
}

void UdpJoins::AddReady(GstElement* sink, std::uint16_t seq) {
  std::vector<std::list<Pending>::iterator> ready;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->state != State::Held || it->sink != sink || !it->decidedAt) continue;
      if (!it->through) {
        const auto frame = cache_->FrameStartOf(seq);
        if (!frame || (!frame->key && now - *it->decidedAt < kKeyFrameWait)) continue;
        it->through = static_cast<std::uint16_t>(frame->seq - 1);
      }
      // Still one the replay had (it was cached on its way here).
      if (!SeqBefore(*it->through, seq)) continue;
      it->state = State::Adding;
      --held_;
      ready.push_back(it);
    }
  }
  // Entries Adding stay in the list, untouched by the other threads but for `removed`.
  for (auto it : ready) {
    std::vector<RtpPacket> missing;
    if (!cache_->Between(*it->through, seq, missing)) {
      LOG(DEBUG) << "UDP join of " << it->host << ": packets after " << *it->through
                 << " no longer held";
      missing.clear();
    }
    for (const RtpPacket& packet : missing) {
      GstMapInfo map;
      if (!gst_buffer_map(packet.buffer.get(), &map, GST_MAP_READ)) continue;
      SendTo(it->socket.get(), it->address.get(), reinterpret_cast<const char*>(map.data),
             map.size);
      gst_buffer_unmap(packet.buffer.get(), &map);
    }
    g_signal_emit_by_name(sink, "add", it->host.c_str(), it->port, nullptr);
    bool removed = false;
    std::string host;
    int port = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      removed = it->removed;
      host = it->host;
      port = it->port;
      pending_.erase(it);
    }
    if (removed) g_signal_emit_by_name(sink, "remove", host.c_str(), port, nullptr);
  }
}

}  // namespace orvane
