// Placeholder until the SDK stand-in lands.
#include "hvapi.h"
