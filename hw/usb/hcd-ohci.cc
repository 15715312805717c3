// The OHCI controller core: register file, root hub, frame timer, HCCA,
// interrupts, resets and the die path.  The list walk lives in
// hcd-ohci-lists.cc.
//
// The HCCA address and every list pointer come from the guest; a failed
// access to any of them is an unrecoverable error, which stops frames
// until the guest resets the controller.
#include "util/osdep.h"
#include "hw/usb/hcd-ohci.h"
#include "hw/core/irq.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "trace/trace-hw_usb.h"

namespace
{
// Lengths of a frame and of a full-speed bit in nanoseconds, shared by all controllers. Both are
// zero until the first usb_ohci_init sets them.
int64_t usb_frame_time;
int64_t usb_bit_time;

// Covers the 32 interrupt list heads at 0x00 to 0x7f, the frame number at 0x80 and the done head
// at 0x84. The controller writes only from kHccaWriteBack on.
constexpr uint32_t kHccaSize = 0x88;
constexpr uint32_t kHccaWriteBack = 0x80;

// The level depends only on the status, the enable mask and the master enable bit, so code that
// changes one of them must call this or the line goes stale.
void ohci_intr_update(OHCIState *ohci)
{
    int level = (ohci->intr & OHCI_INTR_MIE) && (ohci->intr_status & ohci->intr) ? 1 : 0;
    zuvo_set_irq(ohci->irq, level);
}

// INTR may be 0, in which case only the line is recomputed; ohci_wakeup makes use of that.
void ohci_set_interrupt(OHCIState *ohci, uint32_t intr)
{
    ohci->intr_status |= intr;
    ohci_intr_update(ohci);
}

// Frames count from the current virtual time, and the first boundary comes one frame later.
void ohci_bus_start(OHCIState *ohci)
{
    trace_usb_ohci_start(ohci->name);
    ohci->sof_time = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    timer_mod(ohci->eof_timer, ohci->sof_time + usb_frame_time);
}

// Runs when the guest puts the bus into reset and as part of a hard reset. Stopping the endpoints
// at the end also cancels a packet in flight.
void ohci_roothub_reset(OHCIState *ohci)
{
    ohci_bus_stop(ohci);
    // The low byte is the port count, which ohci_post_load compares with num_ports.
    ohci->rhdesc_a = 0x200 | ohci->num_ports;
    ohci->rhdesc_b = 0;
    ohci->rhstatus = 0;
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        OHCIPort *port = &ohci->rhport[i];
        port->ctrl = 0;
        if (port->port.dev && port->port.dev->attached) {
            usb_port_reset(&port->port);
        }
    }
    ohci_stop_endpoints(ohci);
}

// Returns the registers to their defaults and leaves the bus suspended with frames stopped. Only
// the IR bit of the control register survives. The root hub keeps its state; resetting that too
// takes ohci_hard_reset.
void ohci_soft_reset(OHCIState *ohci)
{
    trace_usb_ohci_reset(ohci->name);
    ohci_bus_stop(ohci);
    ohci->ctl = (ohci->ctl & OHCI_CTL_IR) | OHCI_USB_SUSPEND;
    ohci->old_ctl = 0;
    ohci->status = 0;
    ohci->intr_status = 0;
    ohci->intr = OHCI_INTR_MIE;
    ohci->hcca = 0;
    ohci->ctrl_head = ohci->ctrl_cur = 0;
    ohci->bulk_head = ohci->bulk_cur = 0;
    ohci->per_cur = 0;
    ohci->done = 0;
    // The idle value: no retired TD is asking for an interrupt.
    ohci->done_count = 7;
    // FSMPS is 10.104 bits of the default frame interval, which is
    // 11999 bit times.
    ohci->fsmps = 0x2778;
    ohci->fi = 0x2edf;
    ohci->fit = 0;
    ohci->frt = 0;
    ohci->frame_number = 0;
    ohci->pstart = 0;
    ohci->lst = 0x628;
    // intr_status is empty now, so this lowers the interrupt line.
    ohci_intr_update(ohci);
}

// Changes the state and signals it, but starts no frames; that happens when the guest writes the
// operational state.
void ohci_resume(OHCIState *ohci)
{
    trace_usb_ohci_remote_wakeup(ohci->name);
    ohci->ctl = (ohci->ctl & ~OHCI_CTL_HCFS) | OHCI_USB_RESUME;
    ohci_set_interrupt(ohci, OHCI_INTR_RD);
}

// Stores the whole value but acts only when the functional state changes. Operational starts the
// frame timer, suspend stops it, and reset also resets the root hub. List enable bits need no
// action here, since the walks test them.
void ohci_set_ctl(OHCIState *ohci, uint32_t val)
{
    uint32_t old_state = ohci->ctl & OHCI_CTL_HCFS;
    ohci->ctl = val;
    uint32_t new_state = ohci->ctl & OHCI_CTL_HCFS;
    if (old_state == new_state) {
        return;
    }
    trace_usb_ohci_set_ctl(ohci->name, new_state);
    switch (new_state) {
    case OHCI_USB_OPERATIONAL:
        ohci_bus_start(ohci);
        break;
    case OHCI_USB_SUSPEND:
        ohci_bus_stop(ohci);
        // Frames have stopped, so a start-of-frame status left from before must not hold the line
        // up.
        ohci->intr_status &= ~OHCI_INTR_SF;
        ohci_intr_update(ohci);
        break;
    case OHCI_USB_RESUME:
        trace_usb_ohci_resume(ohci->name);
        break;
    case OHCI_USB_RESET:
        ohci_roothub_reset(ohci);
        break;
    }
}

// Computes the count from the virtual clock, since nothing ticks per bit. With fi 11999 and 83 ns
// per bit, 500000 ns into a frame gives 11999 - 6024 = 5975.
uint32_t ohci_get_frame_remaining(OHCIState *ohci)
{
    uint32_t frt = (uint32_t)ohci->frt << 31;
    if ((ohci->ctl & OHCI_CTL_HCFS) != OHCI_USB_OPERATIONAL) {
        return frt;
    }
    int64_t t = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) - ohci->sof_time;
    if (t < 0) {
        t = 0;
    }
    // The frame is over but its timer has not run yet, so no bit times remain.
    if (t >= usb_frame_time) {
        return frt;
    }
    uint32_t fr = ((uint32_t)ohci->fi - (uint32_t)(t / usb_bit_time)) & 0xffff;
    return frt | fr;
}

// The bits are commands: a 1 acts and a 0 changes nothing. Where opposite commands come together,
// the later test wins, so power up beats power down and clearing DRWE beats setting it.
void ohci_set_hub_status(OHCIState *ohci, uint32_t val)
{
    uint32_t old = ohci->rhstatus;
    if (val & OHCI_RHS_OCIC) {
        ohci->rhstatus &= ~OHCI_RHS_OCIC;
    }
    if (val & OHCI_RHS_LPS) {
        trace_usb_ohci_hub_power_down();
        for (uint32_t i = 0; i < ohci->num_ports; i++) {
            ohci->rhport[i].ctrl &=
                ~(OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS | OHCI_PORT_PPS);
        }
    }
    if (val & OHCI_RHS_LPSC) {
        trace_usb_ohci_hub_power_up();
        for (uint32_t i = 0; i < ohci->num_ports; i++) {
            ohci->rhport[i].ctrl |= OHCI_PORT_PPS;
        }
    }
    if (val & OHCI_RHS_DRWE) {
        ohci->rhstatus |= OHCI_RHS_DRWE;
    }
    if (val & OHCI_RHS_CRWE) {
        ohci->rhstatus &= ~OHCI_RHS_DRWE;
    }
    // Port power changes alone do not count here; only a change in rhstatus raises the interrupt.
    if (old != ohci->rhstatus) {
        ohci_set_interrupt(ohci, OHCI_INTR_RHSC);
    }
}

// Sets VAL in the port's status when a device is connected; on a
// disconnected port the command only reports a connect status change.
int ohci_port_set_if_connected(OHCIState *ohci, int i, uint32_t val)
{
    OHCIPort *port = &ohci->rhport[i];
    if (!(port->ctrl & OHCI_PORT_CCS)) {
        port->ctrl |= OHCI_PORT_CSC;
        // With remote wakeup enabled, the connect change also wakes a suspended bus.
        if ((ohci->rhstatus & OHCI_RHS_DRWE) && (ohci->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
            ohci_resume(ohci);
        }
        return 0;
    }
    // The result is 1 only when a bit of VAL was not set before, so that a caller acts on the
    // transition alone.
    int ret = (port->ctrl & val) ? 0 : 1;
    port->ctrl |= val;
    return ret;
}

// VAL is a set of commands, not the new value. The change bits are cleared first so that those
// raised further down survive, and disable comes before enable, so writing both leaves a connected
// port enabled.
void ohci_port_set_status(OHCIState *ohci, int portnum, uint32_t val)
{
    OHCIPort *port = &ohci->rhport[portnum];
    uint32_t old = port->ctrl;
    port->ctrl &= ~(val & OHCI_PORT_WTC);
    if (val & OHCI_PORT_CCS) {
        port->ctrl &= ~OHCI_PORT_PES;
    }
    if (val & OHCI_PORT_PES) {
        ohci_port_set_if_connected(ohci, portnum, OHCI_PORT_PES);
    }
    if (val & OHCI_PORT_PSS) {
        if (ohci_port_set_if_connected(ohci, portnum, OHCI_PORT_PSS)) {
            trace_usb_ohci_port_suspend(portnum);
        }
    }
    if (val & OHCI_PORT_PRS) {
        if (ohci_port_set_if_connected(ohci, portnum, OHCI_PORT_PRS)) {
            trace_usb_ohci_port_reset(portnum);
            if (port->port.dev) {
                usb_device_reset(port->port.dev);
            }
            // The reset is complete within this write, so PRS drops again at once and the port
            // comes out enabled with its reset change flagged.
            port->ctrl &= ~OHCI_PORT_PRS;
            port->ctrl |= OHCI_PORT_PES | OHCI_PORT_PRSC;
        }
    }
    // LSDA written 1 is ClearPortPower, PPS written 1 SetPortPower.
    if (val & OHCI_PORT_LSDA) {
        port->ctrl &= ~(OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS | OHCI_PORT_PPS);
    }
    if (val & OHCI_PORT_PPS) {
        port->ctrl |= OHCI_PORT_PPS;
    }
    // Compared with the value on entry, so a write without effect raises no interrupt.
    if (old != port->ctrl) {
        ohci_set_interrupt(ohci, OHCI_INTR_RHSC);
    }
}

// One name per dword in register order, for tracing only: offset 0x18 is entry 6, HcHCCA.
const char *ohci_reg_name(hwaddr addr)
{
    static const char *const names[] = {
        "HcRevision",        "HcControl",          "HcCommandStatus", "HcInterruptStatus",
        "HcInterruptEnable", "HcInterruptDisable", "HcHCCA",          "HcPeriodCurrentED",
        "HcControlHeadED",   "HcControlCurrentED", "HcBulkHeadED",    "HcBulkCurrentED",
        "HcDoneHead",        "HcFmInterval",       "HcFmRemaining",   "HcFmNumber",
        "HcPeriodicStart",   "HcLSThreshold",      "HcRhDescriptorA", "HcRhDescriptorB",
        "HcRhStatus",
    };
    size_t i = addr >> 2;
    return i < sizeof(names) / sizeof(names[0]) ? names[i] : "<unknown>";
}

// The port index of a HcRhPortStatus offset, or -1.
int ohci_port_of(OHCIState *ohci, hwaddr addr)
{
    // Offsets beyond the last configured port fail this test and are then handled as unknown
    // registers.
    if (addr < OHCI_RH_PORT0 || addr >= OHCI_RH_PORT0 + 4 * (hwaddr)ohci->num_ports) {
        return -1;
    }
    return (int)((addr - OHCI_RH_PORT0) >> 2);
}

// Reads change no state. Ports are matched before the switch because their number depends on
// num_ports, and unaligned or unknown offsets read as all ones.
uint64_t ohci_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    OHCIState *ohci = static_cast<OHCIState *>(opaque);
    if (addr & 3) {
        trace_usb_ohci_mem_read_unaligned((uint32_t)addr);
        return 0xffffffff;
    }
    int portnum = ohci_port_of(ohci, addr);
    if (portnum >= 0) {
        // Port power reads as on whatever ctrl holds.
        uint32_t v = ohci->rhport[portnum].ctrl | OHCI_PORT_PPS;
        trace_usb_ohci_mem_port_read(size, "HcRhPortStatus", portnum, (uint32_t)addr,
                                     (int)(addr >> 2), v);
        return v;
    }
    uint32_t v;
    switch (addr) {
    case OHCI_REVISION:
        v = 0x10;
        break;
    case OHCI_CONTROL:
        v = ohci->ctl;
        break;
    case OHCI_CMDSTATUS:
        v = ohci->status;
        break;
    case OHCI_INTRSTATUS:
        v = ohci->intr_status;
        break;
    case OHCI_INTRENABLE:
    // Both registers show the same enable mask; they differ only in what a write does.
    case OHCI_INTRDISABLE:
        v = ohci->intr;
        break;
    case OHCI_HCCA:
        v = ohci->hcca;
        break;
    case OHCI_PERIOD_CUR:
        v = ohci->per_cur;
        break;
    case OHCI_CTRL_HEAD:
        v = ohci->ctrl_head;
        break;
    case OHCI_CTRL_CUR:
        v = ohci->ctrl_cur;
        break;
    case OHCI_BULK_HEAD:
        v = ohci->bulk_head;
        break;
    case OHCI_BULK_CUR:
        v = ohci->bulk_cur;
        break;
    case OHCI_DONE_HEAD:
        v = ohci->done;
        break;
    case OHCI_FM_INTERVAL:
        v = ((uint32_t)ohci->fsmps << 16) | ((uint32_t)ohci->fit << 31) | ohci->fi;
        break;
    case OHCI_FM_REMAINING:
        v = ohci_get_frame_remaining(ohci);
        break;
    case OHCI_FM_NUMBER:
        v = ohci->frame_number;
        break;
    case OHCI_PERIODIC_START:
        v = ohci->pstart;
        break;
    case OHCI_LS_THRESHOLD:
        v = ohci->lst;
        break;
    case OHCI_RH_DESC_A:
        v = ohci->rhdesc_a;
        break;
    case OHCI_RH_DESC_B:
        v = ohci->rhdesc_b;
        break;
    case OHCI_RH_STATUS:
        v = ohci->rhstatus;
        break;
    case OHCI_HSTATUS:
        // Status bits outside hmask stay hidden here, and a write cannot clear them either.
        v = ohci->hstatus & ohci->hmask;
        break;
    case OHCI_HRESET:
        v = ohci->hreset;
        break;
    case OHCI_HMASK:
        v = ohci->hmask;
        break;
    case OHCI_HTEST:
        v = ohci->htest;
        break;
    default:
        trace_usb_ohci_mem_read_bad_offset((uint32_t)addr);
        v = 0xffffffff;
        break;
    }
    trace_usb_ohci_mem_read(size, ohci_reg_name(addr), (uint32_t)addr, (int)(addr >> 2), v);
    return v;
}

// Most registers store a masked value. The command status, interrupt status, enable and disable
// registers take each 1 bit as a command instead, so zero bits change nothing there.
void ohci_mem_write(void *opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    OHCIState *ohci = static_cast<OHCIState *>(opaque);
    uint32_t val = (uint32_t)val64;
    if (addr & 3) {
        trace_usb_ohci_mem_write_unaligned((uint32_t)addr);
        return;
    }
    int portnum = ohci_port_of(ohci, addr);
    if (portnum >= 0) {
        trace_usb_ohci_mem_port_write(size, "HcRhPortStatus", portnum, (uint32_t)addr,
                                      (int)(addr >> 2), val);
        ohci_port_set_status(ohci, portnum, val);
        return;
    }
    trace_usb_ohci_mem_write(size, ohci_reg_name(addr), (uint32_t)addr, (int)(addr >> 2), val);
    switch (addr) {
    case OHCI_CONTROL:
        ohci_set_ctl(ohci, val);
        break;
    case OHCI_CMDSTATUS:
        // SOC is read-only.
        ohci->status |= val & ~(3u << 6);
        // ohci_soft_reset clears status, so HCR already reads as 0 when the write returns.
        if (ohci->status & OHCI_STATUS_HCR) {
            ohci_soft_reset(ohci);
        }
        break;
    case OHCI_INTRSTATUS:
        // Writing 1 clears a bit, and the line has to follow, or the guest would be interrupted
        // again for an event it has acknowledged.
        ohci->intr_status &= ~val;
        ohci_intr_update(ohci);
        break;
    case OHCI_INTRENABLE:
        ohci->intr |= val;
        ohci_intr_update(ohci);
        break;
    case OHCI_INTRDISABLE:
        ohci->intr &= ~val;
        ohci_intr_update(ohci);
        break;
    case OHCI_HCCA:
        // The low eight bits are dropped to keep the HCCA aligned to 256 bytes; ohci_post_load
        // insists on the same.
        ohci->hcca = val & 0xffffff00u;
        break;
    case OHCI_PERIOD_CUR:
    case OHCI_FM_NUMBER:
    case OHCI_RH_DESC_A:
    case OHCI_RH_DESC_B:
        // These offsets are known but ignore writes, so they stay out of the bad offset trace.
        break;
    case OHCI_CTRL_HEAD:
        ohci->ctrl_head = val & OHCI_DPTR_MASK;
        break;
    case OHCI_CTRL_CUR:
        ohci->ctrl_cur = val & OHCI_DPTR_MASK;
        break;
    case OHCI_BULK_HEAD:
        ohci->bulk_head = val & OHCI_DPTR_MASK;
        break;
    case OHCI_BULK_CUR:
        ohci->bulk_cur = val & OHCI_DPTR_MASK;
        break;
    case OHCI_FM_INTERVAL:
        ohci->fsmps = (uint16_t)(val >> 16);
        ohci->fit = (uint8_t)(val >> 31);
        if ((val & 0x3fff) != ohci->fi) {
            trace_usb_ohci_set_frame_interval(ohci->name, ohci->fi, ohci->fi);
        }
        // Keeps 14 bits, the same range that ohci_post_load accepts.
        ohci->fi = (uint16_t)(val & 0x3fff);
        break;
    case OHCI_PERIODIC_START:
        ohci->pstart = val & 0xffff;
        break;
    case OHCI_LS_THRESHOLD:
        ohci->lst = val & 0xffff;
        break;
    case OHCI_RH_STATUS:
        ohci_set_hub_status(ohci, val);
        break;
    case OHCI_HSTATUS:
        ohci->hstatus &= ~(val & ohci->hmask);
        break;
    case OHCI_HRESET:
        // Bit 0 is a command and is not stored, so it reads back as 0.
        ohci->hreset = val & ~1u;
        if (val & 1) {
            ohci_hard_reset(ohci);
        }
        break;
    case OHCI_HMASK:
        ohci->hmask = val;
        break;
    case OHCI_HTEST:
        ohci->htest = val;
        break;
    default:
        // HcRevision, HcDoneHead, HcFmRemaining and unlisted offsets.
        trace_usb_ohci_mem_write_bad_offset((uint32_t)addr);
        break;
    }
}

const MemoryRegionOps ohci_mem_ops = {
    .read = ohci_mem_read,
    .write = ohci_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---- Frames ----

uint32_t le32_at(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The next deadline follows from the previous frame start and not from the clock, so a callback
// that runs late does not shift the frames after it.
void ohci_sof(OHCIState *ohci)
{
    ohci->sof_time += usb_frame_time;
    timer_mod(ohci->eof_timer, ohci->sof_time + usb_frame_time);
    ohci_set_interrupt(ohci, OHCI_INTR_SF);
}

// The HCCA of one frame.  An HCCA in RAM is translated once, for both the
// read and the write-back; any other HCCA (device memory, unassigned, or
// split over two regions) is reached through the address space on each
// access, exactly as a device-initiated access would be.
class FrameHcca
{
  public:
    // A mapping that covers less than kHccaSize, or that has no direct pointer, is dropped at once
    // and the cache zeroed. The null ptr then sends read and write_back through the address space.
    // The mapping is made for writing because the write-back shares it.
    FrameHcca(AddressSpace *as, dma_addr_t base) : as_(as), base_(base)
    {
        if (address_space_cache_init(&cache_, as, base, kHccaSize, true) != (int64_t)kHccaSize ||
            !cache_.ptr) {
            address_space_cache_destroy(&cache_);
            cache_ = MemoryRegionCache{};
        }
    }
    ~FrameHcca() { address_space_cache_destroy(&cache_); }
    // A copy would destroy the same mapping twice.
    FrameHcca(const FrameHcca &) = delete;
    FrameHcca &operator=(const FrameHcca &) = delete;

    bool read(uint8_t *buf)
    {
        if (cache_.ptr) {
            memcpy(buf, cache_.ptr, kHccaSize);
            return true;
        }
        return address_space_read(as_, base_, MEMTXATTRS_UNSPECIFIED, buf, kHccaSize) == MEMTX_OK;
    }

    bool write_back(const uint8_t *wb, size_t len)
    {
        if (cache_.ptr) {
            memcpy(cache_.ptr + kHccaWriteBack, wb, len);
            // The memcpy goes round the memory API, so the changed range has to be reported by
            // hand.
            address_space_cache_invalidate(&cache_, kHccaWriteBack, len);
            return true;
        }
        return address_space_write(as_, base_ + kHccaWriteBack, MEMTXATTRS_UNSPECIFIED, wb, len) ==
               MEMTX_OK;
    }

  private:
    AddressSpace *as_;
    dma_addr_t base_;
    MemoryRegionCache cache_{};
};

// Timer callback at the end of a frame. It walks the periodic, control and bulk lists, advances
// the frame number, hands over the done queue when it is due, arms the next frame and writes eight
// bytes of the HCCA back.
void ohci_frame_boundary(void *opaque)
{
    OHCIState *ohci = static_cast<OHCIState *>(opaque);
    uint8_t hcca[kHccaSize];
    FrameHcca access(ohci->as, ohci->localmem_base + ohci->hcca);
    if (!access.read(hcca)) {
        trace_usb_ohci_hcca_read_error(ohci->hcca);
        ohci->ohci_die(ohci);
        return;
    }
    if (ohci->ctl & OHCI_CTL_PLE) {
        // The 32 heads take turns, so an ED reachable from only one of them is served every 32
        // frames.
        int n = ohci->frame_number & 0x1f;
        ohci_service_ed_list(ohci, le32_at(hcca + 4 * n));
    }
    // A list the guest disabled loses its in-flight packet.
    uint32_t lists = OHCI_CTL_CLE | OHCI_CTL_BLE;
    // True for a control or bulk list that was enabled at the last boundary and no longer is.
    if ((ohci->old_ctl & ~ohci->ctl) & lists) {
        ohci_stop_endpoints(ohci);
    }
    ohci->old_ctl = ohci->ctl;
    ohci_process_lists(ohci);

    // A walk that died has stopped the timer; going on would arm it again in ohci_sof.
    if (ohci->intr_status & OHCI_INTR_UE) {
        return;
    }
    ohci->frt = ohci->fit;
    ohci->frame_number = (uint16_t)(ohci->frame_number + 1);
    uint8_t wb[8] = {(uint8_t)ohci->frame_number, (uint8_t)(ohci->frame_number >> 8), 0, 0};
    // When no done queue is delivered, the done head goes back with the value just read.
    memcpy(wb + 4, hcca + 0x84, 4);
    // The interrupt marks a change of the counter's top bit, which happens at exactly these two
    // values.
    if (ohci->frame_number == 0x8000 || ohci->frame_number == 0) {
        ohci_set_interrupt(ohci, OHCI_INTR_FNO);
    }
    // A queue that is due waits until the guest has acknowledged the previous one, whose done head
    // would otherwise be overwritten. Until then done keeps collecting TDs.
    if (ohci->done_count == 0 && !(ohci->intr_status & OHCI_INTR_WD)) {
        uint32_t done = ohci->done;
        // Bit 0 of the done head tells the guest that other enabled interrupts are pending as
        // well. TD addresses have their low four bits clear, so the bit is free.
        if (ohci->intr & ohci->intr_status) {
            done |= 1;
        }
        for (int i = 0; i < 4; i++) {
            wb[4 + i] = (uint8_t)(done >> (8 * i));
        }
        ohci->done = 0;
        ohci->done_count = 7;
        ohci_set_interrupt(ohci, OHCI_INTR_WD);
    } else if (ohci->done_count != 7 && ohci->done_count != 0) {
        // 7 is idle and 0 is due, so only the values between count down. A TD with delay 2 retired
        // in this frame is delivered two boundaries later.
        ohci->done_count--;
    }
    ohci_sof(ohci);
    // ohci_sof has already armed the timer, and the die path removes it again.
    if (!access.write_back(wb, sizeof(wb))) {
        ohci->ohci_die(ohci);
    }
}

// ---- Port operations ----

OHCIPort *ohci_port(USBPort *port)
{
    return &static_cast<OHCIState *>(port->opaque)->rhport[port->index];
}

// Cancels the in-flight TD when its packet belongs to DEV.
void ohci_child_detach_dev(OHCIState *ohci, USBDevice *dev)
{
    // Completion ends the in-flight state while async_td stays set until the next visit of the TD,
    // hence both tests before the endpoint is looked at.
    if (ohci->async_td && usb_packet_is_inflight(&ohci->usb_packet) &&
        ohci->usb_packet.ep->dev == dev) {
        ohci_cancel_async_td(ohci);
    }
}

void ohci_attach(USBPort *port1)
{
    OHCIState *ohci = static_cast<OHCIState *>(port1->opaque);
    OHCIPort *port = ohci_port(port1);
    uint32_t old = port->ctrl;
    port->ctrl |= OHCI_PORT_CCS | OHCI_PORT_CSC;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->ctrl |= OHCI_PORT_LSDA;
    } else {
        port->ctrl &= ~OHCI_PORT_LSDA;
    }
    // Signals resume detected but leaves the bus state alone, unlike ohci_wakeup.
    if ((ohci->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
        ohci_set_interrupt(ohci, OHCI_INTR_RD);
    }
    trace_usb_ohci_port_attach(port1->index);
    if (old != port->ctrl) {
        ohci_set_interrupt(ohci, OHCI_INTR_RHSC);
    }
}

void ohci_detach(USBPort *port1)
{
    OHCIState *ohci = static_cast<OHCIState *>(port1->opaque);
    OHCIPort *port = ohci_port(port1);
    uint32_t old = port->ctrl;
    // Cancelled before the port changes, because the packet refers to an endpoint of the device
    // that is going away.
    ohci_child_detach_dev(ohci, port1->dev);
    if (port->ctrl & OHCI_PORT_CCS) {
        port->ctrl &= ~OHCI_PORT_CCS;
        port->ctrl |= OHCI_PORT_CSC;
    }
    // With the port disabled, ohci_find_device no longer looks behind it.
    if (port->ctrl & OHCI_PORT_PES) {
        port->ctrl &= ~OHCI_PORT_PES;
        port->ctrl |= OHCI_PORT_PESC;
    }
    trace_usb_ohci_port_detach(port1->index);
    if (old != port->ctrl) {
        ohci_set_interrupt(ohci, OHCI_INTR_RHSC);
    }
}

// The device that left sits further down, behind a hub on this port, so the port's own status
// stays as it is.
void ohci_child_detach(USBPort *port1, USBDevice *child)
{
    ohci_child_detach_dev(static_cast<OHCIState *>(port1->opaque), child);
}

void ohci_wakeup(USBPort *port1)
{
    OHCIState *ohci = static_cast<OHCIState *>(port1->opaque);
    OHCIPort *port = ohci_port(port1);
    uint32_t intr = 0;
    // Only a port that was itself suspended reports a status change; the controller may be
    // suspended without it.
    if (port->ctrl & OHCI_PORT_PSS) {
        trace_usb_ohci_port_wakeup(port1->index);
        port->ctrl |= OHCI_PORT_PSSC;
        port->ctrl &= ~OHCI_PORT_PSS;
        intr = OHCI_INTR_RHSC;
    }
    // Suspended, only resume detected is signalled.
    if ((ohci->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
        trace_usb_ohci_remote_wakeup(ohci->name);
        ohci->ctl = (ohci->ctl & ~OHCI_CTL_HCFS) | OHCI_USB_RESUME;
        intr = OHCI_INTR_RD;
    }
    ohci_set_interrupt(ohci, intr);
}

void ohci_async_complete_packet(USBPort *port, USBPacket *packet)
{
    // Valid because only the controller's own usb_packet completes later; isochronous packets on
    // the stack are cancelled as soon as they turn asynchronous.
    OHCIState *ohci = container_of(packet, OHCIState, usb_packet);
    (void)port;
    trace_usb_ohci_async_complete();
    ohci->async_complete = true;
    // Takes the result at once instead of at the next frame. This covers control and bulk only; an
    // interrupt TD is picked up by the next periodic walk.
    ohci_process_lists(ohci);
}

const USBPortOps ohci_port_ops = {
    .attach = ohci_attach,
    .detach = ohci_detach,
    .child_detach = ohci_child_detach,
    .wakeup = ohci_wakeup,
    .complete = ohci_async_complete_packet,
};

const USBBusOps ohci_bus_ops = {};

// ---- Saved state ----

constexpr uint32_t kPortBits = OHCI_PORT_CCS | OHCI_PORT_PES | OHCI_PORT_PSS | OHCI_PORT_POCI |
                               OHCI_PORT_PRS | OHCI_PORT_PPS | OHCI_PORT_LSDA | OHCI_PORT_WTC;

// Refuses saved values outside the ranges that the frame and list code counts on; the load then
// fails with a message in errp.
bool ohci_post_load(void *opaque, int, Error **errp)
{
    OHCIState *ohci = static_cast<OHCIState *>(opaque);
    if (ohci->done_count < 0 || ohci->done_count > 7) {
        error_setg(errp, "ohci: done_count %d out of range", ohci->done_count);
        return false;
    }
    // Checks the full array, since the stream carries every slot; the slots past num_ports must be
    // empty.
    for (uint32_t i = 0; i < kOhciMaxPorts; i++) {
        uint32_t c = ohci->rhport[i].ctrl;
        if ((c & ~kPortBits) || (i >= ohci->num_ports && c)) {
            error_setg(errp, "ohci: port %u status 0x%x is not valid", i, c);
            return false;
        }
    }
    // num_ports is a property of the device and not in the stream, so the saved root hub register
    // is what reveals a mismatch.
    if ((ohci->rhdesc_a & 0xff) != ohci->num_ports) {
        error_setg(errp, "ohci: saved root hub has %u ports, the device %u", ohci->rhdesc_a & 0xff,
                   ohci->num_ports);
        return false;
    }
    // Register writes mask these low bits off, so they cannot be set in the state of a running
    // controller.
    if ((ohci->hcca & 0xff) || ((ohci->ctrl_head | ohci->ctrl_cur | ohci->bulk_head |
                                 ohci->bulk_cur | ohci->per_cur | ohci->async_td) &
                                0xf)) {
        error_setg(errp, "ohci: misaligned descriptor pointer in saved state");
        return false;
    }
    if (ohci->fi > 0x3fff || ohci->fit > 1 || ohci->frt > 1) {
        error_setg(errp, "ohci: frame interval fields out of range");
        return false;
    }
    return true;
}

const VMStateField vmstate_ohci_eof_timer_fields[] = {
    VMSTATE_TIMER_PTR(eof_timer, OHCIState),
    VMSTATE_END_OF_LIST(),
};

// Sent only while the timer is armed, that is, while frames are running.
const VMStateDescription vmstate_ohci_eof_timer = {
    .name = "ohci-core/eof-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ohci_eof_timer_needed,
    .fields = vmstate_ohci_eof_timer_fields,
};

const VMStateDescription *const vmstate_ohci_subsections[] = {
    &vmstate_ohci_eof_timer,
    nullptr,
};

const VMStateField vmstate_ohci_port_fields[] = {
    VMSTATE_UINT32(ctrl, OHCIPort),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ohci_port = {
    .name = "ohci-core/port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ohci_port_fields,
};

const VMStateField vmstate_ohci_state_fields[] = {
    VMSTATE_INT64(sof_time, OHCIState),
    VMSTATE_UINT32(ctl, OHCIState),
    VMSTATE_UINT32(status, OHCIState),
    VMSTATE_UINT32(intr_status, OHCIState),
    VMSTATE_UINT32(intr, OHCIState),
    VMSTATE_UINT32(hcca, OHCIState),
    VMSTATE_UINT32(ctrl_head, OHCIState),
    VMSTATE_UINT32(ctrl_cur, OHCIState),
    VMSTATE_UINT32(bulk_head, OHCIState),
    VMSTATE_UINT32(bulk_cur, OHCIState),
    VMSTATE_UINT32(per_cur, OHCIState),
    VMSTATE_UINT32(done, OHCIState),
    VMSTATE_INT32(done_count, OHCIState),
    VMSTATE_UINT16(fsmps, OHCIState),
    VMSTATE_UINT8(fit, OHCIState),
    VMSTATE_UINT16(fi, OHCIState),
    VMSTATE_UINT8(frt, OHCIState),
    VMSTATE_UINT16(frame_number, OHCIState),
    VMSTATE_UINT16(padding, OHCIState),
    VMSTATE_UINT32(pstart, OHCIState),
    VMSTATE_UINT32(lst, OHCIState),
    VMSTATE_UINT32(rhdesc_a, OHCIState),
    VMSTATE_UINT32(rhdesc_b, OHCIState),
    VMSTATE_UINT32(rhstatus, OHCIState),
    VMSTATE_STRUCT_ARRAY(rhport, OHCIState, kOhciMaxPorts, 0, vmstate_ohci_port, OHCIPort),
    VMSTATE_UINT32(hstatus, OHCIState),
    VMSTATE_UINT32(hmask, OHCIState),
    VMSTATE_UINT32(hreset, OHCIState),
    VMSTATE_UINT32(htest, OHCIState),
    VMSTATE_UINT32(old_ctl, OHCIState),
    VMSTATE_UINT8_ARRAY(usb_buf, OHCIState, kOhciBufSize),
    VMSTATE_UINT32(async_td, OHCIState),
    VMSTATE_BOOL(async_complete, OHCIState),
    VMSTATE_END_OF_LIST(),
};
} // namespace

const VMStateDescription vmstate_ohci_state = {
    .name = "ohci-core",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = ohci_post_load,
    .fields = vmstate_ohci_state_fields,
    .subsections = vmstate_ohci_subsections,
};

bool ohci_eof_timer_needed(void *opaque)
{
    return timer_pending(static_cast<OHCIState *>(opaque)->eof_timer);
}

// Removing the timer is all it takes to stop frames; registers keep their values until
// ohci_bus_start arms it again.
void ohci_bus_stop(OHCIState *ohci)
{
    trace_usb_ohci_stop(ohci->name);
    timer_del(ohci->eof_timer);
}

// Forgets the TD but leaves it at the head of its ED, so it is sent anew if that ED is served
// again. A packet that has completed but whose TD has not been revisited needs no cancel, only its
// result is dropped.
void ohci_cancel_async_td(OHCIState *ohci)
{
    if (ohci->async_td && usb_packet_is_inflight(&ohci->usb_packet)) {
        usb_cancel_packet(&ohci->usb_packet);
    }
    ohci->async_td = 0;
}

// Drops outstanding work when the root hub is reset, when the guest disables a list and when the
// device goes away.
void ohci_stop_endpoints(OHCIState *ohci)
{
    ohci_cancel_async_td(ohci);
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        USBDevice *dev = ohci->rhport[i].port.dev;
        if (dev && dev->attached) {
            usb_device_ep_stopped(dev, &dev->ep_ctl);
            for (int j = 0; j < USB_MAX_ENDPOINTS; j++) {
                usb_device_ep_stopped(dev, &dev->ep_in[j]);
                usb_device_ep_stopped(dev, &dev->ep_out[j]);
            }
        }
    }
}

// Goes beyond the soft reset: it clears the whole control register, IR included, resets the root
// hub with its devices and turns both mode flags off.
void ohci_hard_reset(OHCIState *ohci)
{
    ohci_soft_reset(ohci);
    ohci->ctl = 0;
    ohci_roothub_reset(ohci);
    ohci->big_endian = false;
    ohci->consistency_check = false;
}

// The UE bit is also what ohci_frame_boundary tests so as not to arm the timer again after a
// failed walk.
void ohci_sysbus_die(OHCIState *ohci)
{
    trace_usb_ohci_die();
    ohci_set_interrupt(ohci, OHCI_INTR_UE);
    ohci_bus_stop(ohci);
}

// Returns false with errp set when there are too many ports or joining the master bus fails. At
// that point no memory region, timer or packet exists yet, so the caller has nothing to undo.
bool usb_ohci_init(OHCIState *ohci, DeviceState *dev, uint32_t num_ports, dma_addr_t localmem_base,
                   const char *masterbus, uint32_t firstport, AddressSpace *as,
                   void (*ohci_die_fn)(OHCIState *), Error **errp)
{
    if (num_ports > kOhciMaxPorts) {
        error_setg(errp, "OHCI num-ports=%u is too big (limit is %u ports)", num_ports,
                   kOhciMaxPorts);
        return false;
    }
    if (usb_frame_time == 0) {
        usb_frame_time = 1000000;
        // Integer division: 83 ns per bit at 12 MHz.
        usb_bit_time = 1000000000 / 12000000;
        trace_usb_ohci_init_time(usb_bit_time, usb_frame_time);
    }
    ohci->num_ports = num_ports;
    // As a companion the controller lends its ports to the bus named by masterbus; otherwise it
    // creates a bus of its own. Either way the ports take low and full speed devices only.
    if (masterbus) {
        USBPort *ports[kOhciMaxPorts];
        for (uint32_t i = 0; i < num_ports; i++) {
            ports[i] = &ohci->rhport[i].port;
        }
        if (!usb_register_companion(masterbus, ports, num_ports, firstport, ohci, &ohci_port_ops,
                                    USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL, errp)) {
            return false;
        }
    } else {
        usb_bus_new(&ohci->bus, sizeof(ohci->bus), &ohci_bus_ops, dev);
        for (uint32_t i = 0; i < num_ports; i++) {
            usb_register_port(&ohci->bus, &ohci->rhport[i].port, ohci, (int)i, &ohci_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        }
    }
    memory_region_init_io(&ohci->mem, OBJECT(dev), &ohci_mem_ops, ohci, "ohci", 256);
    ohci->localmem_base = localmem_base;
    ohci->name = object_get_typename(OBJECT(dev));
    ohci->as = as;
    usb_packet_init(&ohci->usb_packet);
    ohci->async_td = 0;
    // Created unarmed; frames begin when the guest makes the bus operational.
    ohci->eof_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, ohci_frame_boundary, ohci);
    ohci->ohci_die = ohci_die_fn;
    return true;
}
