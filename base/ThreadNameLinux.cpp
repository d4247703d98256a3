/*
 * Names the calling thread through pthread_setname_np, ignoring its result.
 */
#include "base/ThreadName.h"

#include <pthread.h>

namespace orvane {

void SetThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace orvane
