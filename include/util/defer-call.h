// Deferred calls: inside a deferral section a thread records calls and runs
// each distinct (fn, opaque) pair once when its outermost section ends.
#pragma once

#include "util/osdep.h"

void defer_call_begin(void);
void defer_call_end(void);
// Runs FN(OPAQUE) at once outside a section, else at the outermost end.
void defer_call(void (*fn)(void *), void *opaque);
