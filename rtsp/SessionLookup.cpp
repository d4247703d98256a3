#include "rtsp/SessionLookup.h"

#include "base/CameraFormat.h"
#include "base/Codec.h"
#include "base/Log.h"
#include "base/Printable.h"
#include "rtsp/OnDemandSession.h"
#include "rtsp/ServerCore.h"
#include "rtsp/StreamName.h"
#include "sources/CameraLink.h"

#include <utility>

namespace orvane {

GRef<GstRTSPMediaFactory> LookupServerMediaSession(const std::shared_ptr<ServerCore>& core,
                                                   const std::string& streamName, MediaHold& hold,
                                                   bool& atLimit) {
  atLimit = false;
  LOG(INFO) << "URL lookup: " << Printable(streamName);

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

  // Only while this server's link is current, under a claim on it: a request that comes
  // while the process ends finds no server at all, never a link on its way out.
  std::int32_t format = NoCamera;
  if (const CameraLink::Claim link = CameraLink::Current(); link && link.get() == core->link) {
    format = link->CameraSettingsOf(name.serverName, name.cameraId).format;
  }
  if (format == NoCamera) {
    LOG(DEBUG) << "lookup: invalid server name or camera ID";
    return {};
  }

  SessionIdentity identity;
  identity.cameraId = name.cameraId;
  identity.streamName = streamName;
  identity.serverName = name.serverName;
  if (!name.query.empty()) {
    if (!ParseSearchParameters(name.query, identity.searchStart, identity.searchEnd)) {
      LOG(DEBUG) << "lookup: bad search parameters: " << Printable(name.query);
      return {};
    }
    identity.hasSearchWindow = true;
  }

  if (auto existing = core->sessions.Find(streamName)) {
    if (JoinSession(existing.get(), format, hold)) {
      LOG(DEBUG) << "lookup: returning existing session";
      return existing;
    }
    // Its last client has just gone and its media is being unprepared, or it serves the
    // camera's former format; the library would hand that media out again and refuse it. The
    // session leaves the table and the mount points now (only if it is still that session: another
    // client may have replaced it already), and its media's "unprepared" later finds a newer
    // session there and leaves it alone.
    LOG(DEBUG) << "lookup: existing session is ending";
    core->sessions.Remove(streamName, SessionSerial(existing.get()));
  }

  LOG(DEBUG) << "lookup: creating new session; camid " << name.cameraId;
  // The format the camera has now is the one the session keeps for its whole life.
  identity.format = format;
  if (!FindCodec(identity.format)) return {};
  identity.serial = core->NextSerial();
  const std::uint64_t serial = identity.serial;
  auto created = OnDemandSessionNew(core, std::move(identity));
  if (!created) return {};
  // Another client may have made the same session meanwhile; then both use that one.
  const std::string camera = name.serverName + "/" + std::to_string(name.cameraId);
  auto session = core->sessions.Add(streamName, serial, std::move(created), camera, atLimit);
  if (atLimit) core->TellSessionLimit(streamName, camera);
  return session;
}

}  // namespace orvane
