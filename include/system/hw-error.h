// The hardware-error stop that start-up owns, until start-up itself lands:
// prints "zuvo: hardware error: " and the message on standard error, then
// aborts.  The CPU register dump joins it with the CPU model.
#pragma once

#include "util/osdep.h"

[[noreturn]] void hw_error(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);
