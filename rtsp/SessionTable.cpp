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
                                            GRef<GstRTSPMediaFactory> factory) {
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, inserted] = sessions_.try_emplace(name);
  if (!inserted) return it->second.factory;
  it->second.serial = serial;
  it->second.factory = factory;
  // The mount points take a reference of their own.
  gst_rtsp_mount_points_add_factory(mounts_.get(), MountPath(name).c_str(),
                                    GST_RTSP_MEDIA_FACTORY(g_object_ref(G_OBJECT(factory.get()))));
  return factory;
}

bool SessionTable::Remove(const std::string& name, std::uint64_t serial) {
  GRef<GstRTSPMediaFactory> leaving;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(name);
  if (it == sessions_.end() || it->second.serial != serial) return false;
  leaving = std::move(it->second.factory);
  sessions_.erase(it);
  gst_rtsp_mount_points_remove_factory(mounts_.get(), MountPath(name).c_str());
  return true;
}

void SessionTable::Clear() {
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
