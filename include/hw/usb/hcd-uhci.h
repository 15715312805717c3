// The UHCI host controller: a conventional PCI function with an I/O
// register block at BAR 4, two root ports and a frame schedule in guest
// memory (frame list, queue heads, transfer descriptors) walked once per
// millisecond of virtual time.
#pragma once

#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "util/aio.h"
#include "util/queue.h"
#include "util/timer.h"

#define TYPE_UHCI "pci-uhci-usb"

constexpr int kUhciPorts = 2;

typedef struct UHCIState UHCIState;
typedef struct UHCIQueue UHCIQueue;

typedef struct UHCIAsync {
    USBPacket packet;
    // Full-speed control, bulk and interrupt packets carry at most 64 bytes and fit here;
    // isochronous ones can reach 1023, which is why buf is a separate pointer.
    uint8_t static_buf[64];
    uint8_t *buf;
    UHCIQueue *queue;
    ZTAILQ_ENTRY(UHCIAsync) next;
    uint32_t td_addr;
    uint8_t done;
} UHCIAsync;

struct UHCIQueue {
    uint32_t qh_addr;
    uint32_t token;
    UHCIState *uhci;
    USBEndpoint *ep;
    ZTAILQ_ENTRY(UHCIQueue) next;
    ZTAILQ_HEAD(, UHCIAsync) asyncs;
    int8_t valid;
};

typedef struct UHCIPort {
    USBPort port;
    uint16_t ctrl;
} UHCIPort;

struct UHCIState {
    PCIDevice dev = {};
    MemoryRegion io_bar = {};
    USBBus bus = {};
    // The low ten bits of frnum index the 1024-entry frame list: 0x405 selects entry 5, at
    // fl_base_addr + 20.
    uint16_t cmd = 0, status = 0, intr = 0, frnum = 0;
    uint32_t fl_base_addr = 0;
    uint8_t sof_timing = 0;
    uint8_t status2 = 0;
    int64_t expire_time = 0;
    ZUVOTimer *frame_timer = nullptr;
    ZUVOBH *bh = nullptr;
    uint32_t frame_bytes = 0;
    uint32_t frame_bandwidth = 0;
    bool completions_only = false;
    UHCIPort ports[kUhciPorts] = {};
    uint32_t pending_int_mask = 0;
    ZTAILQ_HEAD(, UHCIQueue) queues = {};
    uint8_t num_ports_vmstate = 0;
    char *masterbus = nullptr;
    uint32_t firstport = 0;
    uint32_t maxframes = 0;
};

DECLARE_INSTANCE_CHECKER(UHCIState, UHCI, TYPE_UHCI)

// Offsets of the register block.
enum {
    UHCI_USBCMD = 0x00,
    UHCI_USBSTS = 0x02,
    UHCI_USBINTR = 0x04,
    UHCI_FRNUM = 0x06,
    // The two halves form one 32-bit register, so a 16-bit write must replace its own half of
    // fl_base_addr and keep the other. The list is 4 KiB aligned.
    UHCI_FLBASE_LO = 0x08,
    UHCI_FLBASE_HI = 0x0a,
    UHCI_SOFMOD = 0x0c,
    // Port registers are two bytes apart, which puts the second port at 0x12.
    UHCI_PORTSC1 = 0x10,
};

// USBCMD, USBSTS, USBINTR and PORTSC bits.
enum {
    UHCI_CMD_RS = 1 << 0,
    UHCI_CMD_HCRESET = 1 << 1,
    UHCI_CMD_GRESET = 1 << 2,
    UHCI_CMD_EGSM = 1 << 3,
    UHCI_CMD_FGR = 1 << 4,
    // The guest clears bits 0 to 4 by writing ones. UHCI_STS_HCHALTED instead reflects whether the
    // controller is stopped.
    UHCI_STS_USBINT = 1 << 0,
    UHCI_STS_USBERR = 1 << 1,
    UHCI_STS_RD = 1 << 2,
    UHCI_STS_HSERR = 1 << 3,
    UHCI_STS_HCPERR = 1 << 4,
    UHCI_STS_HCHALTED = 1 << 5,
    UHCI_INTR_TIMEOUT = 1 << 0,
    UHCI_INTR_RESUME = 1 << 1,
    UHCI_INTR_IOC = 1 << 2,
    UHCI_INTR_SPD = 1 << 3,
    UHCI_PORT_CCS = 1 << 0,
    // This bit and UHCI_PORT_ENC are cleared by writing ones, so they must be kept apart from the
    // plainly writable bits when a port write is merged.
    UHCI_PORT_CSC = 1 << 1,
    UHCI_PORT_EN = 1 << 2,
    UHCI_PORT_ENC = 1 << 3,
    UHCI_PORT_RD = 1 << 6,
    UHCI_PORT_LSDA = 1 << 8,
    UHCI_PORT_RESET = 1 << 9,
    UHCI_PORT_SUSPEND = 1 << 12,
};

// Transfer descriptor control-word bits.
enum {
    UHCI_TD_CTRL_BITSTUFF = 1 << 17,
    UHCI_TD_CTRL_TIMEOUT = 1 << 18,
    UHCI_TD_CTRL_NAK = 1 << 19,
    UHCI_TD_CTRL_BABBLE = 1 << 20,
    UHCI_TD_CTRL_DBUFERR = 1 << 21,
    UHCI_TD_CTRL_STALL = 1 << 22,
    UHCI_TD_CTRL_ACTIVE = 1 << 23,
    UHCI_TD_CTRL_IOC = 1 << 24,
    UHCI_TD_CTRL_IOS = 1 << 25,
    UHCI_TD_CTRL_LS = 1 << 26,
    UHCI_TD_CTRL_SPD = 1 << 29,
    // A shift, unlike the masks around it: the error counter is two bits wide. A control word of
    // 0x18800000 is active with three tries left. A counter that starts at zero sets no limit on
    // retries.
    UHCI_TD_CTRL_ERROR_SHIFT = 27,
};
