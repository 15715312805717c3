// The JIT accelerator object "tcg-accel".
#include "util/osdep.h"
#include "exec/cpu-common.h"

// Set when the JIT accelerator is attached to the machine.
bool tcg_allowed;
