#pragma once
// The server's table of media sessions: stream name -> the media factory that serves it,
// each mounted in the library's mount points at "/" + the exact stream name. The table
// and the mount points change together under one lock, so a session leaving can never
// take away the mount of a newer session of the same name.
//
// Threads: every client thread (lookups) and whichever thread unprepares a media
// (removal); all calls are short and make no SDK call.

#include "base/GRef.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace orvane {

class SessionTable {
 public:
  explicit SessionTable(GRef<GstRTSPMountPoints> mounts);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session of exactly this name, or null.
  GRef<GstRTSPMediaFactory> Find(const std::string& name) const;

  // Sessions of one camera (differently written names of it) and in all: more are
  // refused, so that aliases of one camera cannot multiply pipelines without bound.
  static constexpr std::size_t kMaxPerCamera = 8;
  static constexpr std::size_t kMaxTotal = 512;

  // Enters and mounts `factory` (identified by `serial`, serving `camera`, a key naming
  // the server and camera) under `name`, unless another client entered a session of that
  // name first: then that one is returned and `factory` is dropped. Null, with
  // `atLimit` set, when a new session would go over the limits.
  GRef<GstRTSPMediaFactory> Add(const std::string& name, std::uint64_t serial,
                                GRef<GstRTSPMediaFactory> factory, const std::string& camera,
                                bool& atLimit);

  // Removes and unmounts the session `name` if it is still the one made with `serial`.
  bool Remove(const std::string& name, std::uint64_t serial);

  // Removes and unmounts every session.
  void Clear();

  std::size_t Size() const;

 private:
  struct Entry {
    std::uint64_t serial = 0;
    GRef<GstRTSPMediaFactory> factory;
    std::string camera;
  };

  GRef<GstRTSPMountPoints> mounts_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> sessions_;
};

}  // namespace orvane
