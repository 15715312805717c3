// Bulk repeats of STOS, MOVS, INS and OUTS.  Before its repeat loop, a REP
// STOS, MOVS, INS or OUTS with 32-bit addresses runs the iterations it can
// on guest RAM that the software TLB maps straight to host memory, page by
// page, and leaves the rest to the translated loop: the first page that is
// not plain RAM (device memory, a page with translated code or
// watchpoints, one not yet mapped or that would fault), a backward
// direction, and always the last iteration of the current pass, so that
// faults, RF and the passes of 65536 iterations stay the loop's (INS and
// OUTS run the last one too when the pass is the instruction's last, below).
// Nothing here faults.  INS and OUTS move their elements through the port's run
// handler (see address_space_io_read_bulk); a port without one, and any
// moment the device takes no run, leaves the elements to the loop's single
// accesses.  A run also stops when the device's data run ends and when the
// vCPU was asked to leave translated code (an interrupt raised, a kick),
// never later than the loop, which runs a whole pass, would see either.
// Under instruction counting, where the loop is one iteration per block,
// STOS and MOVS have a counted form of their own (counted_bulk).
#include <algorithm>
#include <cstring>

#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/cpu-ops.h"
#include "exec/cpu-common.h"
#include "exec/mmu-helpers.h"
#include "system/address-spaces.h"
#include "system/ioport.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/tcg/system/pio-helper.h"

namespace
{

// The iterations of the pass that the translated loop starts at count ECX
// (not 0).  The loop leaves the block after the iteration whose next count
// has 0 in its low 16 bits and higher bits set, so a pass stops at a count
// of 0xN0001 with N > 0 (0x30000 runs 0xffff, 0x10000 and 0x10001
// iterations); a count of 0x10001 or less is one pass to the end.
uint32_t pass_length(uint32_t ecx)
{
    return ecx <= 0x10001 ? ecx : ((ecx - 2) & 0xffff) + 1;
}

// The iterations of the pass ECX starts that the bulk may run: all but the
// pass's last one, which the loop runs and then ends the pass with.
uint32_t bulk_budget(uint32_t ecx)
{
    return ecx ? pass_length(ecx) - 1 : 0;
}

uint32_t linear(const CPUX86State *env, int seg, uint32_t ofs)
{
    return seg < 0 ? ofs : uint32_t(env->segs[seg].base + ofs);
}

// Whole elements of SIZE bytes from ADDR to the end of its page.
uint32_t room_in_page(uint32_t addr, unsigned size)
{
    return (TARGET_PAGE_SIZE - (addr & (TARGET_PAGE_SIZE - 1))) / size;
}

// Host memory of the page of ADDR for ACCESS, or null when the page may not
// be used directly (or this CPU reaches guest memory without a software TLB).
uint8_t *direct(CPUX86State *env, uint32_t addr, MMUAccessType access, int mmu_idx)
{
    if (!env_cpu(env)->tlb_initialized) {
        return nullptr;
    }
    return static_cast<uint8_t *>(tlb_vaddr_to_host(env, addr, access, mmu_idx));
}

// K elements of Size bytes of VALUE from P: the first elements one by one,
// by stores of a size the compiler knows, then the bytes so far copied
// after themselves (each copy starts a whole number of elements on).
template <unsigned Size> void fill_elements(uint8_t *p, uint32_t k, uint32_t value)
{
    size_t bytes = size_t(k) * Size, done = std::min<size_t>(bytes, 64);
    for (size_t i = 0; i < done; i += Size) {
        memcpy(p + i, &value, Size);
    }
    while (done < bytes) {
        size_t n = std::min(done, bytes - done);
        memcpy(p + done, p, n);
        done += n;
    }
}

// K elements of SIZE bytes of VALUE from P.  The run need not store element
// by element: x86's fast strings may store a repeat's elements in any order
// and width, and nothing on this vCPU can look between two of them (this
// runs inside one instruction, on RAM only, and faults nowhere), so only the
// bytes it leaves count.  An element that is one byte repeated (the zeroing
// and byte memsets kernels do with STOSD) is one memset; any other goes by
// fill_elements rather than a library call per element.
void fill(uint8_t *p, uint32_t k, unsigned size, uint32_t value)
{
    uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
    if ((value & mask) == ((value & 0xff) * 0x01010101u & mask)) {
        memset(p, int(value & 0xff), size_t(k) * size);
    } else if (size == 2) {
        fill_elements<2>(p, k, value);
    } else {
        fill_elements<4>(p, k, value);
    }
}

// Up to N iterations of STOS from the registers on directly mapped RAM,
// page by page; returns how many ran.
uint32_t stos_run(CPUX86State *env, uint32_t ot, int32_t es, int32_t mmu_idx, uint32_t n)
{
    unsigned size = 1u << ot;
    uint32_t value = env->regs[R_EAX], ran = 0;
    while (ran < n) {
        uint32_t dst = linear(env, es, env->regs[R_EDI]);
        uint32_t k = std::min(n - ran, room_in_page(dst, size));
        uint8_t *p = k ? direct(env, dst, MMU_DATA_STORE, mmu_idx) : nullptr;
        if (!p) {
            break;
        }
        fill(p, k, size, value);
        env->regs[R_EDI] += k * size;
        env->regs[R_ECX] -= k;
        ran += k;
    }
    return ran;
}

// The same for MOVS.
uint32_t movs_run(CPUX86State *env, uint32_t ot, int32_t src_seg, int32_t es, int32_t mmu_idx,
                  uint32_t n)
{
    unsigned size = 1u << ot;
    uint32_t ran = 0;
    while (ran < n) {
        uint32_t src = linear(env, src_seg, env->regs[R_ESI]);
        uint32_t dst = linear(env, es, env->regs[R_EDI]);
        uint32_t k = std::min({n - ran, room_in_page(src, size), room_in_page(dst, size)});
        uint8_t *from = k ? direct(env, src, MMU_DATA_LOAD, mmu_idx) : nullptr;
        uint8_t *to = from ? direct(env, dst, MMU_DATA_STORE, mmu_idx) : nullptr;
        if (!to) {
            break;
        }
        size_t bytes = size_t(k) * size;
        if (to > from && to < from + bytes) {
            // Element by element upwards: a destination just above the
            // source repeats what was copied first.
            for (uint32_t i = 0; i < k; i++) {
                uint32_t v;
                memcpy(&v, from + i * size, size);
                memcpy(to + i * size, &v, size);
            }
        } else {
            memmove(to, from, bytes);
        }
        env->regs[R_ESI] += k * size;
        env->regs[R_EDI] += k * size;
        env->regs[R_ECX] -= k;
        ran += k;
    }
    return ran;
}

bool exit_requested(CPUX86State *env)
{
    return zatomic_read(&cpu_neg(env_cpu(env))->icount_decr.u16.high) != 0;
}

// The counted repeat, called after the iteration its block's entry paid
// for, with RUN one of the runs above.  Under instruction counting each
// further iteration is a pass through the repeat's own one-instruction
// block, which takes one from the budget's half word at its entry and
// leaves when that would go below 0 or a stop is requested; with the count
// at 0 one more pass takes one and goes on after the instruction.  So
// this runs as many iterations as those passes would before the first one
// that leaves, takes them off the budget's half word, and takes the last
// pass too when it is reached: the registers, RF (which the block sets only
// on its way back) and the budget are then what the passes would leave.
// It relies on the block having stored its own count before (nothing else
// on this thread writes the half word within a block, and other threads
// write only the stop half, atomically), and on RUN touching only RAM
// that needs no fault, watchpoint or code invalidation, so nothing in it
// reads the clock or can be seen between two iterations.  Returns 1 when
// the instruction is done, 0 when the block is to come back (or leave).
template <typename Run> uint32_t counted_bulk(CPUX86State *env, Run run)
{
    auto &budget = cpu_neg(env_cpu(env))->icount_decr.u16.low;
    if (env->df != 1 || exit_requested(env)) {
        return 0;
    }
    uint32_t left = budget;
    left -= run(std::min<uint32_t>(env->regs[R_ECX], left));
    bool done = env->regs[R_ECX] == 0 && left > 0 && !exit_requested(env);
    budget = uint16_t(left - done);
    return done;
}

} // namespace

void target_i386_helper_rep_stos_bulk(CPUX86State *env, uint32_t ot, int32_t es, int32_t mmu_idx)
{
    if (env->df == 1) {
        stos_run(env, ot, es, mmu_idx, bulk_budget(env->regs[R_ECX]));
    }
}

void target_i386_helper_rep_movs_bulk(CPUX86State *env, uint32_t ot, int32_t src_seg, int32_t es,
                                      int32_t mmu_idx)
{
    if (env->df == 1) {
        movs_run(env, ot, src_seg, es, mmu_idx, bulk_budget(env->regs[R_ECX]));
    }
}

uint32_t target_i386_helper_rep_stos_counted(CPUX86State *env, uint32_t ot, int32_t es,
                                             int32_t mmu_idx)
{
    return counted_bulk(env, [=](uint32_t n) { return stos_run(env, ot, es, mmu_idx, n); });
}

uint32_t target_i386_helper_rep_movs_counted(CPUX86State *env, uint32_t ot, int32_t src_seg,
                                             int32_t es, int32_t mmu_idx)
{
    return counted_bulk(env,
                        [=](uint32_t n) { return movs_run(env, ot, src_seg, es, mmu_idx, n); });
}

namespace
{

// The repeat of a port string instruction: INDEX is EDI (INS) or ESI
// (OUTS), SEG its segment, ACCESS what the memory side does; MOVE moves K
// elements between the port and host memory P and returns how many it
// moved, setting *ENDED when the device's run ended.
template <typename Move>
void port_bulk(CPUX86State *env, uint32_t ot, int32_t seg, int32_t mmu_idx, int index,
               MMUAccessType access, Move move)
{
    if (env->df != 1) {
        return;
    }
    unsigned size = 1u << ot;
    // A pass that ends the instruction is run to its end: the loop then
    // finds nothing left and goes on with the next instruction as after its
    // own last iteration.  A longer count leaves the pass's last iteration
    // to the loop, which starts the next pass.
    uint32_t ecx = env->regs[R_ECX];
    uint32_t budget = pass_length(ecx) == ecx ? ecx : bulk_budget(ecx);
    for (uint32_t n = budget; n && !exit_requested(env);) {
        uint32_t addr = linear(env, seg, env->regs[index]);
        uint32_t k = std::min(n, room_in_page(addr, size));
        uint8_t *p = k ? direct(env, addr, access, mmu_idx) : nullptr;
        if (!p) {
            return;
        }
        bool ended = false;
        uint32_t done = move(p, k, &ended);
        env->regs[index] += done * size;
        env->regs[R_ECX] -= done;
        n -= done;
        if (done < k || ended) {
            return;
        }
    }
}

} // namespace

void target_i386_helper_rep_ins_bulk(CPUX86State *env, uint32_t ot, int32_t es, int32_t mmu_idx)
{
    uint32_t port = env->regs[R_EDX] & 0xffff;
    port_bulk(env, ot, es, mmu_idx, R_EDI, MMU_DATA_STORE,
              [env, port, ot](uint8_t *p, uint32_t k, bool *ended) {
                  return address_space_io_read_bulk(&address_space_io, port, 1u << ot, p, k,
                                                    x86_io_attrs(env), ended);
              });
}

void target_i386_helper_rep_outs_bulk(CPUX86State *env, uint32_t ot, int32_t src_seg,
                                      int32_t mmu_idx)
{
    uint32_t port = env->regs[R_EDX] & 0xffff;
    port_bulk(env, ot, src_seg, mmu_idx, R_ESI, MMU_DATA_LOAD,
              [env, port, ot](uint8_t *p, uint32_t k, bool *ended) {
                  return address_space_io_write_bulk(&address_space_io, port, 1u << ot, p, k,
                                                     x86_io_attrs(env), ended);
              });
}
