#include "sources/CameraLink.h"

#include <condition_variable>
#include <mutex>

namespace orvane {

namespace {

// Guards `current` and every link's claim count; a leaf lock, held only to count. Claims
// are taken on client, event-loop, streaming and main (control handler) threads; the
// link's end waits on `claimsGone` on the service thread.
std::mutex currentLock;
std::condition_variable claimsGone;
CameraLink* current = nullptr;

}  // namespace

CameraLink::Claim& CameraLink::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    link_ = other.link_;
    other.link_ = nullptr;
  }
  return *this;
}

void CameraLink::Claim::Release() {
  if (link_ == nullptr) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(currentLock);
    last = --link_->claims_ == 0;
  }
  link_ = nullptr;
  if (last) claimsGone.notify_all();
}

CameraLink::Claim CameraLink::Current() {
  std::lock_guard<std::mutex> guard(currentLock);
  if (current == nullptr) return Claim();
  ++current->claims_;
  return Claim(current);
}

void CameraLink::SetCurrent(CameraLink* link) {
  std::lock_guard<std::mutex> guard(currentLock);
  current = link;
}

void CameraLink::ClearCurrent(CameraLink* link) {
  std::unique_lock<std::mutex> lock(currentLock);
  if (current == link) current = nullptr;
  claimsGone.wait(lock, [link] { return link->claims_ == 0; });
}

}  // namespace orvane
