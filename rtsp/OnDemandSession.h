#pragma once
// OnDemandSession: the media factory of one session (one stream name), and what happens
// to each media it makes: the camera's frame source is built around the media's appsrc
// when the media is configured, a DESCRIBE that gets no video is refused promptly, the
// source starts flowing when the first client plays, and the session leaves the server
// when its media is unprepared, or at once when the camera's format changes (its clients
// are then sent away, to come back for the new format).
//
// A live session's factory is shared (all clients play one media, one source); a
// windowed session's is not (every client gets a media of its own).
//
// Threads: the library calls these from its client threads, its media threads and the
// session pool's cleanup (event loop); all state below is guarded or atomic.

#include "base/GRef.h"
#include "sources/SessionIdentity.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

struct ServerCore;
class KeyFrameCache;
class UdpJoins;

// A new session for `identity` (full reference), or null for a format we do not serve.
GRef<GstRTSPMediaFactory> OnDemandSessionNew(std::shared_ptr<ServerCore> core,
                                             SessionIdentity identity);

// A client's claim on a live session's shared media between our lookup and the
// library's own preparation of it for that client (one prepare count of the media),
// so that the last other client leaving in between cannot start unpreparing it.
// Released (the count given back) when the request ends, whatever its outcome (its
// response goes out), or when the connection goes.
class MediaHold {
 public:
  MediaHold() = default;
  explicit MediaHold(GRef<GstRTSPMedia> media) : media_(std::move(media)) {}
  MediaHold(MediaHold&& other) noexcept = default;
  MediaHold& operator=(MediaHold&& other) noexcept {
    MediaHold old(std::move(*this));
    media_ = std::move(other.media_);
    return *this;
  }
  MediaHold(const MediaHold&) = delete;
  MediaHold& operator=(const MediaHold&) = delete;
  ~MediaHold() {
    if (media_) gst_rtsp_media_unprepare(media_.get());
  }

 private:
  GRef<GstRTSPMedia> media_;
};

// A new client joins an existing session: true, with `hold` set when its shared media
// is prepared (the claim above), or false when that media is on its way out
// (unpreparing, unprepared, failed) while the session is still in the table because its
// "unprepared" has not run yet. The library would hand that media to the new client
// from its cache and then refuse to prepare it (503), so such a session is retired and
// a fresh one built instead. Likewise false for a session of another format than the
// camera's `format` now: the camera's format changed. Any thread.
bool JoinSession(GstRTSPMediaFactory* factory, std::int32_t format, MediaHold& hold);
// The serial of one of our sessions (0 if not ours).
std::uint64_t SessionSerial(GstRTSPMediaFactory* factory);

// Client-side hooks, from the client connection's thread.
// Session name (s=) and information (i=) of one of our media; false if not ours.
bool ApplySessionDescription(GstRTSPMedia* media, GstSDPMessage* sdp);
// A client's stream of one of our media was set up (SETUP succeeded) by `client`, the
// connection that is closed should the camera's format change under the media.
void NoteStreamSetUp(GstRTSPSessionMedia* stream, GstRTSPClient* client);
// The packets since the latest key frame of one of our media (null if not ours).
std::shared_ptr<KeyFrameCache> KeyFramesOf(GstRTSPMedia* media);
// How UDP clients join one of our media once others play it (null if not ours).
std::shared_ptr<UdpJoins> UdpJoinsOf(GstRTSPMedia* media);
// A client asked to play (true) or to pause (false) its stream. Whether other clients
// play the media (a client that joins it then needs its latest key frame; the first one
// gets the source's own from its start).
bool NoteStreamPlaying(GstRTSPSessionMedia* stream, bool playing);

}  // namespace orvane
