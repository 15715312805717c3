// The HPET block ("hpet"): the main counter on the virtual clock, the
// comparators with 32-bit mode, periodic mode and the legacy replacement
// routes, and FSB (memory write) delivery.
// Quirks kept on purpose: a periodic timer fires at most every 1000 ns
// however short its period; in 32-bit one-shot mode the wrap of the low 32
// bits is an extra expiry; a counter write while enabled takes effect only
// at the next disable/enable.
// Locking: the counter read takes no lock and retries on `state_version`;
// every other register access takes the BZL and then `lock`, so register
// accesses and the expiry and reset paths (which run under the BZL) never
// change timer state at the same time.
#include "util/osdep.h"
#include "hw/timer/hpet.h"
#include "hw/core/gpio.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties.h"
#include "hw/rtc/mc146818rtc.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "trace/trace-hw_timer.h"
#include "util/atomic.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Emulates a timer block whose counter, while enabled, is computed as virtual clock plus
// hpet_offset, and while disabled is read from hpet_counter. Register writes go through
// hpet_write_config or hpet_write_timer, which change the state and then call hpet_set_timer; that
// extends the comparator to 64 bits, and hpet_arm turns it into a clock deadline. On expiry
// hpet_timer advances a periodic comparator, rearms it and calls update_irq, which keeps the
// status bit and picks an interrupt line or a memory write. Saved state carries the registers and
// pending deadlines, and hpet_post_load rebuilds the derived fields.
struct hpet_fw_config hpet_fw_cfg = {.count = UINT8_MAX, .hpet = {}};

// Periodic expiries come no closer together than this.
#define HPET_MIN_PERIOD_NS 1000

static bool hpet_in_legacy_mode(HPETState *s)
{
    return s->config & HPET_CFG_LEGACY;
}

static uint32_t timer_int_route(HPETTimer *timer)
{
    return (timer->config & HPET_TN_INT_ROUTE_MASK) >> HPET_TN_INT_ROUTE_SHIFT;
}

static bool timer_fsb_route(HPETTimer *t)
{
    return t->config & HPET_TN_FSB_ENABLE;
}

// The atomic load matters because hpet_read_counter calls this without a lock while
// hpet_write_config may be storing a new config.
static bool hpet_enabled(HPETState *s)
{
    return zatomic_read(&s->config) & HPET_CFG_ENABLE;
}

static bool timer_is_periodic(HPETTimer *t)
{
    return t->config & HPET_TN_PERIODIC;
}

static bool timer_enabled(HPETTimer *t)
{
    return t->config & HPET_TN_ENABLE;
}

// True if A lies after B, judged by the sign of the wrapped difference, so it still works across a
// 64-bit wrap as long as the two are less than 2^63 apart. Equal values give false.
static bool hpet_time_after(uint64_t a, uint64_t b)
{
    return (int64_t)(b - a) < 0;
}

static uint64_t ticks_to_ns(uint64_t value)
{
    return value * HPET_CLK_PERIOD;
}

static uint64_t ns_to_ticks(uint64_t value)
{
    return value / HPET_CLK_PERIOD;
}

// Takes the bits in MASK from the new value and the rest from the old one, so read-only bits
// survive whatever the guest writes.
static uint64_t hpet_fixup_reg(uint64_t new_val, uint64_t old, uint64_t mask)
{
    return (new_val & mask) | (old & ~mask);
}

// True only on a 0 to 1 change, so rewriting a bit that is already set does not repeat its side
// effects.
static bool activating_bit(uint64_t old, uint64_t new_val, uint64_t mask)
{
    return !(old & mask) && (new_val & mask);
}

static bool deactivating_bit(uint64_t old, uint64_t new_val, uint64_t mask)
{
    return (old & mask) && !(new_val & mask);
}

// The offset is unsigned and often stands for a negative number; the sum is meant to wrap. With
// the clock at 5000 ns and an offset of -4000 the sum is 1000 ns, which is tick 100.
static uint64_t hpet_get_ticks(HPETState *s)
{
    return ns_to_ticks((uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) +
                       zatomic_read(&s->hpet_offset));
}

// Extends a 32-bit comparator to the next 64-bit counter value with the same low half. With the
// counter at 0x100000010, a target of 0x20 gives 0x100000020, while 0x8 has already passed and
// gives 0x200000008. A target equal to the current low half is due now, not one wrap later.
static uint64_t hpet_calculate_cmp64(HPETTimer *t, uint64_t cur_tick, uint64_t target)
{
    if (!(t->config & HPET_TN_32BIT)) {
        return target;
    }
    uint64_t result = deposit64(cur_tick, 0, 32, target);
    if (result < cur_tick) {
        result += 0x100000000ULL;
    }
    return result;
}

// The result is strictly ahead even when the low half is zero: 0x100000000 gives 0x200000000.
static uint64_t hpet_next_wrap(uint64_t cur_tick)
{
    return (cur_tick | 0xffffffffULL) + 1;
}

// ---- Interrupts -----------------------------------------------------------------------------

static void update_irq(HPETTimer *timer, bool set)
{
    HPETState *s = timer->state;
    int route;
    // Legacy replacement: timer 0 stands in for the PIT, timer 1 for the RTC.
    if (timer->tn <= 1 && hpet_in_legacy_mode(s)) {
        route = timer->tn == 0 ? 0 : RTC_ISA_IRQ;
    } else {
        route = (int)timer_int_route(timer);
    }
    // The status bit and the line are handled separately: a level timer records its status even
    // while it or the whole block is disabled, and enabling later raises the line from that
    // record. Edge timers leave no status behind.
    uint64_t mask = 1ULL << timer->tn;
    if (set && (timer->config & HPET_TN_TYPE_LEVEL)) {
        s->isr |= mask;
    } else {
        s->isr &= ~mask;
    }
    // A call with SET true on a disabled timer or block falls through to the lowering branch,
    // which hpet_del_timer relies on.
    if (set && timer_enabled(timer) && hpet_enabled(s)) {
        if (timer_fsb_route(timer)) {
            // The route register holds the target address in its upper 32 bits and the data to
            // write in its lower 32 bits.
            address_space_stl_le(&address_space_memory, timer->fsb >> 32, (uint32_t)timer->fsb,
                                 MEMTXATTRS_UNSPECIFIED, nullptr);
        } else if (timer->config & HPET_TN_TYPE_LEVEL) {
            zuvo_irq_raise(s->irqs[route]);
        } else {
            zuvo_irq_pulse(s->irqs[route]);
        }
    } else if (!timer_fsb_route(timer)) {
        zuvo_irq_lower(s->irqs[route]);
    }
}

// ---- Timers ---------------------------------------------------------------------------------

// Arms T for counter value TICK, which lies ahead of the counter by the
// unsigned distance; one that the 64-bit counter reaches only after
// wrapping (a comparator behind it, all ones after reset) is never due.
static void hpet_arm(HPETTimer *t, uint64_t tick)
{
    // The clock is read once, so that the distance and the deadline below are based on the same
    // instant.
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    uint64_t pos = (uint64_t)now + zatomic_read(&t->state->hpet_offset);
    // Unsigned on purpose: a comparator one tick behind the counter gives 2^64 - 1, far beyond the
    // limit below. A comparator equal to the counter gives 0 and a deadline at or just before now,
    // so it expires at once.
    uint64_t ahead = tick - pos / HPET_CLK_PERIOD;
    // The limit is half of the clock range left, in ticks, so the multiplication below cannot
    // overflow and the deadline stays a positive signed value.
    if (ahead > (uint64_t)(INT64_MAX - now) / HPET_CLK_PERIOD / 2) {
        timer_del(t->zuvo_timer);
        return;
    }
    // tick * 10 - hpet_offset, without leaving the clock's range.
    uint64_t ns = (uint64_t)now - pos % HPET_CLK_PERIOD + ahead * HPET_CLK_PERIOD;
    // The gap is measured from the previous deadline, not from when the callback ran. With a
    // period of one tick the next deadline would be 10 ns after the last one and is moved to 1000
    // ns after it; hpet_timer then skips the periods in between. The signed compare also catches a
    // deadline before the last one.
    if (timer_is_periodic(t) && (int64_t)(ns - t->last) < HPET_MIN_PERIOD_NS) {
        ns = t->last + HPET_MIN_PERIOD_NS;
    }
    t->last = ns;
    timer_mod(t->zuvo_timer, (int64_t)ns);
}

// Recomputes everything from the cmp register and the present counter, so it must run after any
// change to the config, the comparator or the offset, and a wrap stage still pending is dropped.
static void hpet_set_timer(HPETTimer *t)
{
    uint64_t cur_tick = hpet_get_ticks(t->state);
    t->wrap_flag = 0;
    t->cmp64 = hpet_calculate_cmp64(t, cur_tick, t->cmp);
    // In 32-bit one-shot mode the wrap of the counter interrupts too.
    if ((t->config & HPET_TN_32BIT) && !timer_is_periodic(t) &&
        t->cmp64 > hpet_next_wrap(cur_tick)) {
        t->wrap_flag = 1;
        hpet_arm(t, hpet_next_wrap(cur_tick));
        return;
    }
    hpet_arm(t, t->cmp64);
}

// When the block is being disabled, the config must already be stored with the enable bit clear,
// since that is what makes update_irq lower the line here instead of raising it.
static void hpet_del_timer(HPETTimer *t)
{
    HPETState *s = t->state;
    timer_del(t->zuvo_timer);
    // A level-triggered status stays set while the line goes down.
    if (s->isr & (1ULL << t->tn)) {
        update_irq(t, true);
    }
}

// Expiry callback. A one-shot timer, or a periodic one with a period of 0, is not armed again once
// its comparator stage has passed.
static void hpet_timer(void *opaque)
{
    HPETTimer *t = static_cast<HPETTimer *>(opaque);
    uint64_t period = t->period;
    uint64_t cur_tick = hpet_get_ticks(t->state);
    if (timer_is_periodic(t) && period != 0) {
        // One step however far the counter has gone: a guest can place the
        // comparator 2^59 ticks behind with a period of 1.
        if (!hpet_time_after(t->cmp64, cur_tick)) {
            // Moves to the first multiple of the period strictly after the counter. With cmp64
            // 100, a period of 10 and the counter at 135 it adds (35 / 10 + 1) * 10 = 40 and gives
            // 140; the periods skipped raise no interrupts of their own.
            t->cmp64 += ((cur_tick - t->cmp64) / period + 1) * period;
        }
        // The guest reads the next expiry from cmp, so it follows cmp64, cut to the low half in
        // 32-bit mode.
        t->cmp = (t->config & HPET_TN_32BIT) ? (uint32_t)t->cmp64 : t->cmp64;
        hpet_arm(t, t->cmp64);
    } else if (t->wrap_flag) {
        t->wrap_flag = 0;
        hpet_arm(t, t->cmp64);
    }
    update_irq(t, true);
}

// ---- Registers ------------------------------------------------------------------------------

// Holds the BZL for a scope, taking it unless the caller already holds it.
class HpetBzlGuard
{
  public:
    HpetBzlGuard() : took_(!bzl_locked())
    {
        if (took_) {
            bzl_lock();
        }
    }
    ~HpetBzlGuard()
    {
        if (took_) {
            bzl_unlock();
        }
    }
    HpetBzlGuard(const HpetBzlGuard &) = delete;
    HpetBzlGuard &operator=(const HpetBzlGuard &) = delete;

  private:
    // Decided once in the constructor, so a nested guard leaves the lock with the outer holder.
    bool took_;
};

// The BZL and then the device mutex, in that one order.
class HpetLock
{
  public:
    explicit HpetLock(HPETState *s) : s_(s) { zuvo_mutex_lock(&s_->lock); }
    ~HpetLock() { zuvo_mutex_unlock(&s_->lock); }
    HpetLock(const HpetLock &) = delete;
    HpetLock &operator=(const HpetLock &) = delete;

  private:
    // As a member it is constructed before the constructor body locks the mutex and destroyed
    // after the destructor body unlocks it. Locking the mutex in an earlier member would reverse
    // the order.
    HpetBzlGuard bzl_;
    HPETState *s_;
};

// The retry keeps config, offset and stored counter from being mixed across an enable or disable,
// such as a new enable bit paired with the old offset.
static uint64_t hpet_read_counter(HPETState *s)
{
    uint64_t cur_tick;
    unsigned version;
    do {
        version = seqlock_read_begin(&s->state_version);
        cur_tick = hpet_enabled(s) ? hpet_get_ticks(s) : zatomic_read(&s->hpet_counter);
    } while (seqlock_read_retry(&s->state_version, version));
    return cur_tick;
}

static uint64_t hpet_ram_read(void *opaque, hwaddr addr, unsigned)
{
    HPETState *s = static_cast<HPETState *>(opaque);
    // An access at offset 4 of a register wants its upper half, so the shift is 32 and the address
    // is rounded down to the register. The access size is not needed, as the wanted bits always
    // start at bit 0 of the result.
    int shift = (addr & 4) * 8;
    trace_hpet_ram_read(addr);
    addr &= ~(hwaddr)4;
    // Must stay ahead of the guard below, or each counter read would contend for the BZL.
    if (addr == HPET_COUNTER) {
        uint64_t cur_tick = hpet_read_counter(s);
        trace_hpet_ram_read_reading_counter(0, cur_tick);
        return cur_tick >> shift;
    }
    HpetLock guard(s);
    if (addr <= 0xff) {
        switch (addr) {
        case HPET_ID:
            return s->capability >> shift;
        case HPET_CFG:
            return s->config >> shift;
        case HPET_STATUS:
            return s->isr >> shift;
        default:
            trace_hpet_ram_read_invalid();
            return 0;
        }
    }
    // Each timer has 0x20 bytes of registers from 0x100 on: 0x124 becomes 0x120 with a shift of 32
    // and selects timer 1. The bound check keeps the index inside the timers configured for this
    // device.
    unsigned timer_id = (unsigned)((addr - 0x100) / 0x20);
    if (timer_id >= s->num_timers) {
        trace_hpet_timer_id_out_of_range(timer_id);
        return 0;
    }
    HPETTimer *timer = &s->timer[timer_id];
    switch (addr & 0x18) {
    case HPET_TN_CFG:
        return timer->config >> shift;
    case HPET_TN_CMP:
        return timer->cmp >> shift;
    case HPET_TN_ROUTE:
        return timer->fsb >> shift;
    default:
        trace_hpet_ram_read_invalid();
        return 0;
    }
}

static void hpet_write_config(HPETState *s, int shift, int len, uint64_t value)
{
    uint64_t old_val = s->config;
    // A 4-byte write replaces just its half of the register; the mask then restores the bits the
    // guest may not change.
    uint64_t new_val = deposit64(old_val, shift, len, value);
    new_val = hpet_fixup_reg(new_val, old_val, HPET_CFG_WRITE_MASK);
    // Counter readers retry until this section ends. Code inside it must use hpet_get_ticks, not
    // hpet_read_counter, which would retry forever waiting for its own writer.
    seqlock_write_begin(&s->state_version);
    // Stored before the loops below because update_irq looks at the enable and legacy bits in
    // s->config.
    zatomic_set(&s->config, new_val);
    if (activating_bit(old_val, new_val, HPET_CFG_ENABLE)) {
        // Chosen so that the counter resumes from its stored value: at tick 100 and clock 5000 ns
        // the offset is 1000 - 5000 = -4000, modulo 2^64. It must be set before hpet_set_timer,
        // which reads the running counter.
        zatomic_set(&s->hpet_offset,
                    ticks_to_ns(s->hpet_counter) - (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
        for (int i = 0; i < s->num_timers; i++) {
            HPETTimer *t = &s->timer[i];
            // A level status left from before the block was disabled raises its line again.
            if (timer_enabled(t) && (s->isr & (1ULL << i))) {
                update_irq(t, true);
            }
            hpet_set_timer(t);
        }
    } else if (deactivating_bit(old_val, new_val, HPET_CFG_ENABLE)) {
        // Freezes the counter, so that reads while disabled and the next enable continue from
        // here.
        zatomic_set(&s->hpet_counter, hpet_get_ticks(s));
        for (int i = 0; i < s->num_timers; i++) {
            hpet_del_timer(&s->timer[i]);
        }
    }
    seqlock_write_end(&s->state_version);
    // The PIT and the RTC lose their lines to the legacy replacement.
    if (activating_bit(old_val, new_val, HPET_CFG_LEGACY)) {
        zuvo_set_irq(s->pit_enabled, 0);
        zuvo_irq_lower(s->irqs[0]);
        zuvo_irq_lower(s->irqs[RTC_ISA_IRQ]);
    } else if (deactivating_bit(old_val, new_val, HPET_CFG_LEGACY)) {
        zuvo_irq_lower(s->irqs[0]);
        zuvo_set_irq(s->pit_enabled, 1);
        // The RTC may have changed its output while it was cut off; hpet_handle_legacy_irq kept
        // the level for this moment.
        zuvo_set_irq(s->irqs[RTC_ISA_IRQ], s->rtc_irq_level);
    }
}

static void hpet_write_timer(HPETState *s, HPETTimer *timer, hwaddr addr, int shift, int len,
                             uint64_t value)
{
    switch (addr & 0x18) {
    case HPET_TN_CFG: {
        trace_hpet_ram_write_tn_cfg(addr & 4);
        uint64_t old_val = timer->config;
        uint64_t new_val = deposit64(old_val, shift, len, value);
        new_val = hpet_fixup_reg(new_val, old_val, HPET_TN_CFG_WRITE_MASK);
        if (deactivating_bit(old_val, new_val, HPET_TN_TYPE_LEVEL)) {
            // Before the store: with FSB delivery set the line would stay up.
            update_irq(timer, false);
        }
        timer->config = new_val;
        // Status recorded while the timer was disabled is delivered now instead of waiting for the
        // next expiry.
        if (activating_bit(old_val, new_val, HPET_TN_ENABLE) && (s->isr & (1ULL << timer->tn))) {
            update_irq(timer, true);
        }
        // Switching to 32-bit mode drops the upper halves, which comparator writes below rely on
        // being zero.
        if (new_val & HPET_TN_32BIT) {
            timer->cmp = (uint32_t)timer->cmp;
            timer->period = (uint32_t)timer->period;
        }
        // While the block is disabled nothing is armed; hpet_write_config arms the timers on
        // enable.
        if (hpet_enabled(s)) {
            hpet_set_timer(timer);
        }
        return;
    }
    case HPET_TN_CMP:
        trace_hpet_ram_write_tn_cmp(addr & 4);
        if (timer->config & HPET_TN_32BIT) {
            // The upper half is zero and stays so.
            if (shift) {
                trace_hpet_ram_write_invalid_tn_cmp();
                return;
            }
            // A full-width deposit of the truncated value replaces the whole register, so an
            // 8-byte write cannot leave anything in the upper half.
            len = 64;
            value = (uint32_t)value;
        }
        // In periodic mode a write sets the period, and the comparator too only if HPET_TN_SETVAL
        // is set. With the bit set, writing 500 gives comparator and period 500; a second write of
        // 100 then changes only the period, so expiries come at 500, 600, 700.
        if (!timer_is_periodic(timer) || (timer->config & HPET_TN_SETVAL)) {
            timer->cmp = deposit64(timer->cmp, shift, len, value);
        }
        if (timer_is_periodic(timer)) {
            timer->period = deposit64(timer->period, shift, len, value);
        }
        // The bit covers a single comparator write; the guest must set it again to move the
        // comparator of a periodic timer once more.
        timer->config &= ~(uint64_t)HPET_TN_SETVAL;
        if (hpet_enabled(s)) {
            hpet_set_timer(timer);
        }
        return;
    case HPET_TN_ROUTE:
        timer->fsb = deposit64(timer->fsb, shift, len, value);
        return;
    default:
        trace_hpet_ram_write_invalid();
        return;
    }
}

static void hpet_ram_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    HPETState *s = static_cast<HPETState *>(opaque);
    int shift = (addr & 4) * 8;
    // Keeps the field inside the 64-bit register: an 8-byte write at offset 4 has shift 32, so its
    // length is cut from 64 to 32 bits.
    int len = MIN((int)size * 8, 64 - shift);
    trace_hpet_ram_write(addr, value);
    addr &= ~(hwaddr)4;
    HpetLock guard(s);
    if (addr > 0xff) {
        unsigned timer_id = (unsigned)((addr - 0x100) / 0x20);
        trace_hpet_ram_write_timer_id(timer_id);
        if (timer_id >= s->num_timers) {
            trace_hpet_timer_id_out_of_range(timer_id);
            return;
        }
        hpet_write_timer(s, &s->timer[timer_id], addr, shift, len, value);
        return;
    }
    switch (addr) {
    case HPET_ID:
        return;
    case HPET_CFG:
        hpet_write_config(s, shift, len, value);
        return;
    case HPET_STATUS: {
        // Writing a one clears a status bit and zeros are ignored. With isr 0b101, writing 0b110
        // acts on timer 2 only, since timer 1 has nothing pending. update_irq clears the bit and
        // lowers the line, if the timer uses one.
        uint64_t cleared = (value << shift) & s->isr;
        for (int i = 0; i < s->num_timers; i++) {
            if (cleared & (1ULL << i)) {
                update_irq(&s->timer[i], false);
            }
        }
        return;
    }
    case HPET_COUNTER:
        if (hpet_enabled(s)) {
            trace_hpet_ram_write_counter_write_while_enabled();
        }
        // A single atomic store needs no seqlock section, because a reader of the stopped counter
        // uses only this one value.
        zatomic_set(&s->hpet_counter, deposit64(s->hpet_counter, shift, len, value));
        return;
    default:
        trace_hpet_ram_write_invalid();
        return;
    }
}

// With the same limits for valid and implemented sizes, the handlers see accesses of 4 or 8 bytes
// only.
static const MemoryRegionOps hpet_ram_ops = {
    .read = hpet_ram_read,
    .write = hpet_ram_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

// ---- Legacy inputs --------------------------------------------------------------------------

static void hpet_handle_legacy_irq(void *opaque, int n, int level)
{
    HPETState *s = static_cast<HPETState *>(opaque);
    // The BZL alone is enough here: config writes and reset hold it as well, so the legacy bit
    // cannot change between the test and the line update.
    HpetBzlGuard bzl;
    if (n == HPET_LEGACY_PIT_INT) {
        if (!hpet_in_legacy_mode(s)) {
            zuvo_set_irq(s->irqs[0], level);
        }
    } else {
        // Recorded in legacy mode too, where the line itself belongs to timer 1, so that leaving
        // the mode can restore it.
        s->rtc_irq_level = (uint8_t)level;
        if (!hpet_in_legacy_mode(s)) {
            zuvo_set_irq(s->irqs[RTC_ISA_IRQ], level);
        }
    }
}

// ---- Lifecycle ------------------------------------------------------------------------------

static void hpet_reset(DeviceState *d)
{
    HPETState *s = HPET(d);
    SysBusDevice *sbd = SYS_BUS_DEVICE(d);
    for (int i = 0; i < s->num_timers; i++) {
        HPETTimer *timer = &s->timer[i];
        hpet_del_timer(timer);
        timer->cmp = ~0ULL;
        // Assigns rather than merges: every guest-set bit goes, leaving an edge-triggered,
        // one-shot, disabled timer with only its capability bits.
        timer->config = HPET_TN_PERIODIC_CAP | HPET_TN_SIZE_CAP;
        if (s->flags & (1u << HPET_MSI_SUPPORT)) {
            timer->config |= HPET_TN_FSB_CAP;
        }
        // The lines a timer may be routed to.
        timer->config |= (uint64_t)s->intcap << HPET_TN_INT_ROUTE_CAP_SHIFT;
        timer->period = 0;
        timer->wrap_flag = 0;
    }
    // Reset leaves legacy mode, so the PIT gets its line back.
    zuvo_set_irq(s->pit_enabled, 1);
    seqlock_write_begin(&s->state_version);
    zatomic_set(&s->hpet_counter, (uint64_t)0);
    zatomic_set(&s->hpet_offset, (uint64_t)0);
    zatomic_set(&s->config, (uint64_t)0);
    seqlock_write_end(&s->state_version);
    // Refreshes this device's firmware table entry on each reset, so it carries the address the
    // region is mapped at by then.
    hpet_fw_cfg.hpet[s->hpet_id].event_timer_block_id = (uint32_t)s->capability;
    hpet_fw_cfg.hpet[s->hpet_id].address = sbd->mmio[0].addr;
    // The RTC lowers its output on reset as well.
    s->rtc_irq_level = 0;
}

static void hpet_init(Object *obj)
{
    SysBusDevice *sbd = SYS_BUS_DEVICE(obj);
    HPETState *s = HPET(obj);
    zuvo_mutex_init(&s->lock);
    seqlock_init(&s->state_version);
    memory_region_init_io(&s->iomem, obj, &hpet_ram_ops, s, "hpet", HPET_LEN);
    // Accesses now arrive without the BZL, which is why the register handlers take it themselves
    // through HpetLock.
    memory_region_enable_lockless_io(&s->iomem);
    sysbus_init_mmio(sbd, &s->iomem);
}

static void hpet_realize(DeviceState *dev, Error **errp)
{
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    HPETState *s = HPET(dev);
    if (s->num_timers < HPET_MIN_TIMERS || s->num_timers > HPET_MAX_TIMERS) {
        error_setg(errp, "hpet.num_timers must be between %d and %d", HPET_MIN_TIMERS,
                   HPET_MAX_TIMERS);
        return;
    }
    if (!s->intcap) {
        error_setg(errp, "hpet.hpet-intcap not initialized");
        return;
    }
    // UINT8_MAX means that no device has been realized yet; the first one turns it into 0 and
    // takes id 0.
    if (hpet_fw_cfg.count == UINT8_MAX) {
        hpet_fw_cfg.count = 0;
    }
    if (hpet_fw_cfg.count == HPET_MAX_INSTANCES) {
        error_setg(errp, "Only %d instances of HPET are allowed", HPET_MAX_INSTANCES);
        return;
    }
    // Claimed only after the checks above have passed, so a rejected device uses up no table
    // entry.
    s->hpet_id = hpet_fw_cfg.count++;
    for (int i = 0; i < HPET_NUM_IRQ_ROUTES; i++) {
        sysbus_init_irq(sbd, &s->irqs[i]);
    }
    // The whole array is set up, not just num_timers entries, so each slot has its host timer,
    // number and back pointer.
    for (int i = 0; i < HPET_MAX_TIMERS; i++) {
        HPETTimer *timer = &s->timer[i];
        timer->zuvo_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, hpet_timer, timer);
        timer->tn = (uint8_t)i;
        timer->state = s;
    }
    // Revision 1, 64-bit counter, legacy capable, vendor 0x8086, 10 ns.
    s->capability = 0x8086a001ULL | ((uint64_t)(s->num_timers - 1) << 8) |
                    ((uint64_t)(HPET_CLK_PERIOD * FS_PER_NS) << 32);
    zdev_init_gpio_in(dev, hpet_handle_legacy_irq, 2);
    zdev_init_gpio_out(dev, &s->pit_enabled, 1);
}

// ---- Saved state ----------------------------------------------------------------------------

static int hpet_pre_save(void *opaque)
{
    HPETState *s = static_cast<HPETState *>(opaque);
    if (hpet_enabled(s)) {
        // The running counter exists only as clock plus offset, so its present value is stored for
        // hpet_post_load, which needs it to extend the comparators.
        s->hpet_counter = hpet_get_ticks(s);
    }
    s->num_timers_save = s->num_timers;
    return 0;
}

// Listed in the fields ahead of the timer array, so a count that does not match is rejected before
// it is used as the length of that array.
static bool hpet_validate_num_timers(void *opaque, int)
{
    HPETState *s = static_cast<HPETState *>(opaque);
    return s->num_timers_save == s->num_timers;
}

static int hpet_post_load(void *opaque, int)
{
    HPETState *s = static_cast<HPETState *>(opaque);
    if (s->num_timers_save != s->num_timers) {
        return -EINVAL;
    }
    for (int i = 0; i < s->num_timers; i++) {
        // A timer's number indexes the status word and picks the legacy route.
        if (s->timer[i].tn != i) {
            zuvo_log_mask(LOG_GUEST_ERROR, "hpet: saved timer %d has number %u\n", i,
                          s->timer[i].tn);
            return -EINVAL;
        }
    }
    for (int i = 0; i < s->num_timers; i++) {
        HPETTimer *t = &s->timer[i];
        // cmp64 is not in the saved state; it is rebuilt from the comparator and the saved
        // counter. The deadline itself comes from the saved host timer, so nothing is armed here.
        t->cmp64 = hpet_calculate_cmp64(t, s->hpet_counter, t->cmp);
        // Not saved either. One second in the past keeps the minimum period from delaying the
        // first deadline computed after loading.
        t->last = (uint64_t)(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) - NANOSECONDS_PER_SECOND);
    }
    return 0;
}

// A stopped counter does not use the offset, and the next enable computes a new one, so it is sent
// only while enabled.
static bool hpet_offset_needed(void *opaque)
{
    return hpet_enabled(static_cast<HPETState *>(opaque));
}

// Sent only when the line is high; without the subsection the level keeps the 0 set by reset.
static bool hpet_rtc_irq_level_needed(void *opaque)
{
    return static_cast<HPETState *>(opaque)->rtc_irq_level != 0;
}

// The field tables below locate members with offsetof, which is guaranteed to work only for
// standard-layout types.
static_assert(std::is_standard_layout_v<HPETState>);
static_assert(std::is_standard_layout_v<HPETTimer>);

static const VMStateField vmstate_hpet_rtc_irq_level_fields[] = {
    VMSTATE_UINT8(rtc_irq_level, HPETState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_hpet_rtc_irq_level = {
    .name = "hpet/rtc_irq_level",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hpet_rtc_irq_level_needed,
    .fields = vmstate_hpet_rtc_irq_level_fields,
};

static const VMStateField vmstate_hpet_offset_fields[] = {
    VMSTATE_UINT64(hpet_offset, HPETState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_hpet_offset = {
    .name = "hpet/offset",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hpet_offset_needed,
    .fields = vmstate_hpet_offset_fields,
};

// The order of the entries is the order in the stream, so changing it breaks loading of existing
// state. wrap_flag is included because a timer saved before its wrap expiry still has the
// comparator stage to come.
static const VMStateField vmstate_hpet_timer_fields[] = {
    VMSTATE_UINT8(tn, HPETTimer),
    VMSTATE_UINT64(config, HPETTimer),
    VMSTATE_UINT64(cmp, HPETTimer),
    VMSTATE_UINT64(fsb, HPETTimer),
    VMSTATE_UINT64(period, HPETTimer),
    VMSTATE_UINT8(wrap_flag, HPETTimer),
    VMSTATE_TIMER_PTR(zuvo_timer, HPETTimer),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_hpet_timer = {
    .name = "hpet_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_hpet_timer_fields,
};

static const VMStateField vmstate_hpet_fields[] = {
    VMSTATE_UINT64(config, HPETState),
    VMSTATE_UINT64(isr, HPETState),
    VMSTATE_UINT64(hpet_counter, HPETState),
    VMSTATE_UINT8(num_timers_save, HPETState),
    VMSTATE_VALIDATE("num_timers must match", hpet_validate_num_timers),
    {.name = "timer",
     .offset = offsetof(HPETState, timer),
     .size = sizeof(HPETTimer),
     .num_indirect = {.offset = offsetof(HPETState, num_timers_save), .size = 1},
     .flags = VMS_STRUCT | VMS_VARRAY,
     .vmsd = &vmstate_hpet_timer},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_hpet_subsections[] = {
    &vmstate_hpet_rtc_irq_level,
    &vmstate_hpet_offset,
    nullptr,
};

const VMStateDescription vmstate_hpet = {
    .name = "hpet",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hpet_post_load,
    .pre_save = hpet_pre_save,
    .fields = vmstate_hpet_fields,
    .subsections = vmstate_hpet_subsections,
};

// ---- Type -----------------------------------------------------------------------------------

static const Property hpet_device_properties[] = {
    DEFINE_PROP_UINT8("timers", HPETState, num_timers, HPET_MIN_TIMERS),
    DEFINE_PROP_BIT("msi", HPETState, flags, HPET_MSI_SUPPORT, false),
    DEFINE_PROP_UINT32("hpet-intcap", HPETState, intcap, 0),
};

// The property defaults do not make a usable device on their own: hpet-intcap defaults to 0, which
// hpet_realize refuses, so whoever creates the device must set it.
static void hpet_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = hpet_realize;
    device_class_set_legacy_reset(dc, hpet_reset);
    dc->vmsd = &vmstate_hpet;
    device_class_set_props(dc, hpet_device_properties);
}

static void hpet_register_types(void)
{
    static const TypeInfo hpet_device_info = {
        .name = TYPE_HPET,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(HPETState),
        .instance_init = hpet_init,
        .class_init = hpet_device_class_init,
    };
    type_register_static(&hpet_device_info);
}

type_init(hpet_register_types)
