// The UHCI host controller of the PIIX3/PIIX4 south bridges and the ICH9
// companion functions.
//
// Every structure the frame pass reads comes from guest memory and may be
// anything: each walk is bounded (links per pass, visited queue heads, TDs
// per queue filling), so a looping or endless chain ends the pass instead
// of the process.
#include "util/osdep.h"
#include "hw/usb/hcd-uhci.h"
#include "hw/core/zdev-properties.h"
#include "hw/southbridge/piix.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "system/dma.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "trace/trace-hw_usb.h"

namespace
{
// Serial bus release number and the legacy-support register's reset value.
constexpr int kUsbSbrn = 0x60;
constexpr int kUsbLegsup = 0x6a;

constexpr int64_t kFrameNs = 1000000;
// A run that owes more frames than this leaves the rest for the next run: expire_time advances
// only for frames actually processed, so the debt is not lost.
constexpr int kMaxFramesPerRun = 16;
constexpr int kMaxLinksPerPass = 256;
constexpr int kMaxQhVisited = 128;
constexpr int kMaxTdsPerFill = 256;
// Number of frame passes a queue outlives without any of its TDs being met. A queue last seen in
// frame N drops from 32 to 0 in frame N+32 and is freed at the end of it.
constexpr int8_t kQueueValid = 32;

// Flag bits in the low part of a link pointer. They are the reason addresses are masked with ~0xf
// before use, while the raw link is kept for tests.
constexpr uint32_t kLinkTerm = 1, kLinkQh = 2, kLinkDepth = 4;

// What uhci_handle_td tells its caller to do next. STOP_FRAME ends the pass, COMPLETE advances the
// queue, and NEXT_QH, ASYNC_START and ASYNC_CONT leave the queue's element link where it is.
// During queue filling, just ASYNC_START lets the filling go on.
enum {
    TD_RESULT_STOP_FRAME = 10,
    TD_RESULT_COMPLETE,
    TD_RESULT_NEXT_QH,
    TD_RESULT_ASYNC_START,
    TD_RESULT_ASYNC_CONT,
};

// Per-variant identity, handed to the class initialiser as class data and looked up again by type
// name at realize time. The unplug flag also selects the property set: variants without it are the
// ones that get masterbus and firstport.
struct UHCIInfo {
    const char *name;
    uint16_t vendor_id, device_id;
    uint8_t revision;
    uint8_t irq_pin; // 0-based
    bool unplug;
};

constexpr UHCIInfo uhci_info[] = {
    {TYPE_PIIX3_USB_UHCI, 0x8086, 0x7020, 0x01, 3, true},
    {TYPE_PIIX4_USB_UHCI, 0x8086, 0x7112, 0x01, 3, true},
    {"ich9-usb-uhci1", 0x8086, 0x2934, 0x03, 0, false},
    {"ich9-usb-uhci2", 0x8086, 0x2935, 0x03, 1, false},
    {"ich9-usb-uhci3", 0x8086, 0x2936, 0x03, 2, false},
    {"ich9-usb-uhci4", 0x8086, 0x2937, 0x03, 0, false},
    {"ich9-usb-uhci5", 0x8086, 0x2938, 0x03, 1, false},
    {"ich9-usb-uhci6", 0x8086, 0x2939, 0x03, 2, false},
};

// Host-order copy of the four little-endian words of a TD. It is a snapshot: the guest may change
// the original at any time, and only ctrl (offset 4) is ever written back.
struct UHCITD {
    uint32_t link, ctrl, token, buffer;
};

// Host-order copy of a queue head: link leads to the next entry of the schedule, el_link (offset
// 4) to the queue's current TD.
struct UHCIQH {
    uint32_t link, el_link;
};

uint32_t le32(const uint8_t *p)
{
    // Each byte is widened to uint32_t before the shift; shifting a promoted int left by 24 would
    // reach the sign bit for bytes of 0x80 and above.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void dma_read(UHCIState *s, uint32_t addr, void *buf, size_t len)
{
    // A failed read leaves zeroes, which read as terminated links and
    // inactive TDs.
    memset(buf, 0, len);
    (void)address_space_read(pci_get_address_space(&s->dev), addr, MEMTXATTRS_UNSPECIFIED, buf,
                             len);
}

void dma_write(UHCIState *s, uint32_t addr, const void *buf, size_t len)
{
    (void)address_space_write(pci_get_address_space(&s->dev), addr, MEMTXATTRS_UNSPECIFIED, buf,
                              len);
}

void write_le32(UHCIState *s, uint32_t addr, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    dma_write(s, addr, b, 4);
}

UHCITD read_td(UHCIState *s, uint32_t addr)
{
    // The low four bits are link flags rather than address bits, so callers may pass either a raw
    // link or a clean address.
    uint8_t b[16];
    dma_read(s, addr & ~0xfu, b, sizeof(b));
    return {le32(b), le32(b + 4), le32(b + 8), le32(b + 12)};
}

UHCIQH read_qh(UHCIState *s, uint32_t addr)
{
    uint8_t b[8];
    dma_read(s, addr & ~0xfu, b, sizeof(b));
    return {le32(b), le32(b + 4)};
}

uint32_t td_pid(const UHCITD &td)
{
    return td.token & 0xff;
}
uint8_t td_addr(const UHCITD &td)
{
    return (td.token >> 8) & 0x7f;
}
uint8_t td_ep(const UHCITD &td)
{
    return (td.token >> 15) & 0xf;
}

uint32_t queue_token(const UHCITD &td)
{
    // The key that ties a TD to its queue: device address, endpoint and, except on endpoint 0, the
    // PID. Address 5, endpoint 1, PID 0x69 gives 0x8569. On endpoint 0 the PID is dropped, so the
    // SETUP, IN and OUT TDs of one control transfer to address 5 all give 0x500 and share a queue.
    // Data toggle and length lie above the mask and may differ between TDs.
    return td_ep(td) == 0 ? td.token & 0x7ff00 : td.token & 0x7ffff;
}

void uhci_update_irq(UHCIState *s)
{
    // The line is recomputed from the whole state, so this must run after every change to status,
    // status2 or intr. The status register has one USBINT bit for two causes; status2 keeps them
    // apart (bit 0 completion, bit 1 short packet) so that each can be gated by its own enable
    // bit. The two host error bits raise the line whatever intr holds.
    int level = ((s->status2 & 1) && (s->intr & UHCI_INTR_IOC)) ||
                ((s->status2 & 2) && (s->intr & UHCI_INTR_SPD)) ||
                ((s->status & UHCI_STS_USBERR) && (s->intr & UHCI_INTR_TIMEOUT)) ||
                ((s->status & UHCI_STS_RD) && (s->intr & UHCI_INTR_RESUME)) ||
                (s->status & UHCI_STS_HSERR) || (s->status & UHCI_STS_HCPERR);
    pci_set_irq(&s->dev, level);
}

void uhci_resume(UHCIState *s)
{
    // Acts only while the guest has put the bus into global suspend; otherwise a port event leaves
    // the command and status registers alone.
    if (s->cmd & UHCI_CMD_EGSM) {
        s->cmd |= UHCI_CMD_FGR;
        s->status |= UHCI_STS_RD;
        uhci_update_irq(s);
    }
}

// ---- Queues and in-flight TDs ----

UHCIQueue *uhci_queue_new(UHCIState *s, uint32_t qh_addr, const UHCITD &td, USBEndpoint *ep)
{
    // The queue remembers the head address, token and endpoint it was created for;
    // uhci_queue_verify later compares them with what the guest presents. The state's list owns
    // the queue until uhci_queue_free.
    UHCIQueue *q = new UHCIQueue{};
    q->uhci = s;
    q->qh_addr = qh_addr;
    q->token = queue_token(td);
    q->ep = ep;
    ZTAILQ_INIT(&q->asyncs);
    ZTAILQ_INSERT_HEAD(&s->queues, q, next);
    q->valid = kQueueValid;
    trace_usb_uhci_queue_add(q->token);
    return q;
}

UHCIAsync *uhci_async_alloc(UHCIQueue *q, uint32_t addr)
{
    // The new entry is not on any list yet. The caller either links it into q->asyncs once the
    // device has answered USB_RET_ASYNC, or completes and frees it directly.
    UHCIAsync *a = new UHCIAsync{};
    a->queue = q;
    a->td_addr = addr;
    usb_packet_init(&a->packet);
    trace_usb_uhci_packet_add(q->token, addr);
    return a;
}

void uhci_async_free(UHCIAsync *a)
{
    // The entry must already be off its queue's list, and the queue must still exist because the
    // trace reads its token.
    trace_usb_uhci_packet_del(a->queue->token, a->td_addr);
    usb_packet_cleanup(&a->packet);
    // Small transfers use the buffer embedded in the entry, so only a separately allocated one is
    // deleted.
    if (a->buf != a->static_buf) {
        delete[] a->buf;
    }
    delete a;
}

void uhci_async_unlink(UHCIAsync *a)
{
    ZTAILQ_REMOVE(&a->queue->asyncs, a, next);
    trace_usb_uhci_packet_unlink_async(a->queue->token, a->td_addr);
}

void uhci_async_cancel(UHCIAsync *a)
{
    uhci_async_unlink(a);
    trace_usb_uhci_packet_cancel(a->queue->token, a->td_addr, a->done);
    // A packet marked done has already been handed back by the device and merely waits for the
    // frame pass to collect it, so there is nothing left to cancel there.
    if (!a->done) {
        usb_cancel_packet(&a->packet);
    }
    uhci_async_free(a);
}

void uhci_queue_free(UHCIQueue *q, const char *reason)
{
    // Packets are cancelled first, since each of them refers to the queue and its endpoint, then
    // the device is told that the endpoint has stopped, and the queue itself goes last. Any
    // pointer to the queue or to its entries is invalid afterwards.
    UHCIState *s = q->uhci;
    while (!ZTAILQ_EMPTY(&q->asyncs)) {
        uhci_async_cancel(ZTAILQ_FIRST(&q->asyncs));
    }
    usb_device_ep_stopped(q->ep->dev, q->ep);
    trace_usb_uhci_queue_del(q->token, reason);
    ZTAILQ_REMOVE(&s->queues, q, next);
    delete q;
}

void uhci_free_all_queues(UHCIState *s, const char *reason)
{
    UHCIQueue *q, *n;
    // The safe iterator fetches the successor beforehand, because the loop body deletes the
    // current element.
    ZTAILQ_FOREACH_SAFE(q, &s->queues, next, n)
    {
        uhci_queue_free(q, reason);
    }
}

void uhci_free_device_queues(UHCIState *s, USBDevice *dev)
{
    UHCIQueue *q, *n;
    ZTAILQ_FOREACH_SAFE(q, &s->queues, next, n)
    {
        // Matches by device pointer rather than by address, so it also works after the guest has
        // assigned the device another address.
        if (q->ep->dev == dev) {
            uhci_queue_free(q, "cancel-device");
        }
    }
}

UHCIQueue *uhci_queue_find(UHCIState *s, const UHCITD &td)
{
    uint32_t token = queue_token(td);
    UHCIQueue *q;
    ZTAILQ_FOREACH(q, &s->queues, next)
    {
        if (q->token == token) {
            return q;
        }
    }
    return nullptr;
}

bool uhci_queue_verify(UHCIQueue *q, uint32_t qh_addr, const UHCITD &td, uint32_t addr,
                       bool queuing)
{
    UHCIAsync *first = ZTAILQ_FIRST(&q->asyncs);
    // Tells whether a TD still belongs to the queue it seems to match. Head address and token must
    // be equal and the device must still answer to the TD's address. Outside queue filling, an
    // active TD must also be the oldest one in flight: if the queue waits for TD A and the guest
    // now presents TD B at its head, the guest has rebuilt the queue and the old packets are
    // stale. While filling, later TDs are expected, so that test is skipped.
    return q->qh_addr == qh_addr && q->token == queue_token(td) &&
           q->ep->dev->addr == td_addr(td) &&
           (queuing || !(td.ctrl & UHCI_TD_CTRL_ACTIVE) || first == nullptr ||
            first->td_addr == addr);
}

UHCIAsync *uhci_async_find_td(UHCIState *s, uint32_t addr)
{
    // TDs are identified by guest address across all queues, so a pending TD is found even if the
    // guest has moved it under another queue head.
    UHCIQueue *q;
    UHCIAsync *a;
    ZTAILQ_FOREACH(q, &s->queues, next)
    {
        ZTAILQ_FOREACH(a, &q->asyncs, next)
        {
            if (a->td_addr == addr) {
                return a;
            }
        }
    }
    return nullptr;
}

USBDevice *uhci_find_device(UHCIState *s, uint8_t addr)
{
    for (UHCIPort &p : s->ports) {
        // Devices behind a disabled port are invisible to the schedule; a TD addressed to one ends
        // in the USB_RET_NODEV path.
        if (!(p.ctrl & UHCI_PORT_EN)) {
            continue;
        }
        if (USBDevice *dev = usb_find_device(&p.port, addr)) {
            return dev;
        }
    }
    return nullptr;
}

// ---- TD handling ----

int uhci_handle_td_error(UHCIState *s, UHCITD *td, uint32_t addr, int status, uint32_t *int_mask)
{
    // Changes only the local copy of the TD; the caller notices the changed ctrl word and writes
    // it to guest memory.
    uint32_t tok = queue_token(*td);
    int ret;
    switch (status) {
    case USB_RET_NAK:
        // A NAK is not a failure: the function returns before ACTIVE is cleared and before an
        // error is reported, so a later pass tries the TD again.
        td->ctrl |= UHCI_TD_CTRL_NAK;
        return TD_RESULT_NEXT_QH;
    case USB_RET_STALL:
        td->ctrl |= UHCI_TD_CTRL_STALL;
        trace_usb_uhci_packet_complete_stall(tok, addr);
        ret = TD_RESULT_NEXT_QH;
        break;
    case USB_RET_BABBLE:
        td->ctrl |= UHCI_TD_CTRL_BABBLE | UHCI_TD_CTRL_STALL;
        trace_usb_uhci_packet_complete_babble(tok, addr);
        // Unlike the other errors, babble ends the whole frame pass, not just the work on this
        // queue.
        ret = TD_RESULT_STOP_FRAME;
        break;
    default:
        td->ctrl |= UHCI_TD_CTRL_TIMEOUT;
        // Clears the two-bit error counter, so the TD reads as having used up its retries. Any
        // status without a case of its own comes here, including USB_RET_NODEV for an address
        // nobody answers.
        td->ctrl &= ~(3u << UHCI_TD_CTRL_ERROR_SHIFT);
        trace_usb_uhci_packet_complete_error(tok, addr);
        ret = TD_RESULT_NEXT_QH;
        break;
    }
    td->ctrl &= ~UHCI_TD_CTRL_ACTIVE;
    s->status |= UHCI_STS_USBERR;
    if (td->ctrl & UHCI_TD_CTRL_IOC) {
        *int_mask |= 0x01;
    }
    uhci_update_irq(s);
    return ret;
}

int uhci_complete_td(UHCIState *s, UHCITD *td, UHCIAsync *a, uint32_t *int_mask)
{
    // Turns a finished packet into TD status. Data goes to guest memory here, while the caller
    // stores the ctrl word after the return, so the guest does not see the TD inactive before its
    // data has arrived.
    int len = a->packet.actual_length;
    // The token holds the length minus one in 11 bits: 7 means 8 bytes, and 0x7ff wraps to 0, a
    // zero-length transfer.
    int max_len = ((td->token >> 21) + 1) & 0x7ff;
    int pid = td_pid(*td);
    // An isochronous TD gets one attempt. Clearing ACTIVE before the status check retires it even
    // on a NAK, which would otherwise leave it active.
    if (td->ctrl & UHCI_TD_CTRL_IOS) {
        td->ctrl &= ~UHCI_TD_CTRL_ACTIVE;
    }
    if (a->packet.status != USB_RET_SUCCESS) {
        return uhci_handle_td_error(s, td, a->td_addr, a->packet.status, int_mask);
    }
    // The actual length is stored minus one as well: 8 bytes become 7, and an empty packet becomes
    // 0x7ff.
    td->ctrl = (td->ctrl & ~0x7ffu) | ((uint32_t)(len - 1) & 0x7ff);
    td->ctrl &= ~(UHCI_TD_CTRL_ACTIVE | UHCI_TD_CTRL_NAK);
    if (td->ctrl & UHCI_TD_CTRL_IOC) {
        *int_mask |= 0x01;
    }
    if (pid == USB_TOKEN_IN) {
        dma_write(s, td->buffer, a->buf, (size_t)len);
        // A short read, say 18 bytes into a 64-byte TD, with short packet detection set reports
        // cause 0x02 and returns NEXT_QH. The element link then stays on this TD, so the queue
        // halts until the guest has dealt with it.
        if (len < max_len && (td->ctrl & UHCI_TD_CTRL_SPD)) {
            *int_mask |= 0x02;
            trace_usb_uhci_packet_complete_shortxfer(a->queue->token, a->td_addr);
            return TD_RESULT_NEXT_QH;
        }
    }
    trace_usb_uhci_packet_complete_success(a->queue->token, a->td_addr);
    return TD_RESULT_COMPLETE;
}

// uhci_handle_td and uhci_queue_fill call each other. The recursion is one level deep: filling
// passes a non-null queue, and uhci_handle_td does not start another filling in that case.
void uhci_queue_fill(UHCIQueue *q, const UHCITD &from);

int uhci_handle_td(UHCIState *s, UHCIQueue *q, uint32_t qh_addr, UHCITD *td, uint32_t td_addr_,
                   uint32_t *int_mask)
{
    // A null q means the call comes from the frame pass; otherwise uhci_queue_fill is starting TDs
    // ahead of time. Lookups come first, so that stale queues are dropped before the TD's own
    // state is judged.
    bool queuing = q != nullptr;
    uint8_t pid = td_pid(*td);
    UHCIAsync *a = uhci_async_find_td(s, td_addr_);
    if (a) {
        if (uhci_queue_verify(a->queue, qh_addr, *td, td_addr_, queuing)) {
            if (q && q != a->queue) {
                // The TD is pending in another queue of the same endpoint:
                // the filling of this one ends here.
                zuvo_log_mask(LOG_GUEST_ERROR, "uhci: TD 0x%08x queued twice\n", td_addr_);
                return TD_RESULT_ASYNC_CONT;
            }
            q = a->queue;
        } else {
            // The guest has put this TD to a different use while its packet was pending. Dropping
            // the whole queue cancels the old packet, and the TD is then treated as new.
            uhci_queue_free(a->queue, "guest re-used pending td");
            a = nullptr;
        }
    }
    if (!q) {
        q = uhci_queue_find(s, *td);
        if (q && !uhci_queue_verify(q, qh_addr, *td, td_addr_, false)) {
            uhci_queue_free(q, "guest re-used qh");
            q = nullptr;
        }
    }
    if (q) {
        // Refreshed before the ACTIVE test, so a queue that the guest visits but leaves idle stays
        // alive.
        q->valid = kQueueValid;
    }
    if (!(td->ctrl & UHCI_TD_CTRL_ACTIVE)) {
        // The guest has withdrawn a TD that was still pending. The queue freed here may be the one
        // q points to, so q must not be used on this path any more.
        if (a) {
            uhci_queue_free(a->queue, "pending td non-active");
        }
        // An inactive TD with the completion flag still requests an interrupt each time the frame
        // pass meets it.
        if (td->ctrl & UHCI_TD_CTRL_IOC) {
            *int_mask |= 0x01;
        }
        return TD_RESULT_NEXT_QH;
    }
    switch (pid) {
    case USB_TOKEN_OUT:
    case USB_TOKEN_IN:
        break;
    case USB_TOKEN_SETUP:
        // SETUP is accepted on endpoint 0 alone; on other endpoints it falls through to the
        // invalid case.
        if (td_ep(*td) == 0) {
            break;
        }
        [[fallthrough]];
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "uhci: TD 0x%08x has an invalid PID 0x%02x\n", td_addr_,
                      pid);
        // An invalid PID is a host controller process error. Clearing RS stops the schedule: the
        // next timer run sees it, frees the queues and sets HCHALTED.
        s->status |= UHCI_STS_HCPERR;
        s->cmd &= ~UHCI_CMD_RS;
        uhci_update_irq(s);
        return TD_RESULT_STOP_FRAME;
    }
    if (a) {
        // Filling does not collect results. A TD already in flight, finished or not, stays for the
        // frame pass, which also ends the filling of a chain that links back to itself.
        if (queuing) {
            return TD_RESULT_ASYNC_CONT;
        }
        // While the first TD is pending, the guest may have appended more. The last TD in flight
        // is read again from guest memory because its link may have changed since it was started.
        if (!a->done) {
            UHCIAsync *last = ZTAILQ_LAST(&a->queue->asyncs);
            UHCITD last_td = read_td(s, last->td_addr);
            uhci_queue_fill(a->queue, last_td);
            return TD_RESULT_ASYNC_CONT;
        }
        uhci_async_unlink(a);
    } else {
        // A pass scheduled by a completion only collects finished packets; new transfers wait for
        // the frame timer.
        if (s->completions_only) {
            return TD_RESULT_ASYNC_CONT;
        }
        if (!q) {
            USBDevice *dev = uhci_find_device(s, td_addr(*td));
            if (!dev) {
                return uhci_handle_td_error(s, td, td_addr_, USB_RET_NODEV, int_mask);
            }
            q = uhci_queue_new(s, qh_addr, *td, usb_ep_get(dev, pid, td_ep(*td)));
        }
        a = uhci_async_alloc(q, td_addr_);
        // At most 2047 bytes, which bounds the allocation below whatever the guest writes into the
        // token.
        size_t len = ((td->token >> 21) + 1) & 0x7ff;
        bool spd = pid == USB_TOKEN_IN && (td->ctrl & UHCI_TD_CTRL_SPD);
        usb_packet_setup(&a->packet, pid, q->ep, 0, td_addr_, spd,
                         (td->ctrl & UHCI_TD_CTRL_IOC) != 0);
        a->buf = len <= sizeof(a->static_buf) ? a->static_buf : new uint8_t[len];
        usb_packet_addbuf(&a->packet, a->buf, len);
        if (pid == USB_TOKEN_IN) {
            usb_handle_packet(q->ep->dev, &a->packet);
        } else {
            // Data for the device must be in the buffer before the packet is handed over. For IN
            // the buffer is filled by the device and copied out in uhci_complete_td.
            dma_read(s, td->buffer, a->buf, len);
            usb_handle_packet(q->ep->dev, &a->packet);
            if (a->packet.status == USB_RET_SUCCESS) {
                // The full length is reported for a successful OUT or SETUP, so the TD's actual
                // length equals the requested one.
                a->packet.actual_length = (int)len;
            }
        }
        if (a->packet.status == USB_RET_ASYNC) {
            // Appending at the tail keeps the list in start order. uhci_queue_verify relies on the
            // head being the oldest TD, and refilling relies on the tail being the newest.
            ZTAILQ_INSERT_TAIL(&q->asyncs, a, next);
            trace_usb_uhci_packet_link_async(q->token, td_addr_);
            if (!queuing) {
                uhci_queue_fill(q, *td);
            }
            return TD_RESULT_ASYNC_START;
        }
    }
    // Reached by a packet that finished at once and by a pending one that was just unlinked.
    // Neither is on a list, so it can be freed without another unlink.
    int ret = uhci_complete_td(s, td, a, int_mask);
    uhci_async_free(a);
    return ret;
}

// Starts the TDs linked after FROM in the same queue, as far as each of them
// starts asynchronously.  A TD that completes at once or stops the frame
// ends the filling; its result is written back and the next pass sees it.
void uhci_queue_fill(UHCIQueue *q, const UHCITD &from)
{
    UHCIState *s = q->uhci;
    uint32_t link = from.link;
    for (int n = 0; !(link & kLinkTerm) && !(link & kLinkQh); n++) {
        if (n == kMaxTdsPerFill) {
            zuvo_log_mask(LOG_GUEST_ERROR, "uhci: queue 0x%08x: TD chain too long\n", q->token);
            break;
        }
        uint32_t addr = link & ~0xfu;
        UHCITD td = read_td(s, addr);
        // Filling stays within one endpoint: the first TD with a different key, such as one for
        // another address, ends it, as does an inactive one.
        if (!(td.ctrl & UHCI_TD_CTRL_ACTIVE) || queue_token(td) != q->token) {
            break;
        }
        uint32_t int_mask = 0;
        uint32_t old_ctrl = td.ctrl;
        trace_usb_uhci_td_queue(addr, td.ctrl, td.token);
        int ret = uhci_handle_td(s, q, q->qh_addr, &td, addr, &int_mask);
        if (ret != TD_RESULT_ASYNC_START) {
            if (td.ctrl != old_ctrl) {
                write_le32(s, addr + 4, td.ctrl);
            }
            if (int_mask) {
                // There is no frame-level mask to add to here, so the causes go straight to the
                // state and are raised by the next timer run.
                s->pending_int_mask |= int_mask;
            }
            break;
        }
        link = td.link;
    }
    // The queue may have been freed above only when its own TDs were
    // re-used, which verification in queuing mode does not do.
    usb_device_flush_ep_queue(q->ep->dev, q->ep);
}

// ---- The frame pass ----

void uhci_process_frame(UHCIState *s)
{
    // frnum has 11 bits but the frame list has 1024 entries of four bytes, so the top bit is
    // dropped: with the list at 0x10000, frame 0x401 uses the entry at 0x10004.
    uint32_t frame_addr = (s->fl_base_addr & ~0xfffu) + ((s->frnum & 0x3ff) << 2);
    uint8_t b[4];
    dma_read(s, frame_addr, b, 4);
    uint32_t link = le32(b);
    uint32_t int_mask = 0;
    // Holds the raw link of the current queue head, including its QH flag, so it is non-zero even
    // for a queue head at address 0. Zero means that the TD hangs directly off the schedule.
    uint32_t curr_qh = 0;
    uint32_t visited[kMaxQhVisited];
    int nvisited = 0;
    int td_count = 0;
    UHCIQH qh = {};

    for (int cnt = kMaxLinksPerPass; !(link & kLinkTerm) && cnt > 0; cnt--) {
        // A collecting pass ignores the budget, otherwise finished packets would stay unreported
        // once the frame's bytes are used up.
        if (!s->completions_only && s->frame_bytes >= s->frame_bandwidth) {
            trace_usb_uhci_frame_stop_bandwidth();
            break;
        }
        if (link & kLinkQh) {
            trace_usb_uhci_qh_load(link & ~0xfu);
            // A full table counts as a repeat, which keeps the store below within bounds.
            bool seen = nvisited == kMaxQhVisited;
            for (int i = 0; i < nvisited && !seen; i++) {
                seen = visited[i] == link;
            }
            if (seen) {
                // Meeting a queue head again means that the schedule loops. If no TD has completed
                // since the last restart, another round would find nothing to do and the pass
                // ends. Otherwise the table is cleared and the loop is walked again, which lets a
                // guest use the rest of the frame's bandwidth.
                if (!td_count) {
                    trace_usb_uhci_frame_loop_stop_idle();
                    break;
                }
                trace_usb_uhci_frame_loop_continue();
                td_count = 0;
                nvisited = 0;
            }
            visited[nvisited++] = link;
            qh = read_qh(s, link & ~0xfu);
            // A non-empty queue is entered through its element link; an empty one is skipped by
            // following the horizontal link.
            if (!(qh.el_link & kLinkTerm)) {
                curr_qh = link;
                link = qh.el_link;
            } else {
                curr_qh = 0;
                link = qh.link;
            }
            continue;
        }

        uint32_t addr = link & ~0xfu;
        UHCITD td = read_td(s, addr);
        uint32_t old_ctrl = td.ctrl;
        trace_usb_uhci_td_load(curr_qh & ~0xfu, addr, td.ctrl, td.token);
        int ret = uhci_handle_td(s, nullptr, curr_qh & ~0xfu, &td, addr, &int_mask);
        // Skipping unchanged words avoids overwriting a ctrl word that the guest may be updating
        // for a TD still in flight.
        if (td.ctrl != old_ctrl) {
            write_le32(s, addr + 4, td.ctrl);
        }
        switch (ret) {
        case TD_RESULT_STOP_FRAME:
            goto out;
        case TD_RESULT_ASYNC_START:
            trace_usb_uhci_td_async(curr_qh & ~0xfu, addr);
            // Leaves a waiting queue for the next schedule entry. A TD outside any queue has no
            // horizontal link, so its own link is followed.
            link = curr_qh ? qh.link : td.link;
            break;
        case TD_RESULT_NEXT_QH:
        case TD_RESULT_ASYNC_CONT:
            trace_usb_uhci_td_nextqh(curr_qh & ~0xfu, addr);
            link = curr_qh ? qh.link : td.link;
            break;
        case TD_RESULT_COMPLETE:
            trace_usb_uhci_td_complete(curr_qh & ~0xfu, addr);
            link = td.link;
            td_count++;
            s->frame_bytes += (td.ctrl & 0x7ff) + 1;
            if (curr_qh) {
                // Advancing the element link in guest memory is what retires the TD from the
                // queue; the next visit starts at its successor.
                qh.el_link = link;
                write_le32(s, (curr_qh & ~0xfu) + 4, qh.el_link);
                // Without the depth flag a queue gets one TD per visit and the walk moves
                // sideways. With it, the next TD of the same queue runs at once.
                if (!(link & kLinkDepth)) {
                    curr_qh = 0;
                    link = qh.link;
                }
            }
            break;
        }
    }
out:
    // Interrupt causes are only collected here. The frame timer raises them, so completions
    // gathered by the bottom half also reach the guest at a frame boundary.
    s->pending_int_mask |= int_mask;
}

void uhci_bh(void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    uhci_process_frame(s);
}

void uhci_frame_timer(void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    // A full pass collects finished packets too, so a bottom half still scheduled has nothing to
    // add and is cancelled.
    s->completions_only = false;
    zuvo_bh_cancel(s->bh);
    // The register write that clears RS leaves queues and timer alone; the actual stop happens
    // here, at the next tick.
    if (!(s->cmd & UHCI_CMD_RS)) {
        trace_usb_uhci_schedule_stop();
        timer_del(s->frame_timer);
        uhci_free_all_queues(s, "cancel-all");
        s->status |= UHCI_STS_HCHALTED;
        return;
    }
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    // expire_time is when the next frame is due, so running exactly on time gives 1 frame and
    // running 2.5 ms late gives 3.
    int frames = (int)((uint64_t)(now - s->expire_time + kFrameNs) / (uint64_t)kFrameNs);
    // After a long stall the oldest frames are dropped, not replayed. With 200 frames due and
    // maxframes at 128, frnum and expire_time both jump by 72 frames, which keeps the two in step.
    if (frames > (int)s->maxframes) {
        int skip = frames - (int)s->maxframes;
        s->expire_time += (int64_t)skip * kFrameNs;
        s->frnum = (s->frnum + skip) & 0x7ff;
        frames = (int)s->maxframes;
    }
    for (int i = 0; i < frames && i < kMaxFramesPerRun; i++) {
        s->frame_bytes = 0;
        trace_usb_uhci_frame_start(s->frnum);
        UHCIQueue *q, *n;
        ZTAILQ_FOREACH(q, &s->queues, next)
        {
            // Every queue ages before the pass, and the pass restores those whose TDs it meets;
            // what has reached zero afterwards was abandoned by the guest.
            q->valid--;
        }
        uhci_process_frame(s);
        ZTAILQ_FOREACH_SAFE(q, &s->queues, next, n)
        {
            if (q->valid <= 0) {
                uhci_queue_free(q, "validate-end");
            }
        }
        s->expire_time += kFrameNs;
        // Advanced before the interrupt is raised below, so the guest's handler reads a frame
        // number past the frame that completed.
        s->frnum = (s->frnum + 1) & 0x7ff;
    }
    if (s->pending_int_mask) {
        s->status2 |= (uint8_t)s->pending_int_mask;
        s->status |= UHCI_STS_USBINT;
        uhci_update_irq(s);
    }
    s->pending_int_mask = 0;
    timer_mod(s->frame_timer, now + kFrameNs);
}

// ---- Registers ----

void uhci_reset(DeviceState *dev)
{
    UHCIState *s = UHCI(dev);
    uint8_t *c = s->dev.config;
    trace_usb_uhci_reset();
    // Also called directly from the command register, not just by the device core. An armed frame
    // timer is left alone: its next run finds RS clear and stops by itself.
    c[kUsbLegsup] = 0x01;
    c[kUsbLegsup + 1] = 0x00;
    s->cmd = 0;
    s->status = UHCI_STS_HCHALTED;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (UHCIPort &p : s->ports) {
        p.ctrl = 0x0080;
        if (p.port.dev && p.port.dev->attached) {
            usb_port_reset(&p.port);
        }
    }
    uhci_free_all_queues(s, "cancel-all");
    if (s->bh) {
        zuvo_bh_cancel(s->bh);
    }
    // With status2 and intr cleared and only HCHALTED set in status, this lowers the interrupt
    // line.
    uhci_update_irq(s);
}

void uhci_port_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    uint16_t v = (uint16_t)val;
    trace_usb_uhci_mmio_writew((uint32_t)addr, v);
    switch (addr) {
    case UHCI_USBCMD:
        // Only a change from stopped to running restarts the clock; writing RS again while running
        // must not push the next frame back.
        if ((v & UHCI_CMD_RS) && !(s->cmd & UHCI_CMD_RS)) {
            trace_usb_uhci_schedule_start();
            s->expire_time = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + kFrameNs;
            timer_mod(s->frame_timer, s->expire_time);
            s->status &= ~UHCI_STS_HCHALTED;
        } else if (!(v & UHCI_CMD_RS)) {
            s->status |= UHCI_STS_HCHALTED;
        }
        if (v & UHCI_CMD_GRESET) {
            for (UHCIPort &p : s->ports) {
                if (p.port.dev) {
                    usb_device_reset(p.port.dev);
                }
            }
            uhci_reset(DEVICE(s));
            // Returns without storing the written value, so cmd keeps the 0 that the reset gave it
            // and the reset bit reads back as finished.
            return;
        }
        if (v & UHCI_CMD_HCRESET) {
            uhci_reset(DEVICE(s));
            return;
        }
        // Must be stored before the check below, because uhci_resume looks at EGSM in s->cmd.
        s->cmd = v;
        if (v & UHCI_CMD_EGSM) {
            if ((s->ports[0].ctrl & UHCI_PORT_RD) || (s->ports[1].ctrl & UHCI_PORT_RD)) {
                uhci_resume(s);
            }
        }
        break;
    case UHCI_USBSTS:
        // Status bits are cleared by writing ones. Acknowledging USBINT must drop both recorded
        // causes as well, or the line would stay high.
        s->status &= ~v;
        if (v & UHCI_STS_USBINT) {
            s->status2 = 0;
        }
        uhci_update_irq(s);
        break;
    case UHCI_USBINTR:
        s->intr = v;
        uhci_update_irq(s);
        break;
    case UHCI_FRNUM:
        // The frame number belongs to the timer while the schedule runs; writes are then ignored.
        if (s->status & UHCI_STS_HCHALTED) {
            s->frnum = v & 0x7ff;
        }
        break;
    case UHCI_FLBASE_LO:
        // The base is written in two 16-bit halves, each preserving the other. The low 12 bits are
        // dropped because the list is page aligned.
        s->fl_base_addr = (s->fl_base_addr & 0xffff0000u) | (v & ~0xfffu);
        break;
    case UHCI_FLBASE_HI:
        s->fl_base_addr = (s->fl_base_addr & 0xffffu) | ((uint32_t)v << 16);
        break;
    case UHCI_SOFMOD:
        s->sof_timing = (uint8_t)v;
        break;
    case UHCI_PORTSC1:
    case UHCI_PORTSC1 + 2: {
        UHCIPort *p = &s->ports[(addr - UHCI_PORTSC1) >> 1];
        USBDevice *dev = p->port.dev;
        // The device is reset on the rising edge of the reset bit, so rewriting the bit while it
        // is set does nothing more.
        if (dev && dev->attached && (v & UHCI_PORT_RESET) && !(p->ctrl & UHCI_PORT_RESET)) {
            usb_device_reset(dev);
        }
        if (!(p->ctrl & UHCI_PORT_CCS)) {
            v &= ~UHCI_PORT_EN;
        }
        // Keeps the bits the guest cannot set, takes the others from the write, then clears the
        // change bits written as one. With ctrl 0x0083 and a write of 0x0006 the result is 0x0087
        // and then 0x0085: enabled, with the connect change acknowledged.
        p->ctrl = (p->ctrl & 0x01bb) | (v & 0xfe44);
        p->ctrl &= ~(v & 0x000a);
        break;
    }
    default:
        break;
    }
}

uint64_t uhci_port_read_reg(UHCIState *s, hwaddr addr)
{
    switch (addr) {
    case UHCI_USBCMD:
        return s->cmd;
    case UHCI_USBSTS:
        return s->status;
    case UHCI_USBINTR:
        return s->intr;
    case UHCI_FRNUM:
        return s->frnum;
    case UHCI_FLBASE_LO:
        return s->fl_base_addr & 0xffff;
    case UHCI_FLBASE_HI:
        return (s->fl_base_addr >> 16) & 0xffff;
    case UHCI_SOFMOD:
        return s->sof_timing;
    case UHCI_PORTSC1:
    case UHCI_PORTSC1 + 2:
        return s->ports[(addr - UHCI_PORTSC1) >> 1].ctrl;
    default:
        return 0xff7f;
    }
}

uint64_t uhci_port_read(void *opaque, hwaddr addr, unsigned)
{
    uint64_t v = uhci_port_read_reg(static_cast<UHCIState *>(opaque), addr);
    trace_usb_uhci_mmio_readw((uint32_t)addr, (uint32_t)v);
    return v;
}

// The handlers deal in 16-bit registers; the memory core converts the guest's byte and 32-bit
// accesses to that size.
const MemoryRegionOps uhci_ioport_ops = {
    .read = uhci_port_read,
    .write = uhci_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// ---- Port operations ----

UHCIPort *port_of(USBPort *port)
{
    // Depends on the opaque pointer and the index given to the port at registration; the index is
    // relative to this controller, also for companions.
    UHCIState *s = static_cast<UHCIState *>(port->opaque);
    return &s->ports[port->index];
}

void uhci_attach(USBPort *port)
{
    UHCIState *s = static_cast<UHCIState *>(port->opaque);
    UHCIPort *p = port_of(port);
    p->ctrl |= UHCI_PORT_CCS | UHCI_PORT_CSC;
    if (port->dev->speed == USB_SPEED_LOW) {
        p->ctrl |= UHCI_PORT_LSDA;
    } else {
        p->ctrl &= ~UHCI_PORT_LSDA;
    }
    uhci_resume(s);
}

void uhci_detach(USBPort *port)
{
    UHCIState *s = static_cast<UHCIState *>(port->opaque);
    UHCIPort *p = port_of(port);
    // Must come first: the queues hold endpoints of the departing device, and their packets have
    // to be cancelled while it is still there.
    uhci_free_device_queues(s, port->dev);
    if (p->ctrl & UHCI_PORT_CCS) {
        p->ctrl &= ~UHCI_PORT_CCS;
        p->ctrl |= UHCI_PORT_CSC;
    }
    if (p->ctrl & UHCI_PORT_EN) {
        p->ctrl &= ~UHCI_PORT_EN;
        p->ctrl |= UHCI_PORT_ENC;
    }
    uhci_resume(s);
}

void uhci_child_detach(USBPort *port, USBDevice *child)
{
    // The child sits behind a hub, so the port's own connect state does not change and only the
    // child's queues go.
    uhci_free_device_queues(static_cast<UHCIState *>(port->opaque), child);
}

void uhci_wakeup(USBPort *port)
{
    UHCIState *s = static_cast<UHCIState *>(port->opaque);
    UHCIPort *p = port_of(port);
    // Signals once per suspend: while resume detect is already set, further wakeups are ignored.
    if ((p->ctrl & UHCI_PORT_SUSPEND) && !(p->ctrl & UHCI_PORT_RD)) {
        p->ctrl |= UHCI_PORT_RD;
        uhci_resume(s);
    }
}

void uhci_async_complete(USBPort *port, USBPacket *packet)
{
    // The packet is embedded in its UHCIAsync, so the entry can be recovered from the pointer.
    // Results are not written here, inside the device's callback; the bottom half walks the
    // schedule and completes the TD through uhci_handle_td.
    UHCIAsync *a = container_of(packet, UHCIAsync, packet);
    UHCIState *s = a->queue->uhci;
    // The device gives the packet back unprocessed. Its TD is still active in guest memory, so a
    // later pass can start it again.
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        uhci_async_cancel(a);
        return;
    }
    (void)port;
    a->done = 1;
    s->completions_only = true;
    zuvo_bh_schedule(s->bh);
}

const USBPortOps uhci_port_ops = {
    .attach = uhci_attach,
    .detach = uhci_detach,
    .child_detach = uhci_child_detach,
    .wakeup = uhci_wakeup,
    .complete = uhci_async_complete,
};

const USBBusOps uhci_bus_ops = {};

// ---- Life cycle ----

const UHCIInfo *info_of(PCIDevice *dev)
{
    for (const UHCIInfo &i : uhci_info) {
        if (!strcmp(object_get_typename(OBJECT(dev)), i.name)) {
            return &i;
        }
    }
    return nullptr;
}

void usb_uhci_common_realize(PCIDevice *dev, Error **errp)
{
    UHCIState *s = UHCI(dev);
    const UHCIInfo *info = info_of(dev);
    assert(info && "a registered variant");
    dev->config[PCI_CLASS_PROG] = 0x00;
    // The config register counts pins from 1, with 0 meaning none: irq_pin 3 becomes 4, INTD.
    dev->config[PCI_INTERRUPT_PIN] = (uint8_t)(info->irq_pin + 1);
    dev->config[kUsbSbrn] = 0x10;
    ZTAILQ_INIT(&s->queues);
    // With masterbus set the ports join another controller's bus and this device creates none;
    // usb_uhci_exit makes the same distinction.
    if (s->masterbus) {
        USBPort *ports[kUhciPorts];
        for (int i = 0; i < kUhciPorts; i++) {
            ports[i] = &s->ports[i].port;
        }
        if (!usb_register_companion(s->masterbus, ports, kUhciPorts, s->firstport, s,
                                    &uhci_port_ops, USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL,
                                    errp)) {
            return;
        }
    } else {
        usb_bus_new(&s->bus, sizeof(s->bus), &uhci_bus_ops, DEVICE(dev));
        for (int i = 0; i < kUhciPorts; i++) {
            usb_register_port(&s->bus, &s->ports[i].port, s, i, &uhci_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        }
    }
    s->bh = zuvo_bh_new_guarded(uhci_bh, s, &DEVICE(dev)->mem_reentrancy_guard);
    s->frame_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, uhci_frame_timer, s);
    // Migration compares this with the value in the incoming stream and refuses a different port
    // count.
    s->num_ports_vmstate = kUhciPorts;
    memory_region_init_io(&s->io_bar, OBJECT(s), &uhci_ioport_ops, s, "uhci", 0x20);
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &s->io_bar);
}

void usb_uhci_exit(PCIDevice *dev)
{
    UHCIState *s = UHCI(dev);
    trace_usb_uhci_exit();
    // Timer and bottom half go first so that no pass can start during teardown. Queues go before
    // the bus because freeing them still calls into the attached devices.
    if (s->frame_timer) {
        timer_free(s->frame_timer);
        s->frame_timer = nullptr;
    }
    if (s->bh) {
        zuvo_bh_delete(s->bh);
        s->bh = nullptr;
    }
    uhci_free_all_queues(s, "cancel-all");
    if (!s->masterbus) {
        usb_bus_release(&s->bus);
    }
}

int uhci_post_load(void *opaque, int version_id)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    // Version 1 streams carry no expire_time; without a fresh value the first timer run would
    // compute its frame count from a meaningless one.
    if (version_id < 2) {
        s->expire_time = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + kFrameNs;
    }
    return 0;
}

const VMStateField vmstate_uhci_port_fields[] = {
    VMSTATE_UINT16(ctrl, UHCIPort),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_uhci_port = {
    .name = "uhci port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_uhci_port_fields,
};

// The order is the stream layout, and fields added later carry the version that introduced them.
// Queues and packets in flight are not included: their TDs are still active in guest memory, so
// the destination starts them anew.
const VMStateField vmstate_uhci_fields[] = {
    VMSTATE_PCI_DEVICE(dev, UHCIState),
    VMSTATE_UINT8_EQUAL(num_ports_vmstate, UHCIState),
    VMSTATE_STRUCT_ARRAY(ports, UHCIState, kUhciPorts, 1, vmstate_uhci_port, UHCIPort),
    VMSTATE_UINT16(cmd, UHCIState),
    VMSTATE_UINT16(status, UHCIState),
    VMSTATE_UINT16(intr, UHCIState),
    VMSTATE_UINT16(frnum, UHCIState),
    VMSTATE_UINT32(fl_base_addr, UHCIState),
    VMSTATE_UINT8(sof_timing, UHCIState),
    VMSTATE_UINT8(status2, UHCIState),
    VMSTATE_TIMER_PTR(frame_timer, UHCIState),
    VMSTATE_INT64_V(expire_time, UHCIState, 2),
    VMSTATE_UINT32_V(pending_int_mask, UHCIState, 3),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_uhci = {
    .name = "uhci",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = uhci_post_load,
    .fields = vmstate_uhci_fields,
};

const Property uhci_properties_companion[] = {
    DEFINE_PROP_STRING("masterbus", UHCIState, masterbus),
    DEFINE_PROP_UINT32("firstport", UHCIState, firstport, 0),
    DEFINE_PROP_UINT32("bandwidth", UHCIState, frame_bandwidth, 1280),
    DEFINE_PROP_UINT32("maxframes", UHCIState, maxframes, 128),
};

const Property uhci_properties_standalone[] = {
    DEFINE_PROP_UINT32("bandwidth", UHCIState, frame_bandwidth, 1280),
    DEFINE_PROP_UINT32("maxframes", UHCIState, maxframes, 128),
};

void uhci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->class_id = 0x0c03;
    dc->vmsd = &vmstate_uhci;
    device_class_set_legacy_reset(dc, uhci_reset);
    set_bit(DEVICE_CATEGORY_USB, dc->categories);
}

void uhci_data_class_init(ObjectClass *klass, const void *data)
{
    const UHCIInfo *info = static_cast<const UHCIInfo *>(data);
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = usb_uhci_common_realize;
    k->vendor_id = info->vendor_id;
    k->device_id = info->device_id;
    k->revision = info->revision;
    // Every variant releases its timer, bottom half, queues and bus when it
    // goes away, also the ones the guest cannot unplug: a bus left on the
    // list of buses after its controller is freed would dangle.
    k->exit = usb_uhci_exit;
    if (info->unplug) {
        device_class_set_props(dc, uhci_properties_standalone);
    } else {
        device_class_set_props(dc, uhci_properties_companion);
        dc->hotpluggable = false;
    }
}

void uhci_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo base = {
        .name = TYPE_UHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(UHCIState),
        .abstract = true,
        .class_init = uhci_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&base);
    // The class data points into uhci_info, which has static storage and so outlives the
    // registration.
    for (const UHCIInfo &i : uhci_info) {
        TypeInfo t = {
            .name = i.name,
            .parent = TYPE_UHCI,
            .class_init = uhci_data_class_init,
            .class_data = &i,
        };
        type_register_static(&t);
    }
}
} // namespace

type_init(uhci_register_types)
