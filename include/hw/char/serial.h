// The 16550A UART core shared by the ISA COM ports and the PCI serial cards:
// its state, register window and device-state description.  The embedding
// device maps `io` with serial_io_ops and sets `irq` before realizing it.
#pragma once

#include "util/osdep.h"
#include "chardev/char-fe.h"
#include "hw/core/irq.h"
#include "hw/core/zdev.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "util/fifo8.h"
#include "util/timer.h"

#define TYPE_SERIAL "serial"

#define UART_FIFO_LENGTH 16

// Interrupt enable.
#define UART_IER_MSI 0x08
#define UART_IER_RLSI 0x04
#define UART_IER_THRI 0x02
#define UART_IER_RDI 0x01

// Interrupt identification.
#define UART_IIR_NO_INT 0x01
#define UART_IIR_ID 0x06
#define UART_IIR_MSI 0x00
#define UART_IIR_THRI 0x02
#define UART_IIR_RDI 0x04
#define UART_IIR_RLSI 0x06
#define UART_IIR_CTI 0x0c
#define UART_IIR_FE 0xc0

// FIFO control.
#define UART_FCR_ITL_MASK 0xc0
#define UART_FCR_DMS 0x08
#define UART_FCR_XFR 0x04
#define UART_FCR_RFR 0x02
#define UART_FCR_FE 0x01

// Line control.
#define UART_LCR_DLAB 0x80
#define UART_LCR_SBC 0x40
#define UART_LCR_PARITY 0x08
#define UART_LCR_EPAR 0x10
#define UART_LCR_STOP 0x04

// Modem control.
#define UART_MCR_LOOP 0x10
#define UART_MCR_OUT2 0x08
#define UART_MCR_OUT1 0x04
#define UART_MCR_RTS 0x02
#define UART_MCR_DTR 0x01

// Line status.
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define UART_LSR_BI 0x10
#define UART_LSR_FE 0x08
#define UART_LSR_PE 0x04
#define UART_LSR_OE 0x02
#define UART_LSR_DR 0x01
#define UART_LSR_INT_ANY 0x1e

// Modem status.
#define UART_MSR_DCD 0x80
#define UART_MSR_RI 0x40
#define UART_MSR_DSR 0x20
#define UART_MSR_CTS 0x10
#define UART_MSR_DDCD 0x08
#define UART_MSR_TERI 0x04
#define UART_MSR_DDSR 0x02
#define UART_MSR_DCTS 0x01
#define UART_MSR_ANY_DELTA 0x0f

// Transmit attempts that may find the character device busy before the
// byte is dropped.
#define SERIAL_MAX_XMIT_RETRY 4
// Modem-status polling period while modem-status interrupts are enabled.
#define SERIAL_MSL_POLL_NS 10000000

struct SerialState {
    DeviceState parent_obj = {};

    uint16_t divider = 0;
    uint8_t rbr = 0;
    uint8_t thr = 0;
    uint8_t tsr = 0;
    uint8_t ier = 0;
    uint8_t iir = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t lsr = 0;
    uint8_t msr = 0;
    uint8_t scr = 0;
    uint8_t fcr = 0;
    uint8_t fcr_vmstate = 0;
    int32_t thr_ipending = 0;
    zuvo_irq irq = nullptr;
    CharFrontend chr = {};
    int32_t last_break_enable = 0;
    uint32_t baudbase = 0;
    uint32_t tsr_retry = 0;
    uint32_t watch_tag = 0;
    bool wakeup = false;
    uint64_t last_xmit_ts = 0;
    Fifo8 recv_fifo = {};
    Fifo8 xmit_fifo = {};
    uint8_t recv_fifo_itl = 0;
    ZUVOTimer *fifo_timeout_timer = nullptr;
    int32_t timeout_ipending = 0;
    uint64_t char_transmit_time = 0;
    int32_t poll_msl = 0;
    ZUVOTimer *modem_status_poll = nullptr;
    MemoryRegion io = {};
};
typedef struct SerialState SerialState;

DECLARE_INSTANCE_CHECKER(SerialState, SERIAL, TYPE_SERIAL)

extern const MemoryRegionOps serial_io_ops;
extern const VMStateDescription vmstate_serial;

uint64_t serial_ioport_read(void *opaque, hwaddr addr, unsigned size);
void serial_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);

// The legacy reset handler realize registers.
void serial_reset(void *opaque);
// The register values of a UART just out of reset; touches no timer, line or
// host device, so it also serves a state slot with no UART behind it.
void serial_reset_registers(SerialState *s);

// Device-state hooks, run by the stream around a save and a load.  A loaded
// state whose transmitter contradicts its retry count fails the load.
int serial_pre_save(void *opaque);
int serial_pre_load(void *opaque);
bool serial_post_load(void *opaque, int version_id, Error **errp);
