// USB packets: submission and completion with the per-endpoint queues, the
// control endpoint's SETUP/DATA/STATUS machine, copying between a packet's
// buffers and a model, guest-memory mapping and the combining of pipelined
// bulk IN packets.
//
// A NAK leaves the packet in SETUP so that the controller retries the same
// packet; a host-to-device control request reaches the model only at its
// status stage, when all of its data has arrived.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "system/dma.h"
#include "system/memory-access.h"
#include "util/log.h"
#include "trace/trace-hw_usb.h"

namespace
{
uint16_t setup_word(const uint8_t *b)
{
    return (uint16_t)(b[0] | (b[1] << 8));
}

void do_token_setup(USBDevice *s, USBPacket *p)
{
    if (p->iov.size != 8) {
        p->status = USB_RET_STALL;
        return;
    }
    usb_packet_copy(p, s->setup_buf, p->iov.size);
    s->setup_index = 0;
    p->actual_length = 0;
    unsigned setup_len = setup_word(&s->setup_buf[6]);
    if (setup_len > sizeof(s->data_buf)) {
        fprintf(stderr, "usb_generic_handle_packet: ctrl buffer too small (%u > %zu)\n", setup_len,
                sizeof(s->data_buf));
        p->status = USB_RET_STALL;
        return;
    }
    s->setup_len = (int)setup_len;

    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = setup_word(&s->setup_buf[2]);
    int index = setup_word(&s->setup_buf[4]);

    if (s->setup_buf[0] & USB_DIR_IN) {
        usb_pcap_ctrl(p, true);
        usb_device_handle_control(s, p, request, value, index, s->setup_len, s->data_buf);
        if (p->status == USB_RET_ASYNC) {
            s->setup_state = SETUP_STATE_SETUP;
        }
        if (p->status != USB_RET_SUCCESS) {
            return;
        }
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        // Without data the next token is the status stage.
        s->setup_state = s->setup_len == 0 ? SETUP_STATE_ACK : SETUP_STATE_DATA;
    } else {
        s->setup_state = s->setup_len == 0 ? SETUP_STATE_ACK : SETUP_STATE_DATA;
    }
    p->actual_length = 8;
}

// One packet of a control transfer's data stage, in either direction: as much
// of what is left as the packet holds; the status stage follows the last byte.
static void control_data_stage(USBDevice *s, USBPacket *p)
{
    int len = s->setup_len - s->setup_index;
    if ((size_t)len > p->iov.size) {
        len = (int)p->iov.size;
    }
    usb_packet_copy(p, s->data_buf + s->setup_index, (size_t)len);
    s->setup_index += len;
    if (s->setup_index >= s->setup_len) {
        s->setup_state = SETUP_STATE_ACK;
    }
}

void do_token_in(USBDevice *s, USBPacket *p)
{
    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = setup_word(&s->setup_buf[2]);
    int index = setup_word(&s->setup_buf[4]);
    assert(p->ep->nr == 0);

    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        if (!(s->setup_buf[0] & USB_DIR_IN)) {
            usb_pcap_ctrl(p, true);
            usb_device_handle_control(s, p, request, value, index, s->setup_len, s->data_buf);
            if (p->status == USB_RET_ASYNC) {
                return;
            }
            s->setup_state = SETUP_STATE_IDLE;
            p->actual_length = 0;
            usb_pcap_ctrl(p, false);
        }
        break;
    case SETUP_STATE_DATA:
        if (s->setup_buf[0] & USB_DIR_IN) {
            control_data_stage(s, p);
            return;
        }
        s->setup_state = SETUP_STATE_IDLE;
        p->status = USB_RET_STALL;
        usb_pcap_ctrl(p, false);
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

void do_token_out(USBDevice *s, USBPacket *p)
{
    assert(p->ep->nr == 0);
    switch (s->setup_state) {
    case SETUP_STATE_ACK:
        if (s->setup_buf[0] & USB_DIR_IN) {
            s->setup_state = SETUP_STATE_IDLE;
            usb_pcap_ctrl(p, false);
        }
        // An extra OUT of a host-to-device request changes nothing.
        break;
    case SETUP_STATE_DATA:
        if (!(s->setup_buf[0] & USB_DIR_IN)) {
            control_data_stage(s, p);
            return;
        }
        s->setup_state = SETUP_STATE_IDLE;
        p->status = USB_RET_STALL;
        usb_pcap_ctrl(p, false);
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

void do_parameter(USBDevice *s, USBPacket *p)
{
    for (int i = 0; i < 8; i++) {
        s->setup_buf[i] = (uint8_t)(p->parameter >> (i * 8));
    }
    s->setup_state = SETUP_STATE_PARAM;
    s->setup_index = 0;

    int request = (s->setup_buf[0] << 8) | s->setup_buf[1];
    int value = setup_word(&s->setup_buf[2]);
    int index = setup_word(&s->setup_buf[4]);
    unsigned setup_len = setup_word(&s->setup_buf[6]);
    if (setup_len > sizeof(s->data_buf)) {
        fprintf(stderr, "usb_generic_handle_packet: ctrl buffer too small (%u > %zu)\n", setup_len,
                sizeof(s->data_buf));
        p->status = USB_RET_STALL;
        return;
    }
    if (setup_len > p->iov.size) {
        zuvo_log_mask(LOG_GUEST_ERROR, "xhci: setup state param length %u > iov size %zu\n",
                      setup_len, p->iov.size);
        p->status = USB_RET_STALL;
        return;
    }
    s->setup_len = (int)setup_len;
    if (p->pid == USB_TOKEN_OUT) {
        usb_packet_copy(p, s->data_buf, setup_len);
    }
    usb_pcap_ctrl(p, true);
    usb_device_handle_control(s, p, request, value, index, s->setup_len, s->data_buf);
    if (p->status == USB_RET_ASYNC) {
        return;
    }
    if (p->actual_length < s->setup_len) {
        s->setup_len = p->actual_length;
    }
    if (p->pid == USB_TOKEN_IN) {
        p->actual_length = 0;
        usb_packet_copy(p, s->data_buf, (size_t)s->setup_len);
    }
    usb_pcap_ctrl(p, false);
}

// The control endpoint's machine, kept apart so that the data path stays
// short enough to sit inside its callers.
[[gnu::noinline]] void process_control(USBDevice *dev, USBPacket *p)
{
    if (p->parameter) {
        do_parameter(dev, p);
        return;
    }
    switch (p->pid) {
    case USB_TOKEN_SETUP:
        do_token_setup(dev, p);
        break;
    case USB_TOKEN_IN:
        do_token_in(dev, p);
        break;
    case USB_TOKEN_OUT:
        do_token_out(dev, p);
        break;
    default:
        p->status = USB_RET_STALL;
    }
}

inline void usb_process_one(USBPacket *p)
{
    USBDevice *dev = p->ep->dev;
    // A packet retried after a NAK was captured when first submitted.
    int prev_status = p->status;
    p->status = USB_RET_SUCCESS;

    if (p->ep->nr == 0) {
        process_control(dev, p);
    } else {
        if (prev_status != USB_RET_NAK) {
            usb_pcap_data(p, true);
        }
        usb_device_handle_data(dev, p);
    }
}

// The device's buffers are exchanged with the packet's vector, which is the
// combined vector for a member of a combined transfer.
ZUVOIOVector *packet_iov(USBPacket *p)
{
    return p->combined ? &p->combined->iov : &p->iov;
}

void usb_combined_packet_add(USBCombinedPacket *combined, USBPacket *p)
{
    zuvo_iovec_concat(&combined->iov, &p->iov, 0, p->iov.size);
    ZTAILQ_INSERT_TAIL(&combined->packets, p, combined_entry);
    p->combined = combined;
}

void usb_combined_packet_remove(USBCombinedPacket *combined, USBPacket *p)
{
    assert(p->combined == combined);
    p->combined = nullptr;
    ZTAILQ_REMOVE(&combined->packets, p, combined_entry);
    if (ZTAILQ_EMPTY(&combined->packets)) {
        zuvo_iovec_destroy(&combined->iov);
        g_free(combined);
    }
}
} // namespace

// ---- Packet states -----------------------------------------------------------------------

const char *usb_packet_state_name(USBPacketState state)
{
    static const char *name[] = {"undef", "setup", "queued", "async", "complete", "canceled"};
    if ((unsigned)state < ARRAY_SIZE(name)) {
        return name[state];
    }
    return "INVALID";
}

bool usb_packet_check_state(USBPacket *p, USBPacketState expected)
{
    if (p->state == expected) {
        return true;
    }
    USBDevice *dev = p->ep->dev;
    USBBus *bus = usb_bus_from_device(dev);
    trace_usb_packet_state_fault(bus->busnr, dev->port ? dev->port->path : "", p->ep->nr, p,
                                 usb_packet_state_name(p->state), usb_packet_state_name(expected));
    assert(!"usb packet state check failed");
    return false;
}

// Finding the bus and port costs more than the transition itself.
[[gnu::cold, gnu::noinline]] static void trace_packet_state(USBPacket *p, USBPacketState state)
{
    if (p->ep) {
        USBDevice *dev = p->ep->dev;
        USBBus *bus = usb_bus_from_device(dev);
        trace_usb_packet_state_change(bus->busnr, dev->port ? dev->port->path : "", p->ep->nr, p,
                                      usb_packet_state_name(p->state),
                                      usb_packet_state_name(state));
    } else {
        trace_usb_packet_state_change(-1, "", -1, p, usb_packet_state_name(p->state),
                                      usb_packet_state_name(state));
    }
}

// Every packet passes here at least twice: inline in this file's paths.
[[gnu::always_inline]] static inline void set_state(USBPacket *p, USBPacketState state)
{
    if (trace_event_get_state_usb_packet_state_change()) [[unlikely]] {
        trace_packet_state(p, state);
    }
    p->state = state;
}

void usb_packet_set_state(USBPacket *p, USBPacketState state)
{
    set_state(p, state);
}

// ---- Submission and completion -----------------------------------------------------------

void usb_handle_packet(USBDevice *dev, USBPacket *p)
{
    if (dev == nullptr) {
        p->status = USB_RET_NODEV;
        return;
    }
    assert(p->ep);
    assert(dev == p->ep->dev);
    assert(dev->state == USB_STATE_DEFAULT);
    usb_packet_check_state(p, USB_PACKET_SETUP);

    if (p->ep->halted) {
        assert(ZTAILQ_EMPTY(&p->ep->queue));
        p->ep->halted = false;
    }

    if (ZTAILQ_EMPTY(&p->ep->queue) || p->ep->pipeline || p->stream) {
        usb_process_one(p);
        if (p->status == USB_RET_ASYNC) {
            assert(p->ep->type != USB_ENDPOINT_XFER_ISOC);
            assert(p->ep->type != USB_ENDPOINT_XFER_INT ||
                   (dev->flags & (1 << USB_DEV_FLAG_IS_HOST)));
            set_state(p, USB_PACKET_ASYNC);
            ZTAILQ_INSERT_TAIL(&p->ep->queue, p, queue);
        } else if (p->status == USB_RET_ADD_TO_QUEUE) {
            set_state(p, USB_PACKET_QUEUED);
            ZTAILQ_INSERT_TAIL(&p->ep->queue, p, queue);
            p->status = USB_RET_ASYNC;
        } else {
            assert(p->stream || !p->ep->pipeline || ZTAILQ_EMPTY(&p->ep->queue));
            if (p->status != USB_RET_NAK) {
                usb_pcap_data(p, false);
                set_state(p, USB_PACKET_COMPLETE);
            }
        }
    } else {
        set_state(p, USB_PACKET_QUEUED);
        ZTAILQ_INSERT_TAIL(&p->ep->queue, p, queue);
        p->status = USB_RET_ASYNC;
    }
}

void usb_packet_complete_one(USBDevice *dev, USBPacket *p)
{
    USBEndpoint *ep = p->ep;
    assert(p->stream || ZTAILQ_FIRST(&ep->queue) == p);
    assert(p->status != USB_RET_ASYNC && p->status != USB_RET_NAK);

    if (p->status != USB_RET_SUCCESS ||
        (p->short_not_ok && (size_t)p->actual_length < usb_packet_size(p))) {
        ep->halted = true;
    }
    usb_pcap_data(p, false);
    set_state(p, USB_PACKET_COMPLETE);
    ZTAILQ_REMOVE(&ep->queue, p, queue);
    dev->port->ops->complete(dev->port, p);
}

void usb_packet_complete(USBDevice *dev, USBPacket *p)
{
    USBEndpoint *ep = p->ep;
    usb_packet_check_state(p, USB_PACKET_ASYNC);
    usb_packet_complete_one(dev, p);

    while (!ZTAILQ_EMPTY(&ep->queue)) {
        p = ZTAILQ_FIRST(&ep->queue);
        if (ep->halted) {
            // Hand every queued packet back: the controller cancels it,
            // which takes it off the queue.
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            dev->port->ops->complete(dev->port, p);
            continue;
        }
        if (p->state == USB_PACKET_ASYNC) {
            break;
        }
        usb_packet_check_state(p, USB_PACKET_QUEUED);
        usb_process_one(p);
        if (p->status == USB_RET_ASYNC) {
            set_state(p, USB_PACKET_ASYNC);
            break;
        }
        usb_packet_complete_one(ep->dev, p);
    }
}

void usb_cancel_packet(USBPacket *p)
{
    assert(usb_packet_is_inflight(p));
    bool callback = p->state == USB_PACKET_ASYNC;
    set_state(p, USB_PACKET_CANCELED);
    ZTAILQ_REMOVE(&p->ep->queue, p, queue);
    if (callback) {
        usb_device_cancel_packet(p->ep->dev, p);
    }
}

void usb_generic_async_ctrl_complete(USBDevice *s, USBPacket *p)
{
    if (p->status < 0) {
        s->setup_state = SETUP_STATE_IDLE;
        usb_pcap_ctrl(p, false);
    }
    switch (s->setup_state) {
    case SETUP_STATE_SETUP:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        s->setup_state = SETUP_STATE_DATA;
        p->actual_length = 8;
        break;
    case SETUP_STATE_ACK:
        s->setup_state = SETUP_STATE_IDLE;
        p->actual_length = 0;
        usb_pcap_ctrl(p, false);
        break;
    case SETUP_STATE_PARAM:
        if (p->actual_length < s->setup_len) {
            s->setup_len = p->actual_length;
        }
        if (p->pid == USB_TOKEN_IN) {
            p->actual_length = 0;
            usb_packet_copy(p, s->data_buf, (size_t)s->setup_len);
        }
        usb_pcap_ctrl(p, false);
        break;
    default:
        break;
    }
    usb_packet_complete(s, p);
}

// ---- Packet buffers ----------------------------------------------------------------------

void usb_packet_init(USBPacket *p)
{
    zuvo_iovec_init(&p->iov, 1);
}

void usb_packet_setup(USBPacket *p, int pid, USBEndpoint *ep, unsigned int stream, uint64_t id,
                      bool short_not_ok, bool int_req)
{
    assert(!usb_packet_is_inflight(p));
    assert(p->iov.iov != nullptr);
    p->id = id;
    p->pid = pid;
    p->ep = ep;
    p->stream = stream;
    p->status = USB_RET_SUCCESS;
    p->actual_length = 0;
    p->parameter = 0;
    p->short_not_ok = short_not_ok;
    p->int_req = int_req;
    p->combined = nullptr;
    zuvo_iovec_reset(&p->iov);
    set_state(p, USB_PACKET_SETUP);
}

void usb_packet_copy_iov(USBPacket *p, void *ptr, size_t bytes)
{
    ZUVOIOVector *iov = packet_iov(p);
    assert(p->actual_length >= 0);
    assert((size_t)p->actual_length + bytes <= iov->size);
    bool to_packet;
    switch (p->pid) {
    case USB_TOKEN_SETUP:
    case USB_TOKEN_OUT:
        to_packet = false;
        break;
    case USB_TOKEN_IN:
        to_packet = true;
        break;
    default:
        fprintf(stderr, "%s: invalid pid: %x\n", __func__, (unsigned)p->pid);
        abort();
    }
    size_t offset = (size_t)p->actual_length;
    if (iov->niov == 1) {
        // Most packets have one buffer; it holds the whole copy (checked above).
        char *base = static_cast<char *>(iov->iov[0].iov_base) + offset;
        if (to_packet) {
            memcpy(base, ptr, bytes);
        } else {
            memcpy(ptr, base, bytes);
        }
    } else if (to_packet) {
        iov_from_buf(iov->iov, (unsigned)iov->niov, offset, ptr, bytes);
    } else {
        iov_to_buf(iov->iov, (unsigned)iov->niov, offset, ptr, bytes);
    }
    p->actual_length += (int)bytes;
}

void usb_packet_skip(USBPacket *p, size_t bytes)
{
    ZUVOIOVector *iov = packet_iov(p);
    assert(p->actual_length >= 0);
    assert((size_t)p->actual_length + bytes <= iov->size);
    if (p->pid == USB_TOKEN_IN) {
        iov_memset(iov->iov, (unsigned)iov->niov, (size_t)p->actual_length, 0, bytes);
    }
    p->actual_length += (int)bytes;
}

void usb_packet_cleanup(USBPacket *p)
{
    assert(!usb_packet_is_inflight(p));
    zuvo_iovec_destroy(&p->iov);
}

int usb_packet_map(USBPacket *p, ZUVOSGList *sgl)
{
    bool is_write = p->pid == USB_TOKEN_IN;
    for (int i = 0; i < sgl->nsg; i++) {
        dma_addr_t base = sgl->sg[i].base;
        dma_addr_t len = sgl->sg[i].len;
        while (len) {
            hwaddr xlen = len;
            void *mem = address_space_map(sgl->as, base, &xlen, is_write, MEMTXATTRS_UNSPECIFIED);
            if (!mem || xlen == 0) {
                if (mem) {
                    address_space_unmap(sgl->as, mem, xlen, is_write, 0);
                }
                usb_packet_unmap(p, sgl);
                return -1;
            }
            usb_packet_addbuf(p, mem, xlen);
            len -= xlen;
            base += xlen;
        }
    }
    return 0;
}

void usb_packet_unmap(USBPacket *p, ZUVOSGList *sgl)
{
    bool is_write = p->pid == USB_TOKEN_IN;
    for (int i = 0; i < p->iov.niov; i++) {
        address_space_unmap(sgl->as, p->iov.iov[i].iov_base, p->iov.iov[i].iov_len, is_write,
                            p->iov.iov[i].iov_len);
    }
    zuvo_iovec_reset(&p->iov);
}

// ---- Combined bulk input -----------------------------------------------------------------

void usb_combined_input_packet_complete(USBDevice *dev, USBPacket *p)
{
    USBCombinedPacket *combined = p->combined;
    if (combined == nullptr) {
        usb_packet_complete_one(dev, p);
        usb_ep_combine_input_packets(p->ep);
        return;
    }
    USBEndpoint *ep = p->ep;
    assert(combined->first == p && p == ZTAILQ_FIRST(&combined->packets));

    int status = combined->first->status;
    int actual_length = combined->first->actual_length;
    bool short_not_ok = ZTAILQ_LAST(&combined->packets)->short_not_ok;
    bool done = false;

    USBPacket *next;
    ZTAILQ_FOREACH_SAFE(p, &combined->packets, combined_entry, next)
    {
        if (!done) {
            // Distribute the data over the members.
            if ((size_t)actual_length >= p->iov.size) {
                p->actual_length = (int)p->iov.size;
            } else {
                // Only the last member may be short.
                p->actual_length = actual_length;
                done = true;
            }
            // Report the status on the last member; later ones are dropped.
            if (done || ZTAILQ_NEXT(p, combined_entry) == nullptr) {
                p->status = status;
            } else {
                p->status = USB_RET_SUCCESS;
            }
            p->short_not_ok = short_not_ok;
            // The member is no longer combined before it completes.
            usb_combined_packet_remove(combined, p);
            usb_packet_complete_one(dev, p);
            actual_length -= p->actual_length;
        } else {
            // Members past a short one get nothing.
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            dev->port->ops->complete(dev->port, p);
        }
    }
    // The combination is freed with its last member, unless the controller
    // cancelled members (which removes them) first.
    usb_ep_combine_input_packets(ep);
}

void usb_combined_packet_cancel(USBDevice *dev, USBPacket *p)
{
    USBCombinedPacket *combined = p->combined;
    assert(combined != nullptr);
    USBPacket *first = p->combined->first;
    // The cancelled member leaves the combination first.
    usb_combined_packet_remove(combined, p);
    if (p == first) {
        usb_device_cancel_packet(dev, p);
    }
}

void usb_ep_combine_input_packets(USBEndpoint *ep)
{
    USBPacket *p, *u, *next, *prev = nullptr, *first = nullptr;
    USBPort *port = ep->dev->port;
    assert(ep->pipeline);
    assert(ep->pid == USB_TOKEN_IN);

    ZTAILQ_FOREACH_SAFE(p, &ep->queue, queue, next)
    {
        if (ep->halted) {
            p->status = USB_RET_REMOVE_FROM_QUEUE;
            port->ops->complete(port, p);
            continue;
        }
        // Skip packets already submitted to the device.
        if (p->state == USB_PACKET_ASYNC) {
            prev = p;
            continue;
        }
        usb_packet_check_state(p, USB_PACKET_QUEUED);

        // A short_not_ok packet must complete before later ones can be
        // combined: its shortness would halt the endpoint.
        if (prev && prev->short_not_ok) {
            break;
        }
        if (first) {
            if (first->combined == nullptr) {
                USBCombinedPacket *combined = g_new0(USBCombinedPacket, 1);
                combined->first = first;
                ZTAILQ_INIT(&combined->packets);
                zuvo_iovec_init(&combined->iov, 2);
                usb_combined_packet_add(combined, first);
            }
            usb_combined_packet_add(first->combined, p);
        } else {
            first = p;
        }

        size_t totalsize = first->combined ? first->combined->iov.size : first->iov.size;
        if ((p->iov.size % (size_t)ep->max_packet_size) != 0 || !p->short_not_ok ||
            next == nullptr ||
            // A host driver that ends a transfer at 16 KiB - 36 with an
            // interrupt request wants that transfer on its own.
            (totalsize == 16348 && p->int_req) ||
            totalsize > (size_t)(1024 * 1024) - (size_t)ep->max_packet_size) {
            usb_device_handle_data(ep->dev, first);
            assert(first->status == USB_RET_ASYNC);
            if (first->combined) {
                ZTAILQ_FOREACH(u, &first->combined->packets, combined_entry)
                {
                    set_state(u, USB_PACKET_ASYNC);
                }
            } else {
                set_state(first, USB_PACKET_ASYNC);
            }
            first = nullptr;
            prev = p;
        }
    }
}

// ---- Endpoints ---------------------------------------------------------------------------

void usb_ep_reset(USBDevice *dev)
{
    dev->ep_ctl.nr = 0;
    dev->ep_ctl.type = USB_ENDPOINT_XFER_CONTROL;
    dev->ep_ctl.ifnum = 0;
    dev->ep_ctl.max_packet_size = 64;
    dev->ep_ctl.max_streams = 0;
    dev->ep_ctl.dev = dev;
    dev->ep_ctl.pipeline = false;
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        for (USBEndpoint *e : {&dev->ep_in[ep], &dev->ep_out[ep]}) {
            e->nr = (uint8_t)(ep + 1);
            e->pid = e == &dev->ep_in[ep] ? USB_TOKEN_IN : USB_TOKEN_OUT;
            e->type = USB_ENDPOINT_XFER_INVALID;
            e->ifnum = USB_INTERFACE_INVALID;
            e->max_packet_size = 0;
            e->max_streams = 0;
            e->dev = dev;
            e->pipeline = false;
        }
    }
}

void usb_ep_init(USBDevice *dev)
{
    usb_ep_reset(dev);
    ZTAILQ_INIT(&dev->ep_ctl.queue);
    for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
        ZTAILQ_INIT(&dev->ep_in[ep].queue);
        ZTAILQ_INIT(&dev->ep_out[ep].queue);
    }
}

void usb_ep_dump(USBDevice *dev)
{
    static const char *tname[] = {"control", "isoc", "bulk", "int"};
    fprintf(stderr, "Device \"%s\", config %d\n", dev->product_desc, dev->configuration);
    for (int ifnum = 0; ifnum < 16; ifnum++) {
        bool first = true;
        for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
            for (const USBEndpoint *e : {&dev->ep_in[ep], &dev->ep_out[ep]}) {
                if (e->type != USB_ENDPOINT_XFER_INVALID && e->ifnum == ifnum) {
                    if (first) {
                        first = false;
                        fprintf(stderr, "  Interface %d, alternative %d\n", ifnum,
                                dev->altsetting[ifnum]);
                    }
                    fprintf(stderr, "    Endpoint %d, %s, %s, %d max\n", ep + 1,
                            e->pid == USB_TOKEN_IN ? "IN" : "OUT", tname[e->type & 3],
                            e->max_packet_size);
                }
            }
        }
    }
    fprintf(stderr, "--\n");
}

uint8_t usb_ep_get_type(USBDevice *dev, int pid, int ep)
{
    return usb_ep_get(dev, pid, ep)->type;
}

void usb_ep_set_type(USBDevice *dev, int pid, int ep, uint8_t type)
{
    usb_ep_get(dev, pid, ep)->type = type;
}

void usb_ep_set_ifnum(USBDevice *dev, int pid, int ep, uint8_t ifnum)
{
    usb_ep_get(dev, pid, ep)->ifnum = ifnum;
}

void usb_ep_set_max_packet_size(USBDevice *dev, int pid, int ep, uint16_t raw)
{
    int size = raw & 0x7ff;
    int microframes = (raw >> 11) & 3;
    switch (microframes) {
    case 1:
        size *= 2;
        break;
    case 2:
        size *= 3;
        break;
    default:
        break;
    }
    usb_ep_get(dev, pid, ep)->max_packet_size = size;
}

void usb_ep_set_max_streams(USBDevice *dev, int pid, int ep, uint8_t raw)
{
    int max_streams = raw & 0x1f;
    usb_ep_get(dev, pid, ep)->max_streams = max_streams ? 1 << max_streams : 0;
}

void usb_ep_set_halted(USBDevice *dev, int pid, int ep, bool halted)
{
    usb_ep_get(dev, pid, ep)->halted = halted;
}

USBPacket *usb_ep_find_packet_by_id(USBDevice *dev, int pid, int ep, uint64_t id)
{
    USBEndpoint *uep = usb_ep_get(dev, pid, ep);
    USBPacket *p;
    ZTAILQ_FOREACH(p, &uep->queue, queue)
    {
        if (p->id == id) {
            return p;
        }
    }
    return nullptr;
}
