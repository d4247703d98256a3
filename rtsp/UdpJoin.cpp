#include "rtsp/UdpJoin.h"

#include "base/GRef.h"
#include "base/Log.h"

#include <gio/gio.h>

namespace orvane {

bool SendToUdpClient(GstRTSPStreamTransport* transport, const std::vector<std::string>& packets) {
  const GstRTSPTransport* client = gst_rtsp_stream_transport_get_transport(transport);
  if (!client || client->lower_transport != GST_RTSP_LOWER_TRANS_UDP || !client->destination ||
      client->client_port.min <= 0) {
    return false;
  }
  auto address = GRef<GSocketAddress>::Adopt(
      g_inet_socket_address_new_from_string(client->destination, client->client_port.min));
  if (!address) return false;
  const GSocketFamily family = g_socket_address_get_family(address.get());
  auto socket = GRef<GSocket>::Adopt(
      gst_rtsp_stream_get_rtp_socket(gst_rtsp_stream_transport_get_stream(transport), family));
  if (!socket) return false;
  for (const std::string& packet : packets) {
    GError* error = nullptr;
    // Blocking: a datagram socket waits only for room in its buffer.
    if (g_socket_send_to(socket.get(), address.get(), packet.data(), packet.size(), nullptr,
                         &error) < 0) {
      LOG(DEBUG) << "replay to " << client->destination << " stopped: " << error->message;
      g_error_free(error);
      return false;
    }
  }
  return true;
}

}  // namespace orvane
