// The Intel 82540EM, 82544GC and 82545EM gigabit Ethernet adapters: the
// register file and its dispatch, the Microwire EEPROM, the PHY behind
// MDIC, link negotiation, interrupt mitigation, the transmit ring with its
// checksum, segmentation and VLAN offloads, the receive filters and ring,
// and the device state.
//
// Quirks kept on purpose: interrupt mitigation is always on, so even with
// ITR, TADV and RADV 0 two rising edges are at least 128 us apart; every
// RCTL write holds reception off for one second (frames wait in the
// network core's queue meanwhile); gated statistics registers read 0 but
// are still counted.  Every descriptor, offset and length the guest writes
// is checked before it steers a copy: a checksum whose start or slot lies
// outside the frame is not inserted, a ring index outside the ring ends
// the walk after one descriptor, and the assembly buffer never overflows.
#include "e1000.h"
#include "nic-dma.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "migration/vmstate.h"
#include "net/checksum.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "trace/trace-hw_net.h"

#include <algorithm>
#include <cstring>

namespace
{
// Equals E1000_MAC_REGS * 4, so an offset inside the BAR maps to an index below 0x8000 and the
// mask in the MMIO handlers does not alias two registers.
constexpr uint32_t kMmioSize = 0x20000;
constexpr uint32_t kIoSize = 0x40;
// The assembly buffer's usable length: tx.size is 16 bits wide.
constexpr uint32_t kTxMax = E1000_TX_DATA - 1;
// The smallest first vector element the receive filters read in place.
constexpr size_t kMinFilterBytes = 18;

// These four helpers handle network byte order one byte at a time, so the packet offsets they are
// given need no alignment.
uint16_t lduw_be(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}
// Keeps the low 16 bits of v and drops the rest. Callers rely on that when they pass 32-bit sums
// and lengths.
void stw_be(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
uint32_t ldl_be(const uint8_t *p)
{
    // The casts come before the shifts: a byte promoted to int and shifted by 24 could reach the
    // sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void stl_be(uint8_t *p, uint32_t v)
{
    stw_be(p, v >> 16);
    stw_be(p + 2, v);
}

// Needs s->nic, which realize creates and uninit sets to null, so timers and handlers that call
// this must not run outside that span.
NetClientState *queue_of(E1000State *s)
{
    return zuvo_get_queue(s->nic);
}

// ---- Guest memory through the function's bus-master address space ----

void dma_read(E1000State *s, uint64_t addr, void *buf, size_t len)
{
    nic_dma_view_read(&s->parent_obj, &s->dma_view, "e1000", addr, buf, len);
}

void dma_write(E1000State *s, uint64_t addr, const void *buf, size_t len)
{
    nic_dma_view_write(&s->parent_obj, &s->dma_view, "e1000", addr, buf, len);
}

// Writes LEN bytes of the vector, from byte OFFSET on, to guest ADDR.
void dma_write_iov(E1000State *s, uint64_t addr, const struct iovec *iov, int iovcnt, size_t offset,
                   size_t len)
{
    // Skips whole elements until OFFSET falls inside one, then copies from there. With elements of
    // 10 and 50 bytes, offset 14 and len 20, the first is skipped and the copy starts at byte 4 of
    // the second. If the vector ends early, fewer than LEN bytes are written.
    for (int i = 0; i < iovcnt && len; i++) {
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        size_t n = std::min(iov[i].iov_len - offset, len);
        dma_write(s, addr, static_cast<const uint8_t *>(iov[i].iov_base) + offset, n);
        addr += n;
        len -= n;
        // Later elements are read from their start; the offset applied to the first one used.
        offset = 0;
    }
}

// A received frame as the guest gets it: with a stripped tag, its 12
// address bytes followed by what comes after the tag.  The sender's
// buffer is never written: a hub hands the same bytes to other ports.
struct RxFrame {
    // Borrowed from the caller of the receive function and valid for the length of that call.
    const struct iovec *iov;
    int iovcnt;
    bool stripped;
    // Filled in when stripped is set; otherwise the address bytes come from the vector.
    uint8_t addrs[12];
};

// OFFSET counts bytes of the frame as the guest sees it, not of the vector. For a stripped frame
// with offset 0 and len 60, 12 bytes come from addrs, then 48 from vector byte 16 on.
void dma_write_frame(E1000State *s, uint64_t addr, const RxFrame &f, size_t offset, size_t len)
{
    if (!f.stripped) {
        dma_write_iov(s, addr, f.iov, f.iovcnt, offset, len);
        return;
    }
    if (offset < sizeof(f.addrs)) {
        size_t n = std::min(sizeof(f.addrs) - offset, len);
        dma_write(s, addr, f.addrs + offset, n);
        addr += n;
        offset += n;
        len -= n;
    }
    // Past the addresses the vector is 4 bytes ahead, because it still contains the tag. If addrs
    // already supplied the whole length, len is 0 here and nothing is written.
    dma_write_iov(s, addr, f.iov, f.iovcnt, offset + 4, len);
}

// ---- Interrupts ----

void mit_update_delay(uint32_t *curr, uint32_t value)
{
    if (value && (*curr == 0 || value < *curr)) {
        *curr = value;
    }
}

// The central point for interrupt state: it replaces the cause bits, masks them with IMS and
// drives the PCI line. Callers that want to add a cause go through set_ics, which ORs it into ICR
// first. The unused int parameter lets related functions share the register write handler's
// signature.
void set_interrupt_cause(E1000State *s, int, uint32_t val)
{
    uint32_t *mac = s->mac_reg;
    // The causes are stored before the window is checked, so an edge held back below is not lost:
    // e1000_mit_timer reads them again from ICR.
    mac[ICR] = val;
    mac[ICS] = val;
    uint32_t pending = mac[IMS] & mac[ICR];
    if (!s->mit_irq_level && pending) {
        // A rising edge: signalled now unless a window is open, which then
        // signals it when it closes.  The main loop runs the timer up to a
        // millisecond late; a window whose end has passed is closed here
        // instead, as its timer would have done (the guest otherwise sits
        // idle for most of that millisecond with frames in its ring).
        if (s->mit_timer_on) {
            int64_t end = timer_expire_time_ns(s->mit_timer);
            if (end >= 0 && zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) < end) {
                return;
            }
            timer_del(s->mit_timer);
            s->mit_timer_on = false;
        }
        uint32_t delay = 0;
        // TADV counts if a descriptor asked for a delayed interrupt since the last edge and a
        // transmit cause is pending. The factor 4 turns its 1.024 us units into the 256 ns units
        // used here and by ITR.
        if (s->mit_ide && (pending & (E1000_ICR_TXQE | E1000_ICR_TXDW))) {
            mit_update_delay(&delay, mac[TADV] * 4);
        }
        // RADV is considered when RDTR is non-zero and a receive cause is pending.
        if (mac[RDTR] && (pending & E1000_ICR_RXT0)) {
            mit_update_delay(&delay, mac[RADV] * 4);
        }
        mit_update_delay(&delay, mac[ITR]);
        // 500 * 256 ns is the 128 us minimum. With TADV 200 (800 units) and ITR 1000, the smaller
        // value wins and the window is 800 * 256 ns = 204.8 us; with TADV 100 (400 units) it is
        // raised to 500.
        delay = std::max(delay, 500u);
        s->mit_timer_on = true;
        timer_mod(s->mit_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + (int64_t)delay * 256);
        // The delay request is used up by this edge; later transmit descriptors must ask again.
        s->mit_ide = 0;
    }
    // Reached with pending at 0 as well, which lowers the line without closing an open window. The
    // next rising edge still has to wait for its end.
    s->mit_irq_level = pending != 0;
    pci_set_irq(&s->parent_obj, s->mit_irq_level);
}

// Ends the window and evaluates ICR again. If an unmasked cause is still waiting with the line
// low, this raises the line and opens the next window; otherwise no new window starts.
void e1000_mit_timer(void *opaque)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    s->mit_timer_on = false;
    set_interrupt_cause(s, 0, s->mac_reg[ICR]);
}

// Adds causes to those already latched. With val 0 it just recomputes the line, which is how the
// IMS and IMC writes make a new mask take effect.
void set_ics(E1000State *s, int, uint32_t val)
{
    set_interrupt_cause(s, 0, s->mac_reg[ICR] | val);
}

// ---- Link ----

bool have_autoneg(E1000State *s)
{
    return s->phy_reg[MII_BMCR] & MII_BMCR_AUTOEN;
}

// Frames may have queued up while the link was down, so the queue is flushed after the registers
// report it up.
void e1000_link_up(E1000State *s)
{
    e1000x_update_regs_on_link_up(s->mac_reg, s->phy_reg);
    zuvo_flush_queued_packets(queue_of(s));
}

void e1000_autoneg_done(E1000State *s)
{
    e1000x_update_regs_on_autoneg_done(s->mac_reg, s->phy_reg);
    zuvo_flush_queued_packets(queue_of(s));
}

// Completes a negotiation started by e1000x_restart_autoneg. If the link went down in the meantime
// it does nothing, so neither the registers nor the guest see a false completion.
void e1000_autoneg_timer(void *opaque)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    if (!queue_of(s)->link_down) {
        e1000_autoneg_done(s);
        set_ics(s, 0, E1000_ICR_LSC);
    }
}

void e1000_set_link_status(NetClientState *nc)
{
    E1000State *s = static_cast<E1000State *>(zuvo_get_nic_opaque(nc));
    // Saved before the update so that a link-change interrupt is raised on a real change of
    // STATUS. A path that leaves STATUS as it was, such as a repeated notification, stays silent.
    uint32_t old_status = s->mac_reg[STATUS];
    if (nc->link_down) {
        e1000x_update_regs_on_link_down(s->mac_reg, s->phy_reg);
    } else if (have_autoneg(s) && !(s->phy_reg[MII_BMSR] & MII_BMSR_AN_COMP)) {
        e1000x_restart_autoneg(s->mac_reg, s->phy_reg, s->autoneg_timer);
    } else {
        e1000_link_up(s);
    }
    if (s->mac_reg[STATUS] != old_status) {
        set_ics(s, 0, E1000_ICR_LSC);
    }
}

void set_phy_ctrl(E1000State *s, uint16_t val)
{
    // Reset, restart and the reserved low bits are not stored.
    s->phy_reg[MII_BMCR] = val & ~(0x3Fu | 0x8000u | MII_BMCR_ANRESTART);
    // Both bits are required in the same write; a restart request with negotiation disabled has no
    // effect.
    if ((val & MII_BMCR_AUTOEN) && (val & MII_BMCR_ANRESTART)) {
        e1000x_restart_autoneg(s->mac_reg, s->phy_reg, s->autoneg_timer);
    }
}

// ---- Register handlers ----

uint32_t mac_readreg(E1000State *s, int index)
{
    return s->mac_reg[index];
}

// Reading acknowledges: the old causes are returned, then cleared, which also lowers the interrupt
// line. The value must be fetched first because set_interrupt_cause overwrites ICR.
uint32_t mac_icr_read(E1000State *s, int)
{
    uint32_t ret = s->mac_reg[ICR];
    set_interrupt_cause(s, 0, 0);
    return ret;
}

// For 32-bit statistics that the guest clears by reading. Each read returns what was counted since
// the previous one.
uint32_t mac_read_clr4(E1000State *s, int index)
{
    uint32_t ret = s->mac_reg[index];
    s->mac_reg[index] = 0;
    return ret;
}

// The high word of a 64-bit pair: reading it clears both halves.
uint32_t mac_read_clr8(E1000State *s, int index)
{
    uint32_t ret = s->mac_reg[index];
    s->mac_reg[index] = 0;
    // The low word sits one index below. It has a plain read handler, so a guest reads the low
    // half first and then the high half, which ends the pair.
    s->mac_reg[index - 1] = 0;
    return ret;
}

// Builds the value the guest samples while bit-banging the EEPROM. bitnum_out is a bit position
// over the whole image: the upper part selects the word, the low four bits the bit. XOR with 0xF
// sends the top bit first, so position 48 is bit 15 of word 3.
uint32_t get_eecd(E1000State *s, int)
{
    const e1000_eecd_state &e = s->eecd_state;
    uint32_t ret = E1000_EECD_PRES | E1000_EECD_GNT | e.old_eecd;
    uint16_t word = s->eeprom_data[(e.bitnum_out >> 4) & 0x3F];
    // DO reads as 1 while no read is in progress.
    if (!e.reading || ((word >> ((e.bitnum_out & 0xF) ^ 0xF)) & 1)) {
        ret |= E1000_EECD_DO;
    }
    return ret;
}

// The lookup happens on the read, since the write to EERD just stores the request. After a write
// of 0x0301, the start bit is dropped, 0x0300 >> 8 gives word 3, and the result is that word in
// bits 31:16 over 0x0310.
uint32_t flash_eerd_read(E1000State *s, int)
{
    uint32_t ret = s->mac_reg[EERD];
    if (!(ret & E1000_EEPROM_RW_REG_START)) {
        return ret;
    }
    ret &= ~E1000_EEPROM_RW_REG_START;
    uint32_t index = ret >> E1000_EEPROM_RW_ADDR_SHIFT;
    // The remaining bits are taken as the address, so a value beyond word 63 is possible; it
    // completes without data instead of indexing past the array.
    if (index > EEPROM_CHECKSUM_REG) {
        return ret | E1000_EEPROM_RW_REG_DONE;
    }
    return ret | E1000_EEPROM_RW_REG_DONE |
           ((uint32_t)s->eeprom_data[index] << E1000_EEPROM_RW_REG_DATA);
}

void mac_writereg(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
}

void set_16bit(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val & 0xFFFF;
}
void set_11bit(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val & 0x7FF;
}
void set_4bit(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val & 0xF;
}
// Ring lengths are multiples of 128 bytes, that is 8 descriptors. The largest value kept, 0xFFF80,
// is 65528 descriptors, so a valid index fits in the 16 bits kept for heads and tails.
void set_dlen(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val & 0xFFF80;
}

void set_ctrl(E1000State *s, int index, uint32_t val)
{
    // The reset bit acts at once and always reads back clear.
    s->mac_reg[index] = val & ~E1000_CTRL_RST;
}

// Serves the whole receive address array but refreshes the description of the NIC on a write to
// the first pair's high word alone. A guest that writes low then high thus has both halves in
// place by then.
void mac_setmacaddr(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
    if (index == (int)RA + 1) {
        uint32_t lo = s->mac_reg[RA], hi = s->mac_reg[RA + 1];
        // The registers hold the address with its first byte in the lowest bits, four bytes in the
        // low word and two in the high word.
        uint8_t macaddr[6] = {(uint8_t)lo,         (uint8_t)(lo >> 8), (uint8_t)(lo >> 16),
                              (uint8_t)(lo >> 24), (uint8_t)hi,        (uint8_t)(hi >> 8)};
        zuvo_format_nic_info_str(queue_of(s), macaddr);
    }
}

// Steps a Microwire state machine by comparing each write with the previous one. A rise of CS
// starts a command, a rise of SK shifts in one bit from DI, and a fall of SK moves the output on
// by one bit. get_eecd presents that output as DO.
void set_eecd(E1000State *s, int, uint32_t val)
{
    e1000_eecd_state &e = s->eecd_state;
    uint32_t oldval = e.old_eecd;
    e.old_eecd = val & (E1000_EECD_SK | E1000_EECD_CS | E1000_EECD_DI | E1000_EECD_FWE_MASK |
                        E1000_EECD_REQ);
    if (!(val & E1000_EECD_CS)) {
        return;
    }
    // CS is known to be high here, so a change means it just rose: drop what an earlier command
    // left behind.
    if ((val ^ oldval) & E1000_EECD_CS) {
        e.val_in = 0;
        e.bitnum_in = 0;
        e.bitnum_out = 0;
        e.reading = 0;
    }
    if (!((val ^ oldval) & E1000_EECD_SK)) {
        return;
    }
    if (!(val & E1000_EECD_SK)) {
        // Keeps counting past the end of a word, so a guest that goes on clocking reads the
        // following words too; get_eecd wraps the word number at 64.
        e.bitnum_out++;
        return;
    }
    e.val_in <<= 1;
    if (val & E1000_EECD_DI) {
        e.val_in |= 1;
    }
    // Nine bits make a command: three of opcode, then six of address. Once a read is running,
    // further input bits do not start another; a new command needs CS to drop and rise.
    if (++e.bitnum_in == 9 && !e.reading) {
        // Opcode and address are in; the word's first bit comes after the
        // next falling edge.
        e.bitnum_out = (uint16_t)(((e.val_in & 0x3F) << 4) - 1);
        e.reading = ((e.val_in >> 6) & 7) == E1000_EEPROM_READ_OPCODE;
    }
}

// Performs the PHY access at once and leaves the outcome in MDIC for the guest to read. A read of
// 0x08220000 selects PHY 1, register 2; with the reset value 0x0141 there, MDIC becomes
// 0x18220141.
void set_mdic(E1000State *s, int, uint32_t val)
{
    uint32_t data = val & E1000_MDIC_DATA_MASK;
    uint32_t addr = (val & E1000_MDIC_REG_MASK) >> E1000_MDIC_REG_SHIFT;
    // The one PHY answers at address 1. For other addresses the stored MDIC value is kept and
    // marked with an error, so the interrupt test below looks at the earlier request's INT_EN bit.
    if ((val & E1000_MDIC_PHY_MASK) >> E1000_MDIC_PHY_SHIFT != 1) {
        val = s->mac_reg[MDIC] | E1000_MDIC_ERROR;
    } else if (val & E1000_MDIC_OP_READ) {
        if (!(phy_regcap[addr] & PHY_R)) {
            val |= E1000_MDIC_ERROR;
        } else {
            // data is the low half of val, so the XOR clears that half before the register value
            // goes in.
            val = (val ^ data) | s->phy_reg[addr];
        }
    } else if (val & E1000_MDIC_OP_WRITE) {
        if (!(phy_regcap[addr] & PHY_W)) {
            val |= E1000_MDIC_ERROR;
        } else if (addr == MII_BMCR) {
            // The control register has a side effect, restarting negotiation, so it does not take
            // the plain store.
            set_phy_ctrl(s, (uint16_t)data);
        } else {
            s->phy_reg[addr] = (uint16_t)data;
        }
    }
    s->mac_reg[MDIC] = val | E1000_MDIC_READY;
    if (val & E1000_MDIC_INT_EN) {
        set_ics(s, 0, E1000_ICR_MDAC);
    }
}

// Write 1 to clear: the bits set in val are acknowledged, the others stay latched.
void set_icr(E1000State *s, int, uint32_t val)
{
    set_interrupt_cause(s, 0, s->mac_reg[ICR] & ~val);
}

void set_ims(E1000State *s, int, uint32_t val)
{
    // Writing 1 enables a cause and writing 0 leaves it alone; IMC is the way to disable one. A
    // cause latched earlier raises the line now.
    s->mac_reg[IMS] |= val;
    set_ics(s, 0, 0);
}

void set_imc(E1000State *s, int, uint32_t val)
{
    s->mac_reg[IMS] &= ~val;
    set_ics(s, 0, 0);
}

// ---- Receive ring room ----

bool e1000_has_rxbufs(E1000State *s, size_t total_size)
{
    const uint32_t *mac = s->mac_reg;
    if (total_size <= s->rxbuf_size) {
        return mac[RDH] != mac[RDT];
    }
    int64_t bufs;
    if (mac[RDH] < mac[RDT]) {
        bufs = (int64_t)mac[RDT] - mac[RDH];
    } else if (mac[RDH] > mac[RDT]) {
        // The free part wraps round the end of the ring. With RDLEN 4096 (256 entries), RDH 250
        // and RDT 10, this gives 256 + 10 - 250 = 16 buffers, or 32768 bytes at 2048 each.
        bufs = (int64_t)mac[RDLEN] / 16 + mac[RDT] - mac[RDH];
    } else {
        return false;
    }
    // A head beyond the ring's length can make the count zero or negative; that must be caught
    // before the conversion to unsigned.
    return bufs > 0 && (uint64_t)total_size <= (uint64_t)bufs * s->rxbuf_size;
}

// Derives the two values the receive path works from, so RCTL must not be stored without them. The
// shift is 1 to 4: RDMTS 0 means half the ring, 3 a sixteenth.
void set_rx_control(E1000State *s, int, uint32_t val)
{
    s->mac_reg[RCTL] = val;
    s->rxbuf_size = e1000x_rxbufsize(val);
    s->rxbuf_min_shift = ((val >> E1000_RCTL_RDMTS_SHIFT) & 3) + 1;
    // The timer counts in milliseconds, so this is the one-second hold. Writing RCTL again during
    // the hold starts the second afresh.
    timer_mod(s->flush_queue_timer, zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + 1000);
}

// Moving the tail gives buffers to the device, so frames waiting for room are retried, provided at
// least one descriptor is now free.
void set_rdt(E1000State *s, int, uint32_t val)
{
    s->mac_reg[RDT] = val & 0xFFFF;
    if (e1000_has_rxbufs(s, 1)) {
        zuvo_flush_queued_packets(queue_of(s));
    }
}

void e1000_flush_queue_timer(void *opaque)
{
    zuvo_flush_queued_packets(queue_of(static_cast<E1000State *>(opaque)));
}

// ---- Transmit ----

uint64_t tx_desc_base(E1000State *s)
{
    // Descriptor rings are aligned to 16 bytes, so the low four bits of the base are ignored.
    return (uint64_t)s->mac_reg[TDBAH] << 32 | (s->mac_reg[TDBAL] & ~0xFu);
}

uint64_t rx_desc_base(E1000State *s)
{
    return (uint64_t)s->mac_reg[RDBAH] << 32 | (s->mac_reg[RDBAL] & ~0xFu);
}

bool vlan_enabled(E1000State *s)
{
    return s->mac_reg[CTRL] & E1000_CTRL_VME;
}

// Stores the Internet checksum of DATA[CSS, N) (N shortened to CSE + 1
// when CSE is set) at SLOC.  Nothing is inserted unless the range and
// both checksum bytes lie inside the frame.
void putsum(uint8_t *data, uint32_t n, uint32_t sloc, uint32_t css, uint32_t cse)
{
    // CSE names the last byte included, hence + 1. For an IP header with css 14 and cse 33, n
    // becomes 34 and 20 bytes are summed; cse 0 means up to the end of the frame.
    if (cse && cse < n) {
        n = cse + 1;
    }
    if (css >= n || sloc + 2 > n) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "e1000: checksum start %u or slot %u outside the %u-byte frame\n", css, sloc,
                      n);
        return;
    }
    // The two bytes at the slot are part of the sum when they lie in the range. For TCP and UDP
    // that is how the pseudo-header sum placed there by the guest gets in.
    uint32_t sum = net_checksum_add((int)(n - css), data + css);
    stw_be(data + sloc, net_checksum_finish_nozero(sum));
}

void inc_tx_bcast_or_mcast_count(E1000State *s, const uint8_t *arr)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The broadcast address has the group bit set too, so it must be tested before the multicast
    // case.
    if (!memcmp(arr, bcast, 6)) {
        e1000x_inc_reg_if_not_full(s->mac_reg, BPTC);
    } else if (arr[0] & 1) {
        e1000x_inc_reg_if_not_full(s->mac_reg, MPTC);
    }
}

// Delivers one finished frame, or feeds it back into this device's own receive path when the PHY
// is in loopback. The size statistics add 4 for the frame check sequence, which is not part of
// buf.
void e1000_send_packet(E1000State *s, const uint8_t *buf, int size)
{
    NetClientState *nc = queue_of(s);
    if (s->phy_reg[MII_BMCR] & MII_BMCR_LOOPBACK) {
        zuvo_receive_packet(nc, buf, size);
    } else {
        zuvo_send_packet(nc, buf, size);
    }
    inc_tx_bcast_or_mcast_count(s, buf);
    e1000x_increase_size_stats(s->mac_reg, PTCregs, (size_t)size + 4);
}

// Sends what the assembly buffer holds as one frame. For segmentation it first patches the guest's
// template headers for this segment, then inserts checksums and the VLAN tag, and counts the
// frame. It edits data in place, so process_tx_desc must restore the header before the next
// segment.
void xmit_seg(E1000State *s)
{
    e1000_tx *tp = &s->tx;
    e1000x_txd_props *props = tp->cptse ? &tp->tso_props : &tp->props;
    uint32_t frames = tp->tso_frames;
    uint8_t *data = tp->data;
    if (tp->cptse) {
        // Offsets are 8 bits wide: every patched field lies inside data.
        uint32_t css = props->ipcss;
        uint32_t len = (uint32_t)tp->size - css;
        if (props->ip) {
            stw_be(data + css + 2, len);
            // The IPv4 identification grows by one per segment. It is added to the template's
            // value because the header is restored from the template each time.
            stw_be(data + css + 4, lduw_be(data + css + 4) + frames);
        } else {
            stw_be(data + css + 4, len);
        }
        css = props->tucss;
        len = (uint32_t)tp->size - css;
        if (props->tcp) {
            // Payload bytes already sent in earlier segments, added to the template's sequence
            // number. For paylen 3000 and mss 1460, the third segment has frames 2 and sofar 2920,
            // and the 80 bytes left make it the last.
            uint32_t sofar = frames * props->mss;
            stl_be(data + css + 4, ldl_be(data + css + 4) + sofar);
            if (props->paylen - sofar > props->mss) {
                data[css + 13] &= 0xF6; // PSH and FIN only in the last segment
            } else if (frames) {
                e1000x_inc_reg_if_not_full(s->mac_reg, TSCTC);
            }
        } else {
            stw_be(data + css + 4, len);
        }
        if (tp->sum_needed & E1000_TXD_POPTS_TXSM) {
            // The pseudo-header sum in the template lacks the length, which differs between
            // segments. It is added here with the carry folded back: 0xFFF0 + 0x0020 = 0x10010,
            // stored as 0x0011. This must precede putsum, which sums the slot along with the data.
            uint32_t sum = lduw_be(data + props->tucso) + (len & 0xFFFF);
            sum = (sum >> 16) + sum;
            stw_be(data + props->tucso, sum);
        }
        // Counted after the patching above, which needs the number of earlier segments: 0 for the
        // first.
        tp->tso_frames++;
    }
    // The transport checksum runs after the header fields are final, or it would cover old values.
    if (tp->sum_needed & E1000_TXD_POPTS_TXSM) {
        putsum(data, tp->size, props->tucso, props->tucss, props->tucse);
    }
    if (tp->sum_needed & E1000_TXD_POPTS_IXSM) {
        putsum(data, tp->size, props->ipcso, props->ipcss, props->ipcse);
    }
    if (tp->vlan_needed) {
        // Opens a 4-byte gap after the two addresses by moving those 12 bytes down instead of the
        // payload up. The frame then starts in vlan, which must lie directly before data in
        // e1000_tx for the send to see one run of bytes.
        memmove(tp->vlan, tp->data, 4);
        memmove(tp->data, tp->data + 4, 8);
        memcpy(tp->data + 8, tp->vlan_header, 4);
        e1000_send_packet(s, tp->vlan, tp->size + 4);
    } else {
        e1000_send_packet(s, tp->data, tp->size);
    }
    uint32_t *mac = s->mac_reg;
    e1000x_inc_reg_if_not_full(mac, TPT);
    e1000x_grow_8reg_if_not_full(mac, TOTL, (uint64_t)tp->size + 4);
    e1000x_inc_reg_if_not_full(mac, GPTC);
    e1000x_grow_8reg_if_not_full(mac, GOTCL, (uint64_t)tp->size + 4);
}

// Takes one descriptor into the transmit state. Context descriptors store offload settings; data
// and legacy ones append their buffer to the assembly buffer. The frame goes out at the
// end-of-packet descriptor, or as soon as a segment is full. State left in s->tx between calls
// carries a frame across several descriptors.
void process_tx_desc(E1000State *s, e1000_tx_desc *dp)
{
    e1000_tx *tp = &s->tx;
    uint32_t txd_lower = dp->lower;
    uint32_t dtype = txd_lower & (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D);
    uint32_t split_size = txd_lower & 0xFFFF;
    // Accumulates over descriptors until set_interrupt_cause uses it to choose the mitigation
    // delay.
    s->mit_ide |= txd_lower & E1000_TXD_CMD_IDE;
    if (dtype == E1000_TXD_CMD_DEXT) {
        const e1000_context_desc *xp = reinterpret_cast<const e1000_context_desc *>(dp);
        if (xp->cmd_and_length & E1000_TXD_CMD_TSE) {
            // Segmentation settings live apart from the plain checksum settings, so a context of
            // one kind leaves the other usable. The flag remembers which was written last, for
            // pre_save.
            e1000x_read_tx_ctx_descr(xp, &tp->tso_props);
            s->use_tso_for_migration = true;
            tp->tso_frames = 0;
        } else {
            e1000x_read_tx_ctx_descr(xp, &tp->props);
            s->use_tso_for_migration = false;
        }
        return;
    }
    if (dtype == (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D)) {
        // The checksum options come from the data descriptor that finds the buffer empty; those on
        // later descriptors of the same frame are ignored.
        if (tp->size == 0) {
            tp->sum_needed = (uint8_t)(dp->upper >> 8);
        }
        tp->cptse = (txd_lower & E1000_TXD_CMD_TSE) != 0;
    } else {
        tp->cptse = false;
    }
    // The tag comes from the descriptor that asks for it: the last one of an ordinary frame, but
    // any one of a segmented packet, since segments may go out before the last descriptor arrives.
    if (vlan_enabled(s) && (txd_lower & E1000_TXD_CMD_VLE) &&
        (tp->cptse || (txd_lower & E1000_TXD_CMD_EOP))) {
        tp->vlan_needed = 1;
        stw_be(tp->vlan_header, s->mac_reg[VET] & 0xFFFF);
        stw_be(tp->vlan_header + 2, dp->upper >> 16);
    }
    uint64_t addr = dp->buffer_addr;
    if (tp->cptse) {
        uint32_t hdr_len = tp->tso_props.hdr_len;
        // Bytes in a full segment, headers included. With hdr_len 54 and mss 1460 this is 1514, so
        // 54 + 3000 bytes give two full segments, and 54 + 80 bytes stay behind for the end of
        // packet.
        uint32_t msh = hdr_len + tp->tso_props.mss;
        while (tp->size < msh) {
            uint32_t bytes = std::min({split_size, msh - tp->size, kTxMax - tp->size});
            dma_read(s, addr, tp->data + tp->size, bytes);
            uint32_t sz = tp->size + bytes;
            // True once, when the header has just become complete. The copy is taken before
            // xmit_seg can change it.
            if (sz >= hdr_len && tp->size < hdr_len) {
                memmove(tp->header, tp->data, hdr_len);
            }
            tp->size = (uint16_t)sz;
            addr += bytes;
            if (sz == msh) {
                xmit_seg(s);
                // Starts the next segment from the untouched header; the previous one was patched
                // and may have been shifted for a tag.
                memmove(tp->data, tp->header, hdr_len);
                tp->size = (uint16_t)hdr_len;
            }
            split_size -= bytes;
            // No bytes were taken when the descriptor is empty or the buffer is full; without this
            // exit the loop would not advance.
            if (!bytes || !split_size) {
                break;
            }
        }
    } else {
        split_size = std::min(split_size, kTxMax - tp->size);
        dma_read(s, addr, tp->data + tp->size, split_size);
        tp->size = (uint16_t)(tp->size + split_size);
    }
    if (!(txd_lower & E1000_TXD_CMD_EOP)) {
        return;
    }
    // A packet to be segmented that ends before its header is complete is dropped, because the
    // saved offsets would point at bytes that were not supplied.
    if (!(tp->cptse && tp->size < tp->tso_props.hdr_len)) {
        xmit_seg(s);
    }
    // Clears the per-packet state even if nothing was sent. The context settings in props and
    // tso_props stay for the packets that follow.
    tp->tso_frames = 0;
    tp->sum_needed = 0;
    tp->vlan_needed = 0;
    tp->size = 0;
    tp->cptse = false;
}

// Reports completion when the descriptor asked for it. It writes back the upper word alone, with
// DD in place of the old low four bits, and returns the cause to add to the interrupt.
uint32_t txdesc_writeback(E1000State *s, uint64_t base, e1000_tx_desc *dp)
{
    if (!(dp->lower & (E1000_TXD_CMD_RS | E1000_TXD_CMD_RPS))) {
        return 0;
    }
    uint32_t upper = (dp->upper & ~0xFu) | E1000_TXD_STAT_DD;
    dp->upper = upper;
    dma_write(s, base + offsetof(e1000_tx_desc, upper), &upper, 4);
    return E1000_ICR_TXDW;
}

// Walks the transmit ring from head to tail and raises one interrupt for the whole batch. It runs
// to the end inside the guest's register write.
void start_xmit(E1000State *s)
{
    uint32_t *mac = s->mac_reg;
    // If another tail or control write arrives during the walk it returns here. The loop below
    // reads TDT afresh on each pass, so the new tail is still seen.
    if (!(mac[TCTL] & E1000_TCTL_EN) || s->tx.busy) {
        return;
    }
    s->tx.busy = true;
    // The queue is reported empty after the walk even if there was nothing to send.
    uint32_t cause = E1000_ICR_TXQE;
    uint32_t tdh_start = mac[TDH];
    while (mac[TDH] != mac[TDT]) {
        uint64_t base = tx_desc_base(s) + 16ull * mac[TDH];
        e1000_tx_desc desc;
        dma_read(s, base, &desc, sizeof(desc));
        process_tx_desc(s, &desc);
        cause |= txdesc_writeback(s, base, &desc);
        // With TDLEN 128 there are 8 descriptors: after index 7, 8 * 16 >= 128 takes the head back
        // to 0. TDLEN 0 also ends up at 0.
        if ((uint64_t)(mac[TDH] + 1) * 16 >= mac[TDLEN]) {
            mac[TDH] = 0;
        } else {
            mac[TDH]++;
        }
        // Ends a walk that the tail cannot end. With 8 descriptors and TDT 9, the head would
        // circle for ever; it stops on coming back to its start.
        if (mac[TDH] == tdh_start || tdh_start >= mac[TDLEN] / 16) {
            zuvo_log_mask(LOG_GUEST_ERROR, "e1000: TDH wrapped: start %u, TDT %u, TDLEN %u\n",
                          tdh_start, mac[TDT], mac[TDLEN]);
            break;
        }
    }
    s->tx.busy = false;
    set_ics(s, 0, cause);
}

// Handles both TCTL and TDT, since either can start transmission: one by enabling it, the other by
// adding descriptors. The mask matters for the TDT case and changes nothing for TCTL.
void set_tctl(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
    s->mac_reg[TDT] &= 0xFFFF;
    start_xmit(s);
}

// ---- Receive ----

bool e1000_can_receive(NetClientState *nc)
{
    E1000State *s = static_cast<E1000State *>(zuvo_get_nic_opaque(nc));
    return e1000x_rx_ready(&s->parent_obj, s->mac_reg) && e1000_has_rxbufs(s, 1) &&
           !timer_pending(s->flush_queue_timer);
}

// Accounts for a frame dropped for lack of descriptors: both missed-frame counters and the overrun
// cause.
void e1000_receiver_overrun(E1000State *s, size_t size)
{
    trace_e1000_receiver_overrun(size, s->mac_reg[RDH], s->mac_reg[RDT]);
    e1000x_inc_reg_if_not_full(s->mac_reg, RNBC);
    e1000x_inc_reg_if_not_full(s->mac_reg, MPC);
    set_ics(s, 0, E1000_ICR_RXO);
}

eth_pkt_types_e packet_type(const uint8_t *dest)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!memcmp(dest, bcast, 6)) {
        return ETH_PKT_BCAST;
    }
    return (dest[0] & 1) ? ETH_PKT_MCAST : ETH_PKT_UCAST;
}

// Filters one frame, then spreads it over as many receive descriptors as it needs and raises one
// interrupt. A filtered frame returns its size and counts as consumed, a frame without room
// returns -1, and 0 means the hold after an RCTL write is running.
ssize_t e1000_receive_iov(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    E1000State *s = static_cast<E1000State *>(zuvo_get_nic_opaque(nc));
    uint32_t *mac = s->mac_reg;
    size_t size = iov_size(iov, (unsigned)iovcnt);
    if (!e1000x_hw_rx_enabled(mac)) {
        return -1;
    }
    if (timer_pending(s->flush_queue_timer)) {
        return 0;
    }
    uint8_t min_buf[kMinFilterBytes];
    const uint8_t *filter_buf = iovcnt > 0 ? static_cast<const uint8_t *>(iov->iov_base) : nullptr;
    // The filters read addresses, tag and type at fixed offsets. If the first element is too
    // short, those bytes are gathered into a zero-padded copy, so short frames and split headers
    // are read within bounds.
    if (iovcnt < 1 || iov->iov_len < kMinFilterBytes) {
        memset(min_buf, 0, sizeof(min_buf));
        iov_to_buf(iov, (unsigned)iovcnt, 0, min_buf, sizeof(min_buf));
        filter_buf = min_buf;
    }
    if (e1000x_is_oversized(mac, size)) {
        return (ssize_t)size;
    }
    bool tagged = e1000x_is_vlan_packet(filter_buf, (uint16_t)mac[VET]);
    if ((tagged && !e1000x_rx_vlan_filter(mac, filter_buf + 12)) ||
        !e1000x_rx_group_filter(mac, filter_buf)) {
        return (ssize_t)size;
    }
    eth_pkt_types_e pkt_type = packet_type(filter_buf);
    uint16_t vlan_special = 0;
    uint8_t vlan_status = 0;
    RxFrame frame = {.iov = iov, .iovcnt = iovcnt, .stripped = false, .addrs = {}};
    // A frame too short to hold a tag is not stripped.
    if (vlan_enabled(s) && tagged && size >= kMinFilterBytes) {
        vlan_special = lduw_be(filter_buf + 14);
        frame.stripped = true;
        memcpy(frame.addrs, filter_buf, sizeof(frame.addrs));
        vlan_status = E1000_RXD_STAT_VP;
        size -= 4;
    }
    // The guest expects the 4 checksum bytes in the length unless RCTL strips them. They count
    // towards size and room, but no data is written for them.
    size_t total_size = size + ((mac[RCTL] & E1000_RCTL_SECRC) ? 0 : 4);
    if (!e1000_has_rxbufs(s, total_size)) {
        e1000_receiver_overrun(s, total_size);
        return -1;
    }
    // Remembered to notice a full lap of the ring. The check up front relies on the registers
    // being consistent, which the loop cannot assume.
    uint32_t rdh_start = mac[RDH];
    size_t desc_offset = 0;
    do {
        // This descriptor's share of the frame, checksum bytes included. For size 2046, total 2050
        // and 2048-byte buffers, the first entry gets length 2048 with 2046 bytes copied and the
        // second length 2 with none.
        size_t desc_size = std::min<size_t>(total_size - desc_offset, s->rxbuf_size);
        uint64_t base = rx_desc_base(s) + 16ull * mac[RDH];
        e1000_rx_desc desc;
        dma_read(s, base, &desc, sizeof(desc));
        desc.special = vlan_special;
        desc.status &= (uint8_t)~E1000_RXD_STAT_DD;
        // A null buffer address uses up the descriptor but takes no data, so the frame goes on in
        // the next one. A ring with nothing but such entries is ended by the lap check.
        if (desc.buffer_addr) {
            if (desc_offset < size) {
                size_t copy_size = std::min<size_t>(size - desc_offset, s->rxbuf_size);
                dma_write_frame(s, desc.buffer_addr, frame, desc_offset, copy_size);
            }
            desc_offset += desc_size;
            desc.length = (uint16_t)desc_size;
            // EOP marks the entry that completes the frame. It is cleared explicitly otherwise,
            // since the status byte was read from guest memory and may hold an old value.
            if (desc_offset >= total_size) {
                desc.status |= E1000_RXD_STAT_EOP | E1000_RXD_STAT_IXSM;
            } else {
                desc.status &= (uint8_t)~E1000_RXD_STAT_EOP;
            }
        }
        // Written in two steps: the whole descriptor with DD clear, then the status byte with DD
        // set. A guest polling DD thus does not find it before length and the other fields are
        // valid.
        dma_write(s, base, &desc, sizeof(desc));
        desc.status |= (uint8_t)(vlan_status | E1000_RXD_STAT_DD);
        dma_write(s, base + offsetof(e1000_rx_desc, status), &desc.status, 1);
        if ((uint64_t)(mac[RDH] + 1) * 16 >= mac[RDLEN]) {
            mac[RDH] = 0;
        } else {
            mac[RDH]++;
        }
        // Either the head has come full circle or it began outside the ring. The frame is given up
        // and counted as an overrun, though descriptors filled so far stay written.
        if (mac[RDH] == rdh_start || rdh_start >= mac[RDLEN] / 16) {
            zuvo_log_mask(LOG_GUEST_ERROR, "e1000: RDH wrapped: start %u, RDT %u, RDLEN %u\n",
                          rdh_start, mac[RDT], mac[RDLEN]);
            e1000_receiver_overrun(s, total_size);
            return -1;
        }
    } while (desc_offset < total_size);
    e1000x_update_rx_total_stats(mac, pkt_type, size, total_size);
    uint32_t n = E1000_ICR_RXT0;
    int64_t rdt = mac[RDT];
    // Unwraps the tail so that the difference is the number of free descriptors.
    if (rdt < (int64_t)mac[RDH]) {
        rdt += mac[RDLEN] / 16;
    }
    // Warns the guest that buffers run low. With RDLEN 4096 and shift 1 the limit is 2048 bytes,
    // so the cause is set at 128 free descriptors or fewer.
    if ((rdt - (int64_t)mac[RDH]) * 16 <= (int64_t)(mac[RDLEN] >> s->rxbuf_min_shift)) {
        n |= E1000_ICR_RXDMT0;
    }
    set_ics(s, 0, n);
    return (ssize_t)size;
}

ssize_t e1000_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    // The const is cast away to fit iovec; the receive path reads the bytes and does not write
    // them.
    const struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf), .iov_len = size};
    return e1000_receive_iov(nc, &iov, 1);
}

const NetClientInfo net_e1000_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = e1000_receive,
    .receive_iov = e1000_receive_iov,
    .can_receive = e1000_can_receive,
    .link_status_changed = e1000_set_link_status,
};

// ---- Dispatch tables ----

struct Range {
    uint32_t first, last; // byte offsets, both included
};

// Sets a run of table entries given as byte offsets. The ends are inclusive, so {0x5400, 0x547C}
// fills 32 entries. Being constexpr, an out-of-range offset in a table built at compile time is a
// compile error.
template <typename T> constexpr void fill(std::array<T, E1000_MAC_REGS> &t, Range r, T v)
{
    for (uint32_t i = r.first >> 2; i <= r.last >> 2; i++) {
        t[i] = v;
    }
}

constexpr Range one(uint32_t index)
{
    return {index << 2, index << 2};
}

// Registers that read 0 and drop writes: the stored values of counters
// among them are kept all the same.
constexpr Range kGated[] = {
    one(AIT),  {0x2410, 0x2430}, {0x3410, 0x3430}, {0x4014, 0x4070}, one(BPRC),
    one(MPRC), {0x4088, 0x4094}, {0x40A0, 0x40BC}, {0x40D8, 0x40FC}, one(WUC),
    one(WUS),  one(IPAV),        one(IP4AT),       one(IP6AT),       one(WUPM),
    one(FFLT), one(FFMT),        one(FFVT),        one(PBM),
};
// Gated ranges cover a few offsets that are no registers; they stay unset.
constexpr bool in_gated_hole(uint32_t off)
{
    return (off >= 0x2410 && off <= 0x2430 && off % 8) ||
           (off >= 0x3410 && off <= 0x3430 && off % 8);
}

// Arrays whose first word is gated begin here at their second word: 0x5844 follows IP4AT at
// 0x5840. TORL and TOTL read without clearing because the read of their high half does that.
constexpr Range kPlainRead[] = {
    one(CTRL),          one(STATUS), one(MDIC),        one(VET),         one(ITR),
    one(ICS),           one(IMS),    one(RCTL),        one(TCTL),        one(LEDCTL),
    one(PBA),           one(RDBAL),  one(RDBAH),       one(RDLEN),       one(RDH),
    one(RDT),           one(RDTR),   one(RADV),        one(TDBAL),       one(TDBAH),
    one(TDLEN),         one(TDH),    one(TDT),         one(TXDCTL),      one(TADV),
    {0x4000, 0x4010},   one(TORL),   one(TOTL),        {0x5200, 0x53FC}, {0x5400, 0x547C},
    {0x5600, 0x57FC},   one(WUFC),   one(MANC),        {0x5844, 0x5858}, {0x5884, 0x588C},
    {0x5A04, 0x5A7C},   one(SWSM),   {0x5F04, 0x5F18}, {0x9004, 0x93F8}, {0x9804, 0x9BF8},
    {0x10004, 0x1FFFC},
};

// Writes that store the value and do nothing else. STATUS is absent here and has no other write
// handler, so guest writes to it are dropped.
constexpr Range kPlainWrite[] = {
    one(VET),         one(LEDCTL),      one(PBA),           one(RDBAL),       one(RDBAH),
    one(TDBAL),       one(TDBAH),       one(TXDCTL),        one(EERD),        {0x5200, 0x53FC},
    {0x5600, 0x57FC}, one(WUFC),        {0x5844, 0x5858},   {0x5884, 0x588C}, {0x5A04, 0x5A7C},
    one(SWSM),        {0x9804, 0x9BF8}, {0x10004, 0x1FFFC},
};

// Later assignments override earlier ones, so the order is ranges first, then single registers
// with special handlers, then the holes. Entries still null make the MMIO read return 0.
constexpr std::array<e1000_readop, E1000_MAC_REGS> build_readops()
{
    std::array<e1000_readop, E1000_MAC_REGS> t{};
    for (Range r : kGated) {
        fill<e1000_readop>(t, r, mac_readreg);
    }
    for (Range r : kPlainRead) {
        fill<e1000_readop>(t, r, mac_readreg);
    }
    t[EECD] = get_eecd;
    t[EERD] = flash_eerd_read;
    t[ICR] = mac_icr_read;
    t[GPRC] = t[GPTC] = t[TPR] = t[TPT] = mac_read_clr4;
    t[TORH] = t[TOTH] = mac_read_clr8;
    // The scan also crosses the ring registers between the two gated windows; in_gated_hole is
    // false there, so they keep their handlers.
    for (uint32_t off = 0x2410; off <= 0x3430; off += 4) {
        if (in_gated_hole(off)) {
            t[off >> 2] = nullptr;
        }
    }
    return t;
}

// Built in the same order as the read table. TCTL and TDT share a handler, and the 16-bit
// registers need the mask so that later index arithmetic starts from a bounded value.
constexpr std::array<e1000_writeop, E1000_MAC_REGS> build_writeops()
{
    std::array<e1000_writeop, E1000_MAC_REGS> t{};
    for (Range r : kGated) {
        if (r.first < 0x4000 || r.first > 0x40FC) { // counters take no writes
            fill<e1000_writeop>(t, r, mac_writereg);
        }
    }
    for (Range r : kPlainWrite) {
        fill<e1000_writeop>(t, r, mac_writereg);
    }
    fill<e1000_writeop>(t, {0x5400, 0x547C}, mac_setmacaddr);
    fill<e1000_writeop>(t, {0x5F04, 0x5F18}, set_11bit);
    fill<e1000_writeop>(t, {0x9004, 0x93F8}, set_4bit);
    t[CTRL] = set_ctrl;
    t[EECD] = set_eecd;
    t[MDIC] = set_mdic;
    t[ICR] = set_icr;
    t[ICS] = set_ics;
    t[IMS] = set_ims;
    t[IMC] = set_imc;
    t[RCTL] = set_rx_control;
    t[TCTL] = t[TDT] = set_tctl;
    t[RDT] = set_rdt;
    t[ITR] = t[RDTR] = t[RADV] = t[TADV] = t[RDH] = t[TDH] = set_16bit;
    t[RDLEN] = t[TDLEN] = set_dlen;
    for (uint32_t off = 0x2410; off <= 0x3430; off += 4) {
        if (in_gated_hole(off)) {
            t[off >> 2] = nullptr;
        }
    }
    return t;
}

// Marks the gated registers for access_allowed. The handlers stay in the tables, so gating is
// decided at access time and not by a missing entry.
constexpr std::array<uint8_t, E1000_MAC_REGS> build_access()
{
    std::array<uint8_t, E1000_MAC_REGS> t{};
    for (Range r : kGated) {
        fill<uint8_t>(t, r, MAC_ACCESS_FLAG_NEEDED);
    }
    for (uint32_t off = 0x2410; off <= 0x3430; off += 4) {
        if (in_gated_hole(off)) {
            t[off >> 2] = 0;
        }
    }
    return t;
}

// Covers just the start of the register file up to the last non-zero reset value; reset clears the
// rest. An index added here must be below E1000_MAC_REG_INIT, which the compiler checks.
constexpr std::array<uint32_t, E1000_MAC_REG_INIT> build_reg_init()
{
    std::array<uint32_t, E1000_MAC_REG_INIT> t{};
    t[CTRL] = 0x00140240;
    // Includes the link-up bit E1000_STATUS_LU, so reset has to correct it when the peer is down.
    t[STATUS] = 0x80080783;
    t[LEDCTL] = 0x00000602;
    t[PBA] = 0x00100030;
    t[MANC] = 0x00222300;
    return t;
}

// Registers not listed keep 0 and refuse both directions. The status, identifier and partner
// registers are read-only to the guest, while the device updates phy_reg directly.
constexpr std::array<uint8_t, E1000_PHY_REGS> build_phy_regcap()
{
    std::array<uint8_t, E1000_PHY_REGS> t{};
    for (int r :
         {MII_BMCR, MII_ANAR, MII_CTRL1000, M88E1000_PHY_SPEC_CTRL, M88E1000_EXT_PHY_SPEC_CTRL}) {
        t[r] = PHY_RW;
    }
    for (int r : {MII_BMSR, MII_PHYID1, MII_PHYID2, MII_ANLPAR, MII_ANER, MII_STAT1000,
                  M88E1000_PHY_SPEC_STATUS, M88E1000_RX_ERR_CNTR}) {
        t[r] = PHY_R;
    }
    return t;
}

// PHY reset values; register 3 comes from the class.
constexpr std::array<uint16_t, E1000_PHY_REGS> build_phy_reg_init()
{
    std::array<uint16_t, E1000_PHY_REGS> t{};
    t[MII_BMCR] = 0x1140;
    // Link is up but the negotiation-complete bit 0x0020 is clear, so with negotiation enabled in
    // the control register a fresh device counts as still negotiating.
    t[MII_BMSR] = 0x794D;
    t[MII_PHYID1] = 0x0141;
    t[MII_ANAR] = 0x0DE1;
    t[MII_ANLPAR] = 0x01E0;
    t[MII_CTRL1000] = 0x0E00;
    t[MII_STAT1000] = 0x3C00;
    t[M88E1000_PHY_SPEC_CTRL] = 0x0360;
    t[M88E1000_PHY_SPEC_STATUS] = 0xAC00;
    t[M88E1000_EXT_PHY_SPEC_CTRL] = 0x0D60;
    return t;
}
constexpr std::array<uint16_t, E1000_PHY_REGS> phy_reg_init = build_phy_reg_init();

} // namespace

constexpr std::array<e1000_readop, E1000_MAC_REGS> macreg_readops = build_readops();
constexpr std::array<e1000_writeop, E1000_MAC_REGS> macreg_writeops = build_writeops();
constexpr std::array<uint8_t, E1000_MAC_REGS> mac_reg_access = build_access();
constexpr std::array<uint32_t, E1000_MAC_REG_INIT> mac_reg_init = build_reg_init();
constexpr std::array<uint8_t, E1000_PHY_REGS> phy_regcap = build_phy_regcap();

// Template for the per-device copy in eeprom_data. Realize passes it on with the device ID and the
// MAC address to prepare that copy, which is what EECD and EERD read.
const uint16_t e1000_eeprom_template[E1000_EEPROM_WORDS] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xffff, 0x0000, 0x0000, 0x0000, //
    0x3000, 0x1000, 0x6403, 0x0000, 0x8086, 0x0000, 0x8086, 0x3040, //
    0x0008, 0x2000, 0x7e14, 0x0048, 0x1000, 0x00d8, 0x0000, 0x2700, //
    0x6cc9, 0x3150, 0x0722, 0x040b, 0x0984, 0x0000, 0xc000, 0x0706, //
    0x1008, 0x0000, 0x0f04, 0x7fff, 0x4d01, 0xffff, 0xffff, 0xffff, //
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, //
    0x0100, 0x4000, 0x121c, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, //
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000, //
};

// One entry per device type. The class data points into this array, so it needs static lifetime.
// phy_id2 ends up in PHY register 3 at reset.
const E1000Info e1000_devices[3] = {
    {.name = "e1000", .device_id = 0x100E, .revision = 3, .phy_id2 = 0x0C20},
    {.name = "e1000-82544gc", .device_id = 0x100C, .revision = 3, .phy_id2 = 0x0C30},
    {.name = "e1000-82545em", .device_id = 0x100F, .revision = 3, .phy_id2 = 0x0C20},
};

namespace
{

// Ungated registers pass at once. For gated ones, the bits above MAC_ACCESS_FLAGS_SHIFT are
// compared with the device's compat flags, and access needs at least one in common.
bool access_allowed(E1000State *s, uint32_t index)
{
    uint8_t flags = mac_reg_access[index];
    return !(flags & MAC_ACCESS_FLAG_NEEDED) ||
           (s->compat_flags & ((uint32_t)flags >> MAC_ACCESS_FLAGS_SHIFT));
}

// A register without a handler and one that is gated look the same to the guest: both read 0. The
// test comes before the call, so a refused read has no side effect such as clearing a counter.
uint64_t e1000_mmio_read(void *opaque, hwaddr addr, unsigned)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    uint32_t index = (uint32_t)(addr >> 2) & (E1000_MAC_REGS - 1);
    if (macreg_readops[index] && access_allowed(s, index)) {
        return macreg_readops[index](s, (int)index);
    }
    return 0;
}

// The full 32-bit value goes to the handler, which applies its own masks. Writes without a handler
// or with access refused are dropped silently.
void e1000_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    uint32_t index = (uint32_t)(addr >> 2) & (E1000_MAC_REGS - 1);
    if (macreg_writeops[index] && access_allowed(s, index)) {
        macreg_writeops[index](s, (int)index, (uint32_t)val);
    }
}

// Handlers work on whole 32-bit registers; the impl limits make the memory core turn other access
// sizes into 4-byte ones.
const MemoryRegionOps e1000_mmio_ops = {
    .read = e1000_mmio_read,
    .write = e1000_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The I/O BAR exists so that the guest finds it, but it gives no way to the registers: reads are 0
// and writes are dropped.
uint64_t e1000_io_read(void *, hwaddr, unsigned)
{
    return 0;
}
void e1000_io_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionOps e1000_io_ops = {
    .read = e1000_io_read,
    .write = e1000_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void e1000_mmio_setup(E1000State *s)
{
    // Registers with side effects beyond the stored value are not coalesced.
    static const uint32_t excluded[] = {MDIC << 2, ICR << 2,  ICS << 2, IMS << 2,
                                        IMC << 2,  TCTL << 2, TDT << 2, kMmioSize};
    memory_region_init_io(&s->mmio, OBJECT(s), &e1000_mmio_ops, s, "e1000-mmio", kMmioSize);
    // Registers the gaps between excluded offsets. The list must be ascending: after MDIC at 0x20
    // start is 0x24, so ICR at 0xC0 yields a range of 0x9C bytes. kMmioSize at the end closes the
    // last gap.
    uint32_t start = 0;
    for (uint32_t off : excluded) {
        if (off > start) {
            memory_region_add_coalescing(&s->mmio, start, off - start);
        }
        start = off + 4;
    }
    memory_region_init_io(&s->io, OBJECT(s), &e1000_io_ops, s, "e1000-io", kIoSize);
}

// ---- Reset and life cycle ----

void e1000_reset_hold(Object *obj, ResetType)
{
    E1000State *s = E1000(obj);
    timer_del(s->autoneg_timer);
    timer_del(s->mit_timer);
    timer_del(s->flush_queue_timer);
    memcpy(s->phy_reg, phy_reg_init.data(), sizeof(s->phy_reg));
    // Must follow the copy above, which leaves 0 in this register.
    s->phy_reg[MII_PHYID2] = E1000_BASE_GET_CLASS(obj)->phy_id2;
    s->mit_timer_on = false;
    s->mit_irq_level = false;
    s->mit_ide = 0;
    memset(s->mac_reg, 0, sizeof(s->mac_reg));
    memcpy(s->mac_reg, mac_reg_init.data(), sizeof(mac_reg_init));
    s->rxbuf_min_shift = 1;
    s->tx = {};
    // The defaults describe a link that is up, so a disconnected peer is applied afterwards. Done
    // before the copies, it would be overwritten.
    if (queue_of(s)->link_down) {
        e1000x_update_regs_on_link_down(s->mac_reg, s->phy_reg);
    }
    // The receive address registers were cleared with the others and are filled again from the
    // configured address.
    e1000x_reset_mac_addr(s->nic, s->mac_reg, s->conf.macaddr.a);
    if (s->compat_flags & E1000_FLAG_VET) {
        s->mac_reg[VET] = 0x8100;
    }
}

void e1000_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    E1000State *s = E1000(d);
    // Applied first, so the test below sees the command register as it is after the write.
    pci_default_write_config(d, address, val, len);
    // True if the write touches the byte that holds the bus-master bit. At address 4 with len 2 it
    // does; at address 0 with len 4 it ends just before. Queued frames are then retried, as the
    // device may now reach guest memory.
    if (address <= PCI_COMMAND && address + (uint32_t)len > PCI_COMMAND &&
        (d->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        zuvo_flush_queued_packets(queue_of(s));
    }
}

// Builds the device in dependency order: the BARs, then the MAC address, then the EEPROM image
// that contains it, then the NIC, then the timers whose callbacks use the NIC.
void pci_e1000_realize(PCIDevice *d, Error **)
{
    E1000State *s = E1000(d);
    DeviceState *dev = DEVICE(d);
    d->config_write = e1000_write_config;
    d->config[PCI_CACHE_LINE_SIZE] = 0x10;
    // Pin 1 is INTA, the line pci_set_irq drives.
    d->config[PCI_INTERRUPT_PIN] = 1;
    e1000_mmio_setup(s);
    pci_register_bar(d, 0, 0, &s->mmio);
    pci_register_bar(d, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    zuvo_macaddr_default_if_unset(&s->conf.macaddr);
    const uint8_t *macaddr = s->conf.macaddr.a;
    e1000x_core_prepare_eeprom(s->eeprom_data, e1000_eeprom_template, sizeof(e1000_eeprom_template),
                               PCI_DEVICE_GET_CLASS(d)->device_id, macaddr);
    s->nic = zuvo_new_nic(&net_e1000_info, &s->conf, object_get_typename(OBJECT(d)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    zuvo_format_nic_info_str(queue_of(s), s->conf.macaddr.a);
    s->autoneg_timer = timer_new_ms(ZUVO_CLOCK_VIRTUAL, e1000_autoneg_timer, s);
    s->mit_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, e1000_mit_timer, s);
    s->flush_queue_timer = timer_new_ms(ZUVO_CLOCK_VIRTUAL, e1000_flush_queue_timer, s);
}

void pci_e1000_uninit(PCIDevice *d)
{
    E1000State *s = E1000(d);
    // Timers go before the NIC because their callbacks reach its queue. The pointers are cleared
    // through the double indirection, so no stale one is left in the state.
    for (ZUVOTimer **t : {&s->autoneg_timer, &s->mit_timer, &s->flush_queue_timer}) {
        timer_free(*t);
        *t = nullptr;
    }
    nic_dma_view_destroy(&s->dma_view);
    zuvo_del_nic(s->nic);
    s->nic = nullptr;
}

// ---- Device state ----

int e1000_pre_save(void *opaque)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    NetClientState *nc = queue_of(s);
    // A negotiation still running completes on the other side.
    if (nc->link_down && have_autoneg(s)) {
        // On load, enabled but incomplete negotiation is taken as running and brings the link up.
        // Marking it complete keeps a link that is down from coming up on the other side.
        s->phy_reg[MII_BMSR] |= MII_BMSR_AN_COMP;
    }
    // The main section has room for one set of offload settings. If the separate TSO section is
    // sent, it carries the plain set; otherwise it carries whichever set the guest wrote last.
    if ((s->compat_flags & E1000_FLAG_TSO) || !s->use_tso_for_migration) {
        s->mig_props = s->tx.props;
    } else {
        s->mig_props = s->tx.tso_props;
    }
    return 0;
}

int e1000_pre_load(void *opaque)
{
    // Cleared before each load, so that afterwards the flag tells whether this stream contained
    // the TSO section.
    static_cast<E1000State *>(opaque)->received_tx_tso = false;
    return 0;
}

// Checks the loaded values, then rebuilds what is not in the stream: timers, the peer's link state
// and the two sets of offload settings. A non-zero return rejects the state.
int e1000_post_load(void *opaque, int)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    NetClientState *nc = queue_of(s);
    // Both are used as a shift and as a copy size on the receive path.
    if (s->rxbuf_min_shift < 1 || s->rxbuf_min_shift > 4) {
        error_report("e1000: invalid rxbuf_min_shift %u in the device state", s->rxbuf_min_shift);
        return -EINVAL;
    }
    // 0 is accepted because the size stays 0 until the first RCTL write; e1000_has_rxbufs then
    // finds no room.
    if (s->rxbuf_size != 0 && !e1000x_is_rxbufsize(s->rxbuf_size)) {
        error_report("e1000: invalid rxbuf_size %u in the device state", s->rxbuf_size);
        return -EINVAL;
    }
    s->mit_ide = 0;
    // Acts as if a window were open and about to end. The timer then evaluates the loaded ICR and
    // IMS and sets the interrupt line to match.
    s->mit_timer_on = true;
    timer_mod(s->mit_timer, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + 1);
    // The loaded STATUS decides the link state on this side, not the state the local peer had
    // before.
    nc->link_down = (s->mac_reg[STATUS] & E1000_STATUS_LU) == 0;
    if (have_autoneg(s) && !(s->phy_reg[MII_BMSR] & MII_BMSR_AN_COMP)) {
        nc->link_down = false;
        // Re-arms the negotiation that was under way when the state was saved, with 500 ms to
        // finish.
        timer_mod(s->autoneg_timer, zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + 500);
    }
    s->tx.props = s->mig_props;
    // Without the TSO section it is not known which set the stream carried, so both get it. This
    // relies on the subsection's post_load running before this one.
    if (!s->received_tx_tso) {
        s->tx.tso_props = s->mig_props;
    }
    return 0;
}

int e1000_tx_tso_post_load(void *opaque, int)
{
    static_cast<E1000State *>(opaque)->received_tx_tso = true;
    return 0;
}

bool e1000_tso_state_needed(void *opaque)
{
    return static_cast<E1000State *>(opaque)->compat_flags & E1000_FLAG_TSO;
}

// Field test for the 4 extra bytes that appear in version 1 streams and not in version 2.
bool is_version_1(void *, int version_id)
{
    return version_id == 1;
}

// Describes one element of mac_reg, with r as the index and 4 * r as the byte offset. The field
// name is made from the argument's spelling, so it should be the register's name and not a number.
#define E1000_MAC_REG(r)                                                                           \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "mac_reg[" #r "]", .offset = offsetof(E1000State, mac_reg) + 4 * (r),              \
        .size = sizeof(uint32_t), .info = &vmstate_info_uint32, .flags = VMS_SINGLE,               \
    }
#define E1000_MAC_SUB(start, n)                                                                    \
    VMSTATE_SUB_ARRAY(mac_reg, E1000State, start, n, 0, vmstate_info_uint32, uint32_t)

// Values the mitigation logic needs to go on. mit_ide and the timer are left out because post_load
// sets them itself.
const VMStateField vmstate_e1000_mit_fields[] = {
    E1000_MAC_REG(RDTR),
    E1000_MAC_REG(RADV),
    E1000_MAC_REG(TADV),
    E1000_MAC_REG(ITR),
    VMSTATE_BOOL(mit_irq_level, E1000State),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_e1000_mit_state = {
    .name = "e1000/mit_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_e1000_mit_fields,
};

// Carries the whole register file, including the registers that the main section lists one by one.
const VMStateField vmstate_e1000_full_mac_fields[] = {
    VMSTATE_UINT32_ARRAY(mac_reg, E1000State, E1000_MAC_REGS),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_e1000_full_mac_state = {
    .name = "e1000/full_mac_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_e1000_full_mac_fields,
};

// The same members that the main section sends from mig_props, here taken from tso_props, so that
// both sets survive.
const VMStateField vmstate_e1000_tx_tso_fields[] = {
    VMSTATE_UINT8(tx.tso_props.ipcss, E1000State),
    VMSTATE_UINT8(tx.tso_props.ipcso, E1000State),
    VMSTATE_UINT16(tx.tso_props.ipcse, E1000State),
    VMSTATE_UINT8(tx.tso_props.tucss, E1000State),
    VMSTATE_UINT8(tx.tso_props.tucso, E1000State),
    VMSTATE_UINT16(tx.tso_props.tucse, E1000State),
    VMSTATE_UINT32(tx.tso_props.paylen, E1000State),
    VMSTATE_UINT8(tx.tso_props.hdr_len, E1000State),
    VMSTATE_UINT16(tx.tso_props.mss, E1000State),
    VMSTATE_INT8(tx.tso_props.ip, E1000State),
    VMSTATE_INT8(tx.tso_props.tcp, E1000State),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_e1000_tx_tso_state = {
    .name = "e1000/tx_tso_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = e1000_tx_tso_post_load,
    .needed = e1000_tso_state_needed,
    .fields = vmstate_e1000_tx_tso_fields,
};

// Order, widths and count of these entries are the stream format; a change needs a new version or
// a subsection. The offload settings go through mig_props, which pre_save fills and post_load
// spreads again.
const VMStateField vmstate_e1000_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, E1000State),
    VMStateField{.name = "unused",
                 .size = 4,
                 .info = &vmstate_info_unused_buffer,
                 .flags = VMS_BUFFER,
                 .field_exists = is_version_1},
    VMSTATE_UNUSED(4),
    VMSTATE_UINT32(rxbuf_size, E1000State),
    VMSTATE_UINT32(rxbuf_min_shift, E1000State),
    VMSTATE_UINT32(eecd_state.val_in, E1000State),
    VMSTATE_UINT16(eecd_state.bitnum_in, E1000State),
    VMSTATE_UINT16(eecd_state.bitnum_out, E1000State),
    VMSTATE_UINT16(eecd_state.reading, E1000State),
    VMSTATE_UINT32(eecd_state.old_eecd, E1000State),
    VMSTATE_UINT8(mig_props.ipcss, E1000State),
    VMSTATE_UINT8(mig_props.ipcso, E1000State),
    VMSTATE_UINT16(mig_props.ipcse, E1000State),
    VMSTATE_UINT8(mig_props.tucss, E1000State),
    VMSTATE_UINT8(mig_props.tucso, E1000State),
    VMSTATE_UINT16(mig_props.tucse, E1000State),
    VMSTATE_UINT32(mig_props.paylen, E1000State),
    VMSTATE_UINT8(mig_props.hdr_len, E1000State),
    VMSTATE_UINT16(mig_props.mss, E1000State),
    VMSTATE_UINT16(tx.size, E1000State),
    VMSTATE_UINT16(tx.tso_frames, E1000State),
    VMSTATE_UINT8(tx.sum_needed, E1000State),
    VMSTATE_INT8(mig_props.ip, E1000State),
    VMSTATE_INT8(mig_props.tcp, E1000State),
    VMSTATE_BUFFER(tx.header, E1000State),
    VMSTATE_BUFFER(tx.data, E1000State),
    VMSTATE_UINT16_ARRAY(eeprom_data, E1000State, E1000_EEPROM_WORDS),
    VMSTATE_UINT16_ARRAY(phy_reg, E1000State, E1000_PHY_REGS),
    E1000_MAC_REG(CTRL),
    E1000_MAC_REG(EECD),
    E1000_MAC_REG(EERD),
    E1000_MAC_REG(GPRC),
    E1000_MAC_REG(GPTC),
    E1000_MAC_REG(ICR),
    E1000_MAC_REG(ICS),
    E1000_MAC_REG(IMC),
    E1000_MAC_REG(IMS),
    E1000_MAC_REG(LEDCTL),
    E1000_MAC_REG(MANC),
    E1000_MAC_REG(MDIC),
    E1000_MAC_REG(MPC),
    E1000_MAC_REG(PBA),
    E1000_MAC_REG(RCTL),
    E1000_MAC_REG(RDBAH),
    E1000_MAC_REG(RDBAL),
    E1000_MAC_REG(RDH),
    E1000_MAC_REG(RDLEN),
    E1000_MAC_REG(RDT),
    E1000_MAC_REG(STATUS),
    E1000_MAC_REG(SWSM),
    E1000_MAC_REG(TCTL),
    E1000_MAC_REG(TDBAH),
    E1000_MAC_REG(TDBAL),
    E1000_MAC_REG(TDH),
    E1000_MAC_REG(TDLEN),
    E1000_MAC_REG(TDT),
    E1000_MAC_REG(TORH),
    E1000_MAC_REG(TORL),
    E1000_MAC_REG(TOTH),
    E1000_MAC_REG(TOTL),
    E1000_MAC_REG(TPR),
    E1000_MAC_REG(TPT),
    E1000_MAC_REG(TXDCTL),
    E1000_MAC_REG(WUFC),
    E1000_MAC_REG(VET),
    E1000_MAC_SUB(RA, 32),
    E1000_MAC_SUB(MTA, 128),
    E1000_MAC_SUB(VFTA, 128),
    VMSTATE_END_OF_LIST(),
};

// The list ends with a null pointer. Of the three, the TSO section alone has a needed test, which
// follows the compat flag.
const VMStateDescription *const vmstate_e1000_subsections[] = {
    &vmstate_e1000_mit_state,
    &vmstate_e1000_full_mac_state,
    &vmstate_e1000_tx_tso_state,
    nullptr,
};

// Both flags are on by default. Without migrate_tso_props one set of offload settings is sent and
// the TSO section is left out; without init-vet, VET stays 0 after reset until the guest writes
// it.
const Property e1000_properties[] = {
    DEFINE_PROP_MACADDR("mac", E1000State, conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", E1000State, conf.peers),
    DEFINE_PROP_BIT("migrate_tso_props", E1000State, compat_flags, E1000_FLAG_TSO_BIT, true),
    DEFINE_PROP_BIT("init-vet", E1000State, compat_flags, E1000_FLAG_VET_BIT, true),
};

void e1000_instance_init(Object *obj)
{
    E1000State *s = E1000(obj);
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", "/ethernet-phy@0",
                                  DEVICE(obj));
}

// Runs once per concrete type, with data pointing at that type's entry in e1000_devices. What
// differs between the models is set here: the device ID, the revision and the PHY identifier.
void e1000_class_init(ObjectClass *klass, const void *data)
{
    const E1000Info *info = static_cast<const E1000Info *>(data);
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    E1000BaseClass *e = E1000_BASE_CLASS(klass);
    k->realize = pci_e1000_realize;
    k->exit = pci_e1000_uninit;
    k->romfile = "efi-e1000.rom";
    k->vendor_id = 0x8086;
    k->device_id = info->device_id;
    k->revision = info->revision;
    // The PCI class code of an Ethernet controller.
    k->class_id = 0x0200;
    e->phy_id2 = info->phy_id2;
    rc->phases.hold = e1000_reset_hold;
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
    dc->desc = "Intel Gigabit Ethernet";
    dc->vmsd = &vmstate_e1000;
    device_class_set_props(dc, e1000_properties);
}

// Registers the abstract base, which holds what the models share, and then one concrete type per
// table entry.
void e1000_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo base = {
        .name = TYPE_E1000_BASE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(E1000State),
        .instance_init = e1000_instance_init,
        .abstract = true,
        .class_size = sizeof(E1000BaseClass),
        .interfaces = interfaces,
    };
    type_register_static(&base);
    // Iterates by reference on purpose: class_data keeps the address of the entry, and the address
    // of a loop copy would be dead after the iteration.
    for (const E1000Info &i : e1000_devices) {
        TypeInfo t = {
            .name = i.name,
            .parent = TYPE_E1000_BASE,
            .class_init = e1000_class_init,
            .class_data = &i,
        };
        type_register_static(&t);
    }
}

} // namespace

const VMStateDescription vmstate_e1000 = {
    .name = "e1000",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_load = e1000_pre_load,
    .post_load = e1000_post_load,
    .pre_save = e1000_pre_save,
    .fields = vmstate_e1000_fields,
    .subsections = vmstate_e1000_subsections,
};

type_init(e1000_register_types)
