/*
 * Keeps the sessions by stream name under one lock and mirrors each entry at "/<name>" in the
 * library's mount points. Add keeps the entry already there for a name instead of replacing it,
 * and refuses past the per-camera or total limits. Remove works only when the serial matches, so
 * retiring an old session never removes a newer one of the same name.
 */
#include "rtsp/SessionTable.h"

#include <utility>

namespace orvane {

namespace {
std::string MountPath(const std::string& name) { return "/" + name; }
}  // namespace

SessionTable::SessionTable(GRef<GstRTSPMountPoints> mounts) : mounts_(std::move(mounts)) {}

GRef<GstRTSPMediaFactory> SessionTable::Find(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(name);
  return it == sessions_.end() ? GRef<GstRTSPMediaFactory>() : it->second.factory;
}

GRef<GstRTSPMediaFactory> SessionTable::Add(const std::string& name, std::uint64_t serial,
                                            GRef<GstRTSPMediaFactory> factory,
                                            const std::string& camera, bool& atLimit) {
  atLimit = false;
  std::lock_guard<std::mutex> guard(lock_);
  if (auto existing = sessions_.find(name); existing != sessions_.end()) {
    return existing->second.factory;
  }
  std::size_t ofCamera = 0;
  // Each true comparison adds one, so every Add walks the whole table to count its camera's
  // sessions.
  for (const auto& entry : sessions_) ofCamera += entry.second.camera == camera;
  if (ofCamera >= kMaxPerCamera || sessions_.size() >= kMaxTotal) {
    atLimit = true;
    return {};
  }
  Entry& entry = sessions_[name];
  entry.serial = serial;
  entry.factory = factory;
  entry.camera = camera;
  // The mount points take a reference of their own.
  gst_rtsp_mount_points_add_factory(mounts_.get(), MountPath(name).c_str(),
                                    GST_RTSP_MEDIA_FACTORY(g_object_ref(G_OBJECT(factory.get()))));
  return factory;
}

bool SessionTable::Remove(const std::string& name, std::uint64_t serial) {
  GRef<GstRTSPMediaFactory> leaving;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(name);
  // A caller retiring serial 7 while the table holds serial 8 for that name gets false, and entry
  // 8 stays mounted.
  if (it == sessions_.end() || it->second.serial != serial) return false;
  leaving = std::move(it->second.factory);
  sessions_.erase(it);
  gst_rtsp_mount_points_remove_factory(mounts_.get(), MountPath(name).c_str());
  return true;
}

void SessionTable::Clear() {
  // Declared before the guard, so the swapped-out entries and their factory references are
  // released after the lock is given up.
  std::map<std::string, Entry> leaving;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [name, entry] : sessions_) {
    gst_rtsp_mount_points_remove_factory(mounts_.get(), MountPath(name).c_str());
  }
  leaving.swap(sessions_);
}

std::size_t SessionTable::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

}  // namespace orvane
