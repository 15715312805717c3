// What the event loop and the timers need of the execution engine:
// instruction counting and the way to make a vCPU leave guest code.
// Instruction counting is off until the execution engine provides it.
#pragma once

#include "util/osdep.h"

// Non-zero in instruction-counting mode.
extern int use_icount;

// Raw count of executed instructions.
int64_t icount_get_raw(void);
// Kicks the current vCPU and notifies the virtual clock's timer lists.
void icount_notify_exit(void);
// Lets idle guests reach their virtual timers.
void icount_start_warp_timer(void);
