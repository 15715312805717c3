// Port I/O helpers.  The interval measured spans the whole dispatch: the
// region lookup, a wait for the BZL the device may need, and its handler.
#include "util/osdep.h"
#include "util/perf-stat.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "target/i386/tcg/system/pio-helper.h"
#include "target/i386/tcg/helper-proto.h"

namespace
{

// Each port helper passes a lambda of fixed width to one of two wrappers, which take a start
// stamp, run the access with attributes derived from the CPU state, and report the port, direction
// and stamp. The access must stay between the two stamp calls, or its cost drops out of the
// figure.
template <typename Read> target_ulong timed_in(CPUX86State *env, uint32_t port, Read read)
{
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TCG_PIO_IN);
    target_ulong v = read(port, x86_io_attrs(env));
    // The value waits in v so that the interval closes before returning; false marks an input.
    zuvo_perf_stats_pio_end(port, false, t0);
    return v;
}

template <typename Write> void timed_out(CPUX86State *env, uint32_t port, Write write)
{
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_TCG_PIO_OUT);
    write(port, x86_io_attrs(env));
    zuvo_perf_stats_pio_end(port, true, t0);
}

} // namespace

target_ulong target_i386_helper_inb(CPUX86State *env, uint32_t port)
{
    return timed_in(env, port, [](uint32_t p, MemTxAttrs a) {
        // The null result pointer discards the transaction status, so a failed read raises nothing
        // here.
        return target_ulong(address_space_ldub(&address_space_io, p, a, nullptr) & 0xff);
    });
}

target_ulong target_i386_helper_inw(CPUX86State *env, uint32_t port)
{
    return timed_in(env, port, [](uint32_t p, MemTxAttrs a) {
        // Little-endian whatever the host: bytes 0x34 at p and 0x12 at p + 1 give 0x1234.
        return target_ulong(address_space_lduw_le(&address_space_io, p, a, nullptr) & 0xffff);
    });
}

target_ulong target_i386_helper_inl(CPUX86State *env, uint32_t port)
{
    return timed_in(env, port, [](uint32_t p, MemTxAttrs a) {
        return target_ulong(address_space_ldl_le(&address_space_io, p, a, nullptr));
    });
}

void target_i386_helper_outb(CPUX86State *env, uint32_t port, uint32_t data)
{
    timed_out(env, port, [data](uint32_t p, MemTxAttrs a) {
        // Only the low byte goes out: data 0x1234 stores 0x34.
        address_space_stb(&address_space_io, p, data & 0xff, a, nullptr);
    });
}

void target_i386_helper_outw(CPUX86State *env, uint32_t port, uint32_t data)
{
    timed_out(env, port, [data](uint32_t p, MemTxAttrs a) {
        address_space_stw_le(&address_space_io, p, data & 0xffff, a, nullptr);
    });
}

void target_i386_helper_outl(CPUX86State *env, uint32_t port, uint32_t data)
{
    timed_out(env, port, [data](uint32_t p, MemTxAttrs a) {
        // All 32 bits are stored, so no mask is needed.
        address_space_stl_le(&address_space_io, p, data, a, nullptr);
    });
}
