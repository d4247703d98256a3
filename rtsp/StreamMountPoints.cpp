/*
 * Defines a mount points subclass that overrides only make_path, so the library matches each
 * request by RequestPath instead of by its own parsed URL. RequestPath takes the URI text of the
 * request that this thread is handling. It cuts off the scheme, host and port, keeps the query and
 * any trailing slash, and makes sure the path starts with "/". PathWithQuery rebuilds the path
 * from the parsed URL when no request can be read.
 */
#include "rtsp/StreamMountPoints.h"

#include "base/GRef.h"

G_BEGIN_DECLS
#define ORVANE_TYPE_STREAM_MOUNT_POINTS (orvane_stream_mount_points_get_type())
G_DECLARE_FINAL_TYPE(OrvaneStreamMountPoints, orvane_stream_mount_points, ORVANE,
                     STREAM_MOUNT_POINTS, GstRTSPMountPoints)
G_END_DECLS

struct _OrvaneStreamMountPoints {
  GstRTSPMountPoints parent;
};

G_DEFINE_TYPE(OrvaneStreamMountPoints, orvane_stream_mount_points, GST_TYPE_RTSP_MOUNT_POINTS)

static gchar* orvane_stream_mount_points_make_path(GstRTSPMountPoints*, const GstRTSPUrl* url) {
  return g_strdup(orvane::RequestPath(url).c_str());
}

static void orvane_stream_mount_points_class_init(OrvaneStreamMountPointsClass* klass) {
  GST_RTSP_MOUNT_POINTS_CLASS(klass)->make_path = orvane_stream_mount_points_make_path;
}

static void orvane_stream_mount_points_init(OrvaneStreamMountPoints*) {}

namespace orvane {

GstRTSPMountPoints* StreamMountPointsNew() {
  return GST_RTSP_MOUNT_POINTS(g_object_new(ORVANE_TYPE_STREAM_MOUNT_POINTS, nullptr));
}

std::string PathWithQuery(const GstRTSPUrl* url) {
  // A URL with no path counts as "/".
  std::string path = url->abspath ? url->abspath : "/";
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (url->query) {
    path += '?';
    path += url->query;
  }
  return path;
}

std::string RequestPath(const GstRTSPUrl* url) {
  GstRTSPContext* ctx = gst_rtsp_context_get_current();
  const gchar* text = nullptr;
  if (ctx && ctx->request &&
      gst_rtsp_message_parse_request(ctx->request, nullptr, &text, nullptr) == GST_RTSP_OK &&
      text) {
    std::string raw = text;
    const auto scheme = raw.find("://");
    if (scheme != std::string::npos) {
      const auto path = raw.find_first_of("/?", scheme + 3);
      raw = path == std::string::npos ? "/" : raw.substr(path);
    }
    if (raw.empty() || raw[0] != '/') raw.insert(raw.begin(), '/');
    return raw;
  }
  return PathWithQuery(url);
}

}  // namespace orvane
