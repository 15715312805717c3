/*
 * Prints the exception number, guest eip and helper return address to stderr, then aborts, which
 * keeps the header's promise not to return.
 */
#include "util/osdep.h"
#include "target/i386/excp-seam.h"

#include <cstdio>
#include <cstdlib>

void raise_exception_ra(CPUX86State *env, int excp, uintptr_t retaddr)
{
    fprintf(stderr,
            "raise_exception_ra: exception %d at eip 0x%x (return address %p) cannot be "
            "delivered: guest exception delivery is not available yet\n",
            excp, static_cast<unsigned>(env->eip), reinterpret_cast<void *>(retaddr));
    abort();
}
