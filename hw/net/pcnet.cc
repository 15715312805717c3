// The PCnet-PCI II controller core.  Every guest memory access goes through
// the two hooks the bus glue installs; every index into the frame buffer is
// bounded by the buffer, whatever the rings and registers say.
#include "pcnet.h"
#include "net/eth.h"
#include "util/error-report.h"
#include "util/log.h"
#include "trace/trace-hw_net.h"

#include <algorithm>
#include <cstring>

namespace
{

// ---- Register fields ----

constexpr uint16_t CSR0_INIT = 0x0001, CSR0_STRT = 0x0002, CSR0_STOP = 0x0004, CSR0_TDMD = 0x0008,
                   CSR0_TXON = 0x0010, CSR0_RXON = 0x0020, CSR0_IENA = 0x0040, CSR0_INTR = 0x0080,
                   CSR0_IDON = 0x0100, CSR0_TINT = 0x0200, CSR0_RINT = 0x0400, CSR0_MISS = 0x1000,
                   CSR0_CERR = 0x2000, CSR0_ERR = 0x8000;

bool csr_stop(const PCNetState *s)
{
    return s->csr[0] & CSR0_STOP;
}
bool csr_tdmd(const PCNetState *s)
{
    return s->csr[0] & CSR0_TDMD;
}
bool csr_txon(const PCNetState *s)
{
    return s->csr[0] & CSR0_TXON;
}
bool csr_rxon(const PCNetState *s)
{
    return s->csr[0] & CSR0_RXON;
}
bool csr_iena(const PCNetState *s)
{
    return s->csr[0] & CSR0_IENA;
}
// Applied to frame data alone: descriptors and the initialization block are read and written with
// a swap argument of 0.
bool csr_bswp(const PCNetState *s)
{
    return s->csr[3] & 0x0004;
}
// When set, a chain that ends early leaves the transmitter on; otherwise pcnet_transmit clears
// TXON.
bool csr_dxsuflo(const PCNetState *s)
{
    return s->csr[3] & 0x0040;
}
// Stops both the unprompted look at the transmit ring and the poll timer; a TDMD write still
// transmits.
bool csr_dpoll(const PCNetState *s)
{
    return s->csr[4] & 0x1000;
}
bool csr_spnd(const PCNetState *s)
{
    return s->csr[5] & 0x0001;
}
bool csr_ltinten(const PCNetState *s)
{
    return s->csr[5] & 0x4000;
}
// Suppresses TINT for finished descriptors, except those marked TMDS_LTINT while csr_ltinten is
// set.
bool csr_tokintd(const PCNetState *s)
{
    return s->csr[5] & 0x8000;
}
bool csr_drx(const PCNetState *s)
{
    return s->csr[15] & 0x0001;
}
bool csr_dtx(const PCNetState *s)
{
    return s->csr[15] & 0x0002;
}
bool csr_loop(const PCNetState *s)
{
    return s->csr[15] & 0x0004;
}
bool csr_dxmtfcs(const PCNetState *s)
{
    return s->csr[15] & 0x0008;
}
// Automatic transmit padding: frames shorter than the Ethernet minimum
// leave padded (the driver sets it and sends ARP frames of 42 bytes).
bool csr_apad_xmt(const PCNetState *s)
{
    return s->csr[4] & 0x0800;
}
bool csr_intl(const PCNetState *s)
{
    return s->csr[15] & 0x0040;
}
bool csr_drcvpa(const PCNetState *s)
{
    return s->csr[15] & 0x2000;
}
bool csr_drcvbc(const PCNetState *s)
{
    return s->csr[15] & 0x4000;
}
bool csr_prom(const PCNetState *s)
{
    return s->csr[15] & 0x8000;
}

// A 32-bit address sits in two neighbouring registers, low half first: csr[28] = 0x5678 and
// csr[29] = 0x1234 read as 0x12345678.
uint32_t csr_pair(const PCNetState *s, int lo)
{
    return s->csr[lo] | (uint32_t)s->csr[lo + 1] << 16;
}
void set_csr_pair(PCNetState *s, int lo, uint32_t v)
{
    s->csr[lo] = (uint16_t)v;
    s->csr[lo + 1] = (uint16_t)(v >> 16);
}
uint32_t csr_iadr(const PCNetState *s)
{
    return csr_pair(s, 1);
}
uint32_t csr_crda(const PCNetState *s)
{
    return csr_pair(s, 28);
}
uint32_t csr_nrda(const PCNetState *s)
{
    return csr_pair(s, 26);
}
uint32_t csr_nnrda(const PCNetState *s)
{
    return csr_pair(s, 36);
}
uint32_t csr_cxda(const PCNetState *s)
{
    return csr_pair(s, 34);
}

// The ring accessors return references so that callers can step a counter or set a length in
// place. Counters run from the length down to 1, and 1 wraps back to the length.
uint16_t &csr_rcvrc(PCNetState *s)
{
    return s->csr[72];
}
uint16_t &csr_xmtrc(PCNetState *s)
{
    return s->csr[74];
}
uint16_t &csr_rcvrl(PCNetState *s)
{
    return s->csr[76];
}
uint16_t &csr_xmtrl(PCNetState *s)
{
    return s->csr[78];
}
// The running poll count, which climbs towards 0x10000; csr_pint is the value it restarts from
// after a poll.
uint16_t &csr_poll(PCNetState *s)
{
    return s->csr[46];
}
uint16_t csr_pint(const PCNetState *s)
{
    return s->csr[47];
}

constexpr int BCR_MC = 2, BCR_BSBC = 18, BCR_SWS = 20;
bool bcr_tmauloop(const PCNetState *s)
{
    return s->bcr[BCR_MC] & 0x4000;
}
// Follows from the style number: pcnet_bcr_writew strips this bit from what the guest writes and
// sets it itself for styles 1 to 3. It selects 16-byte descriptors and full 32-bit addresses.
bool bcr_ssize32(const PCNetState *s)
{
    return s->bcr[BCR_SWS] & 0x0100;
}
int bcr_swstyle(const PCNetState *s)
{
    return s->bcr[BCR_SWS] & 0xff;
}

// In the 16-bit style addresses carry bits 24-31 from CSR2's high byte.
uint32_t physaddr(const PCNetState *s, uint32_t a)
{
    // With csr[2] = 0x1200 and a = 0x00345678 the 16-bit style yields 0x12345678; whatever was in
    // the top byte of a is dropped.
    return bcr_ssize32(s) ? a : (a & 0x00ffffff) | ((uint32_t)(s->csr[2] & 0xff00) << 16);
}

// Descriptor status bits.
constexpr uint16_t DS_OWN = 0x8000, DS_ERR = 0x4000, DS_STP = 0x0200, DS_ENP = 0x0100;
constexpr uint16_t TMDS_ADDFCS = 0x2000, TMDS_LTINT = 0x1000;
// These lie in the upper half of the 32-bit word, the half that a style 0 transmit descriptor
// keeps.
constexpr uint32_t TMDM_BUFF = 1u << 31, TMDM_UFLO = 1u << 30, TMDM_LCAR = 1u << 27;
constexpr uint16_t RMDS_OFLO = 0x1000, RMDS_CRC = 0x0800, RMDS_BUFF = 0x0400, RMDS_PAM = 0x0040,
                   RMDS_LAFM = 0x0020, RMDS_BAM = 0x0010;

// Descriptor halves are stored signed. Going through uint16_t before masking or widening avoids
// sign extension: a status of 0x8000 would otherwise widen to 0xffff8000.
uint16_t st(int16_t v)
{
    return (uint16_t)v;
}
int16_t sv(uint32_t v)
{
    return (int16_t)(uint16_t)v;
}

// The buffer length of a descriptor: a 12-bit two's-complement count.
int bcnt_bytes(int16_t length)
{
    // A length field of 0xfa00 gives 4096 - 0xa00 = 1536 bytes. The low bits being zero means
    // 4096, so the result is always 1 to 4096 and never 0.
    return 4096 - (st(length) & 0x0fff);
}

// The four bits above the 12-bit count must be ones. A zeroed descriptor therefore fails the test
// and is never taken as the current one.
bool tmd_valid(const pcnet_TMD &t)
{
    return (st(t.length) & 0xf000) == 0xf000;
}
bool rmd_valid(const pcnet_RMD &r)
{
    return (st(r.buf_length) & 0xf000) == 0xf000 && (r.msg_length & 0xf000) == 0;
}

// Must agree with the size desc_load and desc_store use, which they take from bcr_ssize32;
// pcnet_bcr_writew keeps the two in step.
int entry_size(const PCNetState *s)
{
    return bcr_swstyle(s) ? 16 : 8;
}

// Brings COUNTER into 1..LEN (the ring counters count down from the
// length to 1); arithmetic, so no loaded or written value can spin.
int ring_index(int counter, int len)
{
    // The clamp keeps the division below from dividing by zero. For a length of 16, counter 0
    // gives 16, -1 gives 15 and 17 gives 1.
    len = std::max(len, 1);
    if (counter >= 1 && counter <= len) {
        return counter; // the usual case: no division per descriptor
    }
    // The remainder takes the sign of the dividend, so a counter below 1 can leave a negative
    // value that needs the length added: (0 - 1) % 16 is -1, which becomes 15 and returns 16.
    int m = (counter - 1) % len;
    if (m < 0) {
        m += len;
    }
    return m + 1;
}

NetClientState *queue_of(PCNetState *s)
{
    return zuvo_get_queue(s->nic);
}

void read_mem(PCNetState *s, hwaddr a, void *buf, int len, int bswap)
{
    s->phys_mem_read(s->dma_opaque, a, buf, len, bswap);
}
void write_mem(PCNetState *s, hwaddr a, const void *buf, int len, int bswap)
{
    s->phys_mem_write(s->dma_opaque, a, buf, len, bswap);
}

// Built byte by byte, so the result does not depend on the host's byte order or on alignment.
uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// ---- Descriptors in guest memory ----
//
// The core works on a 16-byte form: address, byte count, status, a 32-bit
// word, a reserved word.  Style 0 packs it into 8 bytes: the address in the
// low 24 bits of the first double word with the status high byte above it,
// the byte count, and the 16 bits of the 32-bit word that carry meaning (the
// error bits of a transmit descriptor, the message count of a receive
// descriptor).  Style 3 swaps the address and the 32-bit word.

struct RawDesc {
    uint32_t addr;
    int16_t length;
    int16_t status;
    uint32_t word;
    uint32_t res;
};

// RECEIVE matters in style 0 alone, where it says which half of the 32-bit word the two packed
// bytes stand for.
RawDesc desc_load(PCNetState *s, hwaddr a, bool receive)
{
    RawDesc d = {};
    if (!bcr_ssize32(s)) {
        uint8_t b[8];
        read_mem(s, a, b, sizeof(b), 0);
        uint32_t w0 = le32(b);
        d.addr = w0 & 0x00ffffff;
        // A first double word of 0x83001000 splits into address 0x001000 and status 0x8300, that
        // is OWN, STP and ENP.
        d.status = sv((w0 >> 16) & 0xff00);
        d.length = sv(le16(b + 4));
        d.word = receive ? le16(b + 6) : (uint32_t)le16(b + 6) << 16;
        return d;
    }
    uint8_t b[16];
    read_mem(s, a, b, sizeof(b), 0);
    bool swap = bcr_swstyle(s) == 3;
    d.addr = le32(b + (swap ? 8 : 0));
    d.length = sv(le16(b + 4));
    d.status = sv(le16(b + 6));
    d.word = le32(b + (swap ? 0 : 8));
    d.res = le32(b + 12);
    return d;
}

// The inverse of desc_load. Style 0 has no room for the low status byte, so the address-match bits
// RMDS_PAM, RMDS_LAFM and RMDS_BAM are not written there, while the error bits in the high byte
// are.
void desc_store(PCNetState *s, const RawDesc &d, hwaddr a, bool receive)
{
    if (!bcr_ssize32(s)) {
        uint8_t b[8];
        put32(b, (d.addr & 0x00ffffff) | (uint32_t)(st(d.status) & 0xff00) << 16);
        put16(b + 4, st(d.length));
        put16(b + 6, receive ? d.word : d.word >> 16);
        write_mem(s, a, b, sizeof(b), 0);
        return;
    }
    uint8_t b[16];
    bool swap = bcr_swstyle(s) == 3;
    put32(b + (swap ? 8 : 0), d.addr);
    put16(b + 4, st(d.length));
    put16(b + 6, st(d.status));
    put32(b + (swap ? 0 : 8), d.word);
    put32(b + 12, d.res);
    write_mem(s, a, b, sizeof(b), 0);
}

// ---- Descriptor refresh ----

void pcnet_rdte_poll(PCNetState *s)
{
    // Cleared first, so that a missing ring or an invalid descriptor leaves no current descriptor;
    // the status copy in csr[41] then becomes 0 and rx_owned sees nothing owned.
    s->csr[28] = s->csr[29] = 0;
    if (s->rdra) {
        uint32_t crda = pcnet_rdra_addr(s, csr_rcvrc(s));
        // Counters run downwards while addresses run upwards, so counter - 1 is the following
        // entry; pcnet_rdra_addr wraps 0 and -1 round to the ring's end.
        uint32_t nrda = pcnet_rdra_addr(s, csr_rcvrc(s) - 1);
        uint32_t nnrda = pcnet_rdra_addr(s, csr_rcvrc(s) - 2);
        pcnet_RMD r;
        pcnet_rmd_load(s, &r, crda);
        if (rmd_valid(r)) {
            pcnet_rmd_load(s, &r, nrda);
            bool bad = !rmd_valid(r);
            // In a ring of one entry the next descriptor is the current one again. Zero marks it
            // unusable, so a frame cannot be spread over the same buffer twice.
            if (bad || nrda == crda) {
                nrda = 0;
            }
            pcnet_rmd_load(s, &r, nnrda);
            // BAD carries over: once the next descriptor is invalid, the one after it is cut off
            // as well. In a ring of two, the address comparison below drops it instead.
            bad = bad || !rmd_valid(r);
            if (bad || nnrda == crda) {
                nnrda = 0;
            }
            set_csr_pair(s, 28, crda);
            set_csr_pair(s, 26, nrda);
            set_csr_pair(s, 36, nnrda);
        }
    }
    pcnet_RMD r;
    // The length and status copies for the guest to read; csr[41] is also what rx_owned tests, so
    // this routine must run after each move of the receive counter.
    if (csr_crda(s)) {
        pcnet_rmd_load(s, &r, physaddr(s, csr_crda(s)));
        s->csr[40] = st(r.buf_length) & 0x0fff;
        s->csr[41] = st(r.status);
    } else {
        s->csr[40] = s->csr[41] = 0;
    }
    if (csr_nrda(s)) {
        pcnet_rmd_load(s, &r, physaddr(s, csr_nrda(s)));
        s->csr[44] = st(r.buf_length) & 0x0fff;
        s->csr[45] = st(r.status);
    } else {
        s->csr[44] = s->csr[45] = 0;
    }
}

// True when the current transmit descriptor is owned by the controller;
// *CUR (unless null) is then that descriptor, read at *AT.  A descriptor
// just read at the current address is not read again: nothing writes
// guest memory in between.
bool pcnet_tdte_poll(PCNetState *s, pcnet_TMD *cur = nullptr, uint32_t *at = nullptr)
{
    // With no ring or an invalid descriptor this stays 0, csr[43] becomes 0 and the result is
    // false; *CUR and *AT are then left unwritten.
    s->csr[34] = s->csr[35] = 0;
    pcnet_TMD t;
    uint32_t loaded = 0;
    bool have = false;
    if (s->tdra) {
        uint32_t cxda = pcnet_tdra_addr(s);
        pcnet_tmd_load(s, &t, cxda);
        loaded = cxda;
        have = true;
        if (tmd_valid(t)) {
            if (cxda != 0) {
                s->csr[60] = s->csr[34];
                s->csr[61] = s->csr[35];
                s->csr[62] = s->csr[42];
                s->csr[63] = s->csr[43];
            }
            set_csr_pair(s, 34, cxda);
        }
    }
    if (csr_cxda(s)) {
        uint32_t cxda = physaddr(s, csr_cxda(s));
        // physaddr can change the top byte of the address, so the copy already read is reused only
        // when both addresses are equal.
        if (!have || loaded != cxda) {
            pcnet_tmd_load(s, &t, cxda);
        }
        s->csr[42] = st(t.length) & 0x0fff;
        s->csr[43] = st(t.status);
        if (cur) {
            *cur = t;
            *at = cxda;
        }
    } else {
        s->csr[42] = s->csr[43] = 0;
    }
    return s->csr[43] & DS_OWN;
}

void pcnet_transmit(PCNetState *s);
void rx_search(PCNetState *s);

// True when the current receive descriptor, or one further on, is owned by
// the controller (the counter then names it).
bool rx_owned(PCNetState *s)
{
    // rx_search refreshes csr[41] when it finds an owned descriptor, so the test below sees the
    // new state.
    if (!(s->csr[41] & DS_OWN) && s->rdra) {
        rx_search(s);
    }
    return s->csr[41] & DS_OWN;
}

// Frames held for want of a receive buffer go as soon as the guest owns
// one again: a driver hands buffers back in memory and ends its receive
// round with a register write, so that write looks again, rather than
// leaving the frames to the next poll up to 2 ms later (which bounds
// receive at a ring's worth of frames per poll period).  Only while frames
// are held: every other access reads no descriptor.
void rx_recheck(PCNetState *s)
{
    if (s->rx_held && csr_rxon(s) && rx_owned(s)) {
        s->rx_held = false;
        zuvo_flush_queued_packets(queue_of(s));
    }
}

// Receive comes first, so held frames are released before transmit work starts. The caller is left
// to update the interrupt line.
void pcnet_poll(PCNetState *s)
{
    if (csr_rxon(s)) {
        pcnet_rdte_poll(s);
        rx_recheck(s);
    }
    // A pending TDMD skips the descriptor read here, since pcnet_transmit does its own.
    if (csr_tdmd(s) || (csr_txon(s) && !csr_dpoll(s) && pcnet_tdte_poll(s))) {
        // A looped-back frame comes through here from pcnet_receive while pcnet_transmit is still
        // on the stack.
        if (!s->tx_busy) {
            pcnet_transmit(s);
        }
    }
}

// ---- Transmission ----

void pcnet_transmit(PCNetState *s)
{
    // The frame buffer and xmit_pos belong to the running call; a nested one would overwrite the
    // frame being sent.
    if (s->tx_busy) {
        return;
    }
    // -1 means no frame is being assembled. From 0 up it is the number of bytes gathered so far,
    // and also the offset of the next piece.
    s->xmit_pos = -1;
    if (!csr_txon(s)) {
        s->csr[0] &= ~CSR0_TDMD;
        return;
    }
    s->tx_busy = 1;
    uint32_t xmit_cxda = 0;
    bool add_fcs = false;
    // One pass handles at most a ring's length of descriptors, so a guest that keeps handing them
    // over cannot hold the loop.
    for (int count = csr_xmtrl(s); count > 0; count--) {
        pcnet_TMD t;
        uint32_t cxda = 0;
        if (!pcnet_tdte_poll(s, &t, &cxda)) {
            // Between frames, a descriptor not owned by the controller is simply the end of the
            // work.
            if (s->xmit_pos < 0) {
                break;
            }
            // The chain ended before its last descriptor.
            pcnet_TMD last;
            pcnet_tmd_load(s, &last, xmit_cxda);
            last.misc |= TMDM_BUFF | TMDM_UFLO;
            last.status = sv(st(last.status) | DS_ERR);
            last.status = sv(st(last.status) & ~DS_OWN);
            pcnet_tmd_store(s, &last, xmit_cxda);
            s->csr[0] |= CSR0_TINT;
            // The ring counter has not moved, so the next turn looks at this same descriptor and,
            // if it is still not owned, leaves through the break above.
            s->xmit_pos = -1;
            if (!csr_dxsuflo(s)) {
                s->csr[0] &= ~CSR0_TXON;
                break;
            }
            continue;
        }
        uint16_t status = st(t.status);
        if (status & DS_STP) {
            s->xmit_pos = 0;
            xmit_cxda = cxda;
            // Outside style 1 the FCS choice is taken from the descriptor that starts the frame;
            // style 1 takes it, inverted, from the one that ends it.
            if (bcr_swstyle(s) != 1) {
                add_fcs = status & TMDS_ADDFCS;
            }
        }
        // Without a link, only loopback that stays inside the controller counts as having a
        // carrier.
        bool carrier = s->lnkst || (csr_loop(s) && (csr_intl(s) || bcr_tmauloop(s)));
        if (!carrier) {
            t.misc |= TMDM_LCAR;
            status |= DS_ERR;
            s->csr[0] |= CSR0_ERR | CSR0_CERR;
            // The frame is abandoned, but its descriptor still goes back to the guest below,
            // marked with the error. The rest of the chain takes the same path.
            s->xmit_pos = -1;
        } else if (s->xmit_pos >= 0) {
            int n = bcnt_bytes(t.length);
            // Tested before the copy, because one descriptor can name up to 4096 bytes. An
            // oversized frame is dropped whole: with the position at -1 its remaining descriptors
            // are handed back uncopied until the next STP.
            if (s->xmit_pos + n > PCNET_FRAME_MAX) {
                s->xmit_pos = -1;
            } else {
                read_mem(s, physaddr(s, t.tbadr), s->buffer + s->xmit_pos, n, csr_bswp(s));
                s->xmit_pos += n;
                if (status & DS_ENP) {
                    // A 42-byte ARP frame gets 18 zero bytes to reach 60; clearing them keeps
                    // bytes of an earlier frame from going out.
                    if (csr_apad_xmt(s) && s->xmit_pos < ETH_ZLEN) {
                        memset(s->buffer + s->xmit_pos, 0, ETH_ZLEN - s->xmit_pos);
                        s->xmit_pos = ETH_ZLEN;
                    }
                    if (csr_loop(s)) {
                        if (bcr_swstyle(s) == 1) {
                            add_fcs = !(status & TMDS_ADDFCS); // NO_FCS in style 1
                        }
                        // Nonzero only around this call. pcnet_receive uses it to tell the
                        // controller's own frame from one off the wire, which it refuses in
                        // loopback mode.
                        s->looptest = add_fcs ? PCNET_LOOPTEST_CRC : PCNET_LOOPTEST_NOCRC;
                        zuvo_receive_packet(queue_of(s), s->buffer, s->xmit_pos);
                        s->looptest = 0;
                    } else {
                        zuvo_send_packet(queue_of(s), s->buffer, s->xmit_pos);
                    }
                    // The demand is met by the first complete frame, yet the loop goes on to send
                    // whatever else is owned.
                    s->csr[0] &= ~CSR0_TDMD;
                    s->csr[4] |= 0x0004; // TXSTRT
                    s->xmit_pos = -1;
                }
            }
        }
        // Ownership returns only after the data has been read, because the guest may reuse the
        // buffer as soon as it sees OWN clear.
        t.status = sv(status & ~DS_OWN);
        pcnet_tmd_store(s, &t, cxda);
        if (!csr_tokintd(s) || (csr_ltinten(s) && (status & TMDS_LTINT))) {
            s->csr[0] |= CSR0_TINT;
        }
        // Steps to the next descriptor, wrapping from 1 to the ring length. The loop relies on
        // this, since pcnet_tdte_poll finds the descriptor through the counter.
        if (csr_xmtrc(s) <= 1) {
            csr_xmtrc(s) = csr_xmtrl(s);
        } else {
            csr_xmtrc(s)--;
        }
    }
    s->tx_busy = 0;
}

// ---- Reception ----

bool ladr_match(const PCNetState *s, const uint8_t *dest)
{
    // The filter applies to group addresses, marked by the lowest bit of the first byte.
    if (!(dest[0] & 1)) {
        return false;
    }
    if (!(s->csr[8] | s->csr[9] | s->csr[10] | s->csr[11])) {
        return false;
    }
    // The top six CRC bits pick one of the filter's 64 bits, spread over csr[8] to csr[11]. Index
    // 37 is bit 5 of csr[10]: 37 >> 4 is 2 and 37 & 15 is 5.
    int index = (int)(net_crc32_le(dest, 6) >> 26);
    return s->csr[8 + (index >> 4)] & (1 << (index & 15));
}

// Searches the ring for an owned descriptor after the current one.
void rx_search(PCNetState *s)
{
    // Tries the other len - 1 entries in ring order; a ring of one has none. If nothing is owned,
    // the counter stays where it was.
    int len = csr_rcvrl(s);
    int k = ring_index(csr_rcvrc(s) - 1, len);
    for (int i = len - 1; i > 0; i--) {
        pcnet_RMD r;
        pcnet_rmd_load(s, &r, pcnet_rdra_addr(s, k));
        if (st(r.status) & DS_OWN) {
            csr_rcvrc(s) = (uint16_t)k;
            // Moves the current and next addresses and csr[41] to the new counter, which the
            // callers read right afterwards.
            pcnet_rdte_poll(s);
            return;
        }
        k = k <= 1 ? len : k - 1;
    }
}

// Writes up to one descriptor's buffer from SRC; the bytes written.
int rx_store(PCNetState *s, pcnet_RMD *r, uint32_t at, const uint8_t *src, int left)
{
    int n = std::min(bcnt_bytes(r->buf_length), left);
    // The data goes out before the descriptor that clears OWN, so a guest that sees the buffer
    // returned finds it filled.
    write_mem(s, physaddr(s, r->rbadr), src, n, csr_bswp(s));
    r->status = sv(st(r->status) & ~DS_OWN);
    pcnet_rmd_store(s, r, at);
    return n;
}

} // namespace

void pcnet_rx_recheck(PCNetState *s)
{
    // Costs no guest memory access unless a frame is held.
    if (s->rx_held && csr_rxon(s)) {
        pcnet_rdte_poll(s); // the guest may have handed the current one back
        rx_recheck(s);
    }
}

// ---- Descriptor addresses and layouts ----

uint32_t pcnet_rdra_addr(PCNetState *s, int counter)
{
    int len = csr_rcvrl(s);
    // With 16 entries of 16 bytes, counter 16 is offset 0, 15 is offset 16 and 1 is offset 240.
    return s->rdra + (uint32_t)((len - ring_index(counter, len)) * entry_size(s));
}

uint32_t pcnet_tdra_addr(PCNetState *s)
{
    int len = csr_xmtrl(s);
    return s->tdra + (uint32_t)((len - ring_index(csr_xmtrc(s), len)) * entry_size(s));
}

void pcnet_tmd_load(PCNetState *s, pcnet_TMD *tmd, hwaddr addr)
{
    RawDesc d = desc_load(s, addr, false);
    *tmd = {d.addr, d.length, d.status, d.word, d.res};
}

void pcnet_tmd_store(PCNetState *s, const pcnet_TMD *tmd, hwaddr addr)
{
    desc_store(s, {tmd->tbadr, tmd->length, tmd->status, tmd->misc, tmd->res}, addr, false);
}

void pcnet_rmd_load(PCNetState *s, pcnet_RMD *rmd, hwaddr addr)
{
    RawDesc d = desc_load(s, addr, true);
    *rmd = {d.addr, d.length, d.status, d.word, d.res};
}

void pcnet_rmd_store(PCNetState *s, const pcnet_RMD *rmd, hwaddr addr)
{
    desc_store(s, {rmd->rbadr, rmd->buf_length, rmd->status, rmd->msg_length, rmd->res}, addr,
               true);
}

// ---- Interrupts ----

// The interrupt bits of CSR0, CSR4 and CSR5, and the level they ask of the
// line (which is left alone).
static int pcnet_update_intr(PCNetState *s)
{
    int isr = 0;
    s->csr[0] &= ~CSR0_INTR;
    // The three registers mask differently. A set CSR3 bit masks the CSR0 event at the same
    // position; a set CSR4 bit masks the event one position above it; a set CSR5 bit enables the
    // event one above it.
    if ((s->csr[0] & ~s->csr[3] & 0x5f00) || ((s->csr[4] >> 1) & ~s->csr[4] & 0x0115) ||
        ((s->csr[5] >> 1) & s->csr[5] & 0x0048)) {
        // INTR shows a pending event even with interrupts disabled; the line follows only when
        // IENA is set.
        isr = csr_iena(s);
        s->csr[0] |= CSR0_INTR;
    }
    // The command bit clears itself and leaves UINT as the event. With IENA clear it stays pending
    // until a later call.
    if ((s->csr[4] & 0x0080) && csr_iena(s)) { // UINTCMD
        s->csr[4] &= ~0x0080;
        s->csr[4] |= 0x0040; // UINT
        s->csr[0] |= CSR0_INTR;
        isr = 1;
        trace_pcnet_user_int(s);
    }
    // These CSR5 events raise the line without regard to IENA.
    if ((s->csr[5] >> 1) & s->csr[5] & 0x0500) {
        isr = 1;
        s->csr[0] |= CSR0_INTR;
    }
    return isr;
}

static void pcnet_drive_irq(PCNetState *s, int isr)
{
    if (isr != s->isr) {
        trace_pcnet_isr_change(s, isr, s->isr);
    }
    // Driven even when the level is unchanged; pcnet_poll_run compares with the stored level to
    // leave out such repeats.
    zuvo_set_irq(s->irq, isr);
    s->isr = isr;
}

void pcnet_update_irq(PCNetState *s)
{
    pcnet_drive_irq(s, pcnet_update_intr(s));
}

// ---- Command bits ----

namespace
{

// Loads mode, addresses, filter and rings from the block in guest memory. The style must be chosen
// beforehand, as it decides the block's layout and length.
void pcnet_init(PCNetState *s)
{
    uint32_t iadr = physaddr(s, csr_iadr(s));
    trace_pcnet_init(s, iadr);
    int rlen, tlen;
    uint16_t mode, padr[3], ladrf[4];
    uint32_t rdra, tdra;
    if (bcr_ssize32(s)) {
        uint8_t b[28];
        read_mem(s, iadr, b, sizeof(b), 0);
        mode = le16(b);
        // The 32-bit block keeps each ring length code in the high four bits of its own byte; the
        // shorter block keeps a three-bit code above each ring address.
        rlen = b[2] >> 4;
        tlen = b[3] >> 4;
        for (int i = 0; i < 3; i++) {
            padr[i] = le16(b + 4 + 2 * i);
        }
        for (int i = 0; i < 4; i++) {
            ladrf[i] = le16(b + 12 + 2 * i);
        }
        rdra = le32(b + 20);
        tdra = le32(b + 24);
    } else {
        uint8_t b[24];
        read_mem(s, iadr, b, sizeof(b), 0);
        mode = le16(b);
        for (int i = 0; i < 3; i++) {
            padr[i] = le16(b + 2 + 2 * i);
        }
        for (int i = 0; i < 4; i++) {
            ladrf[i] = le16(b + 8 + 2 * i);
        }
        rdra = le32(b + 16);
        tdra = le32(b + 20);
        rlen = (int)(rdra >> 29);
        tlen = (int)(tdra >> 29);
        rdra &= 0x00ffffff;
        tdra &= 0x00ffffff;
    }
    trace_pcnet_rlen_tlen(s, rlen, tlen);
    // The code is a power of two: 4 gives 16 entries. Codes from 9 up are held at 512, so a length
    // is never 0.
    csr_rcvrl(s) = (uint16_t)(rlen < 9 ? 1 << rlen : 512);
    csr_xmtrl(s) = (uint16_t)(tlen < 9 ? 1 << tlen : 512);
    s->csr[6] = (uint16_t)(tlen << 12 | rlen << 8);
    s->csr[15] = mode;
    memcpy(&s->csr[8], ladrf, sizeof(ladrf));
    memcpy(&s->csr[12], padr, sizeof(padr));
    s->rdra = physaddr(s, rdra);
    s->tdra = physaddr(s, tdra);
    // A counter equal to the length names the ring's first entry, at offset 0.
    csr_rcvrc(s) = csr_rcvrl(s);
    csr_xmtrc(s) = csr_xmtrl(s);
    trace_pcnet_ss32_rdra_tdra(s, bcr_ssize32(s), s->rdra, csr_rcvrl(s), s->tdra, csr_xmtrl(s));
    s->csr[0] |= CSR0_IDON | CSR0_INIT;
    s->csr[0] &= ~CSR0_STOP;
    // Must come before the flush, because pcnet_can_receive refuses frames while this is set.
    s->rx_held = false;
    zuvo_flush_queued_packets(queue_of(s));
}

// Reads the mode in csr[15], so initialization has to come first when one write asks for both.
void pcnet_start(PCNetState *s)
{
    if (!csr_dtx(s)) {
        s->csr[0] |= CSR0_TXON;
    }
    if (!csr_drx(s)) {
        s->csr[0] |= CSR0_RXON;
    }
    s->csr[0] &= ~CSR0_STOP;
    s->csr[0] |= CSR0_STRT;
    // STOP must already be clear here, or the routine would cancel the timer instead of arming it.
    pcnet_poll_timer(s);
    s->rx_held = false;
    zuvo_flush_queued_packets(queue_of(s));
}

void pcnet_stop(PCNetState *s)
{
    s->csr[0] = 0x0014;
    s->csr[4] &= ~0x02c2;
    s->csr[5] &= ~0x0011;
    // With STOP now set this cancels the poll timer, and it also brings the interrupt line into
    // line with the cleared bits.
    pcnet_poll_timer(s);
}

} // namespace

// ---- Reception entry ----

ssize_t pcnet_receive(NetClientState *nc, const uint8_t *buf, size_t size_)
{
    PCNetState *s = static_cast<PCNetState *>(zuvo_get_nic_opaque(nc));
    // In loopback mode, frames from the wire are refused and only the controller's own is taken.
    if (csr_drx(s) || csr_stop(s) || csr_spnd(s) || size_ == 0 || (csr_loop(s) && !s->looptest)) {
        return -1;
    }
    // A short frame's missing destination bytes read as zero.
    uint8_t dest[6] = {};
    memcpy(dest, buf, std::min<size_t>(size_, 6));
    uint8_t padr[6];
    for (int i = 0; i < 3; i++) {
        put16(padr + 2 * i, s->csr[12 + i]);
    }
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The length test keeps the zero-filled tail of a short frame from matching an address.
    bool is_padr = !csr_drcvpa(s) && size_ >= 6 && !memcmp(dest, padr, 6);
    bool is_bcast = !csr_drcvbc(s) && size_ >= 6 && !memcmp(dest, bcast, 6);
    bool is_ladr = size_ >= 6 && ladr_match(s, dest);
    if (!(csr_prom(s) || is_padr || is_bcast || is_ladr)) {
        // A frame the filter rejects is reported as consumed, so the back end does not offer it
        // again.
        pcnet_poll(s);
        pcnet_update_irq(s);
        return (ssize_t)size_;
    }

    pcnet_rdte_poll(s);
    if (!rx_owned(s)) {
        // A loopback frame cannot wait, as it lives in the buffer pcnet_transmit reuses; it is
        // counted as missed, and so is any frame while the receiver is off.
        if (csr_rxon(s) && !s->looptest) {
            // No buffer yet: the back end keeps the frame rather than the
            // controller dropping it, and the next poll that finds an owned
            // descriptor delivers what was held.
            s->rx_held = true;
            pcnet_update_irq(s);
            return 0;
        }
        s->csr[0] |= CSR0_MISS;
        s->csr[112]++;
        pcnet_poll(s);
        pcnet_update_irq(s);
        return (ssize_t)size_;
    }

    // Up to four FCS bytes are appended below, so the buffer must hold PCNET_FRAME_MAX + 4 bytes.
    int size = (int)std::min<size_t>(size_, PCNET_FRAME_MAX);
    bool crc_err = false;
    uint8_t *src = s->buffer;
    if (!s->looptest) {
        memcpy(src, buf, size);
        // A frame from the wire is never a runt: one that came short is
        // stored padded, as the Ethernet would have carried it.
        if (size < ETH_ZLEN) {
            memset(src + size, 0, ETH_ZLEN - size);
            size = ETH_ZLEN;
        }
        // The wire's FCS is not computed, but its four bytes count towards the length: a 60-byte
        // frame is reported as 64.
        memset(src + size, 0, 4);
        size += 4;
    } else {
        // The loopback frame is the assembled one; the network core may
        // have handed over a padded copy instead.
        if (buf != src) {
            memmove(src, buf, size);
        }
        // Otherwise the guest supplied the FCS itself as the last four bytes, and it is checked
        // instead. The size test also keeps size - 4 from going negative.
        if (s->looptest == PCNET_LOOPTEST_CRC || !csr_dxmtfcs(s) || size < 64) {
            uint32_t fcs = net_crc32_le(src, size);
            src[size] = (uint8_t)(fcs >> 24);
            src[size + 1] = (uint8_t)(fcs >> 16);
            src[size + 2] = (uint8_t)(fcs >> 8);
            src[size + 3] = (uint8_t)fcs;
            size += 4;
        } else {
            uint32_t fcs = net_crc32_le(src, size - 4);
            const uint8_t *p = src + size - 4;
            crc_err = ((uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]) != fcs;
        }
    }
    const int total = size;

    uint32_t crda = physaddr(s, csr_crda(s));
    pcnet_RMD r;
    // Read again because pcnet_rdte_poll keeps the length and status but not the buffer address.
    pcnet_rmd_load(s, &r, crda);
    r.status = sv(st(r.status) | DS_STP);
    int used = 0, off = 0;
    off += rx_store(s, &r, crda, src, size);
    used++;
    // A frame spans at most three descriptors: the current one and the two after it. A zero
    // address marks one that is unusable.
    for (uint32_t next : {csr_nrda(s), csr_nnrda(s)}) {
        if (off >= size || !next) {
            break;
        }
        uint32_t at = physaddr(s, next);
        pcnet_rmd_load(s, &r, at);
        if (!(st(r.status) & DS_OWN)) {
            break;
        }
        // Ends up at the last descriptor filled, which is where the length, ENP and the error bits
        // are written below.
        crda = at;
        off += rx_store(s, &r, crda, src + off, size - off);
        used++;
    }

    pcnet_rmd_load(s, &r, crda);
    uint16_t status = st(r.status);
    if (off == size) {
        // Replaces the 12-bit count and keeps the rest: 1514 bytes plus FCS is 1518, or 0x5ee.
        r.msg_length = (r.msg_length & ~0x0fffu) | (total & 0x0fff);
        status |= DS_ENP;
        bool prom = csr_prom(s);
        // The match bits tell the guest why the frame was accepted, so promiscuous mode reports
        // none.
        status = (status & ~(RMDS_PAM | RMDS_LAFM | RMDS_BAM)) | (!prom && is_padr ? RMDS_PAM : 0) |
                 (!prom && is_ladr ? RMDS_LAFM : 0) | (!prom && is_bcast ? RMDS_BAM : 0);
        if (crc_err) {
            status |= RMDS_CRC | DS_ERR;
        }
    } else {
        // The descriptors ran out before the frame did; the remainder is lost and no ENP is set.
        status |= RMDS_OFLO | RMDS_BUFF | DS_ERR;
    }
    r.status = sv(status);
    pcnet_rmd_store(s, &r, crda);
    s->csr[0] |= CSR0_RINT;
    for (; used > 0; used--) {
        // One step for each descriptor used, and before the refresh below, which must see the next
        // free one.
        csr_rcvrc(s) = csr_rcvrc(s) <= 1 ? csr_rcvrl(s) : csr_rcvrc(s) - 1;
    }
    pcnet_rdte_poll(s);
    pcnet_poll(s);
    pcnet_update_irq(s);
    return (ssize_t)size_;
}

bool pcnet_can_receive(NetClientState *nc)
{
    PCNetState *s = static_cast<PCNetState *>(zuvo_get_nic_opaque(nc));
    return !s->rx_held;
}

void pcnet_set_link_status(NetClientState *nc)
{
    PCNetState *s = static_cast<PCNetState *>(zuvo_get_nic_opaque(nc));
    // The value is the bit that pcnet_bcr_readw matches against the LED registers, not a plain 1.
    s->lnkst = nc->link_down ? 0 : 0x40;
}

// ---- Register files ----

void pcnet_csr_writew(PCNetState *s, uint32_t rap, uint32_t new_value)
{
    uint16_t val = (uint16_t)new_value;
    switch (rap) {
    case 0: {
        // Writing a one clears an event bit, while IENA takes the written value and TDMD can only
        // be set. Writing 0x0440 acknowledges RINT and leaves interrupts enabled.
        s->csr[0] &= ~(val & 0x7f00);
        s->csr[0] = (s->csr[0] & ~CSR0_IENA) | (val & CSR0_IENA) | (val & CSR0_TDMD);
        uint16_t c = val & 0x7f;
        // STOP overrides INIT and STRT when all three are written: 7 becomes 4.
        if ((c & 7) == 7) {
            c &= ~3;
        }
        if (!csr_stop(s) && (c & CSR0_STOP)) {
            pcnet_stop(s);
        }
        // INIT runs before STRT, so writing both loads the mode that pcnet_start consults.
        // pcnet_stop clears both bits, which lets a later write run them again.
        if (!(s->csr[0] & CSR0_INIT) && (c & CSR0_INIT)) {
            pcnet_init(s);
        }
        if (!(s->csr[0] & CSR0_STRT) && (c & CSR0_STRT)) {
            pcnet_start(s);
        }
        if (csr_tdmd(s)) {
            pcnet_transmit(s);
        }
        return;
    }
    case 1:
    case 2:
    case 3:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 72:
    case 74:
        break;
    case 16:
    case 17:
        // Registers 16 and 17 are aliases of 1 and 2, the initialization block address.
        pcnet_csr_writew(s, rap - 15, val);
        return;
    case 4:
        // Bits in 0x026a are cleared by writing a one and cannot be set by the guest; the others
        // take the written value. CSR5 works alike with its own mask.
        val = (uint16_t)((s->csr[4] & 0x026a & ~val) | (val & ~0x026a));
        break;
    case 5:
        val = (uint16_t)((s->csr[5] & 0x0a90 & ~val) | (val & ~0x0a90));
        break;
    case 58:
        pcnet_bcr_writew(s, BCR_SWS, val);
        break;
    case 76:
    case 78:
        // Zero becomes 512, so a ring length is never 0; pcnet_post_load refuses 0 for the same
        // reason.
        if (!val) {
            val = 512;
        }
        break;
    case 112:
        if (csr_stop(s) || csr_spnd(s)) {
            break;
        }
        return;
    default:
        // Plain storage, which includes the poll count and its restart value.
        if (rap >= 18 && rap <= 47) {
            break;
        }
        return;
    }
    s->csr[rap & 0x7f] = val;
}

uint32_t pcnet_csr_readw(PCNetState *s, uint32_t rap)
{
    rap &= 0x7f;
    switch (rap) {
    case 0: {
        // Brings INTR up to date before the guest sees it.
        pcnet_update_irq(s);
        uint32_t val = s->csr[0];
        // ERR is derived on reading from the four bits of 0x7800.
        return val | ((val & 0x7800) ? CSR0_ERR : 0);
    }
    case 16:
        return s->csr[1];
    case 17:
        return s->csr[2];
    case 58:
        return s->bcr[BCR_SWS];
    case 88:
        // Both halves in one read: after a reset this is 0x02621003.
        return s->csr[88] | (uint32_t)s->csr[89] << 16;
    default:
        return s->csr[rap];
    }
}

void pcnet_bcr_writew(PCNetState *s, uint32_t rap, uint32_t val)
{
    rap &= 0x7f;
    val &= 0xffff;
    switch (rap) {
    case BCR_SWS:
        // The style sets descriptor size and layout, so it may not change while the rings are in
        // use.
        if (!(csr_stop(s) || csr_spnd(s))) {
            return;
        }
        // Bits 8 and 9 follow from the style and are not the guest's to set. An unknown style
        // falls back to 0 with 8-byte descriptors.
        val &= ~0x0300u;
        switch (val & 0xff) {
        case 0:
            val |= 0x0200;
            break;
        case 1:
            val |= 0x0100;
            break;
        case 2:
        case 3:
            val |= 0x0300;
            break;
        default:
            zuvo_log_mask(LOG_GUEST_ERROR, "pcnet: Bad SWSTYLE=0x%02x\n", val & 0xff);
            val = 0x0200;
            break;
        }
        break;
    case BCR_MC:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case BCR_BSBC:
    case 19:
    case 22:
        break;
    default:
        return;
    }
    s->bcr[rap] = (uint16_t)val;
}

uint32_t pcnet_bcr_readw(PCNetState *s, uint32_t rap)
{
    rap &= 0x7f;
    // The index can reach 127, but the array has 32 entries.
    if (rap >= 32) {
        return 0;
    }
    uint32_t val = s->bcr[rap];
    if (rap >= 4 && rap <= 7) {
        val &= ~0x8000u;
        // The top bit is computed, not stored. With the link up, 0x00c0 contains 0x40 and reads as
        // 0x80c0, while 0x0084 does not and reads unchanged.
        val |= (val & 0x017f & (uint32_t)s->lnkst) ? 0x8000 : 0;
    }
    return val;
}

// ---- Resets ----

void pcnet_s_reset(PCNetState *s)
{
    trace_pcnet_s_reset(s);
    // A base of 0 means no ring: the polls read no descriptor until the next initialization.
    s->rdra = s->tdra = 0;
    s->rx_held = false;
    s->rap = 0;
    s->bcr[BCR_BSBC] &= ~0x0080; // DWIO
    s->csr[0] = 0x0004;
    s->csr[3] = 0;
    // All four CSR4 mask bits tested by pcnet_update_intr are set, so those events start masked.
    s->csr[4] = 0x0115;
    s->csr[5] = 0;
    s->csr[6] = 0;
    for (int i = 8; i <= 11; i++) {
        s->csr[i] = 0;
    }
    for (int i = 0; i < 3; i++) {
        s->csr[12 + i] = le16(&s->prom[2 * i]);
    }
    s->csr[15] &= 0x21c4;
    // Counters and lengths start at 1, not 0, which keeps them inside the range the ring
    // arithmetic expects.
    s->csr[72] = s->csr[74] = s->csr[76] = s->csr[78] = 1;
    s->csr[80] = 0x1410;
    s->csr[88] = 0x1003;
    s->csr[89] = 0x0262;
    s->csr[94] = 0;
    s->csr[100] = 0x0200;
    s->csr[103] = 0x0105;
    s->csr[112] = s->csr[114] = s->csr[122] = s->csr[124] = 0;
    s->tx_busy = 0;
}

void pcnet_h_reset(void *opaque)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    s->bcr[0] = s->bcr[1] = 0x0005;
    s->bcr[BCR_MC] = 0x0002;
    s->bcr[4] = 0x00c0;
    s->bcr[5] = 0x0084;
    s->bcr[6] = 0x0088;
    s->bcr[7] = 0x0090;
    s->bcr[9] = 0;
    s->bcr[BCR_BSBC] = 0x9001;
    s->bcr[19] = 0x0002;
    s->bcr[BCR_SWS] = 0x0200;
    s->bcr[22] = 0xff06;
    // Sets STOP, so the timer call below cancels any pending poll.
    pcnet_s_reset(s);
    pcnet_update_irq(s);
    pcnet_poll_timer(s);
}

// ---- Poll timer ----

static void pcnet_poll_run(PCNetState *s, bool in_port_access)
{
    // Comes before the interrupt update, so a TINT raised by this transmission is already counted.
    if (csr_tdmd(s)) {
        pcnet_transmit(s);
    }
    if (!in_port_access) {
        pcnet_update_irq(s);
    } else if (int isr = pcnet_update_intr(s); isr != s->isr) {
        // The line already holds the level it would be driven to again
        // when nothing changed it; the access drives it once more when it
        // ends.  A change still goes out now, so an edge is never lost.
        pcnet_drive_irq(s, isr);
    }
    if (csr_stop(s) || csr_spnd(s) || csr_dpoll(s)) {
        if (timer_pending(s->poll_timer)) {
            timer_del(s->poll_timer);
        }
        return;
    }
    // POLL counts the 30 ns steps the timer is armed in, from the last
    // time this routine ran: the poll runs once a period however often the
    // guest touches the ports.  So the period's end stays where it is
    // until the count starts again, and a port access re-arms nothing.
    int64_t ns = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    uint64_t now = (uint64_t)ns / 30;
    // The first run only records the time; there is no earlier point to measure from.
    if (!s->timer || !now) {
        s->timer = now;
    } else {
        // The old count plus the steps elapsed. Past 0xffff the period is over; starting from 0
        // that takes 65536 steps of 30 ns, about 1.97 ms.
        uint64_t t = now + csr_poll(s) - s->timer;
        s->timer = now;
        if (t > 0xffff) {
            pcnet_poll(s);
            csr_poll(s) = csr_pint(s);
        } else {
            csr_poll(s) = (uint16_t)t;
        }
    }
    // The steps left until the count overflows: a count of 0xff00 leaves 256 steps, or 7680 ns.
    int64_t end = ns + 30 * (0x10000 - (int64_t)csr_poll(s));
    int64_t armed = timer_expire_time_ns(s->poll_timer);
    // Dividing by 30 drops a remainder, so the computed end can shift by less than one step
    // between runs; such a shift does not re-arm the timer.
    if (armed < 0 || armed - end >= 30 || end - armed >= 30) {
        timer_mod(s->poll_timer, end);
    }
}

void pcnet_poll_timer(void *opaque)
{
    pcnet_poll_run(static_cast<PCNetState *>(opaque), false);
}

void pcnet_port_poll(PCNetState *s)
{
    pcnet_poll_run(s, true);
}

// ---- Set-up and state ----

void pcnet_common_init(DeviceState *dev, PCNetState *s, const NetClientInfo *info)
{
    s->poll_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, pcnet_poll_timer, s);
    zuvo_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zuvo_new_nic(info, &s->conf, object_get_typename(OBJECT(dev)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    zuvo_format_nic_info_str(queue_of(s), s->conf.macaddr.a);
    memcpy(s->prom, s->conf.macaddr.a, 6);
    s->prom[6] = s->prom[7] = s->prom[8] = 0x00;
    s->prom[9] = 0x11;
    // Bytes 12 and 13 must be 0 while the sum is taken, because it is stored there afterwards, low
    // byte first.
    s->prom[10] = s->prom[11] = s->prom[12] = s->prom[13] = 0x00;
    s->prom[14] = s->prom[15] = 0x57;
    uint16_t sum = 0;
    for (uint8_t b : s->prom) {
        sum = (uint16_t)(sum + b);
    }
    put16(&s->prom[12], sum);
    s->lnkst = 0x40;
}

namespace
{

// Version 2 streams carry four extra bytes at this field's place; they are skipped so that the
// fields after it line up.
bool is_version_2(void *, int version_id)
{
    return version_id == 2;
}

// Loaded values index the register file and the frame buffer and bound the
// ring arithmetic: refuse what no running controller holds.
int pcnet_post_load(void *opaque, int)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    // The register file has 128 entries.
    if (s->rap < 0 || s->rap > 127) {
        error_report("pcnet: loaded register pointer %d is out of range", s->rap);
        return -EINVAL;
    }
    // -1 is the idle value and must be let through.
    if (s->xmit_pos < -1 || s->xmit_pos > PCNET_FRAME_MAX) {
        error_report("pcnet: loaded transmit position %d is out of range", s->xmit_pos);
        return -EINVAL;
    }
    if (!csr_rcvrl(s) || !csr_xmtrl(s)) {
        error_report("pcnet: loaded ring length of 0");
        return -EINVAL;
    }
    // Normalised to 0 or 1, because the level is compared with the result of pcnet_update_intr.
    s->isr = s->isr ? 1 : 0;
    return 0;
}

// The order is the stream's layout, so fields cannot be moved without a new version. The looptest
// flag is absent, as it is nonzero only inside pcnet_transmit.
const VMStateField vmstate_pcnet_fields[] = {
    VMSTATE_INT32(rap, PCNetState),
    VMSTATE_INT32(isr, PCNetState),
    VMSTATE_INT32(lnkst, PCNetState),
    VMSTATE_UINT32(rdra, PCNetState),
    VMSTATE_UINT32(tdra, PCNetState),
    VMSTATE_BUFFER(prom, PCNetState),
    VMSTATE_UINT16_ARRAY(csr, PCNetState, 128),
    VMSTATE_UINT16_ARRAY(bcr, PCNetState, 32),
    VMSTATE_UINT64(timer, PCNetState),
    VMSTATE_INT32(xmit_pos, PCNetState),
    VMSTATE_BUFFER(buffer, PCNetState),
    VMStateField{.name = "unused",
                 .size = 4,
                 .info = &vmstate_info_unused_buffer,
                 .flags = VMS_BUFFER,
                 .field_exists = is_version_2},
    VMSTATE_INT32(tx_busy, PCNetState),
    VMSTATE_TIMER_PTR(poll_timer, PCNetState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_pcnet = {
    .name = "pcnet",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = pcnet_post_load,
    .fields = vmstate_pcnet_fields,
};
