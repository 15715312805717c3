// Older spelling of the execution engine's header: the loop exits and the
// helpers' loop runner are declared in accel/tcg/cpu-exec.h.
#pragma once

#include "accel/tcg/cpu-exec.h"
