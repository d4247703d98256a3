// Placeholder until the simulator lands.
#include "sim/Simulator.h"
