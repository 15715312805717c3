// The EHCI controller core: registers, root ports and the hand-off of
// ports to companion controllers, interrupts with the interrupt threshold,
// the frame index and the work routine that drives both schedules, reset,
// the run-state handler and the saved state.
//
// The schedules themselves (hcd-ehci-sched.cc) are guest memory; this file
// only decides when they are walked and how much virtual time one run of
// the work routine may catch up.
#include "util/osdep.h"
#include "hw/usb/hcd-ehci.h"
#include "hw/core/irq.h"
#include "migration/vmstate.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "trace/trace-hw_usb.h"

namespace
{
// Indexed by register offset divided by four. The null entry leaves a hole, so offset 0x10 falls
// through to "unknown" in addr2str; CONFIGFLAG lies beyond the table and is matched separately
// there.
const char *ehci_mmio_names[] = {
    "USBCMD", "USBSTS", "USBINTR", "FRINDEX", nullptr, "P-LIST BASE", "A-LIST ADDR",
};

const char *addr2str(hwaddr addr)
{
    if (addr / 4 < ARRAY_SIZE(ehci_mmio_names) && ehci_mmio_names[addr / 4]) {
        return ehci_mmio_names[addr / 4];
    }
    if (addr == CONFIGFLAG) {
        return "CONFIGFLAG";
    }
    return "unknown";
}

// Bit i of the mask selects names[i], so mask 0x1000 is traced as HALT. Bits 6 to 11 have no name
// and are passed over silently.
void ehci_trace_usbsts(uint32_t mask, int state)
{
    static const char *const names[16] = {
        "INT",   "ERRINT", "PCD",   "FLR",   "HSE",  "IAA", nullptr, nullptr,
        nullptr, nullptr,  nullptr, nullptr, "HALT", "REC", "PSS",   "ASS",
    };
    for (int i = 0; i < 16; i++) {
        if ((mask & (1u << i)) && names[i]) {
            trace_usb_ehci_usbsts(names[i], state);
        }
    }
}

void ehci_set_usbsts(EHCIState *s, uint32_t mask)
{
    // The early return needs every bit of the mask to be set already. With a mixed mask the trace
    // also names bits that were set before.
    if ((s->usbsts & mask) == mask) {
        return;
    }
    ehci_trace_usbsts(mask, 1);
    s->usbsts |= mask;
}

void ehci_clear_usbsts(EHCIState *s, uint32_t mask)
{
    if ((s->usbsts & mask) == 0) {
        return;
    }
    ehci_trace_usbsts(mask, 0);
    s->usbsts &= ~mask;
}

// The line is a level, recomputed from scratch from status and enable bits, so a caller that
// changes usbsts has to call this afterwards for the change to reach the guest.
void ehci_update_irq(EHCIState *s)
{
    int level = (s->usbsts & s->usbintr & USBINTR_MASK) != 0;
    trace_usb_ehci_irq(level, s->frindex, s->usbsts, s->usbintr);
    zuvo_set_irq(s->irq, level);
}

// Interrupt bits held back until the threshold has passed.
void ehci_raise_irq_pending(EHCIState *s, uint32_t intr)
{
    // Bits accumulate by OR, so the same event raised twice before a commit reaches the guest as
    // one interrupt.
    s->usbsts_pending |= intr;
}

// Moves all pending bits into usbsts in one step once the frame index has reached usbsts_frindex,
// then sets the next allowed commit. With the reset threshold of 8, a commit at index 100 moves
// the mark to 108, and an interrupt raised at 104 waits until 108.
void ehci_commit_irq(EHCIState *s)
{
    if (!s->usbsts_pending) {
        return;
    }
    // This plain comparison works across the 14-bit wrap because ehci_update_frindex shifts
    // usbsts_frindex down together with frindex.
    if (s->usbsts_frindex > s->frindex) {
        return;
    }
    // The threshold is eight bits wide and counted in micro-frames, so the mark can lie at most
    // 0xff past frindex. usb_ehci_post_load relies on that limit.
    uint32_t itc = (s->usbcmd >> USBCMD_ITC_SH) & 0xff;
    s->usbsts |= s->usbsts_pending;
    s->usbsts_pending = 0;
    s->usbsts_frindex = s->frindex + itc;
    ehci_update_irq(s);
}

// Clearing the run bit does not halt at once: HALT appears when both schedules are inactive.
// ehci_set_state calls this again whenever a schedule becomes inactive, which completes a stop
// that was still waiting for a walk to finish.
void ehci_update_halt(EHCIState *s)
{
    if (s->usbcmd & USBCMD_RUNSTOP) {
        ehci_clear_usbsts(s, USBSTS_HALT);
    } else if (s->astate == EST_INACTIVE && s->pstate == EST_INACTIVE) {
        ehci_set_usbsts(s, USBSTS_HALT);
    }
}

// Advances the 14-bit index by any number of micro-frames. A stopped controller keeps its index
// unless the periodic schedule is still winding down.
void ehci_update_frindex(EHCIState *s, uint64_t uframes)
{
    if (!ehci_enabled(s) && s->pstate == EST_INACTIVE) {
        return;
    }
    // The frame-list-rollover interrupt comes once per pass over the list.
    if ((s->frindex & 0x1fff) + uframes > 0x1fff) {
        // One pass is 1024 frames of 8 micro-frames, or 0x2000. Going from 0x1fff by one gives
        // 0x2000 and raises the interrupt; a jump across several passes raises it once.
        ehci_raise_irq(s, USBSTS_FLR);
    }
    // Example: index 0x3ffe plus 4 gives 0x4002, so wrap is 0x4000 and the index becomes 2. A
    // commit mark of 0x4004 becomes 4, still two micro-frames ahead. A mark below the wrap point
    // has already been passed and becomes 0; left as it was, it would block commits for almost a
    // whole cycle.
    uint64_t m = s->frindex + uframes;
    if (m >= 0x4000) {
        uint64_t wrap = m & ~(uint64_t)0x3fff;
        if (s->usbsts_frindex >= wrap) {
            s->usbsts_frindex -= (uint32_t)wrap;
        } else {
            s->usbsts_frindex = 0;
        }
    }
    s->frindex = m & 0x3fff;
}

// ---- Ports ----

void ehci_attach(USBPort *port)
{
    EHCIState *s = static_cast<EHCIState *>(port->opaque);
    uint32_t *portsc = &s->portsc[port->index];
    const char *owner = (*portsc & PORTSC_POWNER) ? "comp" : "ehci";
    trace_usb_ehci_port_attach(port->index, owner, port->dev->product_desc);
    // The companion callback receives just its own port, so the device pointer has to be in place
    // before the call.
    if (*portsc & PORTSC_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->dev = port->dev;
        companion->ops->attach(companion);
        return;
    }
    *portsc |= PORTSC_CONNECT;
    *portsc |= PORTSC_CSC;
    ehci_raise_irq(s, USBSTS_PCD);
}

void ehci_detach(USBPort *port)
{
    EHCIState *s = static_cast<EHCIState *>(port->opaque);
    uint32_t *portsc = &s->portsc[port->index];
    const char *owner = (*portsc & PORTSC_POWNER) ? "comp" : "ehci";
    trace_usb_ehci_port_detach(port->index, owner);
    if (*portsc & PORTSC_POWNER) {
        // The reverse order of attach: the companion's callback runs while its port still points
        // at the device, and the pointer is dropped afterwards.
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->detach(companion);
        companion->dev = nullptr;
        // A disconnect hands the port back to the EHCI.
        *portsc &= ~PORTSC_POWNER;
        return;
    }
    // Queues of both schedules refer to the device, so they are removed before the port is shown
    // as disconnected. The last argument picks the schedule, with 1 for the asynchronous one.
    ehci_queues_rip_device(s, port->dev, 0);
    ehci_queues_rip_device(s, port->dev, 1);
    *portsc &= ~(PORTSC_CONNECT | PORTSC_PED | PORTSC_SUSPEND);
    *portsc |= PORTSC_CSC;
    ehci_raise_irq(s, USBSTS_PCD);
}

// Handles a device leaving from behind a hub. The hub itself stays on the root port, so the port
// register is left unchanged and no port-change interrupt is raised; just the child's queues go.
void ehci_child_detach(USBPort *port, USBDevice *child)
{
    EHCIState *s = static_cast<EHCIState *>(port->opaque);
    if (s->portsc[port->index] & PORTSC_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        if (companion->ops->child_detach) {
            companion->ops->child_detach(companion, child);
        }
        return;
    }
    ehci_queues_rip_device(s, child, 0);
    ehci_queues_rip_device(s, child, 1);
}

// A suspended port gets force-resume and a port-change interrupt; the guest ends the resume by
// clearing that bit through ehci_port_write. The work routine is scheduled even when the port was
// not suspended, since the device may have data ready.
void ehci_wakeup(USBPort *port)
{
    EHCIState *s = static_cast<EHCIState *>(port->opaque);
    uint32_t *portsc = &s->portsc[port->index];
    if (*portsc & PORTSC_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        if (companion->ops->wakeup) {
            companion->ops->wakeup(companion);
        }
        return;
    }
    if (*portsc & PORTSC_SUSPEND) {
        trace_usb_ehci_port_wakeup(port->index);
        *portsc |= PORTSC_FPRES;
        ehci_raise_irq(s, USBSTS_PCD);
    }
    zuvo_bh_schedule(s->async_bh);
}

// Checks the whole range before touching any port, so a conflict on the last port leaves the
// earlier ones without a half-registered companion.
void ehci_register_companion(USBBus *bus, USBPort *ports[], uint32_t portcount, uint32_t firstport,
                             Error **errp)
{
    EHCIState *s = container_of(bus, EHCIState, bus);
    if (firstport + portcount > NB_PORTS) {
        error_setg(errp, "firstport must be between 0 and %u", NB_PORTS - portcount);
        return;
    }
    for (uint32_t i = 0; i < portcount; i++) {
        if (s->companion_ports[firstport + i]) {
            error_setg(errp,
                       "firstport %u asks for ports %u-%u, but port %u has a companion assigned "
                       "already",
                       firstport, firstport, firstport + portcount - 1, firstport + i);
            return;
        }
    }
    for (uint32_t i = 0; i < portcount; i++) {
        s->companion_ports[firstport + i] = ports[i];
        // Root ports are registered for high speed alone; a companion is what makes low-speed and
        // full-speed devices acceptable here.
        s->ports[firstport + i].speedmask |= USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL;
        // Ensure the port is owned by the companion at start.
        s->portsc[firstport + i] = PORTSC_POWNER;
    }
    s->companion_count++;
    // The high nibble counts companion controllers and the low nibble holds the port count from
    // the latest call. A first companion with two ports gives 0x12, and a third with two ports
    // gives 0x32.
    s->caps[0x05] = (uint8_t)((s->companion_count << 4) | portcount);
}

// The root port a device hangs from: its own port, or for a device behind
// a hub the root port its path starts with.
int ehci_root_port(EHCIState *s, USBPort *port)
{
    // usb_ehci_realize registers root ports with the controller as opaque, so a match means that
    // port->index is already the root index.
    if (port->opaque == s) {
        return port->index;
    }
    // Path numbers start at 1 and atoi stops at the first dot, so "2.1" yields index 1. A path
    // without a leading number gives 0, hence -1, which the caller treats as no root port.
    int root = atoi(port->path) - 1;
    return root >= 0 && root < NB_PORTS ? root : -1;
}

void ehci_wakeup_endpoint(USBBus *bus, USBEndpoint *ep, unsigned int)
{
    EHCIState *s = container_of(bus, EHCIState, bus);
    int root = ep->dev->port ? ehci_root_port(s, ep->dev->port) : -1;
    if (root < 0 || (s->portsc[root] & PORTSC_POWNER)) {
        return;
    }
    // Keeps the back-off at zero for PERIODIC_ACTIVE further micro-frames, because ehci_work_bh
    // counts this value down by one per micro-frame and resets async_stepdown while it is nonzero.
    s->periodic_sched_active = PERIODIC_ACTIVE;
    zuvo_bh_schedule(s->async_bh);
}

// Each callback recovers the controller from port->opaque and the register from port->index, and
// forwards to the companion port while POWNER is set. Completions go to the schedule code instead.
const USBPortOps ehci_port_ops = {
    .attach = ehci_attach,
    .detach = ehci_detach,
    .child_detach = ehci_child_detach,
    .wakeup = ehci_wakeup,
    .complete = ehci_async_complete_packet,
};

// Chosen at realize time when companion_enable is set. The standalone table leaves out
// register_companion, so no companion can be registered through it.
const USBBusOps ehci_bus_ops_companion = {
    .register_companion = ehci_register_companion,
    .wakeup_endpoint = ehci_wakeup_endpoint,
};

const USBBusOps ehci_bus_ops_standalone = {
    .wakeup_endpoint = ehci_wakeup_endpoint,
};

// ---- Registers ----

uint64_t ehci_caps_read(void *ptr, hwaddr addr, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(ptr);
    return addr < sizeof(s->caps) ? s->caps[addr] : 0;
}

// The capability registers are read-only; guest writes are accepted and dropped.
void ehci_caps_write(void *, hwaddr, uint64_t, unsigned) {}

// Reads come straight from the register array, except the frame index, whose low three bits are
// hidden: 0x1237 reads as 0x1230.
uint64_t ehci_opreg_read(void *ptr, hwaddr addr, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(ptr);
    uint32_t val;
    switch (addr) {
    case FRINDEX:
        // Only frame granularity is visible to the guest.
        val = s->frindex & ~7u;
        break;
    default:
        val = s->opreg[addr >> 2];
    }
    trace_usb_ehci_opreg_read((uint32_t)addr + s->opregbase, addr2str(addr), val);
    return val;
}

// Moves a port between the EHCI and its companion. A port without a companion stays with the EHCI,
// and writing the current owner does nothing, so an attached device sees no needless disconnect.
void handle_port_owner_write(EHCIState *s, int port, uint32_t owner)
{
    USBDevice *dev = s->ports[port].dev;
    uint32_t *portsc = &s->portsc[port];
    if (!s->companion_ports[port]) {
        return;
    }
    owner &= PORTSC_POWNER;
    uint32_t orig = *portsc & PORTSC_POWNER;
    if (!(owner ^ orig)) {
        return;
    }
    // The detach must run before POWNER changes and the attach after it, because ehci_detach and
    // ehci_attach read that bit to decide which controller gets the event.
    if (dev && dev->attached) {
        usb_detach(&s->ports[port]);
    }
    *portsc &= ~PORTSC_POWNER;
    *portsc |= owner;
    if (dev && dev->attached) {
        usb_attach(&s->ports[port]);
    }
}

// The new value is built in val while *portsc keeps the old bits, so the tests in between can
// detect edges by comparing the two. The merge at the end therefore has to stay last.
void ehci_port_write(void *ptr, hwaddr addr, uint64_t value, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(ptr);
    int port = (int)(addr >> 2);
    uint32_t val = (uint32_t)value;
    uint32_t *portsc = &s->portsc[port];
    uint32_t old = *portsc;
    USBDevice *dev = s->ports[port].dev;

    trace_usb_ehci_portsc_write((uint32_t)addr + s->portscbase, port, val);

    // Clear the write-1-to-clear bits; an enable can be cleared, not set.
    *portsc &= ~(val & PORTSC_RWC_MASK);
    *portsc &= val | ~PORTSC_PED;
    // Runs before val is masked, so the owner bit is taken from the guest's full value. The detach
    // and attach inside can change *portsc, which is why later steps read it through the pointer
    // again.
    handle_port_owner_write(s, port, val);
    // Despite its name, this mask selects the bits that the write replaces in the port register,
    // as the final merge shows.
    val &= PORTSC_RO_MASK;

    if ((val & PORTSC_PRESET) && !(*portsc & PORTSC_PRESET)) {
        trace_usb_ehci_port_reset(port, 1);
    }
    // The reset takes effect when the guest clears the bit, not when it sets it.
    if (!(val & PORTSC_PRESET) && (*portsc & PORTSC_PRESET)) {
        trace_usb_ehci_port_reset(port, 0);
        if (dev && dev->attached) {
            // The connect-change bit is cleared after the reset so that the guest does not take
            // the reset for a newly plugged device.
            usb_port_reset(&s->ports[port]);
            *portsc &= ~PORTSC_CSC;
        }
        // Only a high-speed device is enabled here; others are left for
        // the companion.
        if (dev && dev->attached && (dev->speedmask & USB_SPEED_MASK_HIGH)) {
            // Added after the masking, since the guest cannot enable a port by writing the bit
            // itself. A port with a full-speed device stays disabled, which tells the guest driver
            // to hand it to the companion.
            val |= PORTSC_PED;
        }
    }
    if ((val & PORTSC_SUSPEND) && !(*portsc & PORTSC_SUSPEND)) {
        trace_usb_ehci_port_suspend(port);
    }
    // Clearing force-resume ends the suspend, even if the guest wrote the suspend bit as one in
    // the same value.
    if (!(val & PORTSC_FPRES) && (*portsc & PORTSC_FPRES)) {
        trace_usb_ehci_port_resume(port);
        val &= ~PORTSC_SUSPEND;
    }
    *portsc &= ~PORTSC_RO_MASK;
    *portsc |= val;
    trace_usb_ehci_portsc_change((uint32_t)addr + s->portscbase, port, *portsc, old);
}

uint64_t ehci_port_read(void *ptr, hwaddr addr, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(ptr);
    uint32_t val = s->portsc[addr >> 2];
    trace_usb_ehci_portsc_read((uint32_t)addr + s->portscbase, (uint32_t)(addr >> 2), val);
    return val;
}

// Each case adjusts val to what the register should hold, and the common store at the end writes
// it. A case that must leave the register untouched has to return instead of breaking.
void ehci_opreg_write(void *ptr, hwaddr addr, uint64_t value, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(ptr);
    uint32_t val = (uint32_t)value;
    uint32_t *mmio = &s->opreg[addr >> 2];
    uint32_t old = *mmio;

    trace_usb_ehci_opreg_write((uint32_t)addr + s->opregbase, addr2str(addr), val);

    switch (addr) {
    case USBCMD:
        if (val & USBCMD_HCRESET) {
            ehci_reset(s);
            // Reloaded so that the common store keeps the value set by ehci_reset; the guest then
            // reads the reset bit as zero, meaning that the reset is complete.
            val = s->usbcmd;
            break;
        }
        // The frame list is always 1024 entries long.
        if (((val & USBCMD_FLS) >> USBCMD_FLS_SH) != ((s->usbcmd & USBCMD_FLS) >> USBCMD_FLS_SH)) {
            zuvo_log_mask(LOG_GUEST_ERROR, "attempt to set frame list size -- value %lld\n",
                          (long long)(val & USBCMD_FLS));
            val &= ~USBCMD_FLS;
        }
        if (val & USBCMD_IAAD) {
            // Process the asynchronous schedule soon to answer the doorbell.
            s->async_stepdown = 0;
            zuvo_bh_schedule(s->async_bh);
            trace_usb_ehci_doorbell_ring();
        }
        if (((USBCMD_RUNSTOP | USBCMD_PSE | USBCMD_ASE) & val) !=
            ((USBCMD_RUNSTOP | USBCMD_PSE | USBCMD_ASE) & s->usbcmd)) {
            // With the periodic schedule idle, the clock restarts from now. Otherwise the time
            // spent stopped would count as micro-frames to catch up.
            if (s->pstate == EST_INACTIVE) {
                s->last_run_ns = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
            }
            s->usbcmd = val; // Set usbcmd for ehci_update_halt().
            ehci_update_halt(s);
            s->async_stepdown = 0;
            zuvo_bh_schedule(s->async_bh);
        }
        break;

    case USBSTS:
        val &= USBSTS_RO_MASK;     // bits 6 through 31 are read-only
        ehci_clear_usbsts(s, val); // bits 0 through 5 are write-1-to-clear
        // The common store would otherwise replace the status with the guest's clear mask.
        val = s->usbsts;
        ehci_update_irq(s);
        break;

    case USBINTR:
        val &= USBINTR_MASK;
        // The rollover interrupt needs a running timer even with both schedules off. The bottom
        // half runs later, after the store below, so it already sees the new enable bits.
        if (ehci_enabled(s) && (USBSTS_FLR & val)) {
            zuvo_bh_schedule(s->async_bh);
        }
        break;

    case FRINDEX:
        val &= 0x00003fff; // frindex is 14 bits
        // The commit mark follows the new index. If the guest moved the index from 0x3000 back to
        // 0 and the mark stayed, pending interrupts would wait 12288 micro-frames, about 1.5
        // seconds.
        s->usbsts_frindex = val;
        break;

    case CTRLDSSEGMENT:
        if (s->caps_64bit_addr) {
            // The default bits are ORed in, so the guest can add segment bits but cannot clear
            // these.
            val |= s->ctrldssegment_default;
        } else {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "ehci: write to CTRLDSSEGMENT while 64-bit addressing capability is "
                          "disabled\n");
            return;
        }
        break;

    case CONFIGFLAG:
        val &= 0x1;
        if (val) {
            for (int i = 0; i < NB_PORTS; i++) {
                // Setting the flag claims the ports for the EHCI. Ports that it owns already, or
                // that have no companion, are left alone by the callee.
                handle_port_owner_write(s, i, 0);
            }
        }
        break;

    case PERIODICLISTBASE:
        // The write is logged as a guest error but still takes effect; the same holds for the
        // asynchronous list address below.
        if (ehci_periodic_enabled(s)) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "ehci: PERIODIC list base register set while periodic schedule\n"
                          "      is enabled and HC is enabled\n");
        }
        break;

    case ASYNCLISTADDR:
        if (ehci_async_enabled(s)) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "ehci: ASYNC list address register set while async schedule\n"
                          "      is enabled and HC is enabled\n");
        }
        break;
    }

    *mmio = val;
    trace_usb_ehci_opreg_change((uint32_t)addr + s->opregbase, addr2str(addr), *mmio, old);
}

// Guest reads of up to four bytes are split into single-byte calls, so ehci_caps_read can treat
// the capabilities as a plain byte array.
const MemoryRegionOps ehci_mmio_caps_ops = {
    .read = ehci_caps_read,
    .write = ehci_caps_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Access is limited to whole 32-bit registers, which is why the handlers can index their arrays
// with addr >> 2.
const MemoryRegionOps ehci_mmio_opreg_ops = {
    .read = ehci_opreg_read,
    .write = ehci_opreg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

const MemoryRegionOps ehci_mmio_port_ops = {
    .read = ehci_port_read,
    .write = ehci_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- The work routine ----

void ehci_work_bh(void *opaque)
{
    EHCIState *ehci = static_cast<EHCIState *>(opaque);
    int need_timer = 0;

    // A nested call returns at once, because the outer run is still changing frindex, last_run_ns
    // and the schedule states.
    if (ehci->working) {
        return;
    }
    ehci->working = true;

    uint64_t t_now = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    uint64_t ns_elapsed = t_now - ehci->last_run_ns;
    // Whole micro-frames alone are counted, and last_run_ns advances by whole micro-frames too, so
    // the remainder carries over to the next run and no time is lost.
    uint64_t uframes = ns_elapsed / UFRAME_TIMER_NS;
    uint64_t max_uframes = (uint64_t)ehci->maxframes * 8;

    // A disabled schedule that is not yet inactive still has to be walked, so that it can reach
    // the inactive state and let the controller halt.
    if (ehci_periodic_enabled(ehci) || ehci->pstate != EST_INACTIVE) {
        need_timer++;

        // Bounds the work after a long pause. With maxframes at 128 the window is 1024
        // micro-frames; if 2000 are due, 976 move the index and the clock without any frame being
        // walked.
        if (uframes > max_uframes) {
            uint64_t skipped = uframes - max_uframes;
            ehci_update_frindex(ehci, skipped);
            ehci->last_run_ns += UFRAME_TIMER_NS * skipped;
            uframes -= skipped;
            trace_usb_ehci_skipped_uframes(skipped);
        }

        for (uint64_t i = 0; i < uframes; i++) {
            // Stop catching up once an interrupt is up, so that the guest
            // sees it close to when it happened.
            if (i >= 24) {
                ehci_commit_irq(ehci);
                if ((ehci->usbsts & USBINTR_MASK) & ehci->usbintr) {
                    // The micro-frames left over are not lost: last_run_ns stops where the loop
                    // stopped, so the next run picks them up. Committing first matters, as pending
                    // bits are not yet visible in usbsts.
                    break;
                }
            }
            if (ehci->periodic_sched_active) {
                ehci->periodic_sched_active--;
            }
            ehci_update_frindex(ehci, 1);
            // The periodic list has one entry per frame, so it is walked when the index enters a
            // new frame, once every eight micro-frames.
            if ((ehci->frindex & 7) == 0) {
                ehci_advance_periodic_state(ehci);
            }
            ehci->last_run_ns += UFRAME_TIMER_NS;
        }
    } else {
        ehci->periodic_sched_active = 0;
        // The index keeps moving while the controller runs without a periodic schedule. When it is
        // stopped the callee leaves the index alone, but the clock below still advances.
        ehci_update_frindex(ehci, uframes);
        ehci->last_run_ns += UFRAME_TIMER_NS * uframes;
    }

    // Each run without periodic activity lengthens the timer by one millisecond, up to half the
    // catch-up window. With maxframes at 128 the step stops at 64, giving a 65 ms tick, well
    // inside the 128 ms that can be caught up without skipping frames.
    if (ehci->periodic_sched_active) {
        ehci->async_stepdown = 0;
    } else if (ehci->async_stepdown < ehci->maxframes / 2) {
        ehci->async_stepdown++;
    }

    // The asynchronous schedule runs as fast as it can, not tied to
    // micro-frames.
    if (ehci_async_enabled(ehci) || ehci->astate != EST_INACTIVE) {
        need_timer++;
        // Cleared before the walk so that its value afterwards speaks for this walk alone. A walk
        // that found work ends the idle-vCPU watch.
        ehci->async_worked = false;
        ehci_advance_async_state(ehci);
        if (ehci->async_worked) {
            ehci->async_watch_until_ns = 0;
        }
    }

    ehci_commit_irq(ehci);
    // Bits still held back by the threshold need another run to be delivered, and soon, so the
    // back-off is reset.
    if (ehci->usbsts_pending) {
        need_timer++;
        ehci->async_stepdown = 0;
    }

    if (ehci_enabled(ehci) && (ehci->usbintr & USBSTS_FLR)) {
        need_timer++;
    }

    // With no reason left the timer is not re-armed. The routine then sleeps until a register
    // write, a port wakeup or an endpoint wakeup schedules the bottom half.
    if (need_timer) {
        // An interrupt requested by the asynchronous schedule re-arms the
        // timer sooner, for a guest that queues its next transfer from the
        // interrupt handler.
        if (ehci->int_req_by_async && (ehci->usbsts & USBSTS_INT)) {
            ehci->int_req_by_async = false;
            ehci->async_watch_until_ns = t_now + ASYNC_WATCH_NS;
            timer_mod(ehci->frame_timer, (int64_t)(t_now + 250000));
        } else {
            timer_mod(ehci->frame_timer,
                      (int64_t)(t_now + 1000000ull * (ehci->async_stepdown + 1)));
        }
    }
    ehci->working = false;
}

// A vCPU went idle: within the watch after an asynchronous interrupt, look
// at the schedule now rather than at the next tick.
void ehci_cpu_idle(Notifier *n, void *)
{
    EHCIState *ehci = container_of(n, EHCIState, cpu_idle);
    if (ehci->async_watch_until_ns == 0) {
        return;
    }
    // An expired watch, or a disabled schedule, closes it by storing zero, so later idle
    // notifications return at the first test.
    if ((uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) >= ehci->async_watch_until_ns ||
        !ehci_async_enabled(ehci)) {
        ehci->async_watch_until_ns = 0;
        return;
    }
    zuvo_bh_schedule(ehci->async_bh);
}

// The timer merely schedules the bottom half, so ticks, register writes and wakeups all reach the
// schedules through the same routine and its working flag.
void ehci_work_timer(void *opaque)
{
    EHCIState *ehci = static_cast<EHCIState *>(opaque);
    zuvo_bh_schedule(ehci->async_bh);
}

void usb_ehci_vm_state_change(void *opaque, bool running, RunState state)
{
    EHCIState *ehci = static_cast<EHCIState *>(opaque);
    // Let in-flight device packets find their queues again after a restore.
    if (running) {
        ehci_advance_async_state(ehci);
    }
    // Queues are not saved: write back what can be written and drop the
    // rest, so the restored guest sees its own schedule again.
    if (state == RUN_STATE_SAVE_VM) {
        // The walk has to come before the removal, because a queue counts as unseen by whether a
        // walk has reached it.
        ehci_advance_async_state(ehci);
        ehci_queues_rip_unseen(ehci, 1);
    }
}

// Saves the index on a frame boundary and moves the clock back to match, so that the partial frame
// is replayed. An index of 0x105 becomes 0x100 and last_run_ns goes back by five micro-frames, or
// 625 microseconds.
int usb_ehci_pre_save(void *opaque)
{
    EHCIState *ehci = static_cast<EHCIState *>(opaque);
    uint32_t new_frindex = ehci->frindex & ~7u;
    ehci->last_run_ns -= (ehci->frindex - new_frindex) * UFRAME_TIMER_NS;
    ehci->frindex = new_frindex;
    // The narrow copies exist for the 32-bit stream layout and have to be filled before the fields
    // are written.
    if (!ehci->migrate_fetch_addr_64bit) {
        ehci->migrate_a_fetch_addr = (uint32_t)ehci->a_fetch_addr;
        ehci->migrate_p_fetch_addr = (uint32_t)ehci->p_fetch_addr;
    }
    return 0;
}

bool usb_ehci_post_load(void *opaque, int, Error **errp)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    // The watch after an interrupt belongs to the virtual time it was set in.
    s->async_watch_until_ns = 0;
    // A walk always ends in one of these two; any other value would start
    // the next step in the middle of a walk that never happened.
    if ((s->astate != EST_INACTIVE && s->astate != EST_ACTIVE) ||
        (s->pstate != EST_INACTIVE && s->pstate != EST_ACTIVE)) {
        error_setg(errp, "ehci: schedule state %u/%u out of range", s->astate, s->pstate);
        return false;
    }
    // The commit mark may lie past the 14-bit range: a commit at 0x3fff with the largest
    // threshold, 0xff, puts it at exactly this limit.
    if (s->frindex > 0x3fff || s->usbsts_frindex > 0x3fff + 0xff) {
        error_setg(errp, "ehci: frame index 0x%x (commit at 0x%x) out of range", s->frindex,
                   s->usbsts_frindex);
        return false;
    }
    for (int i = 0; i < NB_PORTS; i++) {
        // The port callbacks use the companion pointer without testing it whenever POWNER is set,
        // so such a state must be refused here.
        if ((s->portsc[i] & PORTSC_POWNER) && !s->companion_ports[i]) {
            error_setg(errp, "ehci: port %d owned by a companion that does not exist", i + 1);
            return false;
        }
    }
    for (int i = 0; i < NB_PORTS; i++) {
        USBPort *companion = s->companion_ports[i];
        if (!companion) {
            continue;
        }
        // The companion's device pointer is not among the fields saved here. It is rebuilt from
        // the ownership bit, the same pairing that ehci_attach and ehci_detach maintain.
        companion->dev = (s->portsc[i] & PORTSC_POWNER) ? s->ports[i].dev : nullptr;
    }
    // The idle back-off never grows past half the catch-up window.
    if (s->async_stepdown > s->maxframes / 2) {
        s->async_stepdown = s->maxframes / 2;
    }
    if (!s->migrate_fetch_addr_64bit) {
        s->a_fetch_addr = s->migrate_a_fetch_addr;
        s->p_fetch_addr = s->migrate_p_fetch_addr;
    }
    return true;
}

// This test and ehci_fetch_addr_64 are exact opposites, so a stream carries one pair of fetch
// addresses. Both sides need the same migrate_fetch_addr_64bit setting to agree on the layout.
bool ehci_fetch_addr_32(void *opaque, int)
{
    return !static_cast<EHCIState *>(opaque)->migrate_fetch_addr_64bit;
}

bool ehci_fetch_addr_64(void *opaque, int)
{
    return static_cast<EHCIState *>(opaque)->migrate_fetch_addr_64bit;
}

// The order of entries is the stream format, so moving or inserting one breaks loading of existing
// states. The two entries marked 2 are absent from version 1 streams and then keep the values they
// had before the load.
const VMStateField vmstate_ehci_fields[] = {
    VMSTATE_UINT32(usbcmd, EHCIState),
    VMSTATE_UINT32(usbsts, EHCIState),
    VMSTATE_UINT32_V(usbsts_pending, EHCIState, 2),
    VMSTATE_UINT32_V(usbsts_frindex, EHCIState, 2),
    VMSTATE_UINT32(usbintr, EHCIState),
    VMSTATE_UINT32(frindex, EHCIState),
    VMSTATE_UINT32(ctrldssegment, EHCIState),
    VMSTATE_UINT32(periodiclistbase, EHCIState),
    VMSTATE_UINT32(asynclistaddr, EHCIState),
    VMSTATE_UINT32(configflag, EHCIState),
    VMSTATE_UINT32(portsc[0], EHCIState),
    VMSTATE_UINT32(portsc[1], EHCIState),
    VMSTATE_UINT32(portsc[2], EHCIState),
    VMSTATE_UINT32(portsc[3], EHCIState),
    VMSTATE_UINT32(portsc[4], EHCIState),
    VMSTATE_UINT32(portsc[5], EHCIState),
    VMSTATE_TIMER_PTR(frame_timer, EHCIState),
    VMSTATE_UINT64(last_run_ns, EHCIState),
    VMSTATE_UINT32(async_stepdown, EHCIState),
    VMSTATE_UINT32(astate, EHCIState),
    VMSTATE_UINT32(pstate, EHCIState),
    VMSTATE_UINT32_TEST(migrate_a_fetch_addr, EHCIState, ehci_fetch_addr_32),
    VMSTATE_UINT32_TEST(migrate_p_fetch_addr, EHCIState, ehci_fetch_addr_32),
    VMSTATE_SINGLE_TEST(a_fetch_addr, EHCIState, ehci_fetch_addr_64, 0, vmstate_info_uint64,
                        uint64_t),
    VMSTATE_SINGLE_TEST(p_fetch_addr, EHCIState, ehci_fetch_addr_64, 0, vmstate_info_uint64,
                        uint64_t),
    VMSTATE_END_OF_LIST(),
};
} // namespace

const VMStateDescription vmstate_ehci = {
    .name = "ehci-core",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load_errp = usb_ehci_post_load,
    .pre_save = usb_ehci_pre_save,
    .fields = vmstate_ehci_fields,
};

// ---- Shared with the schedule walker ----

void ehci_raise_irq(EHCIState *s, uint32_t intr)
{
    // Port change, rollover and host error reach the guest at once. Other bits, such as transfer
    // completion, wait for ehci_commit_irq. A mask that mixes both kinds is delivered at once as a
    // whole.
    if (intr & (USBSTS_PCD | USBSTS_FLR | USBSTS_HSE)) {
        s->usbsts |= intr;
        ehci_update_irq(s);
    } else {
        ehci_raise_irq_pending(s, intr);
    }
}

bool ehci_enabled(EHCIState *s)
{
    return (s->usbcmd & USBCMD_RUNSTOP) != 0;
}

// The enable bit counts only while the controller runs. It says what the guest asked for; what the
// schedule is doing is held in astate and mirrored in the ASS status bit.
bool ehci_async_enabled(EHCIState *s)
{
    return ehci_enabled(s) && (s->usbcmd & USBCMD_ASE);
}

bool ehci_periodic_enabled(EHCIState *s)
{
    return ehci_enabled(s) && (s->usbcmd & USBCMD_PSE);
}

// Keeps the state variable and its guest-visible status bit in step. Going inactive also rechecks
// the halt condition, since this may be the last schedule that a stop was waiting for.
void ehci_set_state(EHCIState *s, int async, int state)
{
    if (async) {
        trace_usb_ehci_state("async", ehci_state_name(state));
        s->astate = (uint32_t)state;
        if (s->astate == EST_INACTIVE) {
            ehci_clear_usbsts(s, USBSTS_ASS);
            ehci_update_halt(s);
        } else {
            ehci_set_usbsts(s, USBSTS_ASS);
        }
    } else {
        trace_usb_ehci_state("periodic", ehci_state_name(state));
        s->pstate = (uint32_t)state;
        if (s->pstate == EST_INACTIVE) {
            ehci_clear_usbsts(s, USBSTS_PSS);
            ehci_update_halt(s);
        } else {
            ehci_set_usbsts(s, USBSTS_PSS);
        }
    }
}

int ehci_get_state(EHCIState *s, int async)
{
    return (int)(async ? s->astate : s->pstate);
}

// Reports a host system error and stops the controller. HALT is not set here; it follows once the
// schedules become inactive.
void ehci_dma_error(EHCIState *s)
{
    trace_usb_ehci_dma_error();
    ehci_raise_irq(s, USBSTS_HSE);
    s->usbcmd &= ~USBCMD_RUNSTOP;
}

// Reads one 32-bit word at a time and assembles it as little-endian whatever the host order: bytes
// 78 56 34 12 give 0x12345678. On failure the buffer may be partly filled and the controller has
// been stopped, so the caller must check the result.
bool get_dwords(EHCIState *s, uint64_t addr, uint32_t *buf, int num)
{
    if (!s->as) {
        ehci_dma_error(s);
        return false;
    }
    for (int i = 0; i < num; i++, buf++, addr += sizeof(*buf)) {
        uint8_t b[4];
        if (address_space_read(s->as, addr, MEMTXATTRS_UNSPECIFIED, b, 4) != MEMTX_OK) {
            ehci_dma_error(s);
            return false;
        }
        *buf = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    return true;
}

bool put_dwords(EHCIState *s, uint64_t addr, const uint32_t *buf, int num)
{
    if (!s->as) {
        ehci_dma_error(s);
        return false;
    }
    for (int i = 0; i < num; i++, buf++, addr += sizeof(*buf)) {
        uint8_t b[4] = {(uint8_t)*buf, (uint8_t)(*buf >> 8), (uint8_t)(*buf >> 16),
                        (uint8_t)(*buf >> 24)};
        // A failure part way leaves the words before it already written in guest memory.
        if (address_space_write(s->as, addr, MEMTXATTRS_UNSPECIFIED, b, 4) != MEMTX_OK) {
            ehci_dma_error(s);
            return false;
        }
    }
    return true;
}

// Ports are searched in order and the first match wins. Skipping ports that are not enabled
// matters during enumeration, when a freshly reset device answers at address 0 and a device on
// another port could do the same.
USBDevice *ehci_find_device(EHCIState *s, uint8_t addr)
{
    for (int i = 0; i < NB_PORTS; i++) {
        USBPort *port = &s->ports[i];
        if (!(s->portsc[i] & PORTSC_PED)) {
            trace_usb_ehci_port_disable(i);
            continue;
        }
        if (USBDevice *dev = usb_find_device(port, addr)) {
            return dev;
        }
    }
    return nullptr;
}

// ---- Reset and life cycle ----

void ehci_reset(void *opaque)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    USBDevice *devs[NB_PORTS];
    trace_usb_ehci_reset();

    // Detach while POWNER still routes the detach to the right owner.
    for (int i = 0; i < NB_PORTS; i++) {
        // The pointers are remembered so that the second loop can plug the same devices back in.
        devs[i] = s->ports[i].dev;
        if (devs[i] && devs[i]->attached) {
            usb_detach(&s->ports[i]);
        }
    }

    memset(s->opreg, 0, sizeof(s->opreg));
    memset(s->portsc, 0, sizeof(s->portsc));

    // The default threshold is eight micro-frames, or one millisecond.
    s->usbcmd = 8u << USBCMD_ITC_SH;
    s->usbsts = USBSTS_HALT;
    s->usbsts_pending = 0;
    s->usbsts_frindex = 0;
    s->async_watch_until_ns = 0;
    zuvo_set_irq(s->irq, 0);

    s->astate = EST_INACTIVE;
    s->pstate = EST_INACTIVE;

    for (int i = 0; i < NB_PORTS; i++) {
        // Ownership has to be set before usb_attach, because ehci_attach uses it to route the
        // device. Ports with a companion start out owned by it.
        s->portsc[i] = s->companion_ports[i] ? PORTSC_POWNER | PORTSC_PPOWER : PORTSC_PPOWER;
        if (devs[i] && devs[i]->attached) {
            usb_attach(&s->ports[i]);
            usb_device_reset(devs[i]);
        }
    }
    // Queues of both schedules are dropped, then the timer and bottom half are cancelled,
    // including any run scheduled by the steps above. The next walk starts when the guest enables
    // the controller again.
    ehci_queues_rip_all(s, 0);
    ehci_queues_rip_all(s, 1);
    timer_del(s->frame_timer);
    zuvo_bh_cancel(s->async_bh);
}

void usb_ehci_init(EHCIState *s, DeviceState *dev)
{
    // 2.2 host controller interface version
    s->caps[0x00] = (uint8_t)(s->opregbase - s->capsbase);
    s->caps[0x01] = 0x00;
    s->caps[0x02] = 0x00;
    s->caps[0x03] = 0x01; // HC version
    s->caps[0x04] = (uint8_t)s->portnr;
    s->caps[0x05] = 0x00; // no companion ports until one registers
    s->caps[0x06] = 0x00;
    s->caps[0x07] = 0x00;
    s->caps[0x08] = 0x80; // We can cache a whole frame, no 64-bit
    s->caps[0x0a] = 0x00;
    s->caps[0x0b] = 0x00;

    // Both queue lists must be usable before the first reset or unrealize, since each of those
    // empties them.
    ZTAILQ_INIT(&s->aqueues);
    ZTAILQ_INIT(&s->pqueues);
    usb_packet_init(&s->ipacket);

    memory_region_init(&s->mem, OBJECT(dev), "ehci", 4096);
    memory_region_init_io(&s->mem_caps, OBJECT(dev), &ehci_mmio_caps_ops, s, "capabilities",
                          sizeof(s->caps));
    memory_region_init_io(&s->mem_opreg, OBJECT(dev), &ehci_mmio_opreg_ops, s, "operational",
                          s->portscbase);
    // The port region is sized here, so portnr must be set before this function runs. The
    // operational region ends at portscbase, which is where realize places the ports.
    memory_region_init_io(&s->mem_ports, OBJECT(dev), &ehci_mmio_port_ops, s, "ports",
                          4 * s->portnr);
}

void usb_ehci_finalize(EHCIState *s)
{
    usb_packet_cleanup(&s->ipacket);
}

bool usb_ehci_realize(EHCIState *s, DeviceState *dev, Error **errp)
{
    // The limits are checked before anything is registered, so a failure here leaves nothing to
    // undo. portnr must fit the fixed port arrays.
    if (s->portnr > NB_PORTS) {
        error_setg(errp, "Too many ports! Max. port number is %d.", NB_PORTS);
        return false;
    }
    if (s->maxframes < 8 || s->maxframes > 512) {
        error_setg(errp, "maxframes %d out if range (8 .. 512)", s->maxframes);
        return false;
    }
    if (s->caps_64bit_addr) {
        // Bit 0 of this capability byte advertises 64-bit addressing, matching the test that lets
        // the guest write CTRLDSSEGMENT.
        s->caps[0x08] |= 0x01;
    }

    memory_region_add_subregion(&s->mem, s->capsbase, &s->mem_caps);
    memory_region_add_subregion(&s->mem, s->opregbase, &s->mem_opreg);
    memory_region_add_subregion(&s->mem, s->opregbase + s->portscbase, &s->mem_ports);

    usb_bus_new(&s->bus, sizeof(s->bus),
                s->companion_enable ? &ehci_bus_ops_companion : &ehci_bus_ops_standalone, dev);
    for (int i = 0; i < s->portnr; i++) {
        // The controller pointer and the index given here are what the port callbacks read back as
        // port->opaque and port->index.
        usb_register_port(&s->bus, &s->ports[i], s, i, &ehci_port_ops, USB_SPEED_MASK_HIGH);
    }

    s->frame_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, ehci_work_timer, s);
    // Tying the bottom half to the device's reentrancy guard keeps a schedule that points at the
    // controller's own registers from calling back into the register handlers during a walk.
    s->async_bh = zuvo_bh_new_guarded(ehci_work_bh, s, &dev->mem_reentrancy_guard);
    s->device = dev;
    s->vmstate = zuvo_add_vm_change_state_handler(usb_ehci_vm_state_change, s);
    // A non-null notify also marks the notifier as registered, which is what unrealize tests
    // before removing it.
    s->cpu_idle.notify = ehci_cpu_idle;
    cpu_idle_notifier_add(&s->cpu_idle);
    return true;
}

void usb_ehci_unrealize(EHCIState *s, DeviceState *)
{
    trace_usb_ehci_unrealize();
    if (s->cpu_idle.notify) {
        cpu_idle_notifier_remove(&s->cpu_idle);
        s->cpu_idle.notify = nullptr;
    }
    // The timer goes before the bottom half because its callback schedules that bottom half. With
    // both gone, nothing can start a walk while the queues are being removed.
    if (s->frame_timer) {
        timer_free(s->frame_timer);
        s->frame_timer = nullptr;
    }
    if (s->async_bh) {
        zuvo_bh_delete(s->async_bh);
        s->async_bh = nullptr;
    }
    ehci_queues_rip_all(s, 0);
    ehci_queues_rip_all(s, 1);

    memory_region_del_subregion(&s->mem, &s->mem_caps);
    memory_region_del_subregion(&s->mem, &s->mem_opreg);
    memory_region_del_subregion(&s->mem, &s->mem_ports);

    // Released after the queues, which refer to devices on this bus.
    usb_bus_release(&s->bus);

    if (s->vmstate) {
        zuvo_del_vm_change_state_handler(s->vmstate);
        s->vmstate = nullptr;
    }
}
