// The 16550A UART core ("serial").  Quirks kept on purpose:
// - transmission takes no emulated time: a byte leaves while the guest's
//   THR write runs, unless the host device is busy, in which case up to four
//   "writable" watches retry it before it is dropped;
// - the character timeout is four frame times after the last byte arrived
//   or was read, measured on the virtual clock;
// - a reset keeps FCR (and so the trigger level) but clears IIR bits 6-7;
// - a host break pushes a 0 byte into the receive FIFO in either mode.
#include "util/osdep.h"
#include "hw/char/serial.h"
#include "hw/core/resettable.h"
#include "hw/core/zdev-properties-system.h"
#include "system/runstate.h"
#include "trace/trace-hw_char.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Emulates the registers of a 16550A and connects them to a host character device. Guest writes
// enter serial_ioport_write, which sends data through serial_xmit; host bytes arrive in
// serial_receive1 and wait until serial_ioport_read takes them. Both directions, the receive
// timeout and the modem-line poll update status bits and then call serial_update_irq, which
// derives IIR and the interrupt line. Realize has to create the timers and FIFOs before this can
// run. For migration, a base record and optional subsections are sent, and the load hooks rebuild
// the rest.
static void serial_receive1(void *opaque, const uint8_t *buf, int size);
static void serial_xmit(SerialState *s);

// IIR can name one cause at a time, so the first enabled source in this order wins: line status,
// character timeout, received data, transmitter empty, modem status. A hidden source stays in its
// own flag and shows up when the higher one is gone and this runs again. Code that changes ier,
// lsr, msr or a pending flag has to call this for the guest to notice.
static void serial_update_irq(SerialState *s)
{
    uint8_t tmp_iir = UART_IIR_NO_INT;

    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY)) {
        tmp_iir = UART_IIR_RLSI;
    } else if ((s->ier & UART_IER_RDI) && s->timeout_ipending) {
        tmp_iir = UART_IIR_CTI;
    } else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR) &&
               (!(s->fcr & UART_FCR_FE) || fifo8_num_used(&s->recv_fifo) >= s->recv_fifo_itl)) {
        // Without FIFOs one byte is enough. With them the count has to reach the trigger level; a
        // smaller remainder is left to the character timeout.
        tmp_iir = UART_IIR_RDI;
    } else if ((s->ier & UART_IER_THRI) && s->thr_ipending) {
        tmp_iir = UART_IIR_THRI;
    } else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA)) {
        tmp_iir = UART_IIR_MSI;
    }
    // The high nibble holds the FIFO-enabled bits from serial_write_fcr and has to survive a
    // change of cause.
    s->iir = tmp_iir | (s->iir & 0xf0);
    zuvo_set_irq(s->irq, tmp_iir != UART_IIR_NO_INT);
}

// Turns LCR and the divisor into a line format and a frame time. LCR 0x03 with divisor 12 and base
// 115200 gives no parity, 8 data bits and 1 stop bit: a frame of 10 bits at 9600 baud, or about
// 1.04 ms.
static void serial_update_parameters(SerialState *s)
{
    int parity = 'N';
    if (s->lcr & UART_LCR_PARITY) {
        parity = (s->lcr & UART_LCR_EPAR) ? 'E' : 'O';
    }
    int data_bits = (s->lcr & 0x03) + 5;
    int stop_bits = (s->lcr & UART_LCR_STOP) ? 2 : 1;
    int frame_size = 1 + (parity != 'N') + data_bits + stop_bits;

    // Realize refuses a base of 0, so the speed is never 0 here.
    float speed = s->divider ? (float)s->baudbase / (float)s->divider : 3500.0f;
    // A divisor of 0 would have no defined speed, so 3500 takes its place and the frame time stays
    // finite.
    s->char_transmit_time = (uint64_t)((float)frame_size * ((float)NANOSECONDS_PER_SECOND / speed));

    ZUVOSerialSetParams ssp = {
        .speed = (int)speed,
        .parity = parity,
        .data_bits = data_bits,
        .stop_bits = stop_bits,
    };
    zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_SERIAL_SET_PARAMS, &ssp);
    trace_serial_update_parameters((uint64_t)speed, parity, data_bits, stop_bits);
}

// Reads the host lines into MSR; a device without lines stops polling for
// good (until a back-end change).
static void serial_update_msl(SerialState *s)
{
    // Stopped first, so that the early return for a device without lines leaves no poll armed.
    timer_del(s->modem_status_poll);

    int flags = 0;
    if (zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_SERIAL_GET_MODEM, &flags) == -ENOTSUP) {
        // -1 means that the device has no modem lines, 0 that they are read on demand, and 1 that
        // they are also polled by the timer.
        s->poll_msl = -1;
        return;
    }

    uint8_t omsr = s->msr;
    // Only the four line states are cleared. Delta bits already set stay, so changes add up until
    // the guest reads MSR.
    uint8_t msr = s->msr & ~(UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD | UART_MSR_RI);
    msr |= (flags & CHR_TIOCM_CTS) ? UART_MSR_CTS : 0;
    msr |= (flags & CHR_TIOCM_DSR) ? UART_MSR_DSR : 0;
    msr |= (flags & CHR_TIOCM_CAR) ? UART_MSR_DCD : 0;
    msr |= (flags & CHR_TIOCM_RI) ? UART_MSR_RI : 0;
    s->msr = msr;

    if (s->msr != omsr) {
        // Shifts the line states onto the delta bits. If the states go from 0x30 to 0x20, then 0x2
        // ^ 0x3 = 0x1, the CTS delta.
        s->msr |= ((s->msr >> 4) ^ (omsr >> 4)) & UART_MSR_ANY_DELTA;
        // The trailing edge of RI is its fall only.
        if (!(omsr & UART_MSR_RI)) {
            s->msr &= ~UART_MSR_TERI;
        }
        serial_update_irq(s);
    }

    if (s->poll_msl == 1) {
        timer_mod(s->modem_status_poll, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + SERIAL_MSL_POLL_NS);
    }
}

static void serial_update_msl_cb(void *opaque)
{
    serial_update_msl(static_cast<SerialState *>(opaque));
}

// Passes DTR and RTS to the host lines, keeping the others.
static void serial_update_tiocm(SerialState *s)
{
    int flags = 0;
    zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_SERIAL_GET_MODEM, &flags);
    flags &= ~(CHR_TIOCM_RTS | CHR_TIOCM_DTR);
    flags |= (s->mcr & UART_MCR_RTS) ? CHR_TIOCM_RTS : 0;
    flags |= (s->mcr & UART_MCR_DTR) ? CHR_TIOCM_DTR : 0;
    zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_SERIAL_SET_MODEM, &flags);
}

// Cancels a waiting retry so that its callback cannot run after a reset or unrealize. The source
// may already be gone, hence the null test; the tag is cleared either way.
static void serial_remove_watch(SerialState *s)
{
    if (s->watch_tag) {
        // The watch lives in the context of the device it was added on.
        GMainContext *ctx = s->chr.chr ? s->chr.chr->gcontext : nullptr;
        GSource *src = g_main_context_find_source_by_id(ctx, s->watch_tag);
        if (src) {
            g_source_destroy(src);
        }
        s->watch_tag = 0;
    }
}

static gboolean serial_watch_cb(void *, GIOCondition, void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    // Cleared before transmitting: returning FALSE removes this source, and serial_xmit may
    // install a new watch whose tag must not be overwritten.
    s->watch_tag = 0;
    serial_xmit(s);
    return FALSE;
}

static void serial_add_watch(SerialState *s)
{
    // G_IO_HUP is included so that a hangup also wakes the transmitter instead of leaving the byte
    // waiting.
    s->watch_tag = zuvo_chr_fe_add_watch(&s->chr, static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP),
                                         serial_watch_cb, s);
}

// Sends until nothing is queued, or returns early with a watch pending. In that second state TEMT
// is clear, tsr holds the unsent byte and tsr_retry is above 0; serial_watch_cb later re-enters
// here to try the same byte again.
static void serial_xmit(SerialState *s)
{
    if (s->lsr & UART_LSR_TEMT) {
        return;
    }
    do {
        // A nonzero count means tsr still holds an unsent byte, and fetching another would lose
        // it.
        if (s->tsr_retry == 0) {
            if (s->fcr & UART_FCR_FE) {
                if (fifo8_is_empty(&s->xmit_fifo)) {
                    // Nothing queued after all: only a crafted state gets here.
                    s->lsr |= UART_LSR_THRE;
                    break;
                }
                s->tsr = fifo8_pop(&s->xmit_fifo);
                if (fifo8_is_empty(&s->xmit_fifo)) {
                    s->lsr |= UART_LSR_THRE;
                }
            } else {
                s->tsr = s->thr;
                s->lsr |= UART_LSR_THRE;
            }
            // Signalled as soon as the last byte has moved to tsr, before the host device has
            // taken it, so the guest can refill early.
            if ((s->lsr & UART_LSR_THRE) && !s->thr_ipending) {
                s->thr_ipending = 1;
                serial_update_irq(s);
            }
        }

        if (s->mcr & UART_MCR_LOOP) {
            // Loopback takes the normal receive path, with the same FIFO, overrun and interrupt
            // handling as host input.
            serial_receive1(s, &s->tsr, 1);
        } else {
            int rc = zuvo_chr_fe_write(&s->chr, &s->tsr, 1);
            bool busy = rc == 0 || (rc == -1 && errno == EAGAIN);
            // Once the retries are used up, or if no watch can be added, control falls through:
            // the byte is given up and the loop goes on to the next.
            if (busy && s->tsr_retry < SERIAL_MAX_XMIT_RETRY) {
                serial_remove_watch(s);
                serial_add_watch(s);
                if (s->watch_tag > 0) {
                    s->tsr_retry++;
                    return;
                }
            }
        }
        s->tsr_retry = 0;
    } while (!(s->lsr & UART_LSR_THRE));

    s->last_xmit_ts = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    s->lsr |= UART_LSR_TEMT;
}

// FCR as stored: the enable bit's IIR bits and the trigger level, without
// clearing anything.
static void serial_write_fcr(SerialState *s, uint8_t val)
{
    // The mask keeps the enable bit, bit 3 and the trigger bits. The two FIFO reset bits are
    // one-shot commands and are not stored. A value of 0x81 enables the FIFOs and picks entry 2, a
    // trigger level of 8 bytes.
    s->fcr = val & 0xc9;
    if (s->fcr & UART_FCR_FE) {
        s->iir |= UART_IIR_FE;
        static constexpr uint8_t itl[4] = {1, 4, 8, 14};
        s->recv_fifo_itl = itl[(val & UART_FCR_ITL_MASK) >> 6];
    } else {
        s->iir &= ~UART_IIR_FE;
    }
}

// Re-arming moves a deadline that is already running, so further traffic keeps pushing it back.
// With 10-bit frames at 9600 baud the wait is about 4.2 ms.
static void serial_restart_timeout(SerialState *s)
{
    timer_mod(s->fifo_timeout_timer,
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + s->char_transmit_time * 4);
}

// While DLAB is set in LCR, offsets 0 and 1 reach the two halves of the divisor instead of the
// data register and IER. Writes to LSR and MSR are ignored.
void serial_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    uint8_t v = (uint8_t)val;

    addr &= 7;
    trace_serial_write(addr, val);
    switch (addr) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = (s->divider & 0xff00) | v;
            serial_update_parameters(s);
            break;
        }
        s->thr = v;
        if (s->fcr & UART_FCR_FE) {
            // Only possible while a retry holds the transmitter.
            if (fifo8_is_full(&s->xmit_fifo)) {
                // Gives up the oldest queued byte so that the new one fits.
                fifo8_pop(&s->xmit_fifo);
            }
            fifo8_push(&s->xmit_fifo, v);
        }
        // Writing data acknowledges the transmitter interrupt. TEMT has to be cleared before
        // serial_xmit is called, since that returns at once while the bit is set.
        s->thr_ipending = 0;
        s->lsr &= ~(UART_LSR_TEMT | UART_LSR_THRE);
        serial_update_irq(s);
        // While a retry is pending the byte just waits. The cleared THRE keeps the loop in
        // serial_xmit going, so the byte follows once tsr is done.
        if (s->tsr_retry == 0) {
            serial_xmit(s);
        }
        break;
    case 1: {
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = (s->divider & 0x00ff) | (uint16_t)(v << 8);
            serial_update_parameters(s);
            break;
        }
        uint8_t changed = (s->ier ^ v) & 0x0f;
        s->ier = v & 0x0f;
        // Enabling the modem interrupt samples the lines at once and starts polling. A poll_msl of
        // -1 is left alone, as there are no lines to read.
        if ((changed & UART_IER_MSI) && s->poll_msl >= 0) {
            if (s->ier & UART_IER_MSI) {
                s->poll_msl = 1;
                serial_update_msl(s);
            } else {
                timer_del(s->modem_status_poll);
                s->poll_msl = 0;
            }
        }
        if (changed & UART_IER_THRI) {
            // Enabling this interrupt while THR is empty raises it again, even if an earlier IIR
            // read had acknowledged it. Disabling it drops the pending flag.
            s->thr_ipending = (s->ier & UART_IER_THRI) && (s->lsr & UART_LSR_THRE);
        }
        if (changed) {
            serial_update_irq(s);
        }
        break;
    }
    case 2:
        // Switching the FIFOs on or off empties both.
        if ((v ^ s->fcr) & UART_FCR_FE) {
            v |= UART_FCR_XFR | UART_FCR_RFR;
        }
        // The timer and the pending flag go together with the data, so no timeout is reported for
        // bytes that were thrown away.
        if (v & UART_FCR_RFR) {
            s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
            timer_del(s->fifo_timeout_timer);
            s->timeout_ipending = 0;
            fifo8_reset(&s->recv_fifo);
        }
        // An emptied FIFO means that THR can take data again, hence the pending interrupt. A byte
        // already in tsr is not affected and keeps its retry.
        if (v & UART_FCR_XFR) {
            s->lsr |= UART_LSR_THRE;
            s->thr_ipending = 1;
            fifo8_reset(&s->xmit_fifo);
        }
        serial_write_fcr(s, v);
        serial_update_irq(s);
        break;
    case 3: {
        s->lcr = v;
        serial_update_parameters(s);
        // Bit 6 of LCR is the break control. Its last state is remembered so that the host is told
        // on a change, not on each LCR write.
        int break_enable = (v >> 6) & 1;
        if (break_enable != s->last_break_enable) {
            s->last_break_enable = break_enable;
            zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_SERIAL_SET_BREAK, &break_enable);
        }
        break;
    }
    case 4: {
        uint8_t old_mcr = s->mcr;
        s->mcr = v & 0x1f;
        // In loopback the host lines keep their state. Without modem lines, or without a change in
        // MCR, there is nothing to pass on.
        if ((v & UART_MCR_LOOP) || s->poll_msl < 0 || old_mcr == s->mcr) {
            break;
        }
        serial_update_tiocm(s);
        // The host lines may answer; look again after one frame.
        timer_mod(s->modem_status_poll,
                  zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + s->char_transmit_time);
        break;
    }
    case 5:
    case 6:
        break;
    case 7:
        s->scr = v;
        break;
    }
}

// Reading has side effects: the data register gives up a byte, IIR acknowledges the transmitter
// interrupt, LSR drops break and overrun, and MSR drops its deltas. Those branches recompute the
// interrupt afterwards.
uint64_t serial_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    uint32_t ret = 0;

    addr &= 7;
    switch (addr) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            ret = s->divider & 0xff;
            break;
        }
        if (s->fcr & UART_FCR_FE) {
            ret = fifo8_is_empty(&s->recv_fifo) ? 0 : fifo8_pop(&s->recv_fifo);
            if (fifo8_is_empty(&s->recv_fifo)) {
                s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
            } else {
                serial_restart_timeout(s);
            }
            // Taking a byte ends a pending timeout. If bytes remain, the timer restarted above
            // reports them again after another quiet spell.
            s->timeout_ipending = 0;
        } else {
            ret = s->rbr;
            s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
        }
        serial_update_irq(s);
        if (!(s->mcr & UART_MCR_LOOP)) {
            // The FIFO has room again.
            zuvo_chr_fe_accept_input(&s->chr);
        }
        break;
    case 1:
        ret = (s->lcr & UART_LCR_DLAB) ? (s->divider >> 8) & 0xff : s->ier;
        break;
    case 2:
        ret = s->iir;
        // Acknowledged just when the guest was actually shown this cause; a transmitter interrupt
        // hidden by a higher one stays pending.
        if ((ret & 0x0f) == UART_IIR_THRI) {
            s->thr_ipending = 0;
            serial_update_irq(s);
        }
        break;
    case 3:
        ret = s->lcr;
        break;
    case 4:
        ret = s->mcr;
        break;
    case 5:
        ret = s->lsr;
        // Break and overrun are latched events that a read clears, while DR and THRE follow the
        // buffers and stay. ret was copied before, so the guest still sees the events.
        if (s->lsr & (UART_LSR_BI | UART_LSR_OE)) {
            s->lsr &= ~(UART_LSR_BI | UART_LSR_OE);
            serial_update_irq(s);
        }
        break;
    case 6:
        if (s->mcr & UART_MCR_LOOP) {
            // CTS = RTS, DSR = DTR, RI = OUT1, DCD = OUT2; no deltas.
            ret = (s->mcr & 0x0c) << 4;
            // For MCR 0x1b the three terms are 0x80, 0x10 and 0x20, so MSR reads 0xb0: DCD, DSR
            // and CTS on, RI off.
            ret |= (s->mcr & 0x02) << 3;
            ret |= (s->mcr & 0x01) << 5;
            break;
        }
        if (s->poll_msl >= 0) {
            // Samples the lines now, so the value is current even when the timer is not polling.
            serial_update_msl(s);
        }
        ret = s->msr;
        if (s->msr & UART_MSR_ANY_DELTA) {
            s->msr &= 0xf0;
            serial_update_irq(s);
        }
        break;
    case 7:
        ret = s->scr;
        break;
    }
    trace_serial_read(addr, ret);
    return ret;
}

// Tells the back end how many bytes it may deliver. Without FIFOs that is 1 if the last byte has
// been read and 0 otherwise. With a trigger level of 8 and 3 bytes queued it is 5. After a 0, a
// guest read of the data register asks the back end to resume.
static int serial_can_receive(SerialState *s)
{
    if (!(s->fcr & UART_FCR_FE)) {
        return !(s->lsr & UART_LSR_DR);
    }
    uint32_t used = fifo8_num_used(&s->recv_fifo);
    if (used >= UART_FIFO_LENGTH) {
        return 0;
    }
    // Ask for the bytes up to the trigger level, then one at a time.
    return used <= s->recv_fifo_itl ? (int)(s->recv_fifo_itl - used) : 1;
}

static int serial_can_receive1(void *opaque)
{
    return serial_can_receive(static_cast<SerialState *>(opaque));
}

static void serial_receive_break(SerialState *s)
{
    s->rbr = 0;
    if (fifo8_is_full(&s->recv_fifo)) {
        s->lsr |= UART_LSR_OE;
    } else {
        fifo8_push(&s->recv_fifo, 0);
    }
    // Set even when the FIFO was full and the 0 byte was lost, so the guest still learns of the
    // break.
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    serial_update_irq(s);
}

static void fifo_timeout_int(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    // The timer is not stopped when the guest drains the FIFO, so it can expire with nothing left
    // to report.
    if (!fifo8_is_empty(&s->recv_fifo)) {
        s->timeout_ipending = 1;
        serial_update_irq(s);
    }
}

// With FIFOs, bytes that do not fit are dropped, the queued ones stay and overrun is set. Without
// them just buf[0] is taken, and it replaces an unread byte, which also counts as overrun.
static void serial_receive1(void *opaque, const uint8_t *buf, int size)
{
    SerialState *s = static_cast<SerialState *>(opaque);

    if (size <= 0) {
        return;
    }
    if (s->wakeup) {
        zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_OTHER, nullptr);
    }
    if (s->fcr & UART_FCR_FE) {
        for (int i = 0; i < size; i++) {
            if (fifo8_is_full(&s->recv_fifo)) {
                s->lsr |= UART_LSR_OE;
            } else {
                fifo8_push(&s->recv_fifo, buf[i]);
            }
        }
        s->lsr |= UART_LSR_DR;
        serial_restart_timeout(s);
    } else {
        if (s->lsr & UART_LSR_DR) {
            s->lsr |= UART_LSR_OE;
        }
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    serial_update_irq(s);
}

static void serial_event(void *opaque, ZUVOChrEvent event)
{
    if (event == CHR_EVENT_BREAK) {
        serial_receive_break(static_cast<SerialState *>(opaque));
    }
}

static int serial_be_change(void *opaque);

static void serial_set_handlers(SerialState *s)
{
    zuvo_chr_fe_set_handlers(&s->chr, serial_can_receive1, serial_receive1, serial_event,
                             serial_be_change, s, nullptr, true);
}

// Runs when the character device behind the port is replaced. The new device has not seen the
// guest's settings, so the handlers, line format, break state and modem outputs are set up again.
// Recomputing poll_msl from IER also lifts an earlier -1, so that the new device is asked for its
// lines.
static int serial_be_change(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);

    serial_set_handlers(s);
    serial_update_parameters(s);
    zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_SERIAL_SET_BREAK, &s->last_break_enable);
    s->poll_msl = (s->ier & UART_IER_MSI) ? 1 : 0;
    serial_update_msl(s);
    // serial_update_msl has just queried the device, so a negative value here means that there are
    // no lines to set.
    if (s->poll_msl >= 0 && !(s->mcr & UART_MCR_LOOP)) {
        serial_update_tiocm(s);
    }
    if (s->watch_tag > 0) {
        // The old device's watch cannot fire for the new one.
        GSource *src = g_main_context_find_source_by_id(nullptr, s->watch_tag);
        if (src) {
            g_source_destroy(src);
        }
        s->watch_tag = 0;
        serial_add_watch(s);
    }
    return 0;
}

// Touches plain fields and no timer, FIFO, interrupt line or host device. That is what lets the
// multi-port cards call it on slots that were never realized.
void serial_reset_registers(SerialState *s)
{
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    s->msr = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
    // 9600 baud, 8N1, without telling the host device.
    s->divider = 0x0c;
    s->mcr = UART_MCR_OUT2;
    s->scr = 0;
    s->tsr_retry = 0;
    // Ten bit times: 104166 * 10 = 1041660 ns. This agrees with divisor 12 when the base is
    // 115200.
    s->char_transmit_time = (NANOSECONDS_PER_SECOND / 9600) * 10;
    s->poll_msl = 0;
    s->timeout_ipending = 0;
    s->thr_ipending = 0;
    s->last_break_enable = 0;
}

// Called by realize and registered as a reset handler. The watch goes first, so that a byte from
// before the reset is not retried into the cleared state.
void serial_reset(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);

    serial_remove_watch(s);
    serial_reset_registers(s);
    timer_del(s->fifo_timeout_timer);
    timer_del(s->modem_status_poll);
    fifo8_reset(&s->recv_fifo);
    fifo8_reset(&s->xmit_fifo);
    s->last_xmit_ts = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    zuvo_irq_lower(s->irq);
    serial_update_msl(s);
    // Sampling the host lines against the reset value of MSR may have set deltas, which are not
    // changes the guest should see.
    s->msr &= ~UART_MSR_ANY_DELTA;
}

static void serial_realize(DeviceState *dev, Error **errp)
{
    SerialState *s = SERIAL(dev);

    if (s->baudbase == 0) {
        error_setg(errp, "baudbase must not be 0");
        return;
    }
    // The timers have to exist before serial_reset, which stops them. A non-null
    // fifo_timeout_timer also marks the port as realized.
    s->modem_status_poll = timer_new_ns(ZUVO_CLOCK_VIRTUAL, serial_update_msl_cb, s);
    s->fifo_timeout_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, fifo_timeout_int, s);
    zuvo_register_reset(serial_reset, s);
    // The FIFOs first: a back end may deliver as soon as the handlers are in.
    fifo8_create(&s->recv_fifo, UART_FIFO_LENGTH);
    fifo8_create(&s->xmit_fifo, UART_FIFO_LENGTH);
    serial_reset(s);
    serial_set_handlers(s);
}

// The watch, the device handlers and the timers go first, since their callbacks use the FIFOs
// freed after them. Clearing the timer pointers makes serial_port_realized return false again.
static void serial_unrealize(DeviceState *dev)
{
    SerialState *s = SERIAL(dev);

    serial_remove_watch(s);
    zuvo_chr_fe_deinit(&s->chr, false);
    timer_free(s->modem_status_poll);
    s->modem_status_poll = nullptr;
    timer_free(s->fifo_timeout_timer);
    s->fifo_timeout_timer = nullptr;
    fifo8_destroy(&s->recv_fifo);
    fifo8_destroy(&s->xmit_fifo);
    zuvo_unregister_reset(serial_reset, s);
}

// ---- Device state ---------------------------------------------------------------------

// A multi-port card describes more port slots than it has ports; the unused
// slots are never realized and so have no timers.  Their registers travel
// in the card's state, which resets them after a load.
static bool serial_port_realized(const SerialState *s)
{
    return s->fifo_timeout_timer != nullptr;
}

// FCR travels as a copy, so a load leaves fcr itself alone until serial_write_fcr applies the
// value together with the IIR bits and trigger level.
int serial_pre_save(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    s->fcr_vmstate = s->fcr;
    return 0;
}

// Sets markers for subsections that may be absent. A thr_ipending still at -1 is derived from IIR
// after the load, while poll_msl at -1 means no modem lines.
int serial_pre_load(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    s->thr_ipending = -1;
    s->poll_msl = -1;
    return 0;
}

// Checks the loaded registers against each other and rebuilds what is not sent: the retry watch,
// break state, trigger level and frame time. Returning false with errp set rejects the load.
bool serial_post_load(void *opaque, int version_id, Error **errp)
{
    SerialState *s = static_cast<SerialState *>(opaque);

    if (!serial_port_realized(s)) {
        return true;
    }
    // Version 2 streams do not carry the FCR copy, so the FIFOs are taken as disabled.
    if (version_id < 3) {
        s->fcr_vmstate = 0;
    }
    if (s->thr_ipending == -1) {
        s->thr_ipending = ((s->iir & 0x0f) == UART_IIR_THRI);
    }
    if (s->tsr_retry > 0) {
        // A byte waiting for a retry needs a busy transmitter.
        if (s->lsr & UART_LSR_TEMT) {
            error_setg(errp, "inconsistent state in serial device (tsr empty, tsr_retry=%" PRIu32,
                       s->tsr_retry);
            return false;
        }
        // Brings the count from the stream into the range that serial_xmit itself produces.
        if (s->tsr_retry > SERIAL_MAX_XMIT_RETRY) {
            s->tsr_retry = SERIAL_MAX_XMIT_RETRY;
        }
        serial_remove_watch(s);
        serial_add_watch(s);
    } else if (!(s->lsr & UART_LSR_TEMT)) {
        // A busy transmitter without a pending retry would never empty.
        error_setg(errp, "inconsistent state in serial device (tsr not empty, tsr_retry=0");
        return false;
    }
    // Keeps the next LCR write from reporting a break change that did not happen.
    s->last_break_enable = (s->lcr >> 6) & 1;
    serial_write_fcr(s, s->fcr_vmstate);
    serial_update_parameters(s);
    return true;
}

// Sent when IIR alone would give the wrong answer, for example when a receive interrupt hides a
// pending transmitter one. With the interrupt disabled the flag is not needed, because enabling it
// looks at THRE afresh.
static bool serial_thr_ipending_needed(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    if (!(s->ier & UART_IER_THRI)) {
        return false;
    }
    bool expected = (s->iir & 0x0f) == UART_IIR_THRI;
    return s->thr_ipending != (int32_t)expected;
}

// tsr and thr matter across a migration just while a byte waits for a retry; otherwise sending
// ends within the guest's write.
static bool serial_tsr_needed(void *opaque)
{
    return static_cast<SerialState *>(opaque)->tsr_retry != 0;
}

static bool serial_recv_fifo_needed(void *opaque)
{
    return !fifo8_is_empty(&static_cast<SerialState *>(opaque)->recv_fifo);
}

static bool serial_xmit_fifo_needed(void *opaque)
{
    return !fifo8_is_empty(&static_cast<SerialState *>(opaque)->xmit_fifo);
}

static bool serial_fifo_timeout_timer_needed(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    // The realized test has to come first, since an unused slot has a null timer pointer.
    return serial_port_realized(s) && timer_pending(s->fifo_timeout_timer);
}

static bool serial_timeout_ipending_needed(void *opaque)
{
    return static_cast<SerialState *>(opaque)->timeout_ipending != 0;
}

// A device without modem lines sends nothing here, and the -1 from serial_pre_load then stands for
// it at the destination.
static bool serial_poll_needed(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    return serial_port_realized(s) && s->poll_msl >= 0;
}

// A stream bringing a timer for a port without one is refused.
static bool serial_timer_pre_load(void *opaque, Error **errp)
{
    if (!serial_port_realized(static_cast<SerialState *>(opaque))) {
        error_setg(errp, "serial: timer state for an unused port");
        return false;
    }
    return true;
}

static const VMStateField vmstate_serial_thr_ipending_fields[] = {
    VMSTATE_INT32(thr_ipending, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_thr_ipending = {
    .name = "serial/thr_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_thr_ipending_needed,
    .fields = vmstate_serial_thr_ipending_fields,
};

static const VMStateField vmstate_serial_tsr_fields[] = {
    VMSTATE_UINT32(tsr_retry, SerialState),
    VMSTATE_UINT8(thr, SerialState),
    VMSTATE_UINT8(tsr, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_tsr = {
    .name = "serial/tsr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_tsr_needed,
    .fields = vmstate_serial_tsr_fields,
};

static const VMStateField vmstate_serial_recv_fifo_fields[] = {
    VMSTATE_FIFO8(recv_fifo, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_recv_fifo = {
    .name = "serial/recv_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_recv_fifo_needed,
    .fields = vmstate_serial_recv_fifo_fields,
};

static const VMStateField vmstate_serial_xmit_fifo_fields[] = {
    VMSTATE_FIFO8(xmit_fifo, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_xmit_fifo = {
    .name = "serial/xmit_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_xmit_fifo_needed,
    .fields = vmstate_serial_xmit_fifo_fields,
};

static const VMStateField vmstate_serial_fifo_timeout_timer_fields[] = {
    VMSTATE_TIMER_PTR(fifo_timeout_timer, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_fifo_timeout_timer = {
    .name = "serial/fifo_timeout_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load_errp = serial_timer_pre_load,
    .needed = serial_fifo_timeout_timer_needed,
    .fields = vmstate_serial_fifo_timeout_timer_fields,
};

static const VMStateField vmstate_serial_timeout_ipending_fields[] = {
    VMSTATE_INT32(timeout_ipending, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_timeout_ipending = {
    .name = "serial/timeout_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = serial_timeout_ipending_needed,
    .fields = vmstate_serial_timeout_ipending_fields,
};

static const VMStateField vmstate_serial_poll_fields[] = {
    VMSTATE_INT32(poll_msl, SerialState),
    VMSTATE_TIMER_PTR(modem_status_poll, SerialState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_serial_poll = {
    .name = "serial/poll",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load_errp = serial_timer_pre_load,
    .needed = serial_poll_needed,
    .fields = vmstate_serial_poll_fields,
};

// Each entry is sent when its needed hook returns true, so an idle port adds little to the stream.
// The nullptr ends the list.
static const VMStateDescription *const vmstate_serial_subsections[] = {
    &vmstate_serial_thr_ipending,
    &vmstate_serial_tsr,
    &vmstate_serial_recv_fifo,
    &vmstate_serial_xmit_fifo,
    &vmstate_serial_fifo_timeout_timer,
    &vmstate_serial_timeout_ipending,
    &vmstate_serial_poll,
    nullptr,
};

// The version_id of a field is the first stream version that has it, so a version 2 stream brings
// the divisor but no fcr_vmstate.
static const VMStateField vmstate_serial_fields[] = {
    {.name = "divider",
     .offset = offsetof(SerialState, divider),
     .size = sizeof(uint16_t),
     .info = &vmstate_info_uint16,
     .flags = VMS_SINGLE,
     .version_id = 2},
    VMSTATE_UINT8(rbr, SerialState),
    VMSTATE_UINT8(ier, SerialState),
    VMSTATE_UINT8(iir, SerialState),
    VMSTATE_UINT8(lcr, SerialState),
    VMSTATE_UINT8(mcr, SerialState),
    VMSTATE_UINT8(lsr, SerialState),
    VMSTATE_UINT8(msr, SerialState),
    VMSTATE_UINT8(scr, SerialState),
    {.name = "fcr_vmstate",
     .offset = offsetof(SerialState, fcr_vmstate),
     .size = sizeof(uint8_t),
     .info = &vmstate_info_uint8,
     .flags = VMS_SINGLE,
     .version_id = 3},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = serial_pre_load,
    .post_load_errp = serial_post_load,
    .pre_save = serial_pre_save,
    .fields = vmstate_serial_fields,
    .subsections = vmstate_serial_subsections,
};

// The handlers work on single bytes, so a wider guest access is split into byte accesses to
// consecutive registers.
const MemoryRegionOps serial_io_ops = {
    .read = serial_ioport_read,
    .write = serial_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 1, .unaligned = true},
};

// baudbase is the speed at divisor 1; the others divide it down. wakeup is off unless asked for
// and makes received data request a system wakeup.
static const Property serial_properties[] = {
    DEFINE_PROP_CHR("chardev", SerialState, chr),
    DEFINE_PROP_UINT32("baudbase", SerialState, baudbase, 115200),
    DEFINE_PROP_BOOL("wakeup", SerialState, wakeup, false),
};

static void serial_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Only the COM ports and PCI cards create it, as their child.
    dc->user_creatable = false;
    dc->realize = serial_realize;
    dc->unrealize = serial_unrealize;
    device_class_set_props(dc, serial_properties);
}

static void serial_register_types(void)
{
    static const TypeInfo serial_info = {
        .name = TYPE_SERIAL,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SerialState),
        .class_init = serial_class_init,
    };
    type_register_static(&serial_info);
}

type_init(serial_register_types)
