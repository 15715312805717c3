// The OHCI list walker: endpoint descriptors, general and isochronous
// transfer descriptors, and the done queue they retire onto.
//
// Every descriptor is guest memory.  A list walk visits at most 32 EDs and
// serves at most 33 TDs per ED before it takes the chain for a loop, a TD
// moves at most 8192 bytes (in at most 8192 chunks), and each failed
// access ends in the die path (unrecoverable error, frames stopped).
#include "util/osdep.h"
#include "hw/usb/hcd-ohci.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "util/log.h"
#include "trace/trace-hw_usb.h"

#include <algorithm>

namespace
{
// Reaching this count only ends the walk; unlike the TD limit below, it does not stop the
// controller.
constexpr int kMaxEdsPerWalk = 32;
constexpr int kTdBudget = 34;
constexpr int kMaxChunksPerWalk = (int)kOhciBufSize + 1;

// The low bits of head carry the halt and toggle carry flags, so head must be masked with
// OHCI_DPTR_MASK before it is used as an address.
struct OHCIED {
    uint32_t flags, tail, head, next;
};

// cbp is the address of the next byte to move and be that of the last byte, inclusive. Zero in
// either one means an empty buffer.
struct OHCITD {
    uint32_t flags, cbp, next, be;
};

// Each offset word first tells where the packet of one frame starts, and is replaced by that
// packet's status once it has been served.
struct OHCIISOTD {
    uint32_t flags, bp, next, be;
    uint16_t offset[8];
};

// MASK is in register position, so it is applied before the shift: field(0x1800, 0x1800, 11) gives
// 3.
uint32_t field(uint32_t v, uint32_t mask, int shift)
{
    return (v & mask) >> shift;
}

// Bits of X that do not fit into MASK are dropped, so the neighbouring fields keep their values.
void set_field(uint32_t *v, uint32_t mask, int shift, uint32_t x)
{
    *v = (*v & ~mask) | ((x << shift) & mask);
}

// Builds each dword from single bytes, so the value is right on a host of either byte order. It
// stops at the first failed read and leaves the rest of BUF unset, so BUF must not be used after
// false.
bool get_dwords(OHCIState *ohci, dma_addr_t addr, uint32_t *buf, int num)
{
    // Descriptor addresses are relative to localmem_base; the PCI function passes 0 for it.
    addr += ohci->localmem_base;
    for (int i = 0; i < num; i++, addr += 4) {
        uint8_t b[4];
        if (address_space_read(ohci->as, addr, MEMTXATTRS_UNSPECIFIED, b, 4) != MEMTX_OK) {
            return false;
        }
        buf[i] = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    return true;
}

// Writes dword by dword, so a failure midway leaves the earlier dwords already changed in guest
// memory.
bool put_dwords(OHCIState *ohci, dma_addr_t addr, const uint32_t *buf, int num)
{
    addr += ohci->localmem_base;
    for (int i = 0; i < num; i++, addr += 4) {
        uint8_t b[4] = {(uint8_t)buf[i], (uint8_t)(buf[i] >> 8), (uint8_t)(buf[i] >> 16),
                        (uint8_t)(buf[i] >> 24)};
        if (address_space_write(ohci->as, addr, MEMTXATTRS_UNSPECIFIED, b, 4) != MEMTX_OK) {
            return false;
        }
    }
    return true;
}

bool get_words(OHCIState *ohci, dma_addr_t addr, uint16_t *buf, int num)
{
    addr += ohci->localmem_base;
    for (int i = 0; i < num; i++, addr += 2) {
        uint8_t b[2];
        if (address_space_read(ohci->as, addr, MEMTXATTRS_UNSPECIFIED, b, 2) != MEMTX_OK) {
            return false;
        }
        buf[i] = (uint16_t)(b[0] | b[1] << 8);
    }
    return true;
}

bool put_words(OHCIState *ohci, dma_addr_t addr, const uint16_t *buf, int num)
{
    addr += ohci->localmem_base;
    for (int i = 0; i < num; i++, addr += 2) {
        uint8_t b[2] = {(uint8_t)buf[i], (uint8_t)(buf[i] >> 8)};
        if (address_space_write(ohci->as, addr, MEMTXATTRS_UNSPECIFIED, b, 2) != MEMTX_OK) {
            return false;
        }
    }
    return true;
}

// ED is filled only after all four dwords were read; on false it keeps its old contents.
bool ohci_read_ed(OHCIState *ohci, dma_addr_t addr, OHCIED *ed)
{
    uint32_t d[4];
    if (!get_dwords(ohci, addr, d, 4)) {
        return false;
    }
    *ed = {d[0], d[1], d[2], d[3]};
    return true;
}

bool ohci_read_td(OHCIState *ohci, dma_addr_t addr, OHCITD *td)
{
    uint32_t d[4];
    if (!get_dwords(ohci, addr, d, 4)) {
        return false;
    }
    *td = {d[0], d[1], d[2], d[3]};
    return true;
}

// The offset words follow the 16 bytes of dwords. On false the offsets may be partly filled while
// the other fields are untouched.
bool ohci_read_iso_td(OHCIState *ohci, dma_addr_t addr, OHCIISOTD *td)
{
    uint32_t d[4];
    if (!get_dwords(ohci, addr, d, 4) || !get_words(ohci, addr + 16, td->offset, 8)) {
        return false;
    }
    td->flags = d[0];
    td->bp = d[1];
    td->next = d[2];
    td->be = d[3];
    return true;
}

// Head is the third dword, 8 bytes into the descriptor. Writing no more than that keeps a tail
// pointer the guest moves in the meantime from being overwritten with the old copy.
bool ohci_put_ed(OHCIState *ohci, dma_addr_t addr, const OHCIED *ed)
{
    // Only the head pointer (with H and C) belongs to the controller.
    return put_dwords(ohci, addr + 8, &ed->head, 1);
}

// Runs after ohci_retire has relinked next or after a chunk has moved cbp, so all four dwords go
// back.
bool ohci_put_td(OHCIState *ohci, dma_addr_t addr, const OHCITD *td)
{
    const uint32_t d[4] = {td->flags, td->cbp, td->next, td->be};
    return put_dwords(ohci, addr, d, 4);
}

// The offset words, which hold the packet status, are written only if the dwords went through.
bool ohci_put_iso_td(OHCIState *ohci, dma_addr_t addr, const OHCIISOTD *td)
{
    const uint32_t d[4] = {td->flags, td->bp, td->next, td->be};
    return put_dwords(ohci, addr, d, 4) && put_words(ohci, addr + 16, td->offset, 8);
}

// Copies LEN bytes between BUF and the guest buffer that starts at START
// and continues at the start of END's page once START's page is used up.
int ohci_copy(OHCIState *ohci, uint32_t start, uint32_t end, uint8_t *buf, int len, bool write)
{
    auto xfer = [&](uint32_t a, uint8_t *p, int n) {
        dma_addr_t addr = ohci->localmem_base + a;
        MemTxResult r = write ? address_space_write(ohci->as, addr, MEMTXATTRS_UNSPECIFIED, p, n)
                              : address_space_read(ohci->as, addr, MEMTXATTRS_UNSPECIFIED, p, n);
        return r == MEMTX_OK;
    };
    // Room left in START's page. For start 0x1ff0 and len 65 that is 16 bytes, and the other 49
    // come from the beginning of END's page.
    int n = std::min(len, (int)(0x1000 - (start & 0xfff)));
    if (!xfer(start, buf, n)) {
        return -1;
    }
    // A transfer that fits into START's page must not touch END's page at all.
    if (n == len) {
        return 0;
    }
    if (!xfer(end & ~0xfffu, buf + n, len - n)) {
        return -1;
    }
    return 0;
}

// The addresses come from the TD, so this has to run before the service path moves cbp.
int ohci_copy_td(OHCIState *ohci, const OHCITD *td, uint8_t *buf, int len, bool write)
{
    return ohci_copy(ohci, td->cbp, td->be, buf, len, write);
}

int ohci_copy_iso_td(OHCIState *ohci, uint32_t start, uint32_t end, uint8_t *buf, int len,
                     bool write)
{
    return ohci_copy(ohci, start, end, buf, len, write);
}

// Goes through the hook given to usb_ohci_init, so that a PCI function can add its own error
// report. It returns normally and does not by itself end the walk in progress.
void ohci_die(OHCIState *ohci)
{
    ohci->ohci_die(ohci);
}

// Reverses the bytes of each whole dword in place; a tail shorter than four bytes keeps its order.
// With len 6, bytes 0 to 3 are reversed while 4 and 5 stay.
void bswap_words(uint8_t *buf, int len)
{
    for (int i = 0; i + 4 <= len; i += 4) {
        std::swap(buf[i], buf[i + 3]);
        std::swap(buf[i + 1], buf[i + 2]);
    }
}

// Dumps packet data, 16 bytes a line: the short event shows the first
// line, the full one every line.
void ohci_td_pkt(const char *dir, const uint8_t *buf, int len)
{
    bool print16 = trace_event_get_state_usb_ohci_td_pkt_short();
    bool printall = trace_event_get_state_usb_ohci_td_pkt_full();
    if (!print16 && !printall) {
        return;
    }
    // Three characters for each of 16 bytes, a space and two hex digits, plus the terminator.
    char line[16 * 3 + 1];
    size_t n = 0;
    for (int i = 0; i < len; i++) {
        n += (size_t)snprintf(line + n, sizeof(line) - n, " %.2x", buf[i]);
        // Flushes at the sixteenth byte and at the last one, so a partial last line is shown too:
        // 20 bytes give lines of 16 and 4.
        if (i % 16 == 15 || i == len - 1) {
            if (printall) {
                trace_usb_ohci_td_pkt_full(dir, line);
            } else {
                trace_usb_ohci_td_pkt_short(dir, line);
                return;
            }
            n = 0;
        }
    }
}

// Asks enabled ports only, so a device behind a disabled port is not found and its TD stays at the
// head of the ED.
USBDevice *ohci_find_device(OHCIState *ohci, uint8_t addr)
{
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        if (!(ohci->rhport[i].ctrl & OHCI_PORT_PES)) {
            continue;
        }
        if (USBDevice *dev = usb_find_device(&ohci->rhport[i].port, addr)) {
            return dev;
        }
    }
    return nullptr;
}

// Callers reject direction 3 beforehand; here it would be taken for IN.
int pid_of(int dir)
{
    switch (dir) {
    case 0:
        return USB_TOKEN_SETUP;
    case 1:
        return USB_TOKEN_OUT;
    default:
        return USB_TOKEN_IN;
    }
}

// Unlinks the TD at ADDR from the ED and pushes it onto the front of the done queue, which
// therefore runs from newest to oldest. With done 0x100, addr 0x200 and next 0x300, head becomes
// 0x300, next 0x100 and done 0x200. FLAGS and NEXT point into the caller's copy, which the caller
// still has to write back to guest memory.
void ohci_retire(OHCIState *ohci, OHCIED *ed, uint32_t *flags, uint32_t *next, uint32_t addr)
{
    // Must read next before the following line reuses it as the done queue link. The low four bits
    // of head keep the halt and carry flags.
    ed->head = (*next & OHCI_DPTR_MASK) | (ed->head & 0xf);
    *next = ohci->done;
    ohci->done = addr;
    int32_t di = (int32_t)field(*flags, OHCI_TD_DI_MASK, OHCI_TD_DI_SHIFT);
    // The shortest delay among the queued TDs wins. A delay of 7 means no interrupt and so never
    // lowers the count.
    if (di < ohci->done_count) {
        ohci->done_count = di;
    }
}

// Serves one isochronous packet of the TD at the ED's head.  True: go on
// with the next TD of the ED.
bool ohci_service_iso_td(OHCIState *ohci, OHCIED *ed)
{
    uint32_t addr = ed->head & OHCI_DPTR_MASK;
    // Head differs from tail here, so address 0 is a broken chain and not an empty one.
    if (addr == 0) {
        ohci_die(ohci);
        return false;
    }
    OHCIISOTD iso_td;
    if (!ohci_read_iso_td(ohci, addr, &iso_td)) {
        trace_usb_ohci_iso_td_read_failed(addr);
        ohci_die(ohci);
        return false;
    }
    uint16_t starting_frame = (uint16_t)(iso_td.flags & OHCI_TD_SF_MASK);
    int frame_count = (int)field(iso_td.flags, OHCI_TD_FC_MASK, OHCI_TD_FC_SHIFT);
    // The 16-bit signed difference survives the wrap of the frame counter: frame 0x0002 with
    // starting frame 0xfffe gives 4, not a large negative number.
    int relative_frame_number = (int16_t)(ohci->frame_number - starting_frame);
    trace_usb_ohci_iso_td_head(ed->head & OHCI_DPTR_MASK, ed->tail & OHCI_DPTR_MASK, iso_td.flags,
                               iso_td.bp, iso_td.next, iso_td.be, ohci->frame_number,
                               starting_frame, frame_count, relative_frame_number);
    trace_usb_ohci_iso_td_head_offset(iso_td.offset[0], iso_td.offset[1], iso_td.offset[2],
                                      iso_td.offset[3], iso_td.offset[4], iso_td.offset[5],
                                      iso_td.offset[6], iso_td.offset[7]);
    // The TD starts in a later frame and stays at the head untouched.
    if (relative_frame_number < 0) {
        trace_usb_ohci_iso_td_relative_frame_number_neg(relative_frame_number);
        return false;
    }
    // frame_count is the number of packets minus one, so a larger value means that all frames of
    // this TD have passed. It is retired whole, and true lets the walk reach the next TD within
    // the same frame.
    if (relative_frame_number > frame_count) {
        trace_usb_ohci_iso_td_relative_frame_number_big(relative_frame_number, frame_count);
        // A TD that already carries this code has been retired before, so the chain leads back to
        // it; going on would retire it again.
        if (field(iso_td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT) == OHCI_CC_DATAOVERRUN) {
            return false;
        }
        set_field(&iso_td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_DATAOVERRUN);
        ohci_retire(ohci, ed, &iso_td.flags, &iso_td.next, addr);
        if (!ohci_put_iso_td(ohci, addr, &iso_td)) {
            ohci_die(ohci);
            return false;
        }
        return true;
    }

    int dir = (int)field(ed->flags, OHCI_ED_D_MASK, OHCI_ED_D_SHIFT);
    if (dir == 3) {
        trace_usb_ohci_iso_td_bad_direction(dir);
        return false;
    }
    int pid = pid_of(dir);
    const char *str = pid == USB_TOKEN_SETUP ? "setup" : pid == USB_TOKEN_OUT ? "out" : "in";

    if (!iso_td.bp || !iso_td.be) {
        trace_usb_ohci_iso_td_bad_bp_be(iso_td.bp, iso_td.be);
        return false;
    }
    // The length of a packet follows from where the next one starts. The last packet has no
    // successor and ends at be.
    uint16_t start_offset = iso_td.offset[relative_frame_number];
    uint16_t next_offset = 0;
    if (relative_frame_number < frame_count) {
        next_offset = iso_td.offset[relative_frame_number + 1];
        // Below 0x2000 the top three bits are all zero, as in a status word with code 0 or 1. Such
        // a word is no longer an offset, and the packet must not be sent from it.
        if (start_offset < 0x2000 || next_offset < 0x2000) {
            trace_usb_ohci_iso_td_bad_cc_not_accessed(start_offset, next_offset);
            return false;
        }
        if (next_offset < start_offset) {
            trace_usb_ohci_iso_td_bad_cc_overrun(start_offset, next_offset);
            return false;
        }
    } else if (start_offset < 0x2000) {
        trace_usb_ohci_iso_td_bad_cc_not_accessed(start_offset, next_offset);
        return false;
    }

    // Bit 12 of an offset picks the page: clear means the page of bp, set the page of be.
    auto page_of = [&](uint32_t off) {
        return (off & 0x1000) ? (iso_td.be & ~0xfffu) : (iso_td.bp & ~0xfffu);
    };
    // With bp 0x5000, be 0x9fff and offset words 0xef00 and 0xf100, the packet starts at 0x5f00
    // and ends at 0x90ff.
    uint32_t start_addr = page_of(start_offset) | (start_offset & 0xfff);
    uint32_t end_addr;
    if (relative_frame_number < frame_count) {
        // The end is inclusive, and the subtraction has to come before the page is picked: a next
        // offset of 0xf000 gives 0xefff, the last byte of the first page.
        uint32_t e = (uint32_t)next_offset - 1;
        end_addr = page_of(e) | (e & 0xfff);
    } else {
        end_addr = iso_td.be;
    }
    if (end_addr < start_addr) {
        trace_usb_ohci_iso_td_bad_cc_overrun(start_addr, end_addr);
        return false;
    }
    int len;
    if ((start_addr & ~0xfffu) == (end_addr & ~0xfffu)) {
        len = (int)std::min<uint32_t>(end_addr - start_addr + 1, kOhciBufSize);
    } else {
        // The first page gives 0x1000 minus the start and the second the end plus one: 0x5f00 to
        // 0x90ff is 256 + 256 = 512 bytes. Two full pages give 8192, the most this can yield.
        len = (int)((end_addr & 0xfff) + 0x1001 - (start_addr & 0xfff));
    }

    uint8_t buf[kOhciBufSize];
    if (len && dir != 2) {
        if (ohci_copy_iso_td(ohci, start_addr, end_addr, buf, len, false)) {
            ohci_die(ohci);
            return false;
        }
    }

    USBDevice *dev = ohci_find_device(ohci, (uint8_t)(ed->flags & OHCI_ED_FA_MASK));
    if (!dev) {
        trace_usb_ohci_td_dev_error();
        return false;
    }
    int en = (int)field(ed->flags, OHCI_ED_EN_MASK, OHCI_ED_EN_SHIFT);
    USBEndpoint *ep = usb_ep_get(dev, pid, en);
    int ret;
    if (ep->type != USB_ENDPOINT_XFER_ISOC) {
        trace_usb_ohci_iso_td_to_non_iso_endpoint(en);
        ret = USB_RET_NAK;
    } else {
        // Asked for only with the last packet, since that is the one that retires the TD.
        bool int_req = relative_frame_number == frame_count &&
                       field(iso_td.flags, OHCI_TD_DI_MASK, OHCI_TD_DI_SHIFT) == 0;
        USBPacket pkt;
        usb_packet_init(&pkt);
        usb_packet_setup(&pkt, pid, ep, 0, addr, false, int_req);
        usb_packet_addbuf(&pkt, buf, (size_t)len);
        usb_handle_packet(dev, &pkt);
        if (pkt.status == USB_RET_ASYNC) {
            // Isochronous endpoints answer at once; a device that does not
            // loses the packet rather than keeping a pointer to the stack.
            usb_cancel_packet(&pkt);
            ret = USB_RET_IOERROR;
        } else {
            ret = pkt.status == USB_RET_SUCCESS ? pkt.actual_length : pkt.status;
        }
        usb_packet_cleanup(&pkt);
    }
    trace_usb_ohci_iso_td_so(start_offset, next_offset, start_addr, end_addr, str, len, ret);

    // The condition code goes into the top four bits and the byte count into the lower twelve.
    auto status_word = [](int cc, uint32_t size) {
        return (uint16_t)((cc << 12) | (size & 0xfff));
    };
    // A reference, so each branch below replaces the offset in iso_td, which is then written back
    // as a whole.
    uint16_t &word = iso_td.offset[relative_frame_number];
    // The test against len sends an overlong answer on to the overrun case instead of copying it
    // beyond the packet's buffer.
    if (dir == 2 && ret >= 0 && ret <= len) {
        if (ohci_copy_iso_td(ohci, start_addr, end_addr, buf, ret, true)) {
            ohci_die(ohci);
            return false;
        }
        word = status_word(OHCI_CC_NOERROR, (uint32_t)ret);
    } else if (dir == 1 && ret == len) {
        word = status_word(OHCI_CC_NOERROR, 0);
    } else if (ret > len) {
        trace_usb_ohci_iso_td_data_overrun(ret, len);
        word = status_word(OHCI_CC_DATAOVERRUN, (uint32_t)len);
    } else if (ret >= 0) {
        trace_usb_ohci_iso_td_data_underrun(ret);
        word = (uint16_t)((OHCI_CC_DATAUNDERRUN << 12) | (word & 0xfff));
    } else if (ret == USB_RET_IOERROR || ret == USB_RET_NODEV) {
        word = status_word(OHCI_CC_DEVICENOTRESPONDING, 0);
    } else if (ret == USB_RET_NAK || ret == USB_RET_STALL) {
        trace_usb_ohci_iso_td_nak(ret);
        word = status_word(OHCI_CC_STALL, 0);
    } else {
        trace_usb_ohci_iso_td_bad_response(ret);
        word = (uint16_t)((OHCI_CC_UNDEXPETEDPID << 12) | (word & 0xfff));
    }

    // Earlier packets leave the TD at the head, where it collects one status word per frame.
    if (relative_frame_number == frame_count) {
        set_field(&iso_td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_NOERROR);
        ohci_retire(ohci, ed, &iso_td.flags, &iso_td.next, addr);
    }
    if (!ohci_put_iso_td(ohci, addr, &iso_td)) {
        ohci_die(ohci);
    }
    // One packet per ED and walk: even if the TD has just been retired, the next one has to wait
    // for the next frame.
    return false;
}

// Serves the general TD at the ED's head.  True: go on with the ED;
// *CHUNK tells that the TD stays at the head with its next chunk due.
bool ohci_service_td(OHCIState *ohci, OHCIED *ed, bool *chunk)
{
    uint32_t addr = ed->head & OHCI_DPTR_MASK;
    if (addr == 0) {
        ohci_die(ohci);
        return false;
    }
    // The device still holds this TD's packet. The completion callback sets async_complete and
    // walks the lists again.
    if (addr == ohci->async_td && !ohci->async_complete) {
        trace_usb_ohci_td_skip_async();
        return false;
    }
    OHCITD td;
    if (!ohci_read_td(ohci, addr, &td)) {
        trace_usb_ohci_td_read_error(addr);
        ohci_die(ohci);
        return false;
    }

    int dir = (int)field(ed->flags, OHCI_ED_D_MASK, OHCI_ED_D_SHIFT);
    // Directions 1 and 2 in the ED are final; 0 and 3 leave the choice to the TD.
    if (dir != 1 && dir != 2) {
        dir = (int)field(td.flags, OHCI_TD_DP_MASK, OHCI_TD_DP_SHIFT);
    }
    if (dir == 3) {
        trace_usb_ohci_td_bad_direction(dir);
        return false;
    }
    int pid = pid_of(dir);
    const char *str = pid == USB_TOKEN_SETUP ? "setup" : pid == USB_TOKEN_OUT ? "out" : "in";
    int en = (int)field(ed->flags, OHCI_ED_EN_MASK, OHCI_ED_EN_SHIFT);
    // A SETUP for an endpoint other than 0 is treated as a fatal guest error, not as a failed TD.
    if (pid == USB_TOKEN_SETUP && en != 0) {
        trace_usb_ohci_td_bad_pid(str, ed->flags, td.flags);
        ohci_die(ohci);
        return false;
    }

    int len;
    // An empty transfer is valid, for example in the status stage of a control request.
    if (td.cbp == 0 || td.be == 0) {
        len = 0;
    } else if ((td.cbp ^ td.be) >= 0x1000) {
        // The buffer covers two pages that need not be adjacent: cbp 0x1ff0 with be 0x3030 is 16 +
        // 49 = 65 bytes.
        len = (int)((td.be & 0xfff) + 0x1001 - (td.cbp & 0xfff));
    } else {
        // be may lie one below cbp, which gives length 0; anything lower is a broken buffer.
        if (td.be < td.cbp - 1) {
            trace_usb_ohci_td_bad_buf(td.cbp, td.be);
            ohci_die(ohci);
            return false;
        }
        len = (int)std::min<uint32_t>(td.be - td.cbp + 1, kOhciBufSize);
    }

    int pktlen = len;
    bool in = pid == USB_TOKEN_IN;
    if (len && !in) {
        int mps = (int)field(ed->flags, OHCI_ED_MPS_MASK, OHCI_ED_MPS_SHIFT);
        // A packet size of 0 would send empty packets that never move cbp on, so the TD could not
        // finish.
        if (mps == 0) {
            ohci_die(ohci);
            return false;
        }
        // OUT and SETUP data go out one packet per call, while IN asks the device for the whole
        // length at once.
        pktlen = std::min(len, mps);
        // A TD that comes back from an asynchronous packet has had its data sent already; it needs
        // pktlen only to judge the result.
        if (addr != ohci->async_td) {
            if (ohci_copy_td(ohci, &td, ohci->usb_buf, pktlen, false)) {
                ohci_die(ohci);
            }
            if (ohci->big_endian && pktlen >= 4) {
                bswap_words(ohci->usb_buf, pktlen);
            }
        }
    }
    bool flag_r = (td.flags & OHCI_TD_R) != 0;
    trace_usb_ohci_td_pkt_hdr(addr, pktlen, len, str, flag_r, td.cbp, td.be);
    if (!in && addr != ohci->async_td) {
        ohci_td_pkt("OUT", ohci->usb_buf, pktlen);
    }

    int ret;
    // Second visit to a TD whose packet went asynchronous: the result waits in usb_packet.
    // Clearing async_td frees the slot for the next chunk or TD.
    if (addr == ohci->async_td) {
        ohci->async_td = 0;
        ohci->async_complete = false;
        ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length
                                                         : ohci->usb_packet.status;
    } else {
        USBDevice *dev = ohci_find_device(ohci, (uint8_t)(ed->flags & OHCI_ED_FA_MASK));
        if (!dev) {
            trace_usb_ohci_td_dev_error();
            // The TD is neither retired nor halted, so a later walk tries it again.
            return false;
        }
        USBEndpoint *ep = usb_ep_get(dev, pid, en);
        // All lists share one usb_packet, so a second packet cannot start while one is
        // outstanding.
        if (ohci->async_td) {
            trace_usb_ohci_td_too_many_pending(en);
            return false;
        }
        if (ep->type == USB_ENDPOINT_XFER_ISOC) {
            trace_usb_ohci_td_to_iso_endpoint(en);
            ret = USB_RET_NAK;
        } else {
            bool int_req = field(td.flags, OHCI_TD_DI_MASK, OHCI_TD_DI_SHIFT) == 0;
            usb_packet_setup(&ohci->usb_packet, pid, ep, 0, addr, !flag_r, int_req);
            usb_packet_addbuf(&ohci->usb_packet, ohci->usb_buf, (size_t)pktlen);
            usb_handle_packet(dev, &ohci->usb_packet);
            trace_usb_ohci_td_packet_status(ohci->usb_packet.status);
            if (ohci->usb_packet.status == USB_RET_ASYNC) {
                usb_device_flush_ep_queue(dev, ep);
                ohci->async_td = addr;
                return false;
            }
            ret = ohci->usb_packet.status == USB_RET_SUCCESS ? ohci->usb_packet.actual_length
                                                             : ohci->usb_packet.status;
        }
    }

    if (ret >= 0) {
        if (in) {
            if (ohci->big_endian && ret >= 4) {
                bswap_words(ohci->usb_buf, ret);
            }
            if (ohci_copy_td(ohci, &td, ohci->usb_buf, ret, true)) {
                ohci_die(ohci);
            }
            ohci_td_pkt("IN", ohci->usb_buf, ret);
        } else {
            // An accepted OUT or SETUP counts as the whole packet, whatever length the device
            // reported.
            ret = pktlen;
        }
    }

    // Success is a full packet, or a short IN that the TD permits with its R bit. Any other result
    // takes the error branch and halts the ED.
    if (ret >= 0 && (ret == pktlen || (in && flag_r))) {
        // Transmission succeeded.
        td.flags |= OHCI_TD_T1;
        // T1 says that the toggle comes from the TD, so T0 flips with each good packet. Its last
        // value moves into the ED's carry bit when the TD retires.
        td.flags ^= OHCI_TD_T0;
        set_field(&td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_NOERROR);
        set_field(&td.flags, OHCI_TD_EC_MASK, OHCI_TD_EC_SHIFT, 0);
        bool retire;
        // A cbp of 0 tells the guest that the whole buffer was used.
        if (ret == len) {
            td.cbp = 0;
            retire = true;
        } else {
            // Past the page end cbp continues in be's page: 0x1ff0 plus 64 with be 0x3030 becomes
            // 0x3030, which leaves one last byte to send.
            if ((td.cbp & 0xfff) + (uint32_t)ret > 0xfff) {
                td.cbp = (td.be & ~0xfffu) | ((td.cbp + (uint32_t)ret) & 0xfff);
            } else {
                td.cbp += (uint32_t)ret;
            }
            // A short IN ends its TD here, whereas an OUT with data left stays at the head for
            // another packet.
            retire = in;
        }
        if (!retire) {
            // The moved cbp must reach guest memory, because the next turn reads the TD afresh.
            if (!ohci_put_td(ohci, addr, &td)) {
                ohci_die(ohci);
                return false;
            }
            *chunk = true;
            return true;
        }
        ed->head &= ~OHCI_ED_C;
        if (td.flags & OHCI_TD_T0) {
            ed->head |= OHCI_ED_C;
        }
    } else {
        if (ret >= 0) {
            trace_usb_ohci_td_underrun();
            set_field(&td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_DATAUNDERRUN);
        } else {
            switch (ret) {
            case USB_RET_IOERROR:
            case USB_RET_NODEV:
                trace_usb_ohci_td_dev_error();
                set_field(&td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT,
                          OHCI_CC_DEVICENOTRESPONDING);
                break;
            case USB_RET_NAK:
                trace_usb_ohci_td_nak();
                // A NAK changes neither the TD nor the ED, so a later walk repeats the packet.
                return false;
            case USB_RET_STALL:
                trace_usb_ohci_td_stall();
                set_field(&td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_STALL);
                break;
            case USB_RET_BABBLE:
                trace_usb_ohci_td_babble();
                set_field(&td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_DATAOVERRUN);
                break;
            default:
                trace_usb_ohci_td_bad_device_response(ret);
                set_field(&td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT, OHCI_CC_UNDEXPETEDPID);
                set_field(&td.flags, OHCI_TD_EC_MASK, OHCI_TD_EC_SHIFT, 3);
                break;
            }
            // Makes the done queue due at the next frame boundary, ahead of the delay the TD asks
            // for. An underrun keeps that delay.
            ohci->done_count = 0;
        }
        // Later walks skip the ED until the guest clears this bit.
        ed->head |= OHCI_ED_H;
    }

    ohci_retire(ohci, ed, &td.flags, &td.next, addr);
    // The mask leaves out bit 29, so condition codes 5 and 7 both match: device not responding and
    // unexpected PID.
    if (ohci->media_error && (td.flags & 0xd0000000u) == 0x50000000u) {
        ohci->media_error(ohci);
    }
    // Comes after ohci_retire, so that the done queue link in next goes out together with the
    // status.
    if (!ohci_put_td(ohci, addr, &td)) {
        ohci_die(ohci);
        return false;
    }
    return field(td.flags, OHCI_TD_CC_MASK, OHCI_TD_CC_SHIFT) == OHCI_CC_NOERROR;
}
} // namespace

// Serves each ED's TDs until head meets tail or a TD cannot go on. Returns 1 if some ED had a TD
// waiting, even when all of them completed, and 0 if none had or the walk itself died.
int ohci_service_ed_list(OHCIState *ohci, uint32_t head)
{
    if (head == 0) {
        return 0;
    }
    int active = 0;
    uint32_t cur = head;
    for (int n = 0; cur && n < kMaxEdsPerWalk; n++) {
        OHCIED ed;
        if (!ohci_read_ed(ohci, cur, &ed)) {
            trace_usb_ohci_ed_read_error(cur);
            ohci_die(ohci);
            return 0;
        }
        uint32_t next_ed = ed.next & OHCI_DPTR_MASK;
        // Bits 2 and 3 of head lie between its flags and the pointer and have to be zero. The
        // check is off after a hard reset.
        if (ohci->consistency_check && (ed.head & 0xc)) {
            if (ohci->descriptor_error) {
                ohci->descriptor_error(ohci);
            }
            ohci_die(ohci);
            return 0;
        }
        if ((ed.head & OHCI_ED_H) || (ed.flags & OHCI_ED_K)) {
            // A halted or skipped ED loses its in-flight TD.
            if (ohci->async_td && ohci->async_td == (ed.head & OHCI_DPTR_MASK)) {
                // Sampled before the cancel, which ends the in-flight state and would make the
                // test below useless.
                bool inflight = usb_packet_is_inflight(&ohci->usb_packet);
                ohci_cancel_async_td(ohci);
                if (inflight) {
                    usb_device_ep_stopped(ohci->usb_packet.ep->dev, ohci->usb_packet.ep);
                }
            }
            cur = next_ed;
            continue;
        }
        int budget = kTdBudget;
        int chunks = 0;
        // The descriptor at tail is not served; head reaching it means that the queue is empty.
        while ((ed.head & OHCI_DPTR_MASK) != ed.tail) {
            trace_usb_ohci_ed_pkt(cur, (ed.head & OHCI_ED_H) != 0, (ed.head & OHCI_ED_C) != 0,
                                  ed.head & OHCI_DPTR_MASK, ed.tail & OHCI_DPTR_MASK,
                                  ed.next & OHCI_DPTR_MASK);
            trace_usb_ohci_ed_pkt_flags(
                ed.flags & OHCI_ED_FA_MASK, field(ed.flags, OHCI_ED_EN_MASK, OHCI_ED_EN_SHIFT),
                field(ed.flags, OHCI_ED_D_MASK, OHCI_ED_D_SHIFT), (ed.flags & OHCI_ED_S) != 0,
                (ed.flags & OHCI_ED_K) != 0, (ed.flags & OHCI_ED_F) != 0,
                field(ed.flags, OHCI_ED_MPS_MASK, OHCI_ED_MPS_SHIFT));
            active = 1;
            bool chunk = false;
            bool go_on = (ed.flags & OHCI_ED_F) ? ohci_service_iso_td(ohci, &ed)
                                                : ohci_service_td(ohci, &ed, &chunk);
            if (!go_on) {
                break;
            }
            // The chunks of one OUT TD are bounded by its length (each one
            // moves cbp on), so they do not count as loop turns: a 4 KiB
            // TD of 64-byte packets is one TD, not 64.  The cap only backs
            // that bound up.
            if (chunk) {
                if (++chunks > kMaxChunksPerWalk) {
                    zuvo_log_mask(LOG_GUEST_ERROR, "ohci: TD at 0x%x never completes\n",
                                  ed.head & OHCI_DPTR_MASK);
                    ohci_die(ohci);
                    return 0;
                }
                continue;
            }
            if (--budget == 0) {
                zuvo_log_mask(LOG_GUEST_ERROR, "ohci: Too many endpoint descriptors in loop\n");
                ohci_die(ohci);
                return 0;
            }
        }
        // Written once after the inner loop, so the guest sees head pass all retired TDs in one
        // step.
        if (!ohci_put_ed(ohci, cur, &ed)) {
            ohci_die(ohci);
            return 0;
        }
        cur = next_ed;
    }
    return active;
}

// Runs in each frame and again at each packet completion. A filled bit stays set while the walk
// finds TDs; the first walk that finds none clears it, and the list then rests until the guest
// sets the bit again.
void ohci_process_lists(OHCIState *ohci)
{
    if ((ohci->ctl & OHCI_CTL_CLE) && (ohci->status & OHCI_STATUS_CLF)) {
        // For tracing only: the walk starts at ctrl_head even when a current ED is set.
        if (ohci->ctrl_cur && ohci->ctrl_cur != ohci->ctrl_head) {
            trace_usb_ohci_process_lists(ohci->ctrl_head, ohci->ctrl_cur);
        }
        if (!ohci_service_ed_list(ohci, ohci->ctrl_head)) {
            ohci->ctrl_cur = 0;
            ohci->status &= ~OHCI_STATUS_CLF;
        }
    }
    if ((ohci->ctl & OHCI_CTL_BLE) && (ohci->status & OHCI_STATUS_BLF)) {
        if (!ohci_service_ed_list(ohci, ohci->bulk_head)) {
            ohci->bulk_cur = 0;
            ohci->status &= ~OHCI_STATUS_BLF;
        }
    }
}
