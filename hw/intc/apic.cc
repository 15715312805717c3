// The local APIC ("apic"): request, in-service and trigger-mode registers
// arbitrated against the task priority, the local vector table, the timer,
// IPIs through the command register, MSI reception and the x2APIC MSRs.
// Quirks kept on purpose: the delivery-status bit of the ICR never sets;
// MMIO reads of an APIC that is not an enabled xAPIC return all ones while
// MMIO writes still reach its registers; the window does not move with the
// base MSR.  A state change made off the CPU's own thread only raises the
// poll request: the interrupt decision is made on that thread.
#include "util/osdep.h"
#include "hw/pci/msi.h"
#include "hw/intc/apic.h"
#include "hw/intc/apic_internal.h"
#include "hw/intc/i8259.h"
#include "hw/intc/ioapic.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/core/zdev.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/gdbstub.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

#include <vector>

// Requests arrive from MSIs, inter-processor commands, the local vector table or the 8259, and the
// fixed ones end in apic_set_irq, which latches the vector and asks apic_update_irq to raise or
// drop the CPU's interrupt line. The CPU then calls apic_get_interrupt, which moves the vector
// from irr to isr, and an EOI write clears it and re-evaluates what is left. Senders find their
// targets through the shared local_apics table, indexed by initial APIC id. When a virtual APIC
// page is set, its TPR must be read in before a priority decision and the new state written back
// afterwards.
static void apic_update_irq(APICCommonState *s);

// ---- Bit sets -------------------------------------------------------------------------------

static inline void apic_set_bit(uint32_t *tab, unsigned index)
{
    // The upper bits of the index choose the word and the low five the bit: vector 0x41 is word 2,
    // bit 1. This is a plain read-modify-write, so callers must not race on the same word.
    tab[index >> 5] |= 1u << (index & 31);
}

static inline void apic_reset_bit(uint32_t *tab, unsigned index)
{
    tab[index >> 5] &= ~(1u << (index & 31));
}

static inline bool apic_get_bit(const uint32_t *tab, unsigned index)
{
    return tab[index >> 5] & (1u << (index & 31));
}

// Scans from the top word down, so the first nonzero word holds the answer. With tab[2] = 0x12 as
// the highest nonzero word, clz gives 27 and the result is 64 + 31 - 27 = 68. The zero test is
// required because __builtin_clz is undefined for 0; an empty set gives -1.
int apic_get_highest_vector(const uint32_t *tab)
{
    for (int i = 7; i >= 0; i--) {
        if (tab[i]) {
            return i * 32 + 31 - __builtin_clz(tab[i]);
        }
    }
    return -1;
}

static CPUState *apic_cpu(APICCommonState *s)
{
    return &s->cpu->parent_obj;
}

static bool apic_x2apic(const APICCommonState *s)
{
    return s->apicbase & MSR_IA32_APICBASE_EXTD;
}

// ---- Virtual APIC page ----------------------------------------------------------------------

void apic_sync_vapic(APICCommonState *s, int sync_type)
{
    if (!s->vapic_paddr) {
        return;
    }
    VAPICState vapic_state = {};
    // The read comes before any write, so with both directions requested the guest's own TPR is
    // picked up first and then written back rather than overwritten by a stale s->tpr.
    if (sync_type & SYNC_FROM_VAPIC) {
        address_space_read(&address_space_memory, s->vapic_paddr, MEMTXATTRS_UNSPECIFIED,
                           &vapic_state, sizeof(vapic_state));
        s->tpr = vapic_state.tpr;
    }
    if (!(sync_type & (SYNC_TO_VAPIC | SYNC_ISR_IRR_TO_VAPIC))) {
        return;
    }
    // By default only the bytes from isr up to, but not including, enabled are written. That is
    // all a sender on another thread may touch.
    size_t start = offsetof(VAPICState, isr);
    size_t length = offsetof(VAPICState, enabled) - start;
    if (sync_type & SYNC_TO_VAPIC) {
        // The whole page is the CPU's own: only its thread writes it.
        assert(zuvo_cpu_is_self(apic_cpu(s)));
        vapic_state.tpr = s->tpr;
        vapic_state.enabled = 1;
        start = 0;
        length = sizeof(VAPICState);
    }
    int vector = apic_get_highest_vector(s->isr);
    // The page gets only the priority class of the in-service vector, so 0x41 is stored as 0x40,
    // while irr below keeps the full vector. Zero stands for none in both.
    vapic_state.isr = vector < 0 ? 0 : (uint8_t)(vector & 0xf0);
    vapic_state.zero = 0;
    vector = apic_get_highest_vector(s->irr);
    vapic_state.irr = vector < 0 ? 0 : (uint8_t)vector;
    address_space_write_rom(&address_space_memory, s->vapic_paddr + start, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<uint8_t *>(&vapic_state) + start, length);
}

static void apic_vapic_base_update(APICCommonState *s)
{
    apic_sync_vapic(s, SYNC_TO_VAPIC);
}

// ---- Priority and requests ------------------------------------------------------------------

static int apic_ppr(APICCommonState *s)
{
    int isrv = apic_get_highest_vector(s->isr);
    if (isrv < 0) {
        isrv = 0;
    }
    int tpr = s->tpr >> 4;
    // The higher class wins, and a tie goes to the TPR with its low bits intact. TPR 0x35 with
    // vector 0x41 in service gives 0x40; TPR 0x45 with the same vector gives 0x45.
    return tpr >= (isrv >> 4) ? s->tpr : (isrv & 0xf0);
}

int apic_get_ppr(DeviceState *dev)
{
    return apic_ppr(APIC_COMMON(dev));
}

// The deliverable vector: 0 for none, -1 when held back by the priority.
static int apic_irq_pending(APICCommonState *s)
{
    if (!(s->spurious_vec & APIC_SPURIO_ENABLED)) {
        return 0;
    }
    int irrv = apic_get_highest_vector(s->irr);
    if (irrv < 0) {
        return 0;
    }
    int ppr = apic_ppr(s);
    // A request must be in a strictly higher class than the processor priority. At priority 0x40,
    // vector 0x4f is held back and 0x51 passes. A priority of exactly 0 blocks nothing.
    if (ppr && (irrv & 0xf0) <= (ppr & 0xf0)) {
        return -1;
    }
    return irrv;
}

// Reports the highest requested vector without regard to priority or the software enable bit; -1
// means either no request or no device.
int apic_get_highest_priority_irr(DeviceState *dev)
{
    if (!dev) {
        return -1;
    }
    return apic_get_highest_vector(APIC_COMMON(dev)->irr);
}

// Says whether the 8259 may interrupt this CPU. The LINT0 mask counts only while the APIC is
// globally enabled. A result of 1 also proves that isa_pic exists, which is why callers compare
// with 1 before they ask for its output.
int apic_accept_pic_intr(DeviceState *dev)
{
    if (!dev) {
        return -1;
    }
    APICCommonState *s = APIC_COMMON(dev);
    uint32_t lvt0 = s->lvt[APIC_LVT_LINT0];
    if ((s->apicbase & MSR_IA32_APICBASE_ENABLE) && (lvt0 & APIC_LVT_MASKED)) {
        return 0;
    }
    return isa_pic != nullptr;
}

// Recomputes the CPU's interrupt line from the current state, so it has to follow each change to
// irr, isr, TPR or the enable bit that may alter the outcome.
static void apic_update_irq(APICCommonState *s)
{
    CPUState *cpu = apic_cpu(s);
    if (!zuvo_cpu_is_self(cpu)) {
        // Another thread cannot settle the line itself; the poll request makes the target CPU come
        // back through apic_poll_irq and decide there.
        cpu_interrupt(cpu, CPU_INTERRUPT_POLL);
    } else if (apic_irq_pending(s) > 0) {
        cpu_interrupt(cpu, CPU_INTERRUPT_HARD);
    } else if (apic_accept_pic_intr(&s->parent_obj) != 1 || !pic_get_output(isa_pic)) {
        // CPU_INTERRUPT_HARD is shared with the 8259, so it is dropped only when the APIC has
        // nothing deliverable and the 8259 is not asserting an output this CPU accepts. Vectors
        // held back by priority (-1) also end up here.
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_HARD);
    }
}

// The second half of an off-thread request. It must run on the CPU's own thread, otherwise
// apic_update_irq would merely raise the poll request again. The TPR is fetched first because the
// guest may have changed it in the page.
void apic_poll_irq(DeviceState *dev)
{
    if (!dev) {
        return;
    }
    APICCommonState *s = APIC_COMMON(dev);
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    apic_update_irq(s);
}

static void apic_set_irq(APICCommonState *s, int vector_num, int trigger_mode)
{
    // Tested before the bit is set: a vector already waiting in irr is reported as not newly
    // delivered, since repeats merge into one request until it is acknowledged.
    kvm_report_irq_delivered(!apic_get_bit(s->irr, vector_num));
    apic_set_bit(s->irr, vector_num);
    // The trigger mode is recorded with each request because apic_eoi later reads it to decide
    // whether the I/O APIC must be told.
    if (trigger_mode) {
        apic_set_bit(s->tmr, vector_num);
    } else {
        apic_reset_bit(s->tmr, vector_num);
    }
    if (s->vapic_paddr) {
        // Uses the partial write because this function may run on a sender's thread, where
        // SYNC_TO_VAPIC would fail its assertion. The TPR is then read back so the decision below
        // uses the guest's latest value.
        apic_sync_vapic(s, SYNC_ISR_IRR_TO_VAPIC);
        apic_sync_vapic(s, SYNC_FROM_VAPIC);
    }
    apic_update_irq(s);
}

// Finishes the highest in-service vector; the written value plays no part. An EOI with nothing in
// service is ignored. Clearing the isr bit can lower the processor priority, so the closing
// apic_update_irq may release a vector that was held back.
static void apic_eoi(APICCommonState *s)
{
    int isrv = apic_get_highest_vector(s->isr);
    if (isrv < 0) {
        return;
    }
    apic_reset_bit(s->isr, isrv);
    // Only level-triggered vectors are broadcast, and only while the directed-EOI bit in the
    // spurious register is clear.
    if (!(s->spurious_vec & APIC_SV_DIRECTED_IO) && apic_get_bit(s->tmr, isrv)) {
        ioapic_eoi_broadcast(isrv);
    }
    apic_sync_vapic(s, SYNC_FROM_VAPIC | SYNC_TO_VAPIC);
    apic_update_irq(s);
}

// ---- Local delivery and the 8259 ------------------------------------------------------------

static void apic_local_deliver(APICCommonState *s, int vector)
{
    uint32_t lvt = s->lvt[vector];
    trace_apic_local_deliver(vector, (lvt >> APIC_LVT_DELIV_MOD_SHIFT) & 7);
    if (lvt & APIC_LVT_MASKED) {
        return;
    }
    CPUState *cpu = apic_cpu(s);
    switch ((lvt >> APIC_LVT_DELIV_MOD_SHIFT) & 7) {
    case APIC_DM_SMI:
        cpu_interrupt(cpu, CPU_INTERRUPT_SMI);
        break;
    case APIC_DM_NMI:
        cpu_interrupt(cpu, CPU_INTERRUPT_NMI);
        break;
    case APIC_DM_EXTINT:
        // Nothing is latched in irr for ExtINT. The line is raised, and apic_get_interrupt later
        // returns -1 so that its caller turns to the 8259 for the vector.
        cpu_interrupt(cpu, CPU_INTERRUPT_HARD);
        break;
    case APIC_DM_FIXED: {
        int trigger_mode = APIC_TRIGGER_EDGE;
        // The level bit is honoured for the two LINT pins only; other entries, such as the timer,
        // are delivered as edge even if it is set.
        if ((vector == APIC_LVT_LINT0 || vector == APIC_LVT_LINT1) &&
            (lvt & APIC_LVT_LEVEL_TRIGGER)) {
            trigger_mode = APIC_TRIGGER_LEVEL;
        }
        apic_set_irq(s, lvt & 0xff, trigger_mode);
        break;
    }
    default:
        break;
    }
}

void apic_deliver_pic_intr(DeviceState *dev, int level)
{
    // A CPU without an APIC takes the 8259's line directly.
    if (!dev) {
        return;
    }
    APICCommonState *s = APIC_COMMON(dev);
    if (level) {
        apic_local_deliver(s, APIC_LVT_LINT0);
        return;
    }
    uint32_t lvt = s->lvt[APIC_LVT_LINT0];
    switch ((lvt >> APIC_LVT_DELIV_MOD_SHIFT) & 7) {
    case APIC_DM_FIXED:
        // An edge request stays latched once the line falls, whereas a level request that has not
        // been acknowledged is withdrawn with it.
        if (!(lvt & APIC_LVT_LEVEL_TRIGGER)) {
            break;
        }
        apic_reset_bit(s->irr, lvt & 0xff);
        apic_update_irq(s);
        break;
    case APIC_DM_EXTINT:
        // With ExtINT the line going low may leave no reason for CPU_INTERRUPT_HARD, so it is
        // evaluated again.
        apic_update_irq(s);
        break;
    default:
        break;
    }
}

// Delivers LINT0 when the 8259 pair's output is high and the APIC takes it.
static bool apic_check_pic(APICCommonState *s)
{
    if (apic_accept_pic_intr(&s->parent_obj) != 1 || !pic_get_output(isa_pic)) {
        return false;
    }
    apic_local_deliver(s, APIC_LVT_LINT0);
    return true;
}

static void apic_external_nmi(APICCommonState *s)
{
    apic_local_deliver(s, APIC_LVT_LINT1);
}

// ---- Destinations and bus delivery ----------------------------------------------------------

using ApicMask = std::vector<uint32_t>;

// Calls f for each set bit that has an APIC behind it. Clearing the lowest set bit each round
// visits a word such as 0xa as bits 1 and 3; bit 3 of word 1 is slot 35. Empty slots are skipped,
// so broadcast masks may have bits set for absent APICs.
template <typename F> static void foreach_apic(const ApicMask &mask, F f)
{
    for (uint32_t i = 0; i < max_apic_words; i++) {
        uint32_t w = mask[i];
        while (w) {
            unsigned j = __builtin_ctz(w);
            w &= w - 1;
            APICCommonState *apic = local_apics[i * 32 + j];
            if (apic) {
                f(apic);
            }
        }
    }
}

static void apic_set_all(uint32_t *deliver_bitmask)
{
    memset(deliver_bitmask, 0xff, max_apic_words * sizeof(uint32_t));
}

static bool apic_match_logical(const APICCommonState *apic, uint32_t dest)
{
    if (apic_x2apic(apic)) {
        // The upper half must name the same cluster and the lower half share a member bit.
        // Destination 0x00020005 matches an APIC with 0x00020001, but not one with 0x00030001.
        return (dest >> 16) == (apic->extended_log_dest >> 16) &&
               (dest & apic->extended_log_dest & 0xffff);
    }
    uint8_t d = dest & 0xff;
    if (apic->dest_mode == APIC_DESTMODE_FLAT) {
        return d & apic->log_dest;
    }
    if (apic->dest_mode == APIC_DESTMODE_CLUSTER) {
        // The high nibble selects the cluster, 0xf meaning all clusters, and the low nibble the
        // members. Destination 0x23 reaches a log_dest of 0x21 but not 0x24.
        return ((d >> 4) == 0xf || (d >> 4) == (apic->log_dest >> 4)) &&
               (d & apic->log_dest & 0x0f);
    }
    return false;
}

// Fills a caller-owned array of max_apic_words words, cleared first. A dest_mode of 0 is physical,
// anything else logical. Bits stand for slots in local_apics, not for the guest-writable xAPIC id,
// so the result can index the table directly.
void apic_get_delivery_bitmask(uint32_t *deliver_bitmask, uint32_t dest, uint8_t dest_mode)
{
    memset(deliver_bitmask, 0, max_apic_words * sizeof(uint32_t));
    if (dest == 0xffffffff && !dest_mode) {
        apic_set_all(deliver_bitmask);
        return;
    }
    for (uint32_t i = 0; i < max_apics; i++) {
        const APICCommonState *apic = local_apics[i];
        if (!apic) {
            continue;
        }
        bool x2 = apic_x2apic(apic);
        bool match;
        if (!dest_mode) {
            // An x2APIC compares the full 32-bit id, while an xAPIC looks at the low byte and
            // takes 0xff as broadcast. Destination 0xff therefore reaches every xAPIC but only the
            // x2APIC whose id is 255.
            match =
                x2 ? dest == apic->initial_apic_id : (apic->id == (dest & 0xff) || dest == 0xff);
        } else if (dest == 0xffffffff && x2) {
            match = true;
        } else {
            match = apic_match_logical(apic, dest);
        }
        if (match) {
            apic_set_bit(deliver_bitmask, i);
        }
    }
}

static void apic_bus_deliver(const ApicMask &mask, uint8_t delivery_mode, uint8_t vector_num,
                             uint8_t trigger_mode)
{
    switch (delivery_mode) {
    case APIC_DM_LOWPRI:
        for (uint32_t i = 0; i < max_apic_words; i++) {
            if (mask[i]) {
                // Lowest-priority delivery has a single recipient, taken here as the lowest set
                // bit of the mask: if mask[0] is 0 and mask[1] is 8, that is slot 35.
                APICCommonState *apic = local_apics[i * 32 + __builtin_ctz(mask[i])];
                if (apic) {
                    apic_set_irq(apic, vector_num, trigger_mode);
                }
                return;
            }
        }
        return;
    case APIC_DM_FIXED:
    // ExtINT sent over the bus is latched as a normal vector, unlike ExtINT from the local vector
    // table. SIPI has no case here, so one sent as an MSI is ignored; apic_deliver handles it
    // before calling this function.
    case APIC_DM_EXTINT:
        foreach_apic(mask,
                     [&](APICCommonState *apic) { apic_set_irq(apic, vector_num, trigger_mode); });
        return;
    case APIC_DM_SMI:
        foreach_apic(mask,
                     [](APICCommonState *a) { cpu_interrupt(apic_cpu(a), CPU_INTERRUPT_SMI); });
        return;
    case APIC_DM_NMI:
        foreach_apic(mask,
                     [](APICCommonState *a) { cpu_interrupt(apic_cpu(a), CPU_INTERRUPT_NMI); });
        return;
    case APIC_DM_INIT:
        foreach_apic(mask,
                     [](APICCommonState *a) { cpu_interrupt(apic_cpu(a), CPU_INTERRUPT_INIT); });
        return;
    default:
        return;
    }
}

static void apic_deliver(APICCommonState *s, uint32_t dest, uint8_t dest_mode,
                         uint8_t delivery_mode, uint8_t vector_num, uint8_t trigger_mode)
{
    ApicMask mask(max_apic_words);
    // The shorthand is read from icr[0], so the register must be stored before this call. Any
    // value but 0 overrides dest and dest_mode: 1 is the sender, 2 is everyone, 3 is everyone but
    // the sender.
    switch ((s->icr[0] >> APIC_ICR_SHORTHAND_SHIFT) & 3) {
    case 0:
        apic_get_delivery_bitmask(mask.data(), dest, dest_mode);
        break;
    case 1:
        apic_set_bit(mask.data(), s->initial_apic_id);
        break;
    case 2:
        apic_set_all(mask.data());
        break;
    case 3:
        apic_set_all(mask.data());
        apic_reset_bit(mask.data(), s->initial_apic_id);
        break;
    }
    switch (delivery_mode) {
    case APIC_DM_INIT:
        // INIT level de-assert only synchronises the arbitration ids.
        if ((s->icr[0] & APIC_ICR_TRIGGER_LEVEL) && !(s->icr[0] & APIC_ICR_LEVEL_ASSERT)) {
            foreach_apic(mask, [](APICCommonState *a) { a->arb_id = a->id; });
            return;
        }
        break;
    case APIC_DM_SIPI:
        foreach_apic(mask, [&](APICCommonState *a) {
            // The vector is stored before the interrupt is raised, because apic_sipi on the target
            // reads it to compute the start address.
            a->sipi_vector = vector_num;
            cpu_interrupt(apic_cpu(a), CPU_INTERRUPT_SIPI);
        });
        return;
    default:
        break;
    }
    apic_bus_deliver(mask, delivery_mode, vector_num, trigger_mode);
}

void apic_send_msi(MSIMessage *msi)
{
    uint64_t addr = msi->address;
    uint32_t data = msi->data;
    // The low eight destination bits come from address bits 12 to 19 and the upper ones from the
    // high half. Address 0xfee01004 gives destination 1 in logical mode; 0x100fee02000 gives 0x102
    // in physical mode.
    uint32_t dest = (uint32_t)(addr >> 32) | ((addr >> 12) & 0xff);
    uint8_t dest_mode = (addr >> 2) & 1;
    uint8_t vector = data & 0xff;
    uint8_t delivery = (data >> 8) & 7;
    uint8_t trigger_mode = (data >> 15) & 1;
    trace_apic_deliver_irq(dest, dest_mode, delivery, vector, trigger_mode);
    if (!local_apics) {
        return;
    }
    ApicMask mask(max_apic_words);
    apic_get_delivery_bitmask(mask.data(), dest, dest_mode);
    apic_bus_deliver(mask, delivery, vector, trigger_mode);
}

// ---- Acknowledge and start-up ---------------------------------------------------------------

int apic_get_interrupt(DeviceState *dev)
{
    if (!dev) {
        return -1;
    }
    APICCommonState *s = APIC_COMMON(dev);
    if (!(s->spurious_vec & APIC_SPURIO_ENABLED)) {
        return -1;
    }
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    int intno = apic_irq_pending(s);
    // An ExtINT from the 8259 ignores the priority: the caller takes it first.
    if (intno == 0 || apic_check_pic(s)) {
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        return -1;
    }
    // The line was raised, but the priority has since risen above the request. The CPU still needs
    // a vector, so it gets the spurious one; isr stays unchanged and the real request remains in
    // irr.
    if (intno < 0) {
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        return s->spurious_vec & 0xff;
    }
    apic_reset_bit(s->irr, intno);
    apic_set_bit(s->isr, intno);
    apic_sync_vapic(s, SYNC_TO_VAPIC);
    // Taking a vector raises the processor priority. With 0x51 now in service and 0x41 still
    // waiting, the line drops until the EOI, unless the 8259 holds it.
    apic_update_irq(s);
    return intno;
}

void apic_sipi(DeviceState *dev)
{
    if (!dev) {
        return;
    }
    APICCommonState *s = APIC_COMMON(dev);
    // Only a CPU waiting for start-up reacts, and the flag is cleared at the end, so a repeated
    // SIPI does not restart a running CPU.
    if (!s->wait_for_sipi) {
        return;
    }
    CPUX86State *env = &s->cpu->env;
    // The vector is a page number: 0x9a gives selector 0x9a00 and base 0x9a000, and with eip at 0
    // execution begins at 0x9a000.
    cpu_x86_load_seg_cache(env, R_CS, s->sipi_vector << 8, (uint32_t)s->sipi_vector << 12,
                           env->segs[R_CS].limit, env->segs[R_CS].flags);
    env->eip = 0;
    apic_cpu(s)->halted = false;
    s->wait_for_sipi = 0;
}

// ---- Registers ------------------------------------------------------------------------------

int apic_register_read(APICCommonState *s, int index, uint64_t *value)
{
    uint32_t val = 0;
    int ret = 0;
    bool x2 = apic_x2apic(s);
    switch (index) {
    case APIC_REG_ID:
        val = x2 ? s->initial_apic_id : (uint32_t)s->id << 24;
        break;
    case APIC_REG_VERSION:
        // Bits 16 and up hold the index of the last local vector table entry, hence the count
        // minus one.
        val = s->version | ((APIC_LVT_NB - 1) << 16);
        break;
    case APIC_REG_TPR:
        apic_sync_vapic(s, SYNC_FROM_VAPIC);
        if (apic_report_tpr_access) {
            cpu_report_tpr_access(&s->cpu->env, TPR_ACCESS_READ);
        }
        val = s->tpr;
        break;
    case APIC_REG_APR:
    case APIC_REG_EOI:
        break;
    case APIC_REG_PPR:
        val = apic_ppr(s);
        break;
    case APIC_REG_LDR:
        val = x2 ? s->extended_log_dest : (uint32_t)s->log_dest << 24;
        break;
    case APIC_REG_DFR:
        if (x2) {
            ret = -1;
        } else {
            val = ((uint32_t)s->dest_mode << 28) | 0x0fffffff;
        }
        break;
    case APIC_REG_SVR:
        val = s->spurious_vec;
        break;
    case APIC_REG_ISR ... APIC_REG_ISR + 7:
        // The low three index bits pick one of the eight words, which works as long as each bank
        // starts at a multiple of 8.
        val = s->isr[index & 7];
        break;
    case APIC_REG_TMR ... APIC_REG_TMR + 7:
        val = s->tmr[index & 7];
        break;
    case APIC_REG_IRR ... APIC_REG_IRR + 7:
        val = s->irr[index & 7];
        break;
    case APIC_REG_ESR:
        val = s->esr;
        break;
    case APIC_REG_ICR_LOW:
    case APIC_REG_ICR_HIGH:
        val = s->icr[index & 1];
        break;
    case APIC_REG_LVT ... APIC_REG_LVT + APIC_LVT_NB - 1:
        val = s->lvt[index - APIC_REG_LVT];
        break;
    case APIC_REG_INITIAL_COUNT:
        val = s->initial_count;
        break;
    case APIC_REG_CURRENT_COUNT:
        val = apic_get_current_count(&s->parent_obj);
        break;
    case APIC_REG_DIVIDE:
        val = s->divide_conf;
        break;
    default:
        s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
        ret = -1;
        break;
    }
    trace_apic_register_read(index, val);
    *value = val;
    return ret;
}

// Returns -1 for an access the current mode or the register map does not allow; read-only
// registers swallow the write and return 0. The clock is sampled once so the load time and the
// timer calculation share the same instant.
int apic_register_write(APICCommonState *s, int index, uint64_t val)
{
    bool x2 = apic_x2apic(s);
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    trace_apic_register_write(index, val);
    switch (index) {
    case APIC_REG_ID:
        if (x2) {
            return -1;
        }
        s->id = (uint8_t)(val >> 24);
        break;
    case APIC_REG_TPR:
        if (apic_report_tpr_access) {
            cpu_report_tpr_access(&s->cpu->env, TPR_ACCESS_WRITE);
        }
        s->tpr = (uint8_t)val;
        // The page must receive the new TPR before anything reads it back, or the next
        // SYNC_FROM_VAPIC would restore the old value.
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        apic_update_irq(s);
        break;
    case APIC_REG_VERSION:
    case APIC_REG_APR:
    case APIC_REG_PPR:
        break;
    case APIC_REG_EOI:
        apic_eoi(s);
        break;
    case APIC_REG_LDR:
        if (x2) {
            return -1;
        }
        s->log_dest = (uint8_t)(val >> 24);
        break;
    case APIC_REG_DFR:
        if (x2) {
            return -1;
        }
        s->dest_mode = (uint8_t)((uint32_t)val >> 28);
        break;
    case APIC_REG_SVR:
        s->spurious_vec = val & 0x1ff;
        apic_update_irq(s);
        break;
    case APIC_REG_ISR ... APIC_REG_IRR + 7:
    case APIC_REG_ESR:
    case APIC_REG_CURRENT_COUNT:
        break;
    case APIC_REG_ICR_LOW: {
        uint32_t dest;
        // An x2APIC write carries destination and command together in 64 bits. In xAPIC mode the
        // low write sends, so the high half must be written first: 0x03000000, then 0x4041, sends
        // fixed vector 0x41 to destination 3.
        if (x2) {
            s->icr[1] = (uint32_t)(val >> 32);
            dest = s->icr[1];
        } else {
            dest = (s->icr[1] >> 24) & 0xff;
        }
        s->icr[0] = (uint32_t)val;
        apic_deliver(s, dest, (s->icr[0] >> 11) & 1, (s->icr[0] >> 8) & 7, s->icr[0] & 0xff,
                     (s->icr[0] >> 15) & 1);
        break;
    }
    case APIC_REG_ICR_HIGH:
        if (x2) {
            return -1;
        }
        s->icr[1] = (uint32_t)val;
        break;
    case APIC_REG_LVT ... APIC_REG_LVT + APIC_LVT_NB - 1: {
        int n = index - APIC_REG_LVT;
        s->lvt[n] = (uint32_t)val;
        if (n == APIC_LVT_TIMER) {
            apic_next_timer(s, now);
        } else if (n == APIC_LVT_LINT0 && apic_check_pic(s)) {
            apic_update_irq(s);
        }
        break;
    }
    case APIC_REG_INITIAL_COUNT:
        s->initial_count = (uint32_t)val;
        // Both the count and its load time are stored before apic_next_timer runs, since that call
        // is handed only the state and the current time.
        s->initial_count_load_time = now;
        apic_next_timer(s, now);
        break;
    case APIC_REG_DIVIDE: {
        s->divide_conf = val & 0xb;
        // The divider is encoded in bits 0, 1 and 3, so bit 3 is moved down next to the others. A
        // value of 0 gives shift 1 (divide by 2), 3 gives shift 4 (divide by 16), and 0xb gives v
        // = 7, which wraps to shift 0 (divide by 1).
        int v = (s->divide_conf & 3) | ((s->divide_conf >> 1) & 4);
        s->count_shift = (v + 1) & 7;
        break;
    }
    case APIC_REG_SELF_IPI:
        if (!x2) {
            return -1;
        }
        apic_set_irq(s, val & 0xff, APIC_TRIGGER_EDGE);
        break;
    default:
        s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
        return -1;
    }
    return 0;
}

static uint64_t apic_mem_read(void *, hwaddr addr, unsigned size)
{
    if (size < 4) {
        return 0;
    }
    // One region serves all CPUs: the APIC is that of the CPU making the access, and the opaque
    // pointer is not used. Outside CPU context there may be none.
    DeviceState *dev = cpu_get_current_apic();
    if (!dev) {
        return UINT32_MAX;
    }
    APICCommonState *s = APIC_COMMON(dev);
    if ((s->apicbase & (MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_EXTD)) !=
        MSR_IA32_APICBASE_ENABLE) {
        return UINT32_MAX;
    }
    uint64_t val;
    apic_register_read(s, (addr >> 4) & 0xff, &val);
    return val;
}

static void apic_mem_write(void *, hwaddr addr, uint64_t val, unsigned size)
{
    if (size < 4) {
        return;
    }
    if (addr > 0xfff || addr <= 0xf) {
        // The MSI window shares the region with the registers.
        MSIMessage msi = {.address = addr, .data = (uint32_t)val};
        apic_send_msi(&msi);
        return;
    }
    DeviceState *dev = cpu_get_current_apic();
    if (!dev) {
        return;
    }
    apic_register_write(APIC_COMMON(dev), (addr >> 4) & 0xff, val);
}

static const MemoryRegionOps apic_io_ops = {
    .read = apic_mem_read,
    .write = apic_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

int apic_msr_read(DeviceState *dev, int index, uint64_t *val)
{
    if (!dev || !is_x2apic_mode(dev)) {
        return -1;
    }
    return apic_register_read(APIC_COMMON(dev), index, val);
}

int apic_msr_write(DeviceState *dev, int index, uint64_t val)
{
    if (!dev || !is_x2apic_mode(dev)) {
        return -1;
    }
    return apic_register_write(APIC_COMMON(dev), index, val);
}

// ---- Class operations -----------------------------------------------------------------------

static int apic_set_base(APICCommonState *s, uint64_t val)
{
    const uint64_t en = MSR_IA32_APICBASE_ENABLE, extd = MSR_IA32_APICBASE_EXTD;
    bool has_x2apic = cpu_has_x2apic_feature(&s->cpu->env);
    bool enabled = s->apicbase & en, x2 = s->apicbase & extd;
    if ((val & extd) && !has_x2apic) {
        return -1;
    }
    if ((val & extd) && !(val & en)) {
        return -1;
    }
    // x2APIC mode can be entered only from enabled xAPIC mode, and the check below forbids going
    // straight back: the guest has to disable the APIC first.
    if (!enabled && !x2 && (val & en) && (val & extd)) {
        return -1;
    }
    if (enabled && x2 && (val & en) && !(val & extd)) {
        return -1;
    }
    // The BSP flag survives whatever the guest writes, and the old enable bit is kept for the
    // steps below. EXTD is not carried over; it is set again further down if val asks for it.
    s->apicbase = (uint32_t)((val & 0xfffff000) |
                             (s->apicbase & (MSR_IA32_APICBASE_BSP | MSR_IA32_APICBASE_ENABLE)));
    if (!(val & en)) {
        s->apicbase &= ~MSR_IA32_APICBASE_ENABLE;
        cpu_clear_apic_feature(&s->cpu->env);
        // Clearing the software enable stops apic_irq_pending from offering vectors, and a later
        // global enable does not restore it: the guest must write the spurious register again.
        s->spurious_vec &= ~APIC_SPURIO_ENABLED;
    } else if (!enabled) {
        s->apicbase |= MSR_IA32_APICBASE_ENABLE;
        cpu_set_apic_feature(&s->cpu->env);
    }
    if (has_x2apic && !(s->apicbase & MSR_IA32_APICBASE_EXTD) && (val & extd)) {
        s->apicbase |= MSR_IA32_APICBASE_EXTD;
        s->log_dest = (uint8_t)(1u << (s->initial_apic_id & 0xf));
    }
    return 0;
}

static void apic_set_tpr(APICCommonState *s, uint8_t val)
{
    // Updates from CR8 are ignored while the virtual APIC page is in use.
    if (s->vapic_paddr) {
        return;
    }
    // CR8 holds only the priority class, so 3 becomes TPR 0x30; apic_get_tpr does the reverse and
    // loses the low four bits.
    s->tpr = (uint8_t)((val & 0x0f) << 4);
    apic_update_irq(s);
}

static uint8_t apic_get_tpr(APICCommonState *s)
{
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    return s->tpr >> 4;
}

static void apic_timer(void *opaque)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    apic_local_deliver(s, APIC_LVT_TIMER);
    // The next period is counted from the time this one was due, not from the current clock, so a
    // late callback does not make the timer drift.
    apic_next_timer(s, s->next_time);
}

// Pulls the guest's latest TPR out of the page so that the saved state does not hold an older
// copy.
static void apic_pre_save(APICCommonState *s)
{
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
}

static void apic_post_load(APICCommonState *s)
{
    // An expiry of -1 means the timer was not armed. It is then deleted explicitly, because the
    // state may be loaded into a device whose timer is already running.
    if (s->timer_expiry != -1) {
        timer_mod(s->timer, s->timer_expiry);
    } else {
        timer_del(s->timer);
    }
}

static void apic_realize(DeviceState *dev, Error **)
{
    APICCommonState *s = APIC_COMMON(dev);
    memory_region_init_io(&s->io_memory, OBJECT(s), &apic_io_ops, s, "apic-msi", APIC_SPACE_SIZE);
    // A device's MSI write lands here from inside another device's handler.
    s->io_memory.disable_reentrancy_guard = true;
    s->timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, apic_timer, s);
    // From here on other APICs and MSIs can reach this one, so it comes after the timer has been
    // created.
    local_apics[s->initial_apic_id] = s;
    // Messages written into the window reach a CPU.
    msi_nonbroken = true;
}

static void apic_unrealize(DeviceState *dev)
{
    APICCommonState *s = APIC_COMMON(dev);
    timer_free(s->timer);
    s->timer = nullptr;
    // The slot is cleared only if it still points to this device, so removing it cannot unhook
    // another APIC registered under the same id.
    if (local_apics && s->initial_apic_id < max_apics && local_apics[s->initial_apic_id] == s) {
        local_apics[s->initial_apic_id] = nullptr;
    }
}

// Fills in the hooks of the common class, which is how the static functions above are reached from
// outside this file.
static void apic_class_init(ObjectClass *klass, const void *)
{
    APICCommonClass *k = APIC_COMMON_CLASS(klass);
    k->realize = apic_realize;
    k->unrealize = apic_unrealize;
    k->set_base = apic_set_base;
    k->set_tpr = apic_set_tpr;
    k->get_tpr = apic_get_tpr;
    k->vapic_base_update = apic_vapic_base_update;
    k->external_nmi = apic_external_nmi;
    k->pre_save = apic_pre_save;
    k->post_load = apic_post_load;
    k->send_msi = apic_send_msi;
}

static void apic_register_types(void)
{
    static const TypeInfo apic_type = {
        .name = TYPE_APIC,
        .parent = TYPE_APIC_COMMON,
        .instance_size = sizeof(APICCommonState),
        .class_init = apic_class_init,
    };
    type_register_static(&apic_type);
}

type_init(apic_register_types)
