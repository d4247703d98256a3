#include "sources/CameraLink.h"

#include <mutex>

namespace orvane {

namespace {

// Lets the control handler (main thread) reach the current link without racing its end
// on the service thread.
std::mutex currentLock;
CameraLink* current = nullptr;

}  // namespace

CameraLink* CameraLink::Current() {
  std::lock_guard<std::mutex> guard(currentLock);
  return current;
}

bool CameraLink::WithCurrent(const std::function<void(CameraLink&)>& use) {
  std::lock_guard<std::mutex> guard(currentLock);
  if (current == nullptr) return false;
  use(*current);
  return true;
}

void CameraLink::SetCurrent(CameraLink* link) {
  std::lock_guard<std::mutex> guard(currentLock);
  current = link;
}

void CameraLink::ClearCurrent(CameraLink* link) {
  std::lock_guard<std::mutex> guard(currentLock);
  if (current == link) current = nullptr;
}

}  // namespace orvane
