#include "base/Memory.h"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

namespace orvane {

void ReturnFreeMemory() { malloc_trim(0); }

void PreferSystemAllocator(char* argv[]) {
  if (getenv("G_SLICE") != nullptr) return;
  if (setenv("G_SLICE", "always-malloc", 0) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: the program runs on with GLib's own caches.
  unsetenv("G_SLICE");
}

}  // namespace orvane
