/*
 * Keeps one camera list in the server's order alongside a table of (id, index) pairs sorted by id.
 * Replace builds that table before locking and swaps both vectors in under the mutex, so a reader
 * sees either the old pair or the new pair, never a mix. Every query takes the lock, finds the
 * camera through Find's binary search and copies out one field or the name.
 */
#include "Catalogue.h"

#include <algorithm>
#include <cstring>

namespace hvapi {

void Catalogue::Replace(std::vector<wire::CameraEntry> cameras) {
  std::vector<std::pair<std::uint32_t, std::size_t>> byId;
  byId.reserve(cameras.size());
  for (std::size_t i = 0; i < cameras.size(); ++i) byId.emplace_back(cameras[i].id, i);
  // A duplicated id answers with its first entry.
  std::stable_sort(byId.begin(), byId.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // stable_sort kept equal ids in input order and unique keeps the first of each run: ids 7, 3, 7
  // give pairs (7,0), (3,1), (7,2), sort to (3,1), (7,0), (7,2) and end as (3,1), (7,0).
  byId.erase(std::unique(byId.begin(), byId.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             byId.end());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    cameras_.swap(cameras);
    byId_.swap(byId);
  }
  // The old catalogue is freed here, outside the lock.
}

// The caller must hold mutex_; lower_bound only works while byId_ stays sorted by id.
const wire::CameraEntry* Catalogue::Find(std::uint32_t id) const {
  auto it =
      std::lower_bound(byId_.begin(), byId_.end(), id,
                       [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  if (it == byId_.end() || it->first != id) return nullptr;
  return &cameras_[it->second];
}

std::uint64_t Catalogue::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return cameras_.size();
}

std::uint32_t Catalogue::IdAt(std::uint64_t index) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return index < cameras_.size() ? cameras_[static_cast<std::size_t>(index)].id : UINT32_MAX;
}

int Catalogue::IsEnabled(std::uint32_t id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const wire::CameraEntry* c = Find(id);
  return c != nullptr && c->enabled ? 1 : 0;
}

int Catalogue::Name(std::uint32_t id, char* buffer, std::uint64_t bufferSize) const {
  if (buffer == nullptr || bufferSize == 0) return -1;
  std::lock_guard<std::mutex> guard(mutex_);
  const wire::CameraEntry* c = Find(id);
  if (c == nullptr) return -1;
  // With bufferSize 4 and the name "front", 3 bytes are copied, leaving "fro"; a cut name still
  // returns 0.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(c->name.size(), bufferSize - 1));
  std::memcpy(buffer, c->name.data(), n);
  buffer[n] = '\0';
  return 0;
}

std::int32_t Catalogue::Format(std::uint32_t id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const wire::CameraEntry* c = Find(id);
  return c == nullptr ? -1 : c->format;
}

std::int32_t Catalogue::Quality(std::uint32_t id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const wire::CameraEntry* c = Find(id);
  return c == nullptr ? -1 : c->quality;
}

int Catalogue::Resolution(std::uint32_t id, std::int32_t* width, std::int32_t* height) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const wire::CameraEntry* c = Find(id);
  if (c == nullptr) return -1;
  // Either pointer may be null, and then only the other one is written.
  if (width != nullptr) *width = c->width;
  if (height != nullptr) *height = c->height;
  return 0;
}

}  // namespace hvapi
