// Exception delivery of the x86 execution helpers as the floating-point
// helpers call it.  Delivery into the guest comes with the engine hooks;
// until then a raise is recorded and the process stops with a clear
// message, so nothing continues as if the exception had been taken.
#pragma once

#include "target/i386/cpu.h"

#define EXCP10_COPR 16

// Raises exception EXCP with the restart point of the helper return
// address RETADDR.  Does not return.
[[noreturn]] void raise_exception_ra(CPUX86State *env, int excp, uintptr_t retaddr);

#define EXCP06_ILLOP 6
#define EXCP0D_GPF 13
