// Debug registers (see the header).  A slot's engine object exists exactly
// while the slot is enabled and installed; every change removes and then
// inserts, except that a DR7 write touching only enable bits leaves the
// unchanged slots' objects alone.
#include "util/osdep.h"
#include "util/log.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "accel/tcg/cpu-exec.h"
#include "target/i386/tcg/helper-proto.h"

// Reads DR7 from env, so a new DR7 must be stored before the call. Returns HF_IOBPT_MASK for an
// enabled I/O slot, else 0.
uint32_t hw_breakpoint_insert(CPUX86State *env, int index)
{
    CPUState *cs = env_cpu(env);
    uint32_t dr7 = env->dr[7];
    if (!hw_breakpoint_enabled(dr7, index)) {
        return 0;
    }
    target_ulong addr = env->dr[index];
    switch (hw_breakpoint_type(dr7, index)) {
    case DR7_TYPE_BP_INST:
        if (cpu_breakpoint_insert(cs, addr, BP_CPU, &env->cpu_breakpoint[index]) != 0) {
            env->cpu_breakpoint[index] = nullptr;
        }
        return 0;
    case DR7_TYPE_DATA_WR:
    case DR7_TYPE_DATA_RW: {
        int kind = hw_breakpoint_type(dr7, index) == DR7_TYPE_DATA_WR ? 0x2 : 0x3;
        if (cpu_watchpoint_insert(cs, addr, vaddr(hw_breakpoint_len(dr7, index)), BP_CPU | kind,
                                  &env->cpu_watchpoint[index]) != 0) {
            env->cpu_watchpoint[index] = nullptr;
        }
        return 0;
    }
    default:
        // The type field has two bits, so only I/O is left. It gets no engine object;
        // target_i386_helper_bpt_io compares the ports itself.
        return HF_IOBPT_MASK;
    }
}

// Chooses the array by the type in the DR7 still held in env, so it must run before a new type is
// stored; otherwise the old object would stay installed. An empty slot is left as it is.
void hw_breakpoint_remove(CPUX86State *env, int index)
{
    CPUState *cs = env_cpu(env);
    switch (hw_breakpoint_type(env->dr[7], index)) {
    case DR7_TYPE_BP_INST:
        if (env->cpu_breakpoint[index]) {
            cpu_breakpoint_remove_by_ref(cs, env->cpu_breakpoint[index]);
            env->cpu_breakpoint[index] = nullptr;
        }
        break;
    case DR7_TYPE_DATA_WR:
    case DR7_TYPE_DATA_RW:
        if (env->cpu_watchpoint[index]) {
            cpu_watchpoint_remove_by_ref(cs, env->cpu_watchpoint[index]);
            env->cpu_watchpoint[index] = nullptr;
        }
        break;
    default:
        break;
    }
}

void cpu_x86_update_dr7(CPUX86State *env, uint32_t new_dr7)
{
    uint32_t old_dr7 = env->dr[7];
    uint32_t iobpt = 0;
    // Set before the comparison, so that a written value lacking this bit does not look like a
    // change outside the enable bits.
    new_dr7 |= DR7_FIXED_1;

    if (((old_dr7 ^ new_dr7) & ~0xffu) == 0) {
        // Only enable bits change: leave the other slots' objects alone.
        uint32_t changed = old_dr7 ^ new_dr7;
        for (int i = 0; i < 4; i++) {
            if ((changed & (3u << (i * 2))) && !hw_breakpoint_enabled(new_dr7, i)) {
                hw_breakpoint_remove(env, i);
            }
        }
        // Stored between the loops because hw_breakpoint_insert tests the enable bits in
        // env->dr[7].
        env->dr[7] = new_dr7;
        for (int i = 0; i < 4; i++) {
            if ((changed & (3u << (i * 2))) && hw_breakpoint_enabled(new_dr7, i)) {
                iobpt |= hw_breakpoint_insert(env, i);
            } else if (hw_breakpoint_type(new_dr7, i) == DR7_TYPE_IO_RW &&
                       hw_breakpoint_enabled(new_dr7, i)) {
                // hflags is rebuilt from iobpt alone, so an I/O slot with unchanged enable bits
                // must contribute again.
                iobpt |= HF_IOBPT_MASK;
            }
        }
    } else {
        // Types or lengths may differ, so the four slots are removed under the old DR7 and
        // inserted under the new one.
        for (int i = 0; i < 4; i++) {
            hw_breakpoint_remove(env, i);
        }
        env->dr[7] = new_dr7;
        for (int i = 0; i < 4; i++) {
            iobpt |= hw_breakpoint_insert(env, i);
        }
    }
    env->hflags = (env->hflags & ~uint32_t(HF_IOBPT_MASK)) | iobpt;
}

// Rebuilds the four hit bits of DR6. A matching instruction slot sets its bit even when disabled,
// but the result counts enabled slots alone. Without an enabled hit, DR6 is written only if
// force_dr6_update is set.
bool check_hw_breakpoints(CPUX86State *env, bool force_dr6_update)
{
    uint32_t dr6 = env->dr[6] & ~0xfu;
    bool hit_enabled = false;
    for (int i = 0; i < 4; i++) {
        bool hit = false;
        switch (hw_breakpoint_type(env->dr[7], i)) {
        case DR7_TYPE_BP_INST:
            hit = env->dr[i] == env->segs[R_CS].base + env->eip;
            break;
        case DR7_TYPE_DATA_WR:
        case DR7_TYPE_DATA_RW:
            hit = env->cpu_watchpoint[i] && (env->cpu_watchpoint[i]->flags & BP_WATCHPOINT_HIT);
            break;
        default:
            break;
        }
        if (hit) {
            dr6 |= 1u << i;
            hit_enabled |= hw_breakpoint_enabled(env->dr[7], i);
        }
    }
    if (hit_enabled || force_dr6_update) {
        env->dr[6] = dr6;
    }
    return hit_enabled;
}

void breakpoint_handler(CPUState *cs)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    if (CPUWatchpoint *wp = cs->watchpoint_hit) {
        if (wp->flags & BP_CPU) {
            // Cleared first because both ways out below leave the function for good; the hit would
            // otherwise still be pending.
            cs->watchpoint_hit = nullptr;
            if (check_hw_breakpoints(env, false)) {
                raise_exception(env, EXCP01_DB);
            }
            cpu_loop_exit_noexc(cs);
        }
        return;
    }
    if (cpu_breakpoint_test(cs, env->segs[R_CS].base + env->eip, BP_CPU)) {
        check_hw_breakpoints(env, true);
        raise_exception(env, EXCP01_DB);
    }
}

namespace
{

// DR4 and DR5: #UD with CR4.DE, else DR6 and DR7.
int alias_dr(CPUX86State *env, int reg, uintptr_t ra)
{
    if (reg == 4 || reg == 5) {
        if (env->cr[4] & CR4_DE_MASK) {
            raise_exception_ra(env, EXCP06_ILLOP, ra);
        }
        return reg + 2;
    }
    return reg;
}

// General detect: any debug-register access while DR7.GD is set.
void check_general_detect(CPUX86State *env, uintptr_t ra)
{
    if (env->dr[7] & DR7_GD) {
        // GD is cleared before #DB is raised, so that the handler can itself access the debug
        // registers.
        env->dr[7] &= ~uint32_t(DR7_GD);
        env->dr[6] |= DR6_BD;
        raise_exception_ra(env, EXCP01_DB, ra);
    }
}

} // namespace

target_ulong target_i386_helper_get_dr(CPUX86State *env, int reg)
{
    // GETPC gives the return address of the function it is used in, so it is taken here and passed
    // down.
    uintptr_t ra = GETPC();
    reg = alias_dr(env, reg, ra);
    check_general_detect(env, ra);
    return env->dr[reg & 7];
}

void target_i386_helper_set_dr(CPUX86State *env, int reg, target_ulong t0)
{
    uintptr_t ra = GETPC();
    // Aliasing comes first: with CR4.DE set, DR4 and DR5 give #UD even while DR7.GD is set.
    reg = alias_dr(env, reg, ra);
    check_general_detect(env, ra);
    if (reg < 4) {
        // An installed object carries the old address, so it is removed and inserted again around
        // the write. I/O slots need neither, as port checks read DR0-DR3 directly.
        bool installed = hw_breakpoint_enabled(env->dr[7], reg) &&
                         hw_breakpoint_type(env->dr[7], reg) != DR7_TYPE_IO_RW;
        if (installed) {
            hw_breakpoint_remove(env, reg);
        }
        env->dr[reg] = t0;
        if (installed) {
            hw_breakpoint_insert(env, reg);
        }
    } else if (reg == 6) {
        env->dr[6] = t0 | DR6_FIXED_1;
    } else {
        cpu_x86_update_dr7(env, t0);
    }
}

void target_i386_helper_bpt_io(CPUX86State *env, uint32_t port, uint32_t size,
                               target_ulong next_eip)
{
    uint32_t dr7 = env->dr[7];
    uint32_t hit = 0;
    for (int i = 0; i < 4; i++) {
        if (hw_breakpoint_enabled(dr7, i) && hw_breakpoint_type(dr7, i) == DR7_TYPE_IO_RW) {
            uint32_t bpt_len = uint32_t(hw_breakpoint_len(dr7, i));
            uint32_t start = env->dr[i];
            // Overlap of two inclusive ranges. A 2-byte access at 0x60 ends at 0x61, so it hits a
            // 1-byte slot at 0x61 but not one at 0x62.
            if (port + size - 1 >= start && port <= start + bpt_len - 1) {
                hit |= 1u << i;
            }
        }
    }
    if (hit) {
        env->dr[6] = (env->dr[6] & ~0xfu) | hit;
        // The exception then reports the instruction after the port access.
        env->eip = next_eip;
        raise_exception(env, EXCP01_DB);
    }
}

void target_i386_helper_single_step(CPUX86State *env)
{
    check_hw_breakpoints(env, true);
    env->dr[6] |= DR6_BS;
    raise_exception(env, EXCP01_DB);
}

void target_i386_helper_rechecking_single_step(CPUX86State *env)
{
    // TF is tested at run time; when it is clear the helper simply returns.
    if (env->eflags & TF_MASK) {
        target_i386_helper_single_step(env);
    }
}
