// The Realtek RTL8139C+ Fast Ethernet adapter: the register file on an I/O
// and a memory BAR, classic-mode transmission from four slots and
// reception into one ring buffer, the 93C46 EEPROM, the PCI-clock timer,
// C+ mode with its descriptor rings, checksum and segmentation offloads,
// tag insertion and removal and the tally counters, and the device state.
//
// Kept on purpose: in Wrap mode a frame written near the ring's end runs
// past it into the guest memory behind (the hardware does the same).
// Everything else the guest gives is checked before it steers a copy: the
// offloads check every header length against the frame, the transmit
// buffers never overflow, a frame larger than the receive ring is counted
// as missed, and a device state whose slot index, ring size or ring
// pointers could index, divide or copy out of range is refused.
#include "rtl8139.h"
#include "nic-dma.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev.h"
#include "migration/vmstate.h"
#include "net/checksum.h"
#include "net/eth.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
constexpr uint32_t kRegSize = 0x100;
// One byte more than kCTxMaxLen, so the largest length transmit() can take from a status register,
// 8191, fits its stack buffer without a further check.
constexpr size_t kCTxBuffer = 0x2000;
constexpr uint32_t kCTxMaxLen = 0x1FFF;
// Serves both as the ring's length when no descriptor carries the end-of-ring bit and as the most
// descriptors one poll works through.
constexpr int kCPlusTxRing = 64;
constexpr int64_t kTickNs = 30;
// The time the 32-bit count takes to wrap: 2^32 ticks of 30 ns, about 128.8 seconds.
constexpr int64_t kTimerPeriodNs = kTickNs << 32;

NetClientState *queue_of(RTL8139State *s)
{
    return zuvo_get_queue(s->nic);
}

uint16_t ld16le(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
// Each byte is widened before its shift, since p[3] << 24 on a promoted int could run into the
// sign bit.
uint32_t ld32le(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void st16le(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void st32le(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}
void st64le(uint8_t *p, uint64_t v)
{
    st32le(p, (uint32_t)v);
    st32le(p + 4, (uint32_t)(v >> 32));
}
uint16_t ld16be(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}
void st16be(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// ---- Guest memory through the function's bus-master address space ----

void dma_read(RTL8139State *s, uint64_t addr, void *buf, size_t len)
{
    nic_dma_view_read(&s->parent_obj, &s->dma_view, "rtl8139", addr, buf, len);
}

void dma_write(RTL8139State *s, uint64_t addr, const void *buf, size_t len)
{
    nic_dma_view_write(&s->parent_obj, &s->dma_view, "rtl8139", addr, buf, len);
}

void dma_write32(RTL8139State *s, uint64_t addr, uint32_t v)
{
    uint8_t b[4];
    st32le(b, v);
    dma_write(s, addr, b, 4);
}

// ---- Interrupts, link, PHY ----

void update_irq(RTL8139State *s)
{
    pci_set_irq(&s->parent_obj, (s->IntrStatus & s->IntrMask) != 0);
}

bool link_up(RTL8139State *s)
{
    return !queue_of(s)->link_down;
}

// Bit 2 of BasicModeStatus is the link bit. It is taken from the peer's present state here,
// flipped by rtl8139_set_link_status() and turned back into link_down by rtl8139_post_load().
void reset_phy(RTL8139State *s)
{
    s->BasicModeStatus = 0x7829;
    if (link_up(s)) {
        s->BasicModeStatus |= 0x0004;
    }
    s->NWayExpansion = 1;
    s->CSCR = 0x0340;
    s->NWayAdvert = 0x05E1;
    s->NWayLPAR = 0x05E1;
}

void rtl8139_set_link_status(NetClientState *nc)
{
    RTL8139State *s = static_cast<RTL8139State *>(zuvo_get_nic_opaque(nc));
    if (nc->link_down) {
        s->BasicModeStatus &= ~0x0004;
    } else {
        s->BasicModeStatus |= 0x0004;
    }
    // A link change is reported through the receive-underrun status bit, for link up and link down
    // alike.
    s->IntrStatus |= RTL_INT_RXUNDERRUN;
    update_irq(s);
}

// ---- The PCI-clock timer ----

int64_t now_ns()
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
}

// The count is not stored but derived from its base: 90 ns after TCTR_base it reads 3. The cast to
// 32 bits makes it wrap once a period.
uint32_t tctr_now(RTL8139State *s)
{
    return (uint32_t)(((uint64_t)now_ns() - (uint64_t)s->TCTR_base) / kTickNs);
}

// Arms the timer for the next moment the count equals TimerInt. Whatever changes TCTR_base or
// TimerInt must call this after the change, because the expiry is computed from both.
void set_next_tctr_time(RTL8139State *s)
{
    int64_t now = now_ns();
    if (s->TCTR_base <= now) {
        // The count wraps every period: its base follows in whole periods.
        uint64_t behind = (uint64_t)now - (uint64_t)s->TCTR_base;
        s->TCTR_base = (int64_t)((uint64_t)s->TCTR_base +
                                 behind / kTimerPeriodNs * (uint64_t)kTimerPeriodNs);
    }
    // Zero means that no timer interrupt is wanted, so a pending expiry is cancelled too.
    if (!s->TimerInt) {
        timer_del(s->timer);
        return;
    }
    // TimerInt is below 2^32, so this lies less than one period after the base. With base 0 and
    // TimerInt 1000 it is 30000 ns; if the clock already shows 40000, the match is one period
    // later.
    int64_t at = s->TCTR_base + kTickNs * (int64_t)s->TimerInt;
    // Equality counts as passed: when the expiry handler re-arms at the very instant of the match,
    // it gets the next period and not the same instant again.
    if (at <= now) {
        at += kTimerPeriodNs;
    }
    timer_mod(s->timer, at);
}

void rtl8139_timer(void *opaque)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    // With the clock stopped an expiry raises nothing and does not re-arm itself.
    if (!s->clock_enabled) {
        return;
    }
    s->IntrStatus |= RTL_INT_PCSTIMEOUT;
    update_irq(s);
    set_next_tctr_time(s);
}

// ---- Reset ----

void rtl8139_reset(RTL8139State *s)
{
    // A station address the guest wrote into the ID registers is lost here; the configured one
    // comes back.
    memcpy(s->phys, s->conf.macaddr.a, 6);
    zuvo_format_nic_info_str(queue_of(s), s->phys);
    s->IntrStatus = 0;
    s->IntrMask = 0;
    // Status and mask are both zero by now, so this lowers the interrupt line.
    update_irq(s);
    s->Config5 = 0;
    s->clock_enabled = 1;
    s->CpCmd = 0;
    for (uint32_t &t : s->TxStatus) {
        // Host-owned slots are skipped by transmit(), so nothing is sent until the guest writes a
        // status register with that bit clear.
        t = RTL_TX_HOSTOWNS;
    }
    s->TxConfig = 0x74800000;
    s->bChipCmdState = RTL_CMD_RESET;
    s->Config0 = 0;
    s->Config1 = 0x0C;
    s->Config3 = 0x01;
    s->BasicModeCtrl = 0x1000;
    reset_phy(s);
    s->RxBuf = 0;
    // Must stay nonzero: rx_avail() and the pointer updates use the size as a modulus.
    s->RxBufferSize = 8192;
    s->RxBufPtr = 0;
    s->RxBufAddr = 0;
    s->currTxDesc = 0;
    s->cplus_enabled = 0;
    s->currCPlusRxDesc = 0;
    s->currCPlusTxDesc = 0;
    s->RxRingAddrLO = 0;
    s->RxRingAddrHI = 0;
    s->TCTR = 0;
    s->TimerInt = 0;
    // The base goes to clock zero, not to the present time, so the count after a reset reads the
    // virtual clock in ticks. TimerInt is zero, so the timer stays unarmed.
    s->TCTR_base = 0;
    timer_del(s->timer);
    s->tally_counters = {};
}

// ---- Frame delivery ----

// Sends SIZE bytes of BUF, with the 4-byte tag TAG (or none) after the
// addresses, to the peer, or back to this adapter in loopback mode.
void transfer_frame(RTL8139State *s, const uint8_t *buf, size_t size, const uint8_t *tag)
{
    // A zero length is legal in a transmit descriptor and simply sends nothing.
    if (!size) {
        return;
    }
    // The tag goes in after the two 6-byte addresses; a frame too short to hold them is sent
    // untagged, which also keeps size - 12 below from wrapping.
    if (tag && size < 12) {
        tag = nullptr;
    }
    NetClientState *nc = queue_of(s);
    // Loopback needs both mode bits, 17 and 18, set; other values go out to the peer.
    bool loopback = ((s->TxConfig >> 17) & 3) == 3;
    if (!tag) {
        if (loopback) {
            zuvo_receive_packet(nc, buf, (int)size);
        } else {
            zuvo_send_packet(nc, buf, (int)size);
        }
        return;
    }
    if (loopback) {
        // The receive path takes one flat buffer, so the tagged frame is copied together: a
        // 60-byte frame becomes 64 bytes, with the tag at bytes 12 to 15. The send path below
        // avoids the copy with a gather list.
        std::unique_ptr<uint8_t[]> tagged(new uint8_t[size + 4]);
        memcpy(tagged.get(), buf, 12);
        memcpy(tagged.get() + 12, tag, 4);
        memcpy(tagged.get() + 16, buf + 12, size - 12);
        zuvo_receive_packet(nc, tagged.get(), (int)size + 4);
        return;
    }
    struct iovec iov[3] = {
        {.iov_base = const_cast<uint8_t *>(buf), .iov_len = 12},
        {.iov_base = const_cast<uint8_t *>(tag), .iov_len = 4},
        {.iov_base = const_cast<uint8_t *>(buf + 12), .iov_len = size - 12},
    };
    zuvo_sendv_packet(nc, iov, 3);
}

// ---- Classic-mode transmission ----

bool transmitter_enabled(RTL8139State *s)
{
    return s->bChipCmdState & RTL_CMD_TXENB;
}

// Looks at the current slot alone and sends at most one frame per call. Slots go strictly in turn
// 0, 1, 2, 3, 0, so a slot handed over ahead of its turn is not sent by that write.
void transmit(RTL8139State *s)
{
    uint32_t slot = s->currTxDesc & 3;
    if (!transmitter_enabled(s) || (s->TxStatus[slot] & RTL_TX_HOSTOWNS)) {
        return;
    }
    uint8_t buf[kCTxBuffer];
    uint32_t len = s->TxStatus[slot] & kCTxMaxLen;
    dma_read(s, s->TxAddr[slot], buf, len);
    // Gives the slot back to the guest and marks success in one step; tsad_summary() then shows
    // both bits for it.
    s->TxStatus[slot] |= RTL_TX_HOSTOWNS | RTL_TX_STATOK;
    transfer_frame(s, buf, len, nullptr);
    s->IntrStatus |= RTL_INT_TXOK;
    update_irq(s);
    s->currTxDesc = (slot + 1) & 3;
}

// ---- C+ transmission ----

void tally_dump(RTL8139State *s, uint64_t addr)
{
    const RTL8139TallyCounters &t = s->tally_counters;
    uint8_t b[64] = {};
    st64le(b + 0, t.TxOk);
    st64le(b + 8, t.RxOk);
    st64le(b + 16, t.TxERR);
    st32le(b + 24, t.RxERR);
    st16le(b + 28, t.MissPkt);
    st16le(b + 30, t.FAE);
    st32le(b + 32, t.Tx1Col);
    st32le(b + 36, t.TxMCol);
    st64le(b + 40, t.RxOkPhy);
    st64le(b + 48, t.RxOkBrd);
    st32le(b + 56, t.RxOkMul);
    st16le(b + 60, t.TxAbt);
    st16le(b + 62, t.TxUndrn);
    dma_write(s, addr, b, sizeof(b));
}

// The checksum field is itself part of the summed header, so it has to be zero while the sum is
// taken.
void ip_header_checksum(uint8_t *ip, size_t hlen)
{
    st16be(ip + 10, 0);
    st16be(ip + 10, net_raw_checksum(ip, (int)hlen));
}

// The TCP or UDP checksum at CSUM_AT of the L4LEN bytes at L4 behind the
// IPv4 header IP.
void l4_checksum(const uint8_t *ip, uint8_t *l4, size_t l4len, uint8_t proto, size_t csum_at)
{
    st16be(l4 + csum_at, 0);
    // The sum also covers the pseudo header, whose source and destination addresses start at byte
    // 12 of the IPv4 header.
    st16be(l4 + csum_at, net_checksum_tcpudp((uint16_t)l4len, proto, ip + 12, l4));
}

// Applies the offloads DW0 asks for to the frame BUF of SIZE bytes and
// sends it; a frame whose headers do not hold what the offload needs is
// sent as assembled.
void offload_and_send(RTL8139State *s, uint8_t *buf, size_t size, uint32_t dw0, const uint8_t *tag)
{
    constexpr uint32_t kAny = RTL_CP_TX_IPCS | RTL_CP_TX_UDPCS | RTL_CP_TX_TCPCS | RTL_CP_TX_LGSEN;
    // 34 bytes are the Ethernet header (14) plus the smallest IPv4 header (20); below that the
    // fields read next might not be there. 0x0800 is the IPv4 EtherType.
    if (!(dw0 & kAny) || size < 34 || ld16be(buf + 12) != 0x0800) {
        transfer_frame(s, buf, size, tag);
        return;
    }
    uint8_t *ip = buf + 14;
    size_t hlen = (ip[0] & 0x0F) * 4u;
    size_t total = ld16be(ip + 2);
    // From here on every header byte and the whole L4 part lie inside the frame. The total length
    // may be smaller than size - 14, as with a padded frame: 60 bytes carrying a total of 40 leave
    // 6 padding bytes out of the sums.
    if ((ip[0] >> 4) != 4 || hlen < 20 || 14 + hlen > size || total < hlen || total > size - 14) {
        transfer_frame(s, buf, size, tag);
        return;
    }
    uint8_t proto = ip[9];
    uint8_t *l4 = ip + hlen;
    size_t l4len = total - hlen;
    // Without segmentation the sums are filled in place and the frame goes out once, padding
    // included. The minimum L4 lengths, 20 for TCP and 8 for UDP, guarantee that the checksum
    // field exists.
    if (!(dw0 & RTL_CP_TX_LGSEN)) {
        if (dw0 & RTL_CP_TX_IPCS) {
            ip_header_checksum(ip, hlen);
        }
        if ((dw0 & RTL_CP_TX_TCPCS) && proto == 6 && l4len >= 20) {
            l4_checksum(ip, l4, l4len, 6, 16);
        } else if ((dw0 & RTL_CP_TX_UDPCS) && proto == 17 && l4len >= 8) {
            l4_checksum(ip, l4, l4len, 17, 6);
        }
        transfer_frame(s, buf, size, tag);
        return;
    }
    // The segment size is an 11-bit field, so at most 2047 bytes of payload. Zero is refused
    // below, as the loop would not advance and the identification step divides by it.
    uint32_t mss = (dw0 >> 16) & 0x7FF;
    size_t thl = (l4len >= 20) ? (l4[12] >> 4) * 4u : 0;
    if (proto != 6 || l4len < 20 || !mss || thl < 20 || thl > l4len) {
        transfer_frame(s, buf, size, tag);
        return;
    }
    size_t data = l4len - thl;
    uint16_t id = ld16be(ip + 4);
    uint8_t flags = l4[13];
    uint32_t seq = (uint32_t)ld16be(l4 + 4) << 16 | ld16be(l4 + 6);
    uint8_t *payload = l4 + thl;
    // Cuts the payload into segments behind a single copy of the headers, which is rewritten for
    // each one. With 3000 bytes and mss 1460 the chunks are 1460, 1460 and 80, the identification
    // grows by 0, 1 and 2, and the sequence number grows by the bytes already sent.
    for (size_t offset = 0; offset < data; offset += mss) {
        bool last = offset + mss >= data;
        size_t chunk = last ? data - offset : mss;
        if (offset) {
            // The chunk lands in the first mss bytes of the payload area, which have been sent
            // already, so the parts still waiting at higher offsets stay intact.
            memmove(payload, payload + offset, chunk);
        }
        l4[13] = last ? flags : (uint8_t)(flags & ~0x09); // PSH and FIN on the last only
        st16be(l4 + 4, (uint16_t)(seq >> 16));
        st16be(l4 + 6, (uint16_t)seq);
        // Must follow the payload move and the flag and sequence updates, since it sums them all.
        // The length is passed in, so the IP total need not be updated yet.
        l4_checksum(ip, l4, thl + chunk, 6, 16);
        st16be(ip + 2, (uint16_t)(hlen + thl + chunk));
        st16be(ip + 4, (uint16_t)(id + offset / mss));
        // Comes after the new total length and identification, which this sum covers.
        ip_header_checksum(ip, hlen);
        transfer_frame(s, buf, 14 + hlen + thl + chunk, tag);
        seq += (uint32_t)chunk;
    }
}

void cplus_transmit(RTL8139State *s)
{
    int processed = 0;
    // The bound ends a poll even if the guest keeps handing over descriptors, for example in a
    // ring it refills as fast as it is read. A later poll continues from the saved index.
    for (; processed < kCPlusTxRing; processed++) {
        // Tested again for each descriptor; both the command register's enable and the C+ one are
        // required.
        if (!transmitter_enabled(s) || !(s->CpCmd & RTL_CPCR_TXENB)) {
            break;
        }
        // In C+ mode the first two transmit address registers hold the low and high half of the
        // ring's address.
        uint64_t ring = (uint64_t)s->TxAddr[1] << 32 | s->TxAddr[0];
        uint64_t desc = ring + 16ull * s->currCPlusTxDesc;
        uint8_t d[16];
        dma_read(s, desc, d, sizeof(d));
        uint32_t dw0 = ld32le(d), dw1 = ld32le(d + 4);
        uint64_t addr = (uint64_t)ld32le(d + 12) << 32 | ld32le(d + 8);
        if (!(dw0 & RTL_CP_OWN)) {
            break;
        }
        if (dw0 & RTL_CP_FS) {
            // A first-segment descriptor drops what an unfinished earlier frame left in the
            // buffer.
            s->cplus_txbuffer_offset = 0;
        }
        // Allocated on first use, and again when this runs while an outer call is still sending
        // its frame, since that call has taken the buffer away.
        if (!s->cplus_txbuffer) {
            s->cplus_txbuffer = static_cast<uint8_t *>(g_malloc(RTL8139_CPLUS_TX_BUFFER));
            s->cplus_txbuffer_len = (int)RTL8139_CPLUS_TX_BUFFER;
            s->cplus_txbuffer_offset = 0;
        }
        size_t room = (size_t)(s->cplus_txbuffer_len - s->cplus_txbuffer_offset);
        // What does not fit is cut off, not refused: the descriptor is still completed and the
        // frame is still sent, shorter. A full buffer leaves room 0 and the copy is empty.
        size_t len = std::min<size_t>(dw0 & 0xFFFF, room);
        if (len < (dw0 & 0xFFFF)) {
            zuvo_log_mask(LOG_GUEST_ERROR, "rtl8139: C+ transmit frame over %zu bytes truncated\n",
                          RTL8139_CPLUS_TX_BUFFER);
        }
        dma_read(s, addr, s->cplus_txbuffer + s->cplus_txbuffer_offset, len);
        s->cplus_txbuffer_offset += (int)len;
        // The index moves on before the descriptor is handed back and before the frame is sent, so
        // a nested poll would start at the next descriptor.
        if (dw0 & RTL_CP_EOR) {
            s->currCPlusTxDesc = 0;
        } else if (++s->currCPlusTxDesc >= kCPlusTxRing) {
            s->currCPlusTxDesc = 0;
        }
        // Written after the data has been read: once the own bit is clear the guest may reuse the
        // buffer. The error bits are cleared along with it, so each descriptor completes as
        // error-free.
        dma_write32(s, desc, dw0 & ~(RTL_CP_OWN | RTL_CP_TX_UNF | RTL_CP_TX_TES | RTL_CP_TX_OWC |
                                     RTL_CP_TX_LNKF | RTL_CP_TX_EXC));
        if (!(dw0 & RTL_CP_LS)) {
            continue;
        }
        // The frame leaves the device while it is sent: a frame looped
        // back to this adapter assembles into a buffer of its own.
        uint8_t *frame = s->cplus_txbuffer;
        size_t size = (size_t)s->cplus_txbuffer_offset;
        s->cplus_txbuffer = nullptr;
        s->cplus_txbuffer_len = 0;
        s->cplus_txbuffer_offset = 0;
        // The low word of dw1 holds the tag in wire order, low byte first: VLAN 10, bytes 00 0A,
        // is stored as 0x0A00. cplus_receive() stores a removed tag in the same order.
        uint8_t tag[4] = {0x81, 0x00, (uint8_t)dw1, (uint8_t)(dw1 >> 8)};
        s->tally_counters.TxOk++;
        offload_and_send(s, frame, size, dw0, (dw1 & RTL_CP_TX_TAGC) ? tag : nullptr);
        // If no buffer was allocated during the send, this one is put back for reuse; otherwise
        // the newer one stays, as it may already hold part of a frame, and this one is freed.
        if (!s->cplus_txbuffer) {
            s->cplus_txbuffer = frame;
            s->cplus_txbuffer_len = (int)RTL8139_CPLUS_TX_BUFFER;
        } else {
            g_free(frame);
        }
    }
    // One interrupt per poll, however many descriptors were completed, and also when the last one
    // did not end a frame.
    if (processed) {
        s->IntrStatus |= RTL_INT_TXOK;
        update_irq(s);
    }
}

// ---- Reception ----

bool receiver_enabled(RTL8139State *s)
{
    return s->bChipCmdState & RTL_CMD_RXENB;
}

bool cplus_rx(RTL8139State *s)
{
    return s->CpCmd & RTL_CPCR_RXENB;
}

// Free bytes from the write position up to the guest's read position: size 8192, read at 0 and
// write at 1000 gives 7192. Equal pointers give 0, which stands for an empty ring and not a full
// one; callers treat 0 as plenty of room.
uint32_t rx_avail(RTL8139State *s)
{
    return (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
}

bool rtl8139_can_receive(NetClientState *nc)
{
    RTL8139State *s = static_cast<RTL8139State *>(zuvo_get_nic_opaque(nc));
    if (!s->clock_enabled || !receiver_enabled(s)) {
        // A stopped receiver says yes so that frames are taken and dropped by rtl8139_receive()
        // and do not pile up in the queue.
        return true;
    }
    // With a descriptor ring set up there is no byte count to check; cplus_receive() settles each
    // frame by the descriptor it finds.
    if (cplus_rx(s) && (s->RxRingAddrLO || s->RxRingAddrHI)) {
        return true;
    }
    uint32_t avail = rx_avail(s);
    // 1514 is a full Ethernet frame without its check sequence. If the guest has the overflow
    // interrupt unmasked, the frame is let through even when short of room, because the overflow
    // is raised only in the receive path.
    return avail == 0 || avail >= 1514 || (s->IntrMask & RTL_INT_RXOVERFLOW);
}

// Writes N bytes into the classic receive ring at RxBufAddr.
void rx_ring_write(RTL8139State *s, const uint8_t *buf, uint32_t n)
{
    if (s->RxBufAddr + n > s->RxBufferSize) {
        // The bytes that belong at the ring's start. With size 8192, position 8190 and 6 bytes it
        // is 4: two go to the end and four to the start. Zero means the piece ends exactly at the
        // ring's end and needs no split.
        uint32_t wrapped = (s->RxBufAddr + n) % s->RxBufferSize;
        // Wrap mode is honoured for rings below 64 KiB; the largest ring is split regardless of
        // the bit.
        if (wrapped && !(s->RxBufferSize < 65536 && (s->RxConfig & RTL_RX_WRAP))) {
            // Not so when the previous piece ended exactly at the ring's end: the position then
            // equals the size, and the whole piece belongs at the start.
            if (n > wrapped) {
                dma_write(s, (uint64_t)s->RxBuf + s->RxBufAddr, buf, n - wrapped);
            }
            dma_write(s, s->RxBuf, buf + (n - wrapped), wrapped);
            s->RxBufAddr = wrapped;
            return;
        }
    }
    dma_write(s, (uint64_t)s->RxBuf + s->RxBufAddr, buf, n);
    // May leave the position at or past the ring's size while a frame is being written;
    // rtl8139_receive() reduces it when the frame is complete.
    s->RxBufAddr += n;
}

ssize_t cplus_receive(RTL8139State *s, const uint8_t *buf, size_t size, uint32_t class_bits)
{
    uint64_t ring = (uint64_t)s->RxRingAddrHI << 32 | s->RxRingAddrLO;
    // No ring set up yet: the frame is consumed without a count or an interrupt.
    if (!ring) {
        return (ssize_t)size;
    }
    uint64_t desc = ring + 16ull * s->currCPlusRxDesc;
    uint8_t d[16];
    dma_read(s, desc, d, sizeof(d));
    uint32_t dw0 = ld32le(d), dw1 = ld32le(d + 4);
    uint64_t addr = (uint64_t)ld32le(d + 12) << 32 | ld32le(d + 8);
    // Drops the frame with an overflow interrupt and counts it as missed. Returning the full size
    // tells the net layer it was consumed, so it is not offered again, unlike the classic ring's
    // return of 0.
    auto fail = [&]() {
        s->IntrStatus |= RTL_INT_RXOVERFLOW;
        s->RxMissed++;
        s->tally_counters.RxERR++;
        s->tally_counters.MissPkt++;
        update_irq(s);
        return (ssize_t)size;
    };
    if (!(dw0 & RTL_CP_OWN)) {
        return fail();
    }
    // The descriptor's low 13 bits give the buffer size on the way in and are replaced by the
    // frame length on the way out.
    size_t space = dw0 & 0x1FFF;
    size_t frame_len;
    if ((s->CpCmd & RTL_CPCR_RXVLAN) && size >= 16 && ld16be(buf + 12) == 0x8100) {
        // Removing the tag saves 4 bytes and the check sequence adds 4, so the stored length
        // equals the incoming size.
        if (space < size) {
            return fail();
        }
        dw1 = (dw1 & ~0xFFFFu) | RTL_CP_RX_TAVA | ld16le(buf + 14);
        dma_write(s, addr, buf, 12);
        dma_write(s, addr + 12, buf + 16, size - 16);
        frame_len = size - 4;
    } else {
        if (space < size + 4) {
            return fail();
        }
        dw1 &= ~RTL_CP_RX_TAVA;
        dma_write(s, addr, buf, size);
        frame_len = size;
    }
    // Summed over the frame as it arrived, so for a stripped frame the check sequence still covers
    // the removed tag.
    dma_write32(s, addr + frame_len, (uint32_t)crc32(0, buf, (uInt)size));
    dw0 &= ~RTL_CP_OWN;
    dw0 |= RTL_CP_FS | RTL_CP_LS | class_bits;
    // The reported length includes the check sequence: a tagged 68-byte frame is stored as 64
    // bytes and reported as 68.
    dw0 = (dw0 & ~0x1FFFu) | (uint32_t)((frame_len + 4) & 0x1FFF);
    dma_write32(s, desc, dw0);
    dma_write32(s, desc + 4, dw1);
    s->tally_counters.RxOk++;
    // The guest's end-of-ring bit alone closes the ring here; there is no fixed length as on the
    // transmit side.
    if (dw0 & RTL_CP_EOR) {
        s->currCPlusRxDesc = 0;
    } else {
        s->currCPlusRxDesc++;
    }
    s->IntrStatus |= RTL_INT_RXOK;
    update_irq(s);
    return (ssize_t)size;
}

ssize_t rtl8139_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    RTL8139State *s = static_cast<RTL8139State *>(zuvo_get_nic_opaque(nc));
    if (!s->clock_enabled || !receiver_enabled(s)) {
        // A stopped clock or receiver drops the frame as an error, without touching the counters.
        return -1;
    }
    uint32_t header = 0, class_bits = 0;
    // Shorter than a destination address, so the filter below could not be applied.
    if (size < 6) {
        s->tally_counters.RxERR++;
        return (ssize_t)size;
    }
    // In promiscuous mode the filter is skipped altogether, so the class bits stay 0 and none of
    // the per-class counters move.
    if (!(s->RxConfig & RTL_RX_ACCEPT_ALL_PHYS)) {
        static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        bool accept;
        if (!memcmp(buf, bcast, 6)) {
            accept = s->RxConfig & RTL_RX_ACCEPT_BROADCAST;
            if (accept) {
                s->tally_counters.RxOkBrd++;
                header = RTL_RXHDR_BROADCAST;
                class_bits = RTL_CP_RX_BAR;
            }
        } else if (buf[0] & 1) {
            uint32_t crc = net_crc32(buf, 6);
            // The top six bits of the CRC pick one of 64 filter bits: three for the byte, three
            // for the bit in it. A CRC of 0xB4000000 selects byte 5, bit 5.
            accept = (s->RxConfig & RTL_RX_ACCEPT_MULTICAST) &&
                     (s->mult[crc >> 29] & (1u << ((crc >> 26) & 7)));
            if (accept) {
                s->tally_counters.RxOkMul++;
                header = RTL_RXHDR_MULTICAST;
                class_bits = RTL_CP_RX_MAR;
            }
        } else {
            accept = (s->RxConfig & RTL_RX_ACCEPT_MY_PHYS) && !memcmp(buf, s->phys, 6);
            if (accept) {
                s->tally_counters.RxOkPhy++;
                header = RTL_RXHDR_PHYSICAL;
                class_bits = RTL_CP_RX_PAM;
            }
        }
        if (!accept) {
            s->tally_counters.RxERR++;
            return (ssize_t)size;
        }
    }
    if (cplus_rx(s)) {
        return cplus_receive(s, buf, size, class_bits);
    }
    // Header word plus check sequence make 8 bytes, and the total is rounded up to a multiple of
    // 4: a 60-byte frame needs 68, a 61-byte one 72.
    uint32_t need = (uint32_t)((size + 8 + 3) & ~(size_t)3);
    // Must come before the room test: an empty ring reports 0 available and accepts whatever
    // reaches it. The full size is returned since waiting would not help.
    if (size + 8 > s->RxBufferSize) {
        // The ring cannot hold it even when empty.
        zuvo_log_mask(LOG_GUEST_ERROR, "rtl8139: a %zu-byte frame does not fit the %u-byte ring\n",
                      size, s->RxBufferSize);
        s->RxMissed++;
        return (ssize_t)size;
    }
    uint32_t avail = rx_avail(s);
    // A frame that filled the room exactly is refused too, because the pointers would then be
    // equal and the ring would look empty.
    if (avail != 0 && need >= avail) {
        s->RxMissed++;
        s->IntrStatus |= RTL_INT_RXOVERFLOW;
        update_irq(s);
        // Zero leaves the frame queued with the net layer; the guest's next write to the read
        // pointer flushes the queue and offers it again.
        return 0;
    }
    uint8_t word[4];
    // The length in the upper half includes the check sequence: a 60-byte frame gives 64 there,
    // 0x0040.
    st32le(word, (uint32_t)(size + 4) << 16 | header | RTL_RXHDR_OK);
    rx_ring_write(s, word, 4);
    rx_ring_write(s, buf, (uint32_t)size);
    st32le(word, (uint32_t)crc32(0, buf, (uInt)size));
    rx_ring_write(s, word, 4);
    // Keeps each frame header on a 4-byte boundary and brings the position back inside the ring,
    // the range rtl8139_post_load() insists on.
    s->RxBufAddr = ((s->RxBufAddr + 3) & ~3u) % s->RxBufferSize;
    s->IntrStatus |= RTL_INT_RXOK;
    update_irq(s);
    return (ssize_t)size;
}

const NetClientInfo net_rtl8139_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = rtl8139_receive,
    .can_receive = rtl8139_can_receive,
    .link_status_changed = rtl8139_set_link_status,
};

// ---- The 93C46 EEPROM ----

void eeprom_shift_clock(EEprom9346 *e)
{
    int bit = e->eedi ? 1 : 0;
    e->tick++;
    switch (e->mode) {
    case Chip9346_enter_command_mode:
        // Zero bits before the start bit are ignored.
        if (bit) {
            e->mode = Chip9346_read_command;
            e->tick = 0;
            e->input = 0;
        }
        break;
    case Chip9346_read_command:
        e->input = (uint16_t)((e->input << 1) | bit);
        // Two opcode bits and a 6-bit word address are in. Reading word 7 arrives as 10 000111,
        // 0x87: opcode 0x80, address 7.
        if (e->tick == 8) {
            e->address = e->input & 0x3F;
            switch (e->input & 0xC0) {
            case 0x80:
                e->output = e->contents[e->address];
                // The output stays low until the next clock edge brings the top data bit.
                e->eedo = 0;
                e->tick = 0;
                e->mode = Chip9346_data_read;
                break;
            case 0x40:
                // Writing is not supported: the word stays.
                e->input = 0;
                e->tick = 0;
                e->mode = Chip9346_none;
                break;
            default:
                // Any other opcode leaves the chip deaf until its select line is raised again.
                e->mode = Chip9346_none;
                break;
            }
        }
        break;
    case Chip9346_data_read:
        // Data leaves highest bit first; after 16 edges the chip waits for a new start bit without
        // needing a new select.
        e->eedo = (e->output & 0x8000) ? 1 : 0;
        e->output = (uint16_t)(e->output << 1);
        if (e->tick == 16) {
            e->mode = Chip9346_enter_command_mode;
            e->input = 0;
            e->tick = 0;
        }
        break;
    default:
        break;
    }
}

void eeprom_set_wires(EEprom9346 *e, int cs, int sk, int di)
{
    uint8_t old_cs = e->eecs, old_sk = e->eesk;
    e->eecs = (uint8_t)cs;
    e->eesk = (uint8_t)sk;
    // Has to be stored before the clock edge is handled, as the shift step samples it.
    e->eedi = (uint8_t)di;
    // Raising the select line abandons a command in progress and starts afresh.
    if (!old_cs && cs) {
        e->tick = 0;
        e->input = 0;
        e->output = 0;
        e->mode = Chip9346_enter_command_mode;
    }
    if (!cs) {
        return;
    }
    if (!old_sk && sk) {
        eeprom_shift_clock(e);
    }
}

void cfg9346_write(RTL8139State *s, uint32_t v)
{
    // Bits 0, 4 and 5 are not the guest's to change; bit 0 is filled in from the data-out wire on
    // reading.
    v = (v & 0xCE) | (s->Cfg9346 & 0x31);
    // The top two bits are the mode: 0x80 drives the EEPROM wires, 0x40 resets the adapter, and
    // 0xC0 unlocks the configuration registers.
    switch (v & 0xC0) {
    case 0x80:
        eeprom_set_wires(&s->eeprom, (v >> 3) & 1, (v >> 2) & 1, (v >> 1) & 1);
        break;
    case 0x40:
        rtl8139_reset(s);
        // The register returns to mode 0 at once, so the guest sees the reset as finished.
        v = 0;
        break;
    default:
        break;
    }
    s->Cfg9346 = (uint8_t)v;
}

uint32_t cfg9346_read(RTL8139State *s)
{
    uint32_t v = s->Cfg9346;
    if ((v & 0xC0) == 0x80) {
        v &= ~1u;
        if (s->eeprom.eecs && s->eeprom.eedo) {
            v |= 1;
        }
    }
    return v;
}

// Needs both mode bits; driving the EEPROM (0x80) does not unlock anything.
bool config_writable(RTL8139State *s)
{
    return (s->Cfg9346 & 0xC0) == 0xC0;
}

// A configuration register's write: only while 9346CR allows it, the
// bits in KEEP staying.
void config_write(RTL8139State *s, uint8_t *reg, uint32_t v, uint32_t keep)
{
    if (config_writable(s)) {
        *reg = (uint8_t)((v & ~keep) | (*reg & keep));
    }
}

// ---- Register handlers ----

uint32_t masked(uint32_t value, uint32_t keep, uint32_t old)
{
    return (value & ~keep) | (old & keep);
}

void chipcmd_write(RTL8139State *s, uint32_t v)
{
    // Comes first, so that enable bits in the same write take effect on the freshly reset adapter.
    if (v & RTL_CMD_RESET) {
        rtl8139_reset(s);
    }
    // Writing the enable bit restarts the descriptor ring at entry 0, even if the receiver was
    // already on; the transmit bit below does the same for its ring.
    if (v & RTL_CMD_RXENB) {
        s->currCPlusRxDesc = 0;
    }
    if (v & RTL_CMD_TXENB) {
        s->currCPlusTxDesc = 0;
    }
    // Bits 2 and 3 come from the guest. The mask 0xE3 also drops bit 4, so the reset bit does not
    // stay set after the command.
    s->bChipCmdState = (uint8_t)((v & 0x0C) | (s->bChipCmdState & 0xE3));
}

void tsd_write(RTL8139State *s, uint32_t off, uint32_t v)
{
    uint32_t slot = off >> 2;
    // In C+ mode the first two slot registers are reused for the address of the counter dump, and
    // nothing is transmitted from here.
    if (s->cplus_enabled) {
        s->TxStatus[slot] = v;
        // Bit 3 starts the dump. The address is 64-byte aligned, so the low six bits are masked
        // away: 0x12345648 dumps to 0x12345640. The high half must already be in register 1.
        // Clearing bit 3 afterwards tells the guest it is done.
        if (slot == 0 && (v & 0x08)) {
            uint64_t addr = (uint64_t)s->TxStatus[1] << 32 | (s->TxStatus[0] & ~0x3Fu);
            tally_dump(s, addr);
            s->TxStatus[0] &= ~0x08u;
        }
        return;
    }
    // The guest hands the slot over by writing bit 13 as 0 along with the length. Bits 14 and 15
    // from the previous send are cleared, bits 22 and 23 stay.
    s->TxStatus[slot] = (v & 0x003F3FFF) | (s->TxStatus[slot] & 0x00C00000);
    transmit(s);
}

void tcr_write(RTL8139State *s, uint32_t v)
{
    // Writes are ignored while the transmitter is off, so the loopback bits can be set only after
    // it has been enabled.
    if (!transmitter_enabled(s)) {
        return;
    }
    s->TxConfig = (v & 0x030F07F0) | (s->TxConfig & 0xFCF0F80F);
}

void rcr_write(RTL8139State *s, uint32_t v)
{
    s->RxConfig = (v & 0x0F03FFBF) | (s->RxConfig & 0xF0FC0040);
    // Bits 11 and 12 choose the ring size: 0 to 3 give 8, 16, 32 or 64 KiB, the four sizes a
    // loaded device state may have.
    s->RxBufferSize = 8192u << ((s->RxConfig >> 11) & 3);
    // The old positions may lie outside a smaller ring, so both go back to 0; a write that leaves
    // the size alone also empties the ring.
    s->RxBufPtr = 0;
    s->RxBufAddr = 0;
}

// Packs the four slots into 16 bits, four per condition: owner in bits 0 to 3, aborted 4 to 7,
// underrun 8 to 11, sent 12 to 15. A sent slot 2 contributes 0x4004.
uint32_t tsad_summary(RTL8139State *s)
{
    uint32_t v = 0;
    for (int n = 0; n < 4; n++) {
        uint32_t t = s->TxStatus[n];
        v |= (t & RTL_TX_STATOK ? 1u : 0u) << (12 + n);
        v |= (t & RTL_TX_UNDERRUN ? 1u : 0u) << (8 + n);
        v |= (t & RTL_TX_ABORTED ? 1u : 0u) << (4 + n);
        v |= (t & RTL_TX_HOSTOWNS ? 1u : 0u) << n;
    }
    return v;
}

// One row of the register map: the bytes FIRST..LAST at which an access
// of a width in READ (or WRITE, bit N set for N bytes) is this register's.
// OFF is the access's offset from FIRST.
struct Reg {
    // Only the first byte of an access is matched against this range. A width missing from the
    // sets below is retried byte by byte in rtl8139_read() and rtl8139_write().
    uint8_t first, last;
    uint8_t read, write;
    uint32_t (*rd)(RTL8139State *s, uint32_t off, unsigned size);
    void (*wr)(RTL8139State *s, uint32_t off, uint32_t v, unsigned size);
};

using S = RTL8139State;

// Stands in for the handler of a direction a register does not have; where the width set is 0 it
// is not reached.
uint32_t no_read(S *, uint32_t, unsigned)
{
    return 0;
}
void no_write(S *, uint32_t, uint32_t, unsigned) {}

// The first row that matches an access wins. The handlers capture nothing and so convert to plain
// function pointers, which lets the table be walked at compile time.
constexpr Reg kRegs[] = {
    {RTL_IDR0, RTL_IDR0 + 5, 1, 1, [](S *s, uint32_t o, unsigned) -> uint32_t { return s->phys[o]; },
     [](S *s, uint32_t o, uint32_t v, unsigned) {
         s->phys[o] = (uint8_t)v;
         // The description is refreshed once, when the last address byte arrives, not for each
         // byte.
         if (o == 5) {
             zuvo_format_nic_info_str(queue_of(s), s->phys);
         }
     }},
    {RTL_MAR0, RTL_MAR0 + 7, 1, 1, [](S *s, uint32_t o, unsigned) -> uint32_t { return s->mult[o]; },
     [](S *s, uint32_t o, uint32_t v, unsigned) { s->mult[o] = (uint8_t)v; }},
    {RTL_TSD0, RTL_TSD0 + 15, 1 | 4, 4,
     [](S *s, uint32_t o, unsigned size) -> uint32_t {
         if (size == 4) {
             // A 4-byte read off the register boundary gives 0, while a byte read picks its own 8
             // bits: offset 6 is bits 16 to 23 of slot 1.
             return (o & 3) ? 0 : s->TxStatus[o >> 2];
         }
         return (s->TxStatus[o >> 2] >> (8 * (o & 3))) & 0xFF;
     },
     [](S *s, uint32_t o, uint32_t v, unsigned) { tsd_write(s, o, v); }},
    {RTL_TSAD0, RTL_TSAD0 + 15, 2 | 4, 4,
     [](S *s, uint32_t o, unsigned size) -> uint32_t {
         if (size == 4) {
             return s->TxAddr[o >> 2];
         }
         return (o & 1) ? 0 : (s->TxAddr[o >> 2] >> (8 * (o & 2))) & 0xFFFF;
     },
     [](S *s, uint32_t o, uint32_t v, unsigned) { s->TxAddr[o >> 2] = v; }},
    {RTL_RBSTART, RTL_RBSTART, 4, 4, [](S *s, uint32_t, unsigned) -> uint32_t { return s->RxBuf; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->RxBuf = v; }},
    {RTL_CHIPCMD, RTL_CHIPCMD, 1, 1,
     [](S *s, uint32_t, unsigned) -> uint32_t {
         // The empty flag is not stored but worked out from the two ring pointers at each read.
         return s->bChipCmdState | (s->RxBufAddr == s->RxBufPtr ? (uint32_t)RTL_CMD_RXBUFEMPTY : 0u);
     },
     [](S *s, uint32_t, uint32_t v, unsigned) { chipcmd_write(s, v); }},
    {RTL_CAPR, RTL_CAPR, 2, 2,
     [](S *s, uint32_t, unsigned) -> uint32_t { return (s->RxBufPtr - 16) & 0xFFFF; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         // The guest's value lags the real read position by 16: position 0 reads as 0xFFF0, and
         // writing 0xFFF0 gives 0x10000, which reduces to 0 again.
         s->RxBufPtr = (v + 16) % s->RxBufferSize;
         // The move may have freed room, so frames that rtl8139_receive() refused with 0 are
         // offered again; without this they would stay queued.
         zuvo_flush_queued_packets(queue_of(s));
     }},
    {RTL_CBR, RTL_CBR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->RxBufAddr & 0xFFFF; },
     no_write},
    {RTL_IMR, RTL_IMR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->IntrMask; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         s->IntrMask = (uint16_t)masked(v, 0x1E00, s->IntrMask);
         update_irq(s);
     }},
    {RTL_ISR, RTL_ISR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->IntrStatus; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         // Writing ones clears status bits. Bits 9 to 12 are left as they are, whatever is
         // written.
         s->IntrStatus = (uint16_t)masked(s->IntrStatus & ~v, 0x1E00, s->IntrStatus);
         set_next_tctr_time(s);
         update_irq(s);
     }},
    {RTL_TCR, RTL_TCR, 4, 4 | 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->TxConfig; },
     [](S *s, uint32_t, uint32_t v, unsigned size) {
         // A byte write replaces the low 8 bits and takes the rest from the present value, so both
         // widths pass through the same masks.
         tcr_write(s, size == 1 ? (s->TxConfig & ~0xFFu) | (v & 0xFF) : v);
     }},
    {RTL_TCR + 3, RTL_TCR + 3, 1, 0,
     [](S *s, uint32_t, unsigned) -> uint32_t { return s->TxConfig >> 24; }, no_write},
    {RTL_RCR, RTL_RCR, 4, 4 | 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->RxConfig; },
     [](S *s, uint32_t, uint32_t v, unsigned size) {
         rcr_write(s, size == 1 ? (s->RxConfig & ~0xFFu) | (v & 0xFF) : v);
     }},
    {RTL_TCTR, RTL_TCTR, 4, 4, [](S *s, uint32_t, unsigned) -> uint32_t { return tctr_now(s); },
     [](S *s, uint32_t, uint32_t, unsigned) {
         // The written value is ignored; any write restarts the count at 0, and the expiry is then
         // computed from the new base.
         s->TCTR_base = now_ns();
         set_next_tctr_time(s);
     }},
    {RTL_MPC, RTL_MPC, 4, 4, [](S *s, uint32_t, unsigned) -> uint32_t { return s->RxMissed; },
     [](S *s, uint32_t, uint32_t, unsigned) { s->RxMissed = 0; }},
    {RTL_9346CR, RTL_9346CR, 1, 1, [](S *s, uint32_t, unsigned) { return cfg9346_read(s); },
     [](S *s, uint32_t, uint32_t v, unsigned) { cfg9346_write(s, v & 0xFF); }},
    {RTL_CONFIG0, RTL_CONFIG0, 1, 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->Config0; },
     [](S *s, uint32_t, uint32_t v, unsigned) { config_write(s, &s->Config0, v, 0xF8); }},
    {RTL_CONFIG1, RTL_CONFIG1, 1, 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->Config1; },
     [](S *s, uint32_t, uint32_t v, unsigned) { config_write(s, &s->Config1, v, 0x0C); }},
    {RTL_TIMERINT, RTL_TIMERINT, 4, 4, [](S *s, uint32_t, unsigned) -> uint32_t { return s->TimerInt; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         // Writing the same value again leaves the pending expiry alone.
         if (v != s->TimerInt) {
             s->TimerInt = v;
             set_next_tctr_time(s);
         }
     }},
    {RTL_MSR, RTL_MSR, 1, 1,
     [](S *s, uint32_t, unsigned) -> uint32_t { return 0xD0u | (link_up(s) ? 0 : 0x04); }, no_write},
    {RTL_CONFIG3, RTL_CONFIG3, 1, 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->Config3; },
     [](S *s, uint32_t, uint32_t v, unsigned) { config_write(s, &s->Config3, v, 0x8F); }},
    {RTL_CONFIG4, RTL_CONFIG4, 1, 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->Config4; },
     [](S *s, uint32_t, uint32_t v, unsigned) { config_write(s, &s->Config4, v, 0x0A); }},
    {RTL_HLTCLK, RTL_HLTCLK, 1, 1,
     [](S *s, uint32_t, unsigned) -> uint32_t { return s->clock_enabled; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         // Two letters are commands, the others are ignored. While halted, frames are dropped and
         // timer expiries raise nothing.
         if (v == 'R') {
             s->clock_enabled = 1;
         } else if (v == 'H') {
             s->clock_enabled = 0;
         }
     }},
    {RTL_MULINT, RTL_MULINT, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->MultiIntr; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->MultiIntr = (uint16_t)(v & 0x0FFF); }},
    {RTL_RERID, RTL_RERID, 1, 0, [](S *, uint32_t, unsigned) -> uint32_t { return 0x20; }, no_write},
    {RTL_TSAD, RTL_TSAD, 2, 0, [](S *s, uint32_t, unsigned) { return tsad_summary(s); }, no_write},
    {RTL_BMCR, RTL_BMCR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->BasicModeCtrl; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         if (v & 0x8000) {
             reset_phy(s);
         }
         // Bit 9 is the one bit a write can change. The reset bit therefore reads back as 0, which
         // shows a polling guest that the PHY reset is complete.
         s->BasicModeCtrl = (uint16_t)masked(v, 0xFDFF, s->BasicModeCtrl);
     }},
    {RTL_BMSR, RTL_BMSR, 2, 2,
     [](S *s, uint32_t, unsigned) -> uint32_t { return s->BasicModeStatus; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         // Bits 6 and 7 are writable; the link bit stays under the control of the net layer.
         s->BasicModeStatus = (uint16_t)masked(v, 0xFF3F, s->BasicModeStatus);
     }},
    {RTL_ANAR, RTL_ANAR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->NWayAdvert; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->NWayAdvert = (uint16_t)v; }},
    {RTL_ANLPAR, RTL_ANLPAR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->NWayLPAR; },
     no_write},
    {RTL_ANER, RTL_ANER, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->NWayExpansion; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->NWayExpansion = (uint16_t)v; }},
    {RTL_CSCR, RTL_CSCR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->CSCR; }, no_write},
    {RTL_CONFIG5, RTL_CONFIG5, 1, 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->Config5; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->Config5 = (uint8_t)masked(v, 0x80, s->Config5); }},
    {RTL_TPPOLL, RTL_TPPOLL, 0, 1, no_read,
     [](S *s, uint32_t, uint32_t v, unsigned) {
         if (v & 0x40) {
             cplus_transmit(s);
         }
     }},
    {RTL_CPCR, RTL_CPCR, 2, 2, [](S *s, uint32_t, unsigned) -> uint32_t { return s->CpCmd; },
     [](S *s, uint32_t, uint32_t v, unsigned) {
         s->CpCmd = (uint16_t)((v & 0x007B) | (s->CpCmd & 0xFF84));
         // Any write here, whatever its value, switches the slot status registers to their C+
         // meaning until the next reset.
         s->cplus_enabled = 1;
     }},
    {RTL_INTRMITIGATE, RTL_INTRMITIGATE, 2, 2, no_read, no_write},
    {RTL_RDSAR_LO, RTL_RDSAR_LO, 4, 4, [](S *s, uint32_t, unsigned) -> uint32_t { return s->RxRingAddrLO; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->RxRingAddrLO = v; }},
    {RTL_RDSAR_HI, RTL_RDSAR_HI, 4, 4, [](S *s, uint32_t, unsigned) -> uint32_t { return s->RxRingAddrHI; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->RxRingAddrHI = v; }},
    {RTL_TXTHRESH, RTL_TXTHRESH, 1, 1, [](S *s, uint32_t, unsigned) -> uint32_t { return s->TxThresh; },
     [](S *s, uint32_t, uint32_t v, unsigned) { s->TxThresh = (uint8_t)v; }},
};

constexpr const Reg *scan_regs(uint32_t addr, unsigned size, bool write)
{
    for (const Reg &r : kRegs) {
        if (addr >= r.first && addr <= r.last && ((write ? r.write : r.read) & size)) {
            return &r;
        }
    }
    return nullptr;
}

// The row each access of 1, 2 or 4 bytes lands on, by direction, width and
// byte: a transmit poll or an interrupt acknowledgement is one load, not a
// walk past every register ahead of it in the map.
constexpr uint8_t kNoReg = 0xFF;
// Row numbers are stored in a byte, with 0xFF set aside for no register.
static_assert(std::size(kRegs) < kNoReg);

constexpr int width_class(unsigned size)
{
    return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : -1;
}

struct RegIndex {
    // Indexed by direction (1 for a write), width class and address; one byte per entry makes 1536
    // bytes.
    uint8_t row[2][3][kRegSize];
};

// Evaluated at compile time from kRegs, so a change to the map needs no second edit here.
constexpr RegIndex build_reg_index()
{
    RegIndex ix{};
    for (int write = 0; write < 2; write++) {
        for (unsigned size : {1u, 2u, 4u}) {
            for (uint32_t addr = 0; addr < kRegSize; addr++) {
                const Reg *r = scan_regs(addr, size, write);
                ix.row[write][width_class(size)][addr] = r ? (uint8_t)(r - kRegs) : kNoReg;
            }
        }
    }
    return ix;
}

constexpr RegIndex kRegIndex = build_reg_index();

const Reg *find_reg(uint32_t addr, unsigned size, bool write)
{
    int w = width_class(size);
    // The index holds widths 1, 2 and 4 within the register space; the scan answers for the rest.
    if (w < 0 || addr >= kRegSize) {
        return scan_regs(addr, size, write);
    }
    uint8_t row = kRegIndex.row[write][w][addr];
    return row == kNoReg ? nullptr : &kRegs[row];
}

uint64_t rtl8139_read(void *opaque, hwaddr addr, unsigned size)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    if (const Reg *r = find_reg((uint32_t)addr, size, false)) {
        return r->rd(s, (uint32_t)addr - r->first, size);
    }
    if (size == 1) {
        return 0;
    }
    // Byte by byte, little-endian.
    uint64_t v = 0;
    // Used when no register takes the access whole. A 4-byte read of the station address
    // 52:54:00:12 collects 0x12005452. Bytes with no byte-wide register behind them read as 0.
    for (unsigned i = 0; i < size; i++) {
        const Reg *b = addr + i < kRegSize ? find_reg((uint32_t)(addr + i), 1, false) : nullptr;
        if (b) {
            v |= (uint64_t)(b->rd(s, (uint32_t)(addr + i) - b->first, 1) & 0xFF) << (8 * i);
        }
    }
    return v;
}

void rtl8139_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    if (const Reg *r = find_reg((uint32_t)addr, size, true)) {
        r->wr(s, (uint32_t)addr - r->first, (uint32_t)val, size);
        return;
    }
    if (size == 1) {
        return;
    }
    // Splits the value low byte first. Bytes that belong to registers without byte-wide writes are
    // dropped.
    for (unsigned i = 0; i < size; i++) {
        const Reg *b = addr + i < kRegSize ? find_reg((uint32_t)(addr + i), 1, true) : nullptr;
        if (b) {
            b->wr(s, (uint32_t)(addr + i) - b->first, (uint32_t)(val >> (8 * i)) & 0xFF, 1);
        }
    }
}

// Unaligned accesses are delivered as they come, which is why the multi-slot handlers reduce the
// offset themselves.
const MemoryRegionOps rtl8139_ops = {
    .read = rtl8139_read,
    .write = rtl8139_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

// ---- Life cycle ----

void rtl8139_reset_hold(Object *obj, ResetType)
{
    rtl8139_reset(RTL8139(obj));
}

void pci_rtl8139_realize(PCIDevice *d, Error **)
{
    RTL8139State *s = RTL8139(d);
    DeviceState *dev = DEVICE(d);
    d->config[PCI_INTERRUPT_PIN] = 1;
    d->config[PCI_CAPABILITY_LIST] = 0xDC;
    memory_region_init_io(&s->bar_io, OBJECT(s), &rtl8139_ops, s, "rtl8139", kRegSize);
    // The memory BAR is an alias of the I/O region, so both windows reach the same handlers and
    // state.
    memory_region_init_alias(&s->bar_mem, OBJECT(s), "rtl8139-mem", &s->bar_io, 0, kRegSize);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->bar_io);
    pci_register_bar(d, 1, 0, &s->bar_mem);
    // Has to precede the EEPROM setup below, which copies the final address.
    zuvo_macaddr_default_if_unset(&s->conf.macaddr);
    uint16_t *w = s->eeprom.contents;
    memset(s->eeprom.contents, 0, sizeof(s->eeprom.contents));
    w[0] = 0x8129;
    // Words 1 and 2 repeat the PCI vendor and device IDs set in rtl8139_class_init(); the two
    // places must agree.
    w[1] = 0x10EC;
    w[2] = 0x8139;
    const uint8_t *mac = s->conf.macaddr.a;
    for (int i = 0; i < 3; i++) {
        // Words 7 to 9 hold the address, low byte first: 52:54:00:12:34:56 becomes 0x5452, 0x1200,
        // 0x5634.
        w[7 + i] = (uint16_t)(mac[2 * i] | mac[2 * i + 1] << 8);
    }
    s->nic = zuvo_new_nic(&net_rtl8139_info, &s->conf, object_get_typename(OBJECT(d)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    zuvo_format_nic_info_str(queue_of(s), s->conf.macaddr.a);
    s->cplus_txbuffer = nullptr;
    s->cplus_txbuffer_len = 0;
    s->cplus_txbuffer_offset = 0;
    s->timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, rtl8139_timer, s);
}

void pci_rtl8139_uninit(PCIDevice *d)
{
    RTL8139State *s = RTL8139(d);
    g_free(s->cplus_txbuffer);
    s->cplus_txbuffer = nullptr;
    timer_free(s->timer);
    s->timer = nullptr;
    nic_dma_view_destroy(&s->dma_view);
    zuvo_del_nic(s->nic);
    s->nic = nullptr;
}

// ---- Device state ----

int rtl8139_pre_save(void *opaque)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    // Saved for the stream's format; after loading, the count is derived from TCTR_base and not
    // from this value.
    s->TCTR = tctr_now(s);
    s->rtl8139_mmio_io_addr_dummy = 0;
    return 0;
}

int rtl8139_post_load(void *opaque, int version_id)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    // The slot indexes the four transmit registers, and the ring size is a
    // modulus of every receive-pointer step.
    if (s->currTxDesc >= 4) {
        error_report("rtl8139: invalid transmit slot %u in the device state", s->currTxDesc);
        return -EINVAL;
    }
    switch (s->RxBufferSize) {
    case 8192:
    case 16384:
    case 32768:
    case 65536:
        break;
    default:
        error_report("rtl8139: invalid receive ring size %u in the device state", s->RxBufferSize);
        return -EINVAL;
    }
    // Both ring pointers stay inside the ring (every write reduces them),
    // and the ring write's split relies on it.
    if (s->RxBufAddr >= s->RxBufferSize || s->RxBufPtr >= s->RxBufferSize) {
        error_report("rtl8139: receive ring pointers %u and %u outside the %u-byte ring in the "
                     "device state", s->RxBufAddr, s->RxBufPtr, s->RxBufferSize);
        return -EINVAL;
    }
    // The timer itself is not part of the saved state; its expiry is worked out anew from the
    // loaded base and TimerInt.
    set_next_tctr_time(s);
    // Streams up to version 3 carry no cplus_enabled, so it is inferred: a nonzero C+ command
    // register means the mode was in use.
    if (version_id <= 3) {
        s->cplus_enabled = s->CpCmd != 0;
    }
    // The link state is not saved by itself; the link bit in BasicModeStatus stands for it.
    queue_of(s)->link_down = (s->BasicModeStatus & 0x0004) == 0;
    return 0;
}

bool hotplug_ready_needed(void *)
{
    return zdev_machine_modified();
}

// Deliberately without fields: the subsection's presence in the stream is all it conveys.
const VMStateField vmstate_rtl8139_hotplug_ready_fields[] = {
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_rtl8139_hotplug_ready = {
    .name = "rtl8139/hotplug_ready",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hotplug_ready_needed,
    .fields = vmstate_rtl8139_hotplug_ready_fields,
};

const VMStateDescription *const vmstate_rtl8139_subsections[] = {
    &vmstate_rtl8139_hotplug_ready,
    nullptr,
};

// Order and widths are the stream's format, so entries cannot be reordered or resized. The _V
// entries name the version that introduced them, and older streams lack them.
const VMStateField vmstate_rtl8139_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, RTL8139State),
    VMSTATE_UINT8_SUB_ARRAY(phys, RTL8139State, 0, 6),
    VMSTATE_BUFFER(mult, RTL8139State),
    VMSTATE_UINT32_ARRAY(TxStatus, RTL8139State, 4),
    VMSTATE_UINT32_ARRAY(TxAddr, RTL8139State, 4),
    VMSTATE_UINT32(RxBuf, RTL8139State),
    VMSTATE_UINT32(RxBufferSize, RTL8139State),
    VMSTATE_UINT32(RxBufPtr, RTL8139State),
    VMSTATE_UINT32(RxBufAddr, RTL8139State),
    VMSTATE_UINT16(IntrStatus, RTL8139State),
    VMSTATE_UINT16(IntrMask, RTL8139State),
    VMSTATE_UINT32(TxConfig, RTL8139State),
    VMSTATE_UINT32(RxConfig, RTL8139State),
    VMSTATE_UINT32(RxMissed, RTL8139State),
    VMSTATE_UINT16(CSCR, RTL8139State),
    VMSTATE_UINT8(Cfg9346, RTL8139State),
    VMSTATE_UINT8(Config0, RTL8139State),
    VMSTATE_UINT8(Config1, RTL8139State),
    VMSTATE_UINT8(Config3, RTL8139State),
    VMSTATE_UINT8(Config4, RTL8139State),
    VMSTATE_UINT8(Config5, RTL8139State),
    VMSTATE_UINT8(clock_enabled, RTL8139State),
    VMSTATE_UINT8(bChipCmdState, RTL8139State),
    VMSTATE_UINT16(MultiIntr, RTL8139State),
    VMSTATE_UINT16(BasicModeCtrl, RTL8139State),
    VMSTATE_UINT16(BasicModeStatus, RTL8139State),
    VMSTATE_UINT16(NWayAdvert, RTL8139State),
    VMSTATE_UINT16(NWayLPAR, RTL8139State),
    VMSTATE_UINT16(NWayExpansion, RTL8139State),
    VMSTATE_UINT16(CpCmd, RTL8139State),
    VMSTATE_UINT8(TxThresh, RTL8139State),
    VMSTATE_UNUSED(4),
    VMSTATE_BUFFER(conf.macaddr.a, RTL8139State),
    VMSTATE_INT32(rtl8139_mmio_io_addr_dummy, RTL8139State),
    VMSTATE_UINT32(currTxDesc, RTL8139State),
    VMSTATE_UINT32(currCPlusRxDesc, RTL8139State),
    VMSTATE_UINT32(currCPlusTxDesc, RTL8139State),
    VMSTATE_UINT32(RxRingAddrLO, RTL8139State),
    VMSTATE_UINT32(RxRingAddrHI, RTL8139State),
    VMSTATE_UINT16_ARRAY(eeprom.contents, RTL8139State, 64),
    VMSTATE_INT32(eeprom.mode, RTL8139State),
    VMSTATE_UINT32(eeprom.tick, RTL8139State),
    VMSTATE_UINT8(eeprom.address, RTL8139State),
    VMSTATE_UINT16(eeprom.input, RTL8139State),
    VMSTATE_UINT16(eeprom.output, RTL8139State),
    VMSTATE_UINT8(eeprom.eecs, RTL8139State),
    VMSTATE_UINT8(eeprom.eesk, RTL8139State),
    VMSTATE_UINT8(eeprom.eedi, RTL8139State),
    VMSTATE_UINT8(eeprom.eedo, RTL8139State),
    VMSTATE_UINT32(TCTR, RTL8139State),
    VMSTATE_UINT32(TimerInt, RTL8139State),
    VMSTATE_INT64(TCTR_base, RTL8139State),
    VMSTATE_UINT64(tally_counters.TxOk, RTL8139State),
    VMSTATE_UINT64(tally_counters.RxOk, RTL8139State),
    VMSTATE_UINT64(tally_counters.TxERR, RTL8139State),
    VMSTATE_UINT32(tally_counters.RxERR, RTL8139State),
    VMSTATE_UINT16(tally_counters.MissPkt, RTL8139State),
    VMSTATE_UINT16(tally_counters.FAE, RTL8139State),
    VMSTATE_UINT32(tally_counters.Tx1Col, RTL8139State),
    VMSTATE_UINT32(tally_counters.TxMCol, RTL8139State),
    VMSTATE_UINT64(tally_counters.RxOkPhy, RTL8139State),
    VMSTATE_UINT64(tally_counters.RxOkBrd, RTL8139State),
    VMSTATE_UINT32_V(tally_counters.RxOkMul, RTL8139State, 5),
    VMSTATE_UINT16(tally_counters.TxAbt, RTL8139State),
    VMSTATE_UINT16(tally_counters.TxUndrn, RTL8139State),
    VMSTATE_UINT32_V(cplus_enabled, RTL8139State, 4),
    VMSTATE_END_OF_LIST(),
};

const Property rtl8139_properties[] = {
    DEFINE_PROP_MACADDR("mac", RTL8139State, conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", RTL8139State, conf.peers),
};

void rtl8139_instance_init(Object *obj)
{
    RTL8139State *s = RTL8139(obj);
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", "/ethernet-phy@0",
                                  DEVICE(obj));
}

void rtl8139_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_rtl8139_realize;
    k->exit = pci_rtl8139_uninit;
    k->romfile = "efi-rtl8139.rom";
    k->vendor_id = 0x10EC;
    k->device_id = 0x8139;
    // The same value the RTL_RERID register returns; change them together.
    k->revision = 0x20;
    k->class_id = 0x0200;
    // The hold phase runs on every device reset and calls the same routine as the guest's reset
    // commands.
    rc->phases.hold = rtl8139_reset_hold;
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
    dc->desc = "Realtek RTL8139C+ Fast Ethernet";
    dc->vmsd = &vmstate_rtl8139;
    device_class_set_props(dc, rtl8139_properties);
}

void rtl8139_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo info = {
        .name = TYPE_RTL8139,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(RTL8139State),
        .instance_init = rtl8139_instance_init,
        .class_init = rtl8139_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

} // namespace

// Streams from version 3 on are accepted; rtl8139_post_load() makes up for what the older ones
// lack. It stands outside the unnamed namespace because rtl8139_class_init() uses it before this
// definition, through a declaration with external linkage.
const VMStateDescription vmstate_rtl8139 = {
    .name = "rtl8139",
    .version_id = 5,
    .minimum_version_id = 3,
    .post_load = rtl8139_post_load,
    .pre_save = rtl8139_pre_save,
    .fields = vmstate_rtl8139_fields,
    .subsections = vmstate_rtl8139_subsections,
};

type_init(rtl8139_register_types)
