// IN and OUT: one access of the I/O address space each, timed for the
// diagnostic capture.  The checks (IOPL, the bitmap, SVM) come before.
#pragma once

#include "exec/memattrs.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

// The attributes of the CPU's port accesses: secure in SMM.
inline MemTxAttrs x86_io_attrs(const CPUX86State *env)
{
    MemTxAttrs attrs = {};
    attrs.secure = (env->hflags & HF_SMM_MASK) != 0;
    return attrs;
}

target_ulong target_i386_helper_inb(CPUX86State *env, uint32_t port);
target_ulong target_i386_helper_inw(CPUX86State *env, uint32_t port);
target_ulong target_i386_helper_inl(CPUX86State *env, uint32_t port);
void target_i386_helper_outb(CPUX86State *env, uint32_t port, uint32_t data);
void target_i386_helper_outw(CPUX86State *env, uint32_t port, uint32_t data);
void target_i386_helper_outl(CPUX86State *env, uint32_t port, uint32_t data);
