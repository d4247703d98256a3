#pragma once
// The camera catalogue of one handle, as the server last sent it. Written by the thread
// doing the handle's network work, read by any thread: every query takes the lock for a
// binary search and a copy of a few bytes, and allocates nothing, since the frame path
// asks for a camera's format on every frame.

#include "WireFormat.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace hvapi {

class Catalogue {
 public:
  // Replaces the whole catalogue; the new one is indexed before the lock is taken.
  void Replace(std::vector<wire::CameraEntry> cameras);

  std::uint64_t Count() const;
  // Camera id at `index` in the server's order; UINT32_MAX when out of range.
  std::uint32_t IdAt(std::uint64_t index) const;
  int IsEnabled(std::uint32_t id) const;  // 0 for an unknown camera
  // Copies the name, cut to bufferSize - 1 bytes and NUL-terminated; -1 for an unknown
  // camera or no room.
  int Name(std::uint32_t id, char* buffer, std::uint64_t bufferSize) const;
  std::int32_t Format(std::uint32_t id) const;   // -1 for an unknown camera
  std::int32_t Quality(std::uint32_t id) const;  // -1 for an unknown camera
  int Resolution(std::uint32_t id, std::int32_t* width, std::int32_t* height) const;

 private:
  const wire::CameraEntry* Find(std::uint32_t id) const;  // under mutex_

  mutable std::mutex mutex_;
  std::vector<wire::CameraEntry> cameras_;                   // the server's order
  std::vector<std::pair<std::uint32_t, std::size_t>> byId_;  // sorted: id -> index
};

}  // namespace hvapi
