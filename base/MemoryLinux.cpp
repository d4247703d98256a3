#include "base/Memory.h"

#include <malloc.h>

namespace orvane {

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace orvane
