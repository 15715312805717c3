// The EHCI schedule walker: the asynchronous list of queue heads and, once
// per frame, the periodic frame list, turned into USB packets through one
// host-side queue per queue head and the transfer state machine.
//
// Everything walked here is guest memory.  Loops end through the per-walk
// "seen" count of each queue head, the 100-entry search for the list head
// and the iTD/siTD limit; a walk also stops after a fixed number of state
// steps, so that descriptors whose write-back does not stick (ROM, device
// registers) cannot keep it turning.  Every walk ends in the active or the
// inactive state.
#include "util/osdep.h"
#include "hw/usb/hcd-ehci.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "trace/trace-hw_usb.h"

// Each entry point, one for the async and one for the periodic schedule, sets a start state and
// lets ehci_advance_state call a handler per state until one stops the walk. A queue head leads to
// its qTD, execution, write-back and the next qTD, then to the next queue head. The QH copy in
// EHCIQueue is the working state that handlers overlay, change and flush to guest memory. A packet
// the device keeps is INFLIGHT until ehci_async_complete_packet marks it FINISHED and schedules
// the bottom half; a later walk writes it back.
int ehci_qh_do_overlay(EHCIQueue *q);

namespace
{
constexpr int kMaxWalkSteps = 4096;
// Packets one queue hands ahead to its device.
constexpr int kMaxFillPackets = 256;
constexpr uint64_t kFrameTimerNs = 1000000;

// Gives the address of the descriptor a link points to: the low type and T bits are dropped, and
// CTRLDSSEGMENT supplies the upper 32 bits when 64-bit addressing is on. With segment 1, link
// 0x00002002 becomes 0x100002000.
uint64_t desc_addr(EHCIState *s, uint32_t link)
{
    uint64_t a = NLPTR_GET(link);
    if (s->caps_64bit_addr) {
        a |= (uint64_t)s->ctrldssegment << 32;
    }
    return a;
}

// A link pointer as a fetch address: the upper half from CTRLDSSEGMENT,
// the type and T bits kept.
uint64_t link_addr(EHCIState *s, uint32_t link)
{
    uint64_t a = link;
    if (s->caps_64bit_addr) {
        a |= (uint64_t)s->ctrldssegment << 32;
    }
    return a;
}

// Counts the dwords of a queue head in guest memory: 3 for the link and endpoint fields, 1 for
// current_qtd and 8 for the overlay make 12. 64-bit addressing adds 5 upper buffer halves, which
// gives 17.
int qh_words(EHCIState *s)
{
    return s->caps_64bit_addr ? 17 : 12;
}

// Each schedule has its own fetch address, so an async and a periodic walk do not disturb each
// other. The value still carries the type and T bits, which ehci_state_fetchentry decodes.
void set_fetch_addr(EHCIState *s, int async, uint64_t addr)
{
    if (async) {
        s->a_fetch_addr = addr;
    } else {
        s->p_fetch_addr = addr;
    }
}

uint64_t get_fetch_addr(EHCIState *s, int async)
{
    return async ? s->a_fetch_addr : s->p_fetch_addr;
}

void set_usbsts_rec(EHCIState *s, bool on)
{
    // The flag is set again for each async transfer, so the trace is limited to real changes.
    if (on != ((s->usbsts & USBSTS_REC) != 0)) {
        trace_usb_ehci_usbsts("REC", on);
    }
    if (on) {
        s->usbsts |= USBSTS_REC;
    } else {
        s->usbsts &= ~USBSTS_REC;
    }
}

void ehci_trace_guest_bug(EHCIState *, const char *message)
{
    trace_usb_ehci_guest_bug(message);
}

void ehci_trace_qh(EHCIQueue *q, uint64_t addr, const EHCIqh *qh)
{
    trace_usb_ehci_qh_ptrs(q, addr, qh->next, qh->current_qtd, qh->next_qtd, qh->altnext_qtd);
    trace_usb_ehci_qh_fields(
        addr, (int)get_field(qh->epchar, QH_EPCHAR_RL), (int)get_field(qh->epchar, QH_EPCHAR_MPLEN),
        (int)get_field(qh->epchar, QH_EPCHAR_EPS), (int)get_field(qh->epchar, QH_EPCHAR_EP),
        (int)get_field(qh->epchar, QH_EPCHAR_DEVADDR));
    trace_usb_ehci_qh_bits(addr, (bool)(qh->epchar & QH_EPCHAR_C), (bool)(qh->epchar & QH_EPCHAR_H),
                           (bool)(qh->epchar & QH_EPCHAR_DTC), (bool)(qh->epchar & QH_EPCHAR_I));
}

void ehci_trace_qtd(EHCIQueue *q, uint64_t addr, const EHCIqtd *qtd)
{
    trace_usb_ehci_qtd_ptrs(q, addr, qtd->next, qtd->altnext);
    trace_usb_ehci_qtd_fields(addr, (int)get_field(qtd->token, QTD_TOKEN_TBYTES),
                              (int)get_field(qtd->token, QTD_TOKEN_CPAGE),
                              (int)get_field(qtd->token, QTD_TOKEN_CERR),
                              (int)get_field(qtd->token, QTD_TOKEN_PID));
    trace_usb_ehci_qtd_bits(
        addr, (bool)(qtd->token & QTD_TOKEN_IOC), (bool)(qtd->token & QTD_TOKEN_ACTIVE),
        (bool)(qtd->token & QTD_TOKEN_HALT), (bool)(qtd->token & QTD_TOKEN_BABBLE),
        (bool)(qtd->token & QTD_TOKEN_XACTERR));
}

void ehci_trace_itd(uint64_t addr, const EHCIitd *itd)
{
    trace_usb_ehci_itd(addr, itd->next, get_field(itd->bufptr[1], ITD_BUFPTR_MAXPKT),
                       get_field(itd->bufptr[2], ITD_BUFPTR_MULT),
                       get_field(itd->bufptr[0], ITD_BUFPTR_EP),
                       get_field(itd->bufptr[0], ITD_BUFPTR_DEVADDR));
}

// Reads the qTD at ADDR: the token first, then the links and the buffer
// pages (and their upper halves with 64-bit addressing).
bool get_qtd(EHCIState *s, uint64_t addr, EHCIqtd *qtd)
{
    *qtd = {};
    // For a driver that sets Active last, reading the token first means that an Active token
    // vouches for the fields read after it. The upper halves stay zero in 32-bit mode, so
    // ehci_verify_qtd can compare them in both modes.
    return get_dwords(s, addr + 8, &qtd->token, 1) && get_dwords(s, addr, &qtd->next, 2) &&
           get_dwords(s, addr + 12, qtd->bufptr, 5) &&
           (!s->caps_64bit_addr || get_dwords(s, addr + 32, qtd->bufptr_hi, 5));
}

// Code 3 is reserved and yields 0, which equals none of the three tokens, so ehci_execute turns it
// down on endpoints other than 0.
int ehci_get_pid(const EHCIqtd *qtd)
{
    switch (get_field(qtd->token, QTD_TOKEN_PID)) {
    case 0:
        return USB_TOKEN_OUT;
    case 1:
        return USB_TOKEN_IN;
    case 2:
        return USB_TOKEN_SETUP;
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "bad token\n");
        return 0;
    }
}

// True while the queue head in guest memory still matches the cached copy. The memcmp runs to the
// end of the structure, so callers zero their QH first: with only 12 dwords read, the upper halves
// are then zero on both sides. A new queue holds an all-zero copy, so its first check usually
// fails and merely resets an empty queue.
bool ehci_verify_qh(EHCIQueue *q, const EHCIqh *qh)
{
    uint32_t devaddr = get_field(qh->epchar, QH_EPCHAR_DEVADDR);
    uint32_t endp = get_field(qh->epchar, QH_EPCHAR_EP);
    return devaddr == get_field(q->qh.epchar, QH_EPCHAR_DEVADDR) &&
           endp == get_field(q->qh.epchar, QH_EPCHAR_EP) && qh->current_qtd == q->qh.current_qtd &&
           (!q->async || qh->next_qtd == q->qh.next_qtd) &&
           memcmp(&qh->altnext_qtd, &q->qh.altnext_qtd,
                  sizeof(EHCIqh) - offsetof(EHCIqh, altnext_qtd)) == 0 &&
           (q->dev == nullptr || q->dev->addr == devaddr);
}

// Compares a pending packet with its qTD as just reread from guest memory. Where the packet's old
// next or altnext had the T bit set, a changed link is accepted, so the guest can append to the
// end of its list without losing the packet. Periodic queues do not compare next at all.
bool ehci_verify_qtd(EHCIPacket *p, const EHCIqtd *qtd)
{
    return p->qtdaddr == p->queue->qtdaddr &&
           (!p->queue->async || NLPTR_TBIT_SET(p->qtd.next) || p->qtd.next == qtd->next) &&
           (NLPTR_TBIT_SET(p->qtd.altnext) || p->qtd.altnext == qtd->altnext) &&
           p->qtd.token == qtd->token && p->qtd.bufptr[0] == qtd->bufptr[0] &&
           p->qtd.bufptr_hi[0] == qtd->bufptr_hi[0];
}

// A last_pid of 0 means that nothing has run on the queue since its reset, so either direction
// passes.
bool ehci_verify_pid(EHCIQueue *q, const EHCIqtd *qtd)
{
    int ep = (int)get_field(q->qh.epchar, QH_EPCHAR_EP);
    int pid = ehci_get_pid(qtd);
    // Control endpoints change direction within a transfer.
    return !(q->last_pid && ep != 0 && pid != q->last_pid);
}

// The endpoint the queue used last is told that its queue stopped, so it
// drops what it had pipelined.
void ehci_queue_stopped(EHCIQueue *q)
{
    int endp = (int)get_field(q->qh.epchar, QH_EPCHAR_EP);
    if (!q->last_pid || !q->dev) {
        return;
    }
    // usb_ep_get looks up numbered endpoints by IN or OUT only, so a SETUP must not reach it with
    // one.
    if (endp != 0 && q->last_pid != USB_TOKEN_IN && q->last_pid != USB_TOKEN_OUT) {
        return;
    }
    usb_device_ep_stopped(q->dev, usb_ep_get(q->dev, q->last_pid, endp));
}

// ---- Packets and queues ----

EHCIPacket *ehci_alloc_packet(EHCIQueue *q)
{
    // The queue's packet list owns the packet until ehci_free_packet unlinks and deletes it.
    // Adding at the tail keeps the packets in qTD order, and the first one is the packet that the
    // state handlers work on.
    EHCIPacket *p = new EHCIPacket{};
    p->queue = q;
    usb_packet_init(&p->packet);
    ZTAILQ_INSERT_TAIL(&q->packets, p, next);
    trace_usb_ehci_packet_action(p->queue, p, "alloc");
    return p;
}

int ehci_state_executing(EHCIQueue *q);
int ehci_state_writeback(EHCIQueue *q);
int ehci_state_advqueue(EHCIQueue *q);

// A finished packet of a live queue is written back before it goes, so the
// guest does not lose a completed transfer; the QH and the qTD must still
// be the ones the packet came from.
bool ehci_writeback_finished(EHCIPacket *p)
{
    EHCIQueue *q = p->queue;
    EHCIState *s = q->ehci;
    // Results can be written back only in order, so the packet has to be the head and belong to
    // the queue's current qTD. A NAK completed nothing, so there is no result to save.
    if (p != ZTAILQ_FIRST(&q->packets) || p->qtdaddr != q->qtdaddr ||
        p->packet.status == USB_RET_NAK) {
        return false;
    }
    EHCIqh qh = {};
    EHCIqtd qtd = {};
    if (!get_dwords(s, q->qhaddr, (uint32_t *)&qh, qh_words(s))) {
        return false;
    }
    if (!get_qtd(s, p->qtdaddr, &qtd)) {
        return false;
    }
    if (!ehci_verify_qh(q, &qh) || !ehci_verify_qtd(p, &qtd)) {
        return false;
    }
    // The handlers below are called directly, outside the state loop, and each of them sets the
    // schedule state. This can happen in the middle of a walk, so the old state is put back
    // afterwards. Advancing also moves q->qtdaddr to the next qTD, without which the address check
    // above would turn down the next finished packet.
    int state = ehci_get_state(s, q->async);
    ehci_state_executing(q);
    ehci_state_writeback(q);
    if (!(q->qh.token & QTD_TOKEN_HALT)) {
        ehci_state_advqueue(q);
    }
    ehci_set_state(s, q->async, state);
    return true;
}

// Takes a packet down according to its stage. After a write-back ehci_execute_complete has set the
// stage to NONE, so the nested call from ehci_state_writeback only unlinks and deletes. The
// pointer is dead for the caller on return, whichever path was taken.
void ehci_free_packet(EHCIPacket *p)
{
    if (p->async == EHCI_ASYNC_FINISHED && !(p->queue->qh.token & QTD_TOKEN_HALT)) {
        if (ehci_writeback_finished(p)) {
            // The write-back freed the packet.
            return;
        }
        // Not written back: dropped as a packet set up but not executed.
        p->async = EHCI_ASYNC_INITIALIZED;
    }
    trace_usb_ehci_packet_action(p->queue, p, "free");
    // The device has to let go of the packet before its buffers are unmapped below.
    if (p->async == EHCI_ASYNC_INFLIGHT) {
        usb_cancel_packet(&p->packet);
    }
    // A halted queue skips the write-back above, so a transfer that had completed behind the
    // failed one is lost and gets logged.
    if (p->async == EHCI_ASYNC_FINISHED && p->packet.status == USB_RET_SUCCESS) {
        zuvo_log_mask(LOG_GUEST_ERROR, "EHCI: Dropping completed packet from halted %s ep %02X\n",
                      (p->pid == USB_TOKEN_IN) ? "in" : "out",
                      get_field(p->queue->qh.epchar, QH_EPCHAR_EP));
    }
    if (p->async != EHCI_ASYNC_NONE) {
        usb_packet_unmap(&p->packet, &p->sgl);
        zuvo_sglist_destroy(&p->sgl);
    }
    ZTAILQ_REMOVE(&p->queue->packets, p, next);
    usb_packet_cleanup(&p->packet);
    delete p;
}

// Starts with a zeroed QH copy and no device; ehci_state_fetchqh fills in both. The list of the
// matching schedule owns the queue until ehci_free_queue takes it out.
EHCIQueue *ehci_alloc_queue(EHCIState *s, uint64_t addr, int async)
{
    EHCIQueueHead *head = async ? &s->aqueues : &s->pqueues;
    EHCIQueue *q = new EHCIQueue{};
    q->ehci = s;
    q->qhaddr = addr;
    q->async = async;
    ZTAILQ_INIT(&q->packets);
    ZTAILQ_INSERT_HEAD(head, q, next);
    trace_usb_ehci_queue_action(q, "alloc");
    return q;
}

// Cancelling comes first, because ehci_cancel_queue still needs dev and last_pid to tell the
// endpoint that its queue stopped. The return value is the number of packets dropped, which lets
// the caller tell a busy queue from an idle one.
int ehci_reset_queue(EHCIQueue *q)
{
    trace_usb_ehci_queue_action(q, "reset");
    int packets = ehci_cancel_queue(q);
    q->dev = nullptr;
    q->qtdaddr = 0;
    q->last_pid = 0;
    return packets;
}

// Queues are told apart by the guest address of their queue head. ehci_state_fetchqh allocates
// only when this finds nothing, so an address has at most one queue in each schedule.
EHCIQueue *ehci_find_queue_by_qh(EHCIState *s, uint64_t addr, int async)
{
    EHCIQueueHead *head = async ? &s->aqueues : &s->pqueues;
    EHCIQueue *q;
    ZTAILQ_FOREACH(q, head, next)
    {
        if (addr == q->qhaddr) {
            return q;
        }
    }
    return nullptr;
}

// ---- Transfers ----

void ehci_flush_qh(EHCIQueue *q)
{
    EHCIState *s = q->ehci;
    // current_qtd, next_qtd, altnext_qtd, token and 5 buffer pages make 9 dwords, or 14 with the
    // upper halves. The link and endpoint fields in front of them belong to the guest and are not
    // written.
    int words = s->caps_64bit_addr ? 14 : 9;
    (void)put_dwords(s, q->qhaddr + offsetof(EHCIqh, current_qtd), &q->qh.current_qtd, words);
}

// Turns the qTD's buffer pages into a scatter list. Only the first page used has an offset: 1000
// bytes at offset 3840 become 256 bytes from that page and 744 from the start of the next. On
// failure the list is already destroyed, so the caller must not destroy it again.
bool ehci_init_transfer(EHCIPacket *p)
{
    EHCIState *s = p->queue->ehci;
    uint32_t cpage = get_field(p->qtd.token, QTD_TOKEN_CPAGE);
    uint32_t bytes = get_field(p->qtd.token, QTD_TOKEN_TBYTES);
    uint32_t offset = p->qtd.bufptr[0] & ~QTD_BUFPTR_MASK;
    zuvo_sglist_init(&p->sgl, s->device, 5, s->as);
    while (bytes > 0) {
        // A qTD has five page pointers, 0 to 4. The check sits inside the loop because a transfer
        // may start on a valid page and run past the last one; a transfer of zero bytes never
        // looks at cpage.
        if (cpage > 4) {
            zuvo_log_mask(LOG_GUEST_ERROR, "cpage out of range (%u)\n", cpage);
            zuvo_sglist_destroy(&p->sgl);
            return false;
        }
        uint64_t page = p->qtd.bufptr[cpage] & QTD_BUFPTR_MASK;
        if (s->caps_64bit_addr) {
            page |= (uint64_t)p->qtd.bufptr_hi[cpage] << 32;
        }
        page += offset;
        uint32_t plen = bytes;
        if (plen > 4096 - offset) {
            plen = 4096 - offset;
            offset = 0;
            cpage++;
        }
        zuvo_sglist_add(&p->sgl, page, plen);
        bytes -= plen;
    }
    return true;
}

void ehci_finish_transfer(EHCIQueue *q, int len)
{
    if (len > 0) {
        // Update the current page and offset to what the device moved.
        uint32_t cpage = get_field(q->qh.token, QTD_TOKEN_CPAGE);
        uint32_t offset = q->qh.bufptr[0] & ~QTD_BUFPTR_MASK;
        // With offset 3840 and 1000 bytes moved the sum is 4840, so the page index goes up by 1
        // and the new offset is 744.
        offset += (uint32_t)len;
        cpage += offset >> QTD_BUFPTR_SH;
        offset &= ~QTD_BUFPTR_MASK;
        set_field(&q->qh.token, cpage, QTD_TOKEN_CPAGE);
        q->qh.bufptr[0] &= QTD_BUFPTR_MASK;
        q->qh.bufptr[0] |= offset;
    }
}

// Folds the result of the head packet into the cached QH: error bits, bytes left, buffer position
// and data toggle. Guest memory is not touched here; ehci_flush_qh and ehci_state_writeback carry
// the result there. The packet list must not be empty.
void ehci_execute_complete(EHCIQueue *q)
{
    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    EHCIState *s = q->ehci;
    uint32_t tbytes;

    trace_usb_ehci_execute_complete(q->qhaddr, q->qh.next, q->qtdaddr, p->packet.status,
                                    p->packet.actual_length);

    switch (p->packet.status) {
    case USB_RET_SUCCESS:
        break;
    // Halt keeps the queue from running until the guest clears it, and a CERR of 0 tells the
    // driver that the retries are used up.
    case USB_RET_IOERROR:
    case USB_RET_NODEV:
        q->qh.token |= (QTD_TOKEN_HALT | QTD_TOKEN_XACTERR);
        set_field(&q->qh.token, 0, QTD_TOKEN_CERR);
        ehci_raise_irq(s, USBSTS_ERRINT);
        break;
    // CERR is left as it was, which lets a driver tell a stall from a transaction error.
    case USB_RET_STALL:
        q->qh.token |= QTD_TOKEN_HALT;
        ehci_raise_irq(s, USBSTS_ERRINT);
        break;
    case USB_RET_NAK:
        // Returning early leaves the buffers mapped and Active set, so ehci_execute can submit the
        // same packet again without a new setup.
        set_field(&q->qh.altnext_qtd, 0, QH_ALTNEXT_NAKCNT);
        // Still set up, tried again on a later walk.
        p->async = EHCI_ASYNC_INITIALIZED;
        return;
    case USB_RET_BABBLE:
        q->qh.token |= (QTD_TOKEN_HALT | QTD_TOKEN_BABBLE);
        ehci_raise_irq(s, USBSTS_ERRINT);
        break;
    default:
        // No device answers so; it ends like a transaction error.
        zuvo_log_mask(LOG_GUEST_ERROR, "USB invalid response %d\n", p->packet.status);
        q->qh.token |= (QTD_TOKEN_HALT | QTD_TOKEN_XACTERR);
        set_field(&q->qh.token, 0, QTD_TOKEN_CERR);
        ehci_raise_irq(s, USBSTS_ERRINT);
        break;
    }

    // An IN transfer of 512 bytes that receives 100 leaves 412 here. That remainder is what later
    // sends ehci_state_advqueue to the alternate qTD. Any other direction counts as fully moved
    // and leaves 0.
    tbytes = get_field(q->qh.token, QTD_TOKEN_TBYTES);
    if (tbytes && p->pid == USB_TOKEN_IN) {
        uint32_t len = p->packet.actual_length > 0 ? (uint32_t)p->packet.actual_length : 0;
        tbytes = len < tbytes ? tbytes - len : 0;
        if (tbytes) {
            // A short packet ends the transfer with an interrupt.
            ehci_raise_irq(s, USBSTS_INT);
            if (q->async) {
                s->int_req_by_async = true;
            }
        }
    } else {
        tbytes = 0;
    }
    trace_usb_ehci_qh_tbytes(tbytes);
    set_field(&q->qh.token, tbytes, QTD_TOKEN_TBYTES);

    ehci_finish_transfer(q, p->packet.actual_length);
    usb_packet_unmap(&p->packet, &p->sgl);
    zuvo_sglist_destroy(&p->sgl);
    // The mapping is gone, and NONE keeps ehci_free_packet from undoing it a second time.
    p->async = EHCI_ASYNC_NONE;

    // Failed transfers come through here as well and lose Active like completed ones; only a NAK
    // has returned before this point.
    q->qh.token ^= QTD_TOKEN_DTOGGLE;
    q->qh.token &= ~QTD_TOKEN_ACTIVE;

    if (q->qh.token & QTD_TOKEN_IOC) {
        ehci_raise_irq(s, USBSTS_INT);
        if (q->async) {
            s->int_req_by_async = true;
        }
    }
}

// Hands P to the device: 1 when handed, -1 when the qTD cannot be carried
// out (a processing error of the walk).
int ehci_execute(EHCIPacket *p, const char *action)
{
    EHCIQueue *q = p->queue;
    EHCIState *s = q->ehci;

    assert(p->async == EHCI_ASYNC_NONE || p->async == EHCI_ASYNC_INITIALIZED);

    if (!(p->qtd.token & QTD_TOKEN_ACTIVE)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "Attempting to execute inactive qtd\n");
        return -1;
    }
    if (get_field(p->qtd.token, QTD_TOKEN_TBYTES) > BUFF_SIZE) {
        ehci_trace_guest_bug(s, "guest requested more bytes than allowed");
        return -1;
    }
    // last_pid still names the previous direction here, which ehci_queue_stopped needs to find the
    // right endpoint; it is overwritten further down.
    if (!ehci_verify_pid(q, &p->qtd)) {
        ehci_queue_stopped(q); // Mark the ep in the previous direction stopped.
    }
    int pid = ehci_get_pid(&p->qtd);
    int endp = (int)get_field(q->qh.epchar, QH_EPCHAR_EP);
    if (endp != 0 && pid != USB_TOKEN_IN && pid != USB_TOKEN_OUT) {
        // SETUP (or no valid PID) goes to control endpoints only.
        zuvo_log_mask(LOG_GUEST_ERROR, "ehci: PID 0x%02x on endpoint %d\n", pid, endp);
        return -1;
    }
    p->pid = pid;
    q->last_pid = pid;
    USBEndpoint *ep = usb_ep_get(q->dev, p->pid, endp);

    // Only a fresh packet is set up and mapped. One that was NAK'd kept both and goes straight
    // back to the device.
    if (p->async == EHCI_ASYNC_NONE) {
        if (!ehci_init_transfer(p)) {
            return -1;
        }
        // With a usable alternate qTD, a short IN changes which qTD comes next. The packet is
        // therefore flagged so that the device does not simply run on with what is queued behind
        // it.
        bool spd = (p->pid == USB_TOKEN_IN && !NLPTR_TBIT_SET(p->qtd.altnext));
        usb_packet_setup(&p->packet, p->pid, ep, 0, p->qtdaddr, spd,
                         (p->qtd.token & QTD_TOKEN_IOC) != 0);
        // The stage is still NONE when mapping fails, so ehci_free_packet will not clean up the
        // list and it has to be destroyed here.
        if (usb_packet_map(&p->packet, &p->sgl)) {
            zuvo_sglist_destroy(&p->sgl);
            return -1;
        }
        p->async = EHCI_ASYNC_INITIALIZED;
    }

    trace_usb_ehci_packet_action(p->queue, p, action);
    usb_handle_packet(q->dev, &p->packet);
    trace_usb_ehci_packet_submit(q->qhaddr, q->qh.next, q->qtdaddr, p->pid,
                                 (uint32_t)p->packet.iov.size, endp, p->packet.status,
                                 p->packet.actual_length);

    if (p->packet.actual_length > BUFF_SIZE) {
        zuvo_log_mask(LOG_GUEST_ERROR, "ret from usb_handle_packet > BUFF_SIZE\n");
        return -1;
    }
    return 1;
}

// Isochronous transactions of one iTD on the controller's own packet.
int ehci_process_itd(EHCIState *ehci, EHCIitd *itd, uint64_t addr)
{
    uint32_t dir = itd->bufptr[1] & ITD_BUFPTR_DIRECTION;
    uint8_t devaddr = (uint8_t)get_field(itd->bufptr[0], ITD_BUFPTR_DEVADDR);
    int endp = (int)get_field(itd->bufptr[0], ITD_BUFPTR_EP);
    uint32_t maxpkt = get_field(itd->bufptr[1], ITD_BUFPTR_MAXPKT);
    uint32_t mult = get_field(itd->bufptr[2], ITD_BUFPTR_MULT);
    // This is the most that one transaction slot may carry: a packet size of 1024 with a
    // multiplier of 3 allows 3072 bytes, and a longer length is cut to that.
    uint32_t max = maxpkt * mult;

    ehci->periodic_sched_active = PERIODIC_ACTIVE;
    USBDevice *dev = ehci_find_device(ehci, devaddr);

    for (int i = 0; i < 8; i++) {
        // Each slot stands for one microframe, but the active slots of the whole frame are handled
        // in this one pass.
        if (!(itd->transact[i] & ITD_XACT_ACTIVE)) {
            continue;
        }
        uint32_t pg = get_field(itd->transact[i], ITD_XACT_PGSEL);
        uint32_t off = itd->transact[i] & ITD_XACT_OFFSET_MASK;
        uint32_t len = get_field(itd->transact[i], ITD_XACT_LENGTH);
        if (len > max) {
            len = max;
        }
        // An iTD has seven page pointers, 0 to 6. The -1 makes ehci_advance_state reset the
        // controller.
        if (pg > 6) {
            return -1;
        }
        uint64_t ptr1 = itd->bufptr[pg] & ITD_BUFPTR_MASK;
        if (ehci->caps_64bit_addr) {
            ptr1 |= (uint64_t)itd->bufptr_hi[pg] << 32;
        }
        zuvo_sglist_init(&ehci->isgl, ehci->device, 2, ehci->as);
        // Offset and length are each below 4096, so two pages are enough. Offset 4000 with length
        // 200 reaches 4200: 104 bytes go to the next page and 96 stay in this one.
        if (off + len > 4096) {
            // The transfer crosses into the next page.
            if (pg == 6) {
                zuvo_sglist_destroy(&ehci->isgl);
                return -1;
            }
            uint64_t ptr2 = itd->bufptr[pg + 1] & ITD_BUFPTR_MASK;
            if (ehci->caps_64bit_addr) {
                ptr2 |= (uint64_t)itd->bufptr_hi[pg + 1] << 32;
            }
            uint32_t len2 = off + len - 4096;
            uint32_t len1 = len - len2;
            zuvo_sglist_add(&ehci->isgl, ptr1 + off, len1);
            zuvo_sglist_add(&ehci->isgl, ptr2, len2);
        } else {
            zuvo_sglist_add(&ehci->isgl, ptr1 + off, len);
        }

        int pid = dir ? USB_TOKEN_IN : USB_TOKEN_OUT;
        USBEndpoint *ep = dev ? usb_ep_get(dev, pid, endp) : nullptr;
        // The first two branches never set up a packet. They store a status and a length in
        // ipacket, so that the code below can report them like a real result.
        if (!dev) {
            ehci_trace_guest_bug(ehci, "no device found");
            ehci->ipacket.status = USB_RET_NODEV;
            ehci->ipacket.actual_length = 0;
        } else if (ep->type != USB_ENDPOINT_XFER_ISOC) {
            trace_usb_ehci_log("ISOCH: attempt to address non-iso endpoint");
            ehci->ipacket.status = USB_RET_NAK;
            ehci->ipacket.actual_length = 0;
        } else {
            usb_packet_setup(&ehci->ipacket, pid, ep, 0, addr, false,
                             (itd->transact[i] & ITD_XACT_IOC) != 0);
            if (usb_packet_map(&ehci->ipacket, &ehci->isgl)) {
                zuvo_sglist_destroy(&ehci->isgl);
                return -1;
            }
            usb_handle_packet(dev, &ehci->ipacket);
            if (usb_packet_is_inflight(&ehci->ipacket)) {
                // Isochronous transfers complete at once or not at all.
                usb_cancel_packet(&ehci->ipacket);
                ehci->ipacket.status = USB_RET_IOERROR;
                ehci->ipacket.actual_length = 0;
            }
            usb_packet_unmap(&ehci->ipacket, &ehci->isgl);
        }
        zuvo_sglist_destroy(&ehci->isgl);

        switch (ehci->ipacket.status) {
        case USB_RET_SUCCESS:
            break;
        default:
            zuvo_log_mask(LOG_GUEST_ERROR, "Unexpected iso usb result: %d\n", ehci->ipacket.status);
            [[fallthrough]];
        case USB_RET_IOERROR:
        case USB_RET_NODEV:
            // 3.3.2: XACTERR is only allowed on IN transactions.
            if (dir) {
                itd->transact[i] |= ITD_XACT_XACTERR;
                ehci_raise_irq(ehci, USBSTS_ERRINT);
            }
            break;
        case USB_RET_BABBLE:
            itd->transact[i] |= ITD_XACT_BABBLE;
            ehci_raise_irq(ehci, USBSTS_ERRINT);
            break;
        case USB_RET_NAK:
            // No data for us: the length field says 0.
            ehci->ipacket.actual_length = 0;
            break;
        }
        // The length field is reported by direction: what is left for OUT, what arrived for IN. If
        // 600 of 1000 bytes moved, it becomes 400 for OUT and 600 for IN.
        uint32_t actual =
            ehci->ipacket.actual_length > 0 ? (uint32_t)ehci->ipacket.actual_length : 0;
        if (!dir) {
            set_field(&itd->transact[i], len > actual ? len - actual : 0, ITD_XACT_LENGTH);
        } else {
            set_field(&itd->transact[i], actual, ITD_XACT_LENGTH);
        }
        if (itd->transact[i] & ITD_XACT_IOC) {
            ehci_raise_irq(ehci, USBSTS_INT);
        }
        itd->transact[i] &= ~ITD_XACT_ACTIVE;
    }
    return 0;
}

// ---- The states ----

// Looks for the head of the reclamation list, starting at ASYNCLISTADDR.
int ehci_state_waitlisthead(EHCIState *ehci, int async)
{
    EHCIqh qh = {};
    uint32_t entry = ehci->asynclistaddr;

    // Set reclamation flag at start of event (4.8.6).
    if (async) {
        set_usbsts_rec(ehci, true);
    }
    // This consumes the seen marks of the previous walk, so that ehci_state_fetchqh can use them
    // to notice a loop in the new one.
    ehci_queues_rip_unused(ehci, async);

    // Find the head of the list (4.9.1.1).
    for (int i = 0; i < MAX_QH; i++) {
        uint64_t addr = desc_addr(ehci, entry);
        // A failed read leaves the state at WAITLISTHEAD; ehci_advance_state turns it into ACTIVE
        // when the walk ends, so the next run starts over.
        if (!get_dwords(ehci, addr, (uint32_t *)&qh, qh_words(ehci))) {
            return 0;
        }
        ehci_trace_qh(nullptr, addr, &qh);
        if (qh.epchar & QH_EPCHAR_H) {
            // The queue head type is put in by hand, because ASYNCLISTADDR need not carry type
            // bits and ehci_state_fetchentry refuses other types on this list.
            set_fetch_addr(ehci, async, link_addr(ehci, NLPTR_GET(entry) | (NLPTR_TYPE_QH << 1)));
            ehci_set_state(ehci, async, EST_FETCHENTRY);
            return 1;
        }
        // A list that comes back to its start without showing a head ends the search early; a loop
        // that bypasses the start runs into the MAX_QH limit instead.
        entry = qh.next;
        if (entry == ehci->asynclistaddr) {
            break;
        }
    }
    // No head found: the schedule stays active, nothing is transferred.
    ehci_set_state(ehci, async, EST_ACTIVE);
    return 0;
}

// Picks the handler from the type bits of the fetch address. The T bit is the normal end of a list
// and stops the walk with 0, while a type that cannot be handled gives -1 and so resets the
// controller.
int ehci_state_fetchentry(EHCIState *ehci, int async)
{
    uint64_t entry = get_fetch_addr(ehci, async);
    if (NLPTR_TBIT_SET((uint32_t)entry)) {
        ehci_set_state(ehci, async, EST_ACTIVE);
        return 0;
    }
    // Only queue heads belong on the asynchronous list (4.8).
    if (async && NLPTR_TYPE_GET((uint32_t)entry) != NLPTR_TYPE_QH) {
        zuvo_log_mask(LOG_GUEST_ERROR, "non queue head request in async schedule\n");
        return -1;
    }
    switch (NLPTR_TYPE_GET((uint32_t)entry)) {
    case NLPTR_TYPE_QH:
        ehci_set_state(ehci, async, EST_FETCHQH);
        return 1;
    case NLPTR_TYPE_ITD:
        ehci_set_state(ehci, async, EST_FETCHITD);
        return 1;
    case NLPTR_TYPE_STITD:
        ehci_set_state(ehci, async, EST_FETCHSITD);
        return 1;
    default:
        // Frame span traversal nodes are not carried out.
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "FETCHENTRY: entry at %llx is of type %llu which is not supported yet\n",
                      (unsigned long long)entry,
                      (unsigned long long)NLPTR_TYPE_GET((uint32_t)entry));
        return -1;
    }
}

EHCIQueue *ehci_state_fetchqh(EHCIState *ehci, int async)
{
    uint64_t entry = get_fetch_addr(ehci, async) & ~0x1full;
    EHCIQueue *q = ehci_find_queue_by_qh(ehci, entry, async);
    if (!q) {
        q = ehci_alloc_queue(ehci, entry, async);
    }

    // The mark is cleared by ehci_queues_rip_unused, at the start of an async walk and at the end
    // of a periodic one. A second visit before that means that the same walk came back here.
    q->seen++;
    if (q->seen > 1) {
        // The walk has gone round the list.
        ehci_set_state(ehci, async, EST_ACTIVE);
        return nullptr;
    }

    EHCIqh qh = {};
    if (!get_dwords(ehci, entry, (uint32_t *)&qh, qh_words(ehci))) {
        return nullptr;
    }
    ehci_trace_qh(q, entry, &qh);

    // The guest may have re-used the QH for another endpoint or moved its
    // queue; what was in flight for the old one goes.
    if (!ehci_verify_qh(q, &qh)) {
        if (ehci_reset_queue(q) > 0) {
            ehci_trace_guest_bug(ehci, "guest updated active QH");
        }
    }
    // The copy is refreshed even when the check passed, because ehci_verify_qh leaves out fields
    // such as the horizontal link, and those may have changed.
    q->qh = qh;

    q->transact_ctr = (int)get_field(q->qh.epcap, QH_EPCAP_MULT);
    if (q->transact_ctr == 0) { // Guest bug in some versions of Windows.
        q->transact_ctr = 4;
    }

    // The device is cached across walks and forgotten by ehci_reset_queue. While none is found,
    // each visit looks again, so a device that appears later is picked up.
    if (q->dev == nullptr) {
        q->dev = ehci_find_device(ehci, (uint8_t)get_field(q->qh.epchar, QH_EPCHAR_DEVADDR));
    }

    if (async && (q->qh.epchar & QH_EPCHAR_H)) {
        // EHCI 4.8.3: the head of the reclamation list ends the walk when
        // no transfer happened since the last time round.
        if (ehci->usbsts & USBSTS_REC) {
            set_usbsts_rec(ehci, false);
        } else {
            trace_usb_ehci_fetchqh_reclaim_done(entry);
            ehci_set_state(ehci, async, EST_ACTIVE);
            return nullptr;
        }
    }

    if (entry != desc_addr(ehci, q->qh.next)) {
        trace_usb_ehci_fetchqh_dbg(entry, (bool)(q->qh.epchar & QH_EPCHAR_H),
                                   (bool)(q->qh.token & QTD_TOKEN_HALT),
                                   (bool)(q->qh.token & QTD_TOKEN_ACTIVE), q->qh.next);
    }

    // A halted queue is passed over. With Active set and a usable current_qtd, the transfer
    // already in the overlay goes on; otherwise the next qTD has to be found first.
    if (q->qh.token & QTD_TOKEN_HALT) {
        ehci_set_state(ehci, async, EST_HORIZONTALQH);
    } else if ((q->qh.token & QTD_TOKEN_ACTIVE) && !NLPTR_TBIT_SET(q->qh.current_qtd) &&
               q->qh.current_qtd != 0) {
        q->qtdaddr = desc_addr(ehci, q->qh.current_qtd);
        ehci_set_state(ehci, async, EST_FETCHQTD);
    } else {
        // EHCI spec version 1.0 Section 4.10.2
        ehci_set_state(ehci, async, EST_ADVANCEQUEUE);
    }
    return q;
}

int ehci_state_fetchitd(EHCIState *ehci, int async)
{
    uint64_t entry = get_fetch_addr(ehci, async) & ~0x1full;
    // The link, 8 transaction slots and 7 buffer pages make 16 dwords; 7 upper halves bring that
    // to 23.
    int words = ehci->caps_64bit_addr ? 23 : 16;
    EHCIitd itd = {};
    if (!get_dwords(ehci, entry, (uint32_t *)&itd, words)) {
        return -1;
    }
    ehci_trace_itd(entry, &itd);
    // Results are collected in the local copy and reach guest memory only with the write below, so
    // an error on the way leaves the guest's iTD as it was.
    if (ehci_process_itd(ehci, &itd, entry) != 0) {
        return -1;
    }
    (void)put_dwords(ehci, entry, (uint32_t *)&itd, words);
    set_fetch_addr(ehci, async, link_addr(ehci, itd.next));
    ehci_set_state(ehci, async, EST_FETCHENTRY);
    return 1;
}

int ehci_state_fetchsitd(EHCIState *ehci, int async)
{
    uint64_t entry = get_fetch_addr(ehci, async) & ~0x1full;
    EHCIsitd sitd = {};
    if (!get_dwords(ehci, entry, (uint32_t *)&sitd, sizeof(EHCIsitd) / sizeof(uint32_t))) {
        return 0;
    }
    trace_usb_ehci_sitd(entry, sitd.next, (bool)(sitd.results & SITD_RESULTS_ACTIVE));
    if (sitd.results & SITD_RESULTS_ACTIVE) {
        // Split transactions are not carried out.
        warn_report("Skipping active siTD");
    }
    // The siTD itself is not written, so an active one stays active in guest memory, and the walk
    // goes on with the entry after it.
    set_fetch_addr(ehci, async, link_addr(ehci, sitd.next));
    ehci_set_state(ehci, async, EST_FETCHENTRY);
    return 1;
}

// Section 4.10.2 - paragraph 3.
int ehci_state_advqueue(EHCIQueue *q)
{
    EHCIState *s = q->ehci;
    // A short packet left bytes over: continue at the alternate qTD.
    if ((q->qh.token & QTD_TOKEN_TBYTES_MASK) != 0 && !NLPTR_TBIT_SET(q->qh.altnext_qtd)) {
        // The low bits of altnext_qtd hold the NAK counter in a queue head; desc_addr strips them
        // before the pointer is used as an address.
        q->qtdaddr = desc_addr(s, q->qh.altnext_qtd);
        ehci_set_state(s, q->async, EST_FETCHQTD);
    } else if (!NLPTR_TBIT_SET(q->qh.next_qtd)) {
        q->qtdaddr = desc_addr(s, q->qh.next_qtd);
        ehci_set_state(s, q->async, EST_FETCHQTD);
    } else {
        // No more qTDs on this queue.
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
    }
    return 1;
}

int ehci_fill_queue(EHCIPacket *p);

// Section 4.10.2 - paragraph 4.
int ehci_state_fetchqtd(EHCIQueue *q)
{
    EHCIState *s = q->ehci;
    EHCIqtd qtd = {};
    int again = 1;

    // A failed read ends only this walk: 0 stops the loop without the controller reset that -1
    // would cause.
    if (!get_qtd(s, q->qtdaddr, &qtd)) {
        return 0;
    }
    ehci_trace_qtd(q, q->qtdaddr, &qtd);

    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    // The packets behind the first were queued on the strength of the old list, so the whole queue
    // is dropped and not just this packet. Clearing p lets the code below start again from the qTD
    // as it is now.
    if (p && !ehci_verify_qtd(p, &qtd)) {
        ehci_cancel_queue(q);
        if (qtd.token & QTD_TOKEN_ACTIVE) {
            ehci_trace_guest_bug(s, "guest updated active qTD");
        }
        p = nullptr;
    } else if (p) {
        // The reread qTD may carry a new next link where the old one was terminated. Storing it
        // lets ehci_fill_queue follow the guest's addition when this is also the last packet.
        p->qtd = qtd;
        ehci_qh_do_overlay(q);
    }

    if (!(qtd.token & QTD_TOKEN_ACTIVE)) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
    } else if (p) {
        switch (p->async) {
        case EHCI_ASYNC_NONE:
        case EHCI_ASYNC_INITIALIZED:
            // Not yet executed, or NAK'd: execute it (again).
            ehci_set_state(s, q->async, EST_EXECUTE);
            break;
        case EHCI_ASYNC_INFLIGHT:
            // Check whether more qTDs can be queued behind it.
            again = ehci_fill_queue(ZTAILQ_LAST(&q->packets));
            ehci_set_state(s, q->async, EST_HORIZONTALQH);
            break;
        case EHCI_ASYNC_FINISHED:
            // Completed asynchronously: write it back.
            ehci_set_state(s, q->async, EST_EXECUTING);
            break;
        }
    } else if (q->dev == nullptr) {
        ehci_trace_guest_bug(s, "no device attached to queue");
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
    } else {
        // The packet list is empty at this point, either from the start or through the cancel
        // above, so the new packet becomes the head that ehci_state_execute works on.
        p = ehci_alloc_packet(q);
        p->qtdaddr = q->qtdaddr;
        p->qtd = qtd;
        ehci_set_state(s, q->async, EST_EXECUTE);
    }
    return again;
}

int ehci_state_horizqh(EHCIQueue *q)
{
    EHCIState *s = q->ehci;
    // The link is compared with its type bits, just as the fetch address is stored. A queue head
    // that links to itself is the only one on its list, so the walk ends instead of visiting it
    // again.
    uint64_t nlptr = link_addr(s, q->qh.next);
    if (nlptr != get_fetch_addr(s, q->async)) {
        set_fetch_addr(s, q->async, nlptr);
        ehci_set_state(s, q->async, EST_FETCHENTRY);
        return 1;
    }
    ehci_set_state(s, q->async, EST_ACTIVE);
    return 0;
}

// Queues the active qTDs after P's at the device, as far as they go.
int ehci_fill_queue(EHCIPacket *p)
{
    // Taken before the loop reuses p, because the flush at the end is meant for the endpoint of
    // the packet that the caller passed in.
    USBEndpoint *ep = p->packet.ep;
    EHCIQueue *q = p->queue;
    EHCIState *s = q->ehci;
    EHCIqtd qtd = p->qtd;

    // Two limits apply: n bounds what one call adds, and the count over the packet list bounds
    // what the queue holds across calls. With 255 packets queued one more fits; with 256 the loop
    // leaves.
    for (int n = 0; !NLPTR_TBIT_SET(qtd.next) && n < kMaxFillPackets; n++) {
        uint64_t qtdaddr = desc_addr(s, qtd.next);
        // A circular list: stop at a qTD already queued.  A queue holds
        // at most so many packets, whatever the guest chained up.
        EHCIPacket *e;
        int queued = 0;
        ZTAILQ_FOREACH(e, &q->packets, next)
        {
            if (e->qtdaddr == qtdaddr || ++queued >= kMaxFillPackets) {
                goto leave;
            }
        }
        if (!get_qtd(s, qtdaddr, &qtd)) {
            return -1;
        }
        ehci_trace_qtd(q, qtdaddr, &qtd);
        if (!(qtd.token & QTD_TOKEN_ACTIVE)) {
            break;
        }
        if (!ehci_verify_pid(q, &qtd)) {
            ehci_trace_guest_bug(s, "guest queued token with wrong pid");
            break;
        }
        p = ehci_alloc_packet(q);
        p->qtdaddr = qtdaddr;
        p->qtd = qtd;
        if (ehci_execute(p, "queue") == -1) {
            return -1;
        }
        if (p->packet.status != USB_RET_ASYNC) {
            // Answered at once after all: the walk completes it when it
            // gets there.
            p->async = EHCI_ASYNC_FINISHED;
            // Nothing more is queued behind an answered packet, since its result may halt the
            // queue or send it to the alternate qTD.
            break;
        }
        p->async = EHCI_ASYNC_INFLIGHT;
    }
leave:
    // The normal ends of the loop come here too, so the device gets its flush even when no packet
    // was added; the error returns skip it.
    usb_device_flush_ep_queue(q->dev, ep);
    return 1;
}

int ehci_state_execute(EHCIQueue *q)
{
    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    EHCIState *s = q->ehci;
    // The head packet must belong to the current qTD; if not, the queue is passed over for this
    // walk.
    if (!p || p->qtdaddr != q->qtdaddr) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
        return 1;
    }
    // The QH in guest memory names the running qTD before the device sees the packet. If that
    // write fails, the walk is given up with nothing submitted.
    if (ehci_qh_do_overlay(q) != 0) {
        return 0;
    }
    // 4.10.3, bottom of page 82: go horizontal once the transaction
    // counter is used up.
    if (!q->async && q->transact_ctr == 0) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
        return 1;
    }
    if (q->async) {
        set_usbsts_rec(s, true);
    }
    int again = ehci_execute(p, "process");
    if (again == -1) {
        return -1;
    }
    // The device will answer later. The horizontal state is set before any filling, so the walk
    // moves on to the next queue head while this transfer is pending.
    if (p->packet.status == USB_RET_ASYNC) {
        ehci_flush_qh(q);
        trace_usb_ehci_packet_action(p->queue, p, "async");
        p->async = EHCI_ASYNC_INFLIGHT;
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
        return q->async ? ehci_fill_queue(p) : 1;
    }
    ehci_set_state(s, q->async, EST_EXECUTING);
    return 1;
}

int ehci_state_executing(EHCIQueue *q)
{
    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    EHCIState *s = q->ehci;
    if (!p || p->qtdaddr != q->qtdaddr) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
        return 1;
    }
    ehci_execute_complete(q);

    // 4.10.3
    if (!q->async && q->transact_ctr > 0) {
        q->transact_ctr--;
    }
    // 4.10.5: a NAK leaves the qTD where it is.
    if (p->packet.status == USB_RET_NAK) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
    } else {
        ehci_set_state(s, q->async, EST_WRITEBACK);
    }
    // The flush covers both outcomes, so the guest sees the cleared NAK counter as well as a
    // finished result. It comes before the qTD itself is written in the write-back state.
    ehci_flush_qh(q);
    return 1;
}

// Copies the result from the overlay into the qTD, the buffer offset first and the token after it.
// The token is what clears Active, so a guest that sees the qTD as done finds the offset already
// in place.
int ehci_state_writeback(EHCIQueue *q)
{
    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    EHCIState *s = q->ehci;
    if (!p || p->qtdaddr != q->qtdaddr) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
        return 1;
    }
    // The overlay's offset and token go back into the qTD.
    (void)put_dwords(s, p->qtdaddr + 12, &q->qh.bufptr[0], 1);
    (void)put_dwords(s, p->qtdaddr + 8, &q->qh.token, 1);
    // The stage has been NONE since ehci_execute_complete, so this call neither unmaps again nor
    // comes back into the write-back path. p must not be used below.
    ehci_free_packet(p);

    // Advancing at once instead of going horizontal, unless the qTD
    // ended with an error.
    if (q->qh.token & QTD_TOKEN_HALT) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
    } else {
        ehci_set_state(s, q->async, EST_ADVANCEQUEUE);
    }
    return 1;
}

// Runs the state machine of one schedule until a state stops it.
void ehci_advance_state(EHCIState *ehci, int async)
{
    EHCIQueue *q = nullptr;
    int itd_count = 0;
    int again;
    int steps = 0;

    do {
        int state = ehci_get_state(ehci, async);
        bool needs_queue = state == EST_ADVANCEQUEUE || state == EST_FETCHQTD ||
                           state == EST_HORIZONTALQH || state == EST_EXECUTE ||
                           state == EST_EXECUTING || state == EST_WRITEBACK;
        // q comes from a FETCHQH step of this same walk. A queue state without it has nothing to
        // work on, so the walk ends.
        if (needs_queue && !q) {
            ehci_set_state(ehci, async, EST_ACTIVE);
            break;
        }
        switch (state) {
        case EST_WAITLISTHEAD:
            again = ehci_state_waitlisthead(ehci, async);
            break;
        case EST_FETCHENTRY:
            again = ehci_state_fetchentry(ehci, async);
            break;
        case EST_FETCHQH:
            q = ehci_state_fetchqh(ehci, async);
            again = q ? 1 : 0;
            break;
        case EST_FETCHITD:
            again = ehci_state_fetchitd(ehci, async);
            itd_count++;
            break;
        case EST_FETCHSITD:
            again = ehci_state_fetchsitd(ehci, async);
            itd_count++;
            break;
        case EST_ADVANCEQUEUE:
            again = ehci_state_advqueue(q);
            break;
        case EST_FETCHQTD:
            again = ehci_state_fetchqtd(q);
            break;
        case EST_HORIZONTALQH:
            again = ehci_state_horizqh(q);
            break;
        case EST_EXECUTE:
            again = ehci_state_execute(q);
            if (async) {
                ehci->async_stepdown = 0;
                ehci->async_worked = true;
            }
            break;
        case EST_EXECUTING:
            if (async) {
                ehci->async_stepdown = 0;
                ehci->async_worked = true;
            }
            again = ehci_state_executing(q);
            break;
        case EST_WRITEBACK:
            again = ehci_state_writeback(q);
            if (!async) {
                ehci->periodic_sched_active = PERIODIC_ACTIVE;
            }
            break;
        default:
            ehci_set_state(ehci, async, EST_ACTIVE);
            again = 0;
            break;
        }

        // Negative results and too many iTDs or siTDs in one walk both end in a controller reset.
        // The early return matters: neither q nor the state is touched after it.
        if (again < 0 || itd_count > MAX_ITDS) {
            zuvo_log_mask(LOG_GUEST_ERROR, "processing error - resetting ehci HC\n");
            ehci_reset(ehci);
            return;
        }
        // Cut only between transfers: a packet handed to the device is
        // completed and written back in the same walk.
        state = ehci_get_state(ehci, async);
        bool between = state != EST_EXECUTE && state != EST_EXECUTING && state != EST_WRITEBACK;
        // The cut can come later than step 4096: if that step leaves the state at EXECUTE, the
        // walk runs on until the write-back is done.
        if (again && ++steps >= kMaxWalkSteps && between) {
            zuvo_log_mask(LOG_GUEST_ERROR, "ehci: %s schedule walk ended after %d steps\n",
                          async ? "async" : "periodic", steps);
            again = 0;
        }
    } while (again);

    // A walk given up on a DMA error (or cut short) still ends in the
    // active state; the next step starts from there.
    int state = ehci_get_state(ehci, async);
    if (state != EST_ACTIVE && state != EST_INACTIVE) {
        ehci_set_state(ehci, async, EST_ACTIVE);
    }
}
} // namespace

// ---- Entry points ----

int ehci_qh_do_overlay(EHCIQueue *q)
{
    // The packet list must not be empty, as the qTD of the head packet is what gets copied into
    // the overlay.
    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    EHCIState *s = q->ehci;

    // Fields the overlay keeps.
    uint32_t dtoggle = q->qh.token & QTD_TOKEN_DTOGGLE;
    uint32_t ping = q->qh.token & QTD_TOKEN_PING;

    // Only the low 32 bits fit here; desc_addr puts the CTRLDSSEGMENT half back when the pointer
    // is followed.
    q->qh.current_qtd = (uint32_t)p->qtdaddr;
    q->qh.next_qtd = p->qtd.next;
    q->qh.altnext_qtd = p->qtd.altnext;
    q->qh.token = p->qtd.token;

    uint32_t eps = get_field(q->qh.epchar, QH_EPCHAR_EPS);
    // The ping state of a high-speed endpoint carries over from one qTD to the next, so the QH's
    // bit replaces the one just copied from the qTD.
    if (eps == EHCI_QH_EPS_HIGH) {
        q->qh.token &= ~QTD_TOKEN_PING;
        q->qh.token |= ping;
    }
    // The NAK counter shares a dword with altnext_qtd, so it can be reloaded only after that
    // pointer has been assigned.
    uint32_t reload = get_field(q->qh.epchar, QH_EPCHAR_RL);
    set_field(&q->qh.altnext_qtd, reload, QH_ALTNEXT_NAKCNT);

    for (int i = 0; i < 5; i++) {
        q->qh.bufptr[i] = p->qtd.bufptr[i];
        q->qh.bufptr_hi[i] = p->qtd.bufptr_hi[i];
    }
    // Without DTC the toggle runs on from transfer to transfer in the QH. With it each qTD brings
    // its own, as control transfers need.
    if (!(q->qh.epchar & QH_EPCHAR_DTC)) {
        // Preserve the QH's data toggle.
        q->qh.token &= ~QTD_TOKEN_DTOGGLE;
        q->qh.token |= dtoggle;
    }
    // In a queue head these low bits of pages 1 and 2 track split transactions, so whatever the
    // qTD held there is cleared.
    q->qh.bufptr[1] &= ~BUFPTR_CPROGMASK_MASK;
    q->qh.bufptr[2] &= ~BUFPTR_FRAMETAG_MASK;

    int words = s->caps_64bit_addr ? 14 : 9;
    return put_dwords(s, q->qhaddr + offsetof(EHCIqh, current_qtd), &q->qh.current_qtd, words) ? 0
                                                                                               : -1;
}

const char *ehci_state_name(int state)
{
    // Indexed by the distance from EST_INACTIVE, so the 14 names have to stay in the order of the
    // state constants.
    static const char *const names[] = {
        "INACTIVE",    "ACTIVE",   "EXECUTING", "SLEEPING",     "WAITLISTHEAD",
        "FETCH ENTRY", "FETCH QH", "FETCH ITD", "unknown",      "ADVANCEQUEUE",
        "FETCH QTD",   "EXECUTE",  "WRITEBACK", "HORIZONTALQH",
    };
    if (state < EST_INACTIVE || state > EST_HORIZONTALQH) {
        return "unknown";
    }
    return names[state - EST_INACTIVE];
}

// Packets are taken from the head each time, because only the head can still be written back if it
// has finished. The loop ends because each ehci_free_packet call removes the packet it is given.
// The endpoint is told even when the queue was empty.
int ehci_cancel_queue(EHCIQueue *q)
{
    int packets = 0;
    EHCIPacket *p = ZTAILQ_FIRST(&q->packets);
    if (p) {
        trace_usb_ehci_queue_action(q, "cancel");
        do {
            ehci_free_packet(p);
            packets++;
        } while ((p = ZTAILQ_FIRST(&q->packets)) != nullptr);
    }
    ehci_queue_stopped(q);
    return packets;
}

// The warning appears only when packets really had to be cancelled, so idle queues go quietly. q
// is deleted, which is why the callers loop with the SAFE form of the list macro.
void ehci_free_queue(EHCIQueue *q, const char *warn)
{
    EHCIQueueHead *head = q->async ? &q->ehci->aqueues : &q->ehci->pqueues;
    trace_usb_ehci_queue_action(q, "free");
    int cancelled = ehci_cancel_queue(q);
    if (warn && cancelled > 0) {
        ehci_trace_guest_bug(q->ehci, warn);
    }
    ZTAILQ_REMOVE(head, q, next);
    delete q;
}

void ehci_queues_rip_unused(EHCIState *s, int async)
{
    EHCIQueueHead *head = async ? &s->aqueues : &s->pqueues;
    const char *warn = async ? "guest unlinked busy QH" : nullptr;
    // With maxframes at 128 this is 1000000 * 128 * 4 ns, or 512 ms, counted from the last sweep
    // that found the queue marked as seen.
    uint64_t maxage = kFrameTimerNs * s->maxframes * 4;
    EHCIQueue *q, *tmp;
    ZTAILQ_FOREACH_SAFE(q, head, next, tmp)
    {
        // The queue was met since the last sweep: its mark is used up and its age starts again
        // from the last run.
        if (q->seen) {
            q->seen = 0;
            q->ts = s->last_run_ns;
            continue;
        }
        if (s->last_run_ns < q->ts + maxage) {
            continue;
        }
        ehci_free_queue(q, warn);
    }
}

// Depends on the marks left by the walk that has just ended, so it has to run before
// ehci_queues_rip_unused clears them. Age does not count here.
void ehci_queues_rip_unseen(EHCIState *s, int async)
{
    EHCIQueueHead *head = async ? &s->aqueues : &s->pqueues;
    EHCIQueue *q, *tmp;
    ZTAILQ_FOREACH_SAFE(q, head, next, tmp)
    {
        if (!q->seen) {
            ehci_free_queue(q, nullptr);
        }
    }
}

// Afterwards no queue of this schedule points at dev. The other schedule needs a call of its own.
void ehci_queues_rip_device(EHCIState *s, USBDevice *dev, int async)
{
    EHCIQueueHead *head = async ? &s->aqueues : &s->pqueues;
    EHCIQueue *q, *tmp;
    ZTAILQ_FOREACH_SAFE(q, head, next, tmp)
    {
        if (q->dev == dev) {
            ehci_free_queue(q, nullptr);
        }
    }
}

void ehci_queues_rip_all(EHCIState *s, int async)
{
    EHCIQueueHead *head = async ? &s->aqueues : &s->pqueues;
    const char *warn = async ? "guest stopped busy async schedule" : nullptr;
    EHCIQueue *q, *tmp;
    ZTAILQ_FOREACH_SAFE(q, head, next, tmp)
    {
        ehci_free_queue(q, warn);
    }
}

void ehci_async_complete_packet(USBPort *port, USBPacket *packet)
{
    EHCIState *s = static_cast<EHCIState *>(port->opaque);
    // This has to be tested first: a packet of a companion controller is not embedded in an
    // EHCIPacket, so container_of would give a bad pointer for it.
    if (s->portsc[port->index] & PORTSC_POWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->complete(companion, packet);
        return;
    }
    EHCIPacket *p = container_of(packet, EHCIPacket, packet);
    if (p->async != EHCI_ASYNC_INFLIGHT) {
        return;
    }
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        trace_usb_ehci_packet_action(p->queue, p, "remove");
        ehci_free_packet(p);
        return;
    }
    trace_usb_ehci_packet_action(p->queue, p, "wakeup");
    // Only the stage changes here. Guest memory is updated when a later walk reaches the qTD and
    // goes to the executing state.
    p->async = EHCI_ASYNC_FINISHED;
    if (!p->queue->async) {
        s->periodic_sched_active = PERIODIC_ACTIVE;
    }
    zuvo_bh_schedule(s->async_bh);
}

void ehci_advance_async_state(EHCIState *ehci)
{
    const int async = 1;
    switch (ehci_get_state(ehci, async)) {
    case EST_INACTIVE:
        if (!ehci_async_enabled(ehci)) {
            break;
        }
        ehci_set_state(ehci, async, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE:
        if (!ehci_async_enabled(ehci)) {
            // Pending packets are cancelled or written back before the schedule reports itself
            // inactive.
            ehci_queues_rip_all(ehci, async);
            ehci_set_state(ehci, async, EST_INACTIVE);
            break;
        }
        // The guest has not acknowledged the last doorbell yet.
        if (ehci->usbsts & USBSTS_IAA) {
            trace_usb_ehci_log("IAA status bit still set.");
            break;
        }
        // Check that an address has been set: Linux enables the schedule
        // before it writes ASYNCLISTADDR.
        if (ehci->asynclistaddr == 0) {
            break;
        }
        ehci_set_state(ehci, async, EST_WAITLISTHEAD);
        ehci_advance_state(ehci, async);

        // The doorbell: queues not met in this walk are gone from the
        // guest's list.
        if (ehci->usbcmd & USBCMD_IAAD) {
            ehci_queues_rip_unseen(ehci, async);
            trace_usb_ehci_doorbell_ack();
            ehci->usbcmd &= ~USBCMD_IAAD;
            ehci_raise_irq(ehci, USBSTS_IAA);
        }
        break;
    default:
        // Only the two end states of a walk are stored (a restored state
        // is checked when loaded).
        ehci_set_state(ehci, async, EST_ACTIVE);
        break;
    }
}

void ehci_advance_periodic_state(EHCIState *ehci)
{
    const int async = 0;
    switch (ehci_get_state(ehci, async)) {
    case EST_INACTIVE:
        if (!ehci_periodic_enabled(ehci)) {
            break;
        }
        ehci_set_state(ehci, async, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE: {
        if (!ehci_periodic_enabled(ehci)) {
            ehci_queues_rip_all(ehci, async);
            ehci_set_state(ehci, async, EST_INACTIVE);
            break;
        }
        uint32_t list = ehci->periodiclistbase & 0xfffff000;
        // A frame list at 0 is taken as not set up yet.
        if (list == 0) {
            break;
        }
        // frindex counts microframes, 8 to a frame, and list entries are 4 bytes wide, so clearing
        // the low three bits and halving gives the byte offset. An frindex of 0x13 is frame 2:
        // 0x10 >> 1 = 8, the third entry.
        uint64_t entry_addr = list | ((ehci->frindex & 0x1ff8) >> 1);
        if (ehci->caps_64bit_addr) {
            entry_addr |= (uint64_t)ehci->ctrldssegment << 32;
        }
        uint32_t entry = 0;
        if (!get_dwords(ehci, entry_addr, &entry, 1)) {
            break;
        }
        trace_usb_ehci_periodic_state_advance(ehci->frindex / 8, entry_addr, entry);
        set_fetch_addr(ehci, async, link_addr(ehci, entry));
        ehci_set_state(ehci, async, EST_FETCHENTRY);
        ehci_advance_state(ehci, async);
        // Clearing the seen marks here lets the next frame visit the same queue heads again.
        // Queues missing from this frame's list stay cached until they are too old.
        ehci_queues_rip_unused(ehci, async);
        break;
    }
    default:
        ehci_set_state(ehci, async, EST_ACTIVE);
        break;
    }
}
