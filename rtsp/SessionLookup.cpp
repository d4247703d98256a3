#include "rtsp/SessionLookup.h"

#include "hvapi.h"
#include "link/CameraFormat.h"
#include "link/VideoStreamer.h"
#include "rtsp/OnDemandSession.h"
#include "rtsp/ServerCore.h"
#include "rtsp/StreamName.h"
#include "shell/Log.h"

#include <utility>

namespace orvane {

namespace {

// A new session with the one video track of the camera's codec, or null when the
// camera's format is not one we serve. The format is asked again: it is the one the
// session keeps for its whole life.
GRef<GstRTSPMediaFactory> CreateMediaSession(const std::shared_ptr<ServerCore>& core,
                                             const std::string& streamName, std::int32_t cameraId,
                                             std::int64_t searchStart, std::int64_t searchEnd,
                                             bool hasSearchWindow, std::string serverName,
                                             HVAPI_HANDLE handle, std::uint64_t serial) {
  SessionInfo info;
  info.format = HVAPI_GetCameraFormat(handle, static_cast<std::uint32_t>(cameraId));
  if (!FindCodecVariant(info.format)) return {};
  info.cameraId = cameraId;
  info.searchStart = searchStart;
  info.searchEnd = searchEnd;
  info.hasSearchWindow = hasSearchWindow;
  info.streamName = streamName;
  info.serverName = std::move(serverName);
  info.serial = serial;
  return OnDemandSessionNew(core, std::move(info));
}

}  // namespace

GRef<GstRTSPMediaFactory> LookupServerMediaSession(const std::shared_ptr<ServerCore>& core,
                                                   const std::string& streamName, MediaHold& hold) {
  LOG(INFO) << "URL lookup: " << streamName;

  StreamName name;
  switch (ParseStreamName(streamName, name)) {
    case StreamNameError::None:
      break;
    case StreamNameError::ServerAndCameraRequired:
      LOG(DEBUG) << "lookup: server and camera ID required";
      return {};
    case StreamNameError::BadCameraId:
      LOG(DEBUG) << "lookup: bad camera ID";
      return {};
  }

  // Start-up keeps the server beyond the VideoStreamer's life; a request arriving while
  // the process ends finds no server at all.
  HVAPI_HANDLE handle = VideoStreamer::Current() == &core->streamer
                            ? core->streamer.FindServerHandle(name.serverName)
                            : nullptr;
  if (!handle ||
      HVAPI_GetCameraFormat(handle, static_cast<std::uint32_t>(name.cameraId)) == NoCamera) {
    LOG(DEBUG) << "lookup: invalid server name or camera ID";
    return {};
  }

  std::int64_t searchStart = -1;
  std::int64_t searchEnd = -1;
  bool hasSearchWindow = false;
  if (!name.query.empty()) {
    if (!ParseSearchParameters(name.query, searchStart, searchEnd)) {
      LOG(DEBUG) << "lookup: bad search parameters: " << name.query;
      return {};
    }
    hasSearchWindow = true;
  }

  if (auto existing = core->sessions.Find(streamName)) {
    if (JoinSession(existing.get(), hold)) {
      LOG(DEBUG) << "lookup: returning existing session";
      return existing;
    }
    // Its last client has just gone and its media is being unprepared; the library would
    // hand that media out again and refuse it. The session leaves the table and the mount
    // points now (only if it is still that session: another client may have replaced it
    // already), and its media's "unprepared" later finds a newer session there and leaves
    // it alone.
    LOG(DEBUG) << "lookup: existing session is ending";
    core->sessions.Remove(streamName, SessionSerial(existing.get()));
  }

  LOG(DEBUG) << "lookup: creating new session; camid " << name.cameraId;
  const std::uint64_t serial = core->NextSerial();
  auto created = CreateMediaSession(core, streamName, name.cameraId, searchStart, searchEnd,
                                    hasSearchWindow, name.serverName, handle, serial);
  if (!created) return {};
  // Another client may have made the same session meanwhile; then both use that one.
  return core->sessions.Add(streamName, serial, std::move(created));
}

}  // namespace orvane
