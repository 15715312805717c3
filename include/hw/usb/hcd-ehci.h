// The EHCI (USB 2.0) host controller: capability, operational and port
// registers in a 4096-byte block, six root ports that may be handed to
// full/low-speed companion controllers, and the asynchronous and periodic
// schedules in guest memory walked from a timer-driven work routine.  The
// core (EHCIState) is embedded in the PCI functions "usb-ehci",
// "ich9-usb-ehci1" and "ich9-usb-ehci2".
#pragma once

#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "system/dma.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/notify.h"
#include "util/queue.h"
#include "util/timer.h"

#define TYPE_PCI_EHCI "pci-ehci-usb"
#define TYPE_EHCI_USB "usb-ehci"
#define TYPE_ICH9_EHCI1 "ich9-usb-ehci1"
#define TYPE_ICH9_EHCI2 "ich9-usb-ehci2"

constexpr int EHCI_MAX_PORTS = 6;
// Sizes portsc, ports and companion_ports in EHCIState, so one port number from 0 to 5 indexes the
// three arrays alike.
constexpr int NB_PORTS = 6;
// The longest transfer one qTD may describe: five 4 KiB pages.
constexpr int BUFF_SIZE = 5 * 4096;
constexpr int MAX_QH = 100;
constexpr int MAX_ITDS = 16;
// One microframe, 125 us; eight of them make the 1 ms USB frame, which is also the span of
// ASYNC_WATCH_NS.
constexpr uint64_t UFRAME_TIMER_NS = 125000;
// How long after an asynchronous interrupt an idle vCPU starts a walk: the
// main loop's tick, after which the timer walks anyway.
constexpr uint64_t ASYNC_WATCH_NS = 1000000;
constexpr uint32_t PERIODIC_ACTIVE = 512;

// Operational register offsets (from opregbase).
enum {
    // Byte offsets that also select a word of EHCIState.opreg when divided by 4: FRINDEX 0x0c is
    // opreg[3], and CONFIGFLAG 0x40 is opreg[16], the last one.
    USBCMD = 0x00,
    USBSTS = 0x04,
    USBINTR = 0x08,
    FRINDEX = 0x0c,
    CTRLDSSEGMENT = 0x10,
    PERIODICLISTBASE = 0x14,
    ASYNCLISTADDR = 0x18,
    CONFIGFLAG = 0x40,
};

constexpr uint32_t USBCMD_RUNSTOP = 1u << 0;
constexpr uint32_t USBCMD_HCRESET = 1u << 1;
// Already a shifted mask but without the _MASK suffix, so get_field and set_field cannot take it;
// mask and shift by hand. The same goes for USBCMD_ITC.
constexpr uint32_t USBCMD_FLS = 3u << 2;
constexpr uint32_t USBCMD_FLS_SH = 2;
constexpr uint32_t USBCMD_PSE = 1u << 4;
constexpr uint32_t USBCMD_ASE = 1u << 5;
constexpr uint32_t USBCMD_IAAD = 1u << 6;
constexpr uint32_t USBCMD_ITC = 0x7fu << 16;
constexpr uint32_t USBCMD_ITC_SH = 16;

constexpr uint32_t USBSTS_INT = 1u << 0;
constexpr uint32_t USBSTS_ERRINT = 1u << 1;
constexpr uint32_t USBSTS_PCD = 1u << 2;
constexpr uint32_t USBSTS_FLR = 1u << 3;
constexpr uint32_t USBSTS_HSE = 1u << 4;
constexpr uint32_t USBSTS_IAA = 1u << 5;
constexpr uint32_t USBSTS_HALT = 1u << 12;
constexpr uint32_t USBSTS_REC = 1u << 13;
constexpr uint32_t USBSTS_PSS = 1u << 14;
constexpr uint32_t USBSTS_ASS = 1u << 15;
// Despite the name, these are bits 0 to 5, INT to IAA, which the guest clears by writing ones. The
// schedule state in bits 12 to 15 lies outside the mask.
constexpr uint32_t USBSTS_RO_MASK = 0x0000003f;
// Same bit positions as the six event bits of USBSTS, so status and enable can be ANDed directly
// to see whether an interrupt is due.
constexpr uint32_t USBINTR_MASK = 0x0000003f;

constexpr uint32_t PORTSC_CONNECT = 1u << 0;
constexpr uint32_t PORTSC_CSC = 1u << 1;
constexpr uint32_t PORTSC_PED = 1u << 2;
constexpr uint32_t PORTSC_PEDC = 1u << 3;
constexpr uint32_t PORTSC_OCC = 1u << 5;
constexpr uint32_t PORTSC_FPRES = 1u << 6;
constexpr uint32_t PORTSC_SUSPEND = 1u << 7;
constexpr uint32_t PORTSC_PRESET = 1u << 8;
constexpr uint32_t PORTSC_PPOWER = 1u << 12;
constexpr uint32_t PORTSC_POWNER = 1u << 13;
constexpr uint32_t PORTSC_WKCN = 1u << 20;
constexpr uint32_t PORTSC_WKDC = 1u << 21;
constexpr uint32_t PORTSC_WKOC = 1u << 22;
// FPRES, SUSPEND, PRESET and the three wake enables (bits 6 to 8 and 20 to 22). EHCI lets software
// write these, so do not read the name as bits the guest cannot change.
constexpr uint32_t PORTSC_RO_MASK = 0x007001c0;
// The change bits CSC, PEDC and OCC (0x02 + 0x08 + 0x20). Writing a one clears such a bit, so a
// plain read-modify-write of the register would acknowledge pending changes.
constexpr uint32_t PORTSC_RWC_MASK = 0x0000002a;

// Link pointers.
constexpr uint32_t NLPTR_TBIT = 1u;
constexpr uint32_t NLPTR_TYPE_ITD = 0, NLPTR_TYPE_QH = 1, NLPTR_TYPE_STITD = 2, NLPTR_TYPE_FSTN = 3;
// Drops the five low bits, as descriptors are 32-byte aligned: link 0x1002 gives address 0x1000
// with type 1, a queue head. The result is the low half of the address; with 64-bit addressing the
// upper half comes from elsewhere.
inline uint32_t NLPTR_GET(uint32_t x)
{
    return x & 0xffffffe0u;
}
inline uint32_t NLPTR_TYPE_GET(uint32_t x)
{
    return (x >> 1) & 3;
}
// Test this before using the address or the type: with the bit set the link ends the list and the
// rest of the word has no meaning.
inline bool NLPTR_TBIT_SET(uint32_t x)
{
    return (x & NLPTR_TBIT) != 0;
}

// Field helpers.
#define get_field(data, field) (((data)&field##_MASK) >> field##_SH)
// The field name is pasted onto _MASK and _SH, so both must exist. A value too wide for the field
// is cut silently: 5 stored in QTD_TOKEN_PID becomes 0x500 & 0x300, which reads back as 1. The
// data argument is evaluated twice, so it must have no side effects.
#define set_field(data, newval, field)                                                             \
    do {                                                                                           \
        uint32_t val_ = *(data);                                                                   \
        val_ &= ~field##_MASK;                                                                     \
        val_ |= ((uint32_t)(newval) << field##_SH) & field##_MASK;                                 \
        *(data) = val_;                                                                            \
    } while (0)

// Isochronous transfer descriptor, 64 bytes (92 with 64-bit addressing).
struct EHCIitd {
    uint32_t next;
    // One word per microframe of the frame, picked by the low three bits of the frame index.
    uint32_t transact[8];
    // Page addresses in the upper 20 bits. The low 12 bits of the first three words carry endpoint
    // data instead: address and endpoint number in word 0, direction and packet size in word 1,
    // the multiplier in word 2. That is why the masks below overlap.
    uint32_t bufptr[7];
    uint32_t bufptr_hi[7];
};
constexpr uint32_t ITD_XACT_ACTIVE = 1u << 31;
constexpr uint32_t ITD_XACT_DBERROR = 1u << 30;
constexpr uint32_t ITD_XACT_BABBLE = 1u << 29;
constexpr uint32_t ITD_XACT_XACTERR = 1u << 28;
// Example: transaction word 0x80402010 is active, 0x040 = 64 bytes long, and starts at offset
// 0x010 of page 2.
constexpr uint32_t ITD_XACT_LENGTH_MASK = 0x0fff0000;
constexpr uint32_t ITD_XACT_LENGTH_SH = 16;
constexpr uint32_t ITD_XACT_IOC = 1u << 15;
constexpr uint32_t ITD_XACT_PGSEL_MASK = 0x00007000;
constexpr uint32_t ITD_XACT_PGSEL_SH = 12;
constexpr uint32_t ITD_XACT_OFFSET_MASK = 0x00000fff;
constexpr uint32_t ITD_BUFPTR_MASK = 0xfffff000;
constexpr uint32_t ITD_BUFPTR_EP_MASK = 0x00000f00;
constexpr uint32_t ITD_BUFPTR_EP_SH = 8;
constexpr uint32_t ITD_BUFPTR_DEVADDR_MASK = 0x0000007f;
constexpr uint32_t ITD_BUFPTR_DEVADDR_SH = 0;
constexpr uint32_t ITD_BUFPTR_DIRECTION = 1u << 11;
constexpr uint32_t ITD_BUFPTR_MAXPKT_MASK = 0x000007ff;
constexpr uint32_t ITD_BUFPTR_MAXPKT_SH = 0;
constexpr uint32_t ITD_BUFPTR_MULT_MASK = 0x00000003;
constexpr uint32_t ITD_BUFPTR_MULT_SH = 0;

// Split-transaction isochronous transfer descriptor, 28 bytes.
struct EHCIsitd {
    uint32_t next;
    uint32_t epchar;
    uint32_t uframe;
    uint32_t results;
    uint32_t bufptr[2];
    uint32_t backptr;
};
constexpr uint32_t SITD_RESULTS_ACTIVE = 1u << 7;

// Queue element transfer descriptor, 32 bytes (52 with 64-bit addressing).
struct EHCIqtd {
    uint32_t next;
    uint32_t altnext;
    uint32_t token;
    // With three words before it this makes the 32-byte form; bufptr_hi is part of guest memory
    // only with 64-bit addressing.
    uint32_t bufptr[5];
    uint32_t bufptr_hi[5];
};
constexpr uint32_t QTD_TOKEN_DTOGGLE = 1u << 31;
// Example: token 0x02008180 is an active 512-byte IN transfer (PID 1) with interrupt on
// completion. The field can hold 32767, more than the 20480 of BUFF_SIZE, so its value alone does
// not bound a transfer.
constexpr uint32_t QTD_TOKEN_TBYTES_MASK = 0x7fff0000;
constexpr uint32_t QTD_TOKEN_TBYTES_SH = 16;
constexpr uint32_t QTD_TOKEN_IOC = 1u << 15;
constexpr uint32_t QTD_TOKEN_CPAGE_MASK = 0x00007000;
constexpr uint32_t QTD_TOKEN_CPAGE_SH = 12;
constexpr uint32_t QTD_TOKEN_CERR_MASK = 0x00000c00;
constexpr uint32_t QTD_TOKEN_CERR_SH = 10;
constexpr uint32_t QTD_TOKEN_PID_MASK = 0x00000300;
constexpr uint32_t QTD_TOKEN_PID_SH = 8;
constexpr uint32_t QTD_TOKEN_ACTIVE = 1u << 7;
constexpr uint32_t QTD_TOKEN_HALT = 1u << 6;
constexpr uint32_t QTD_TOKEN_DBERR = 1u << 5;
constexpr uint32_t QTD_TOKEN_BABBLE = 1u << 4;
constexpr uint32_t QTD_TOKEN_XACTERR = 1u << 3;
constexpr uint32_t QTD_TOKEN_MISSEDUF = 1u << 2;
constexpr uint32_t QTD_TOKEN_SPLITXSTATE = 1u << 1;
constexpr uint32_t QTD_TOKEN_PING = 1u << 0;
constexpr uint32_t QTD_BUFPTR_MASK = 0xfffff000;
constexpr uint32_t QTD_BUFPTR_SH = 12;

// Queue head, 48 bytes (68 with 64-bit addressing).
struct EHCIqh {
    uint32_t next;
    uint32_t epchar;
    uint32_t epcap;
    uint32_t current_qtd;
    // From here to the end the words have the order of EHCIqtd: next, alternate, token, buffers.
    // This is the overlay area, where the current qTD's progress is kept in the queue head.
    uint32_t next_qtd;
    uint32_t altnext_qtd;
    uint32_t token;
    uint32_t bufptr[5];
    uint32_t bufptr_hi[5];
};
constexpr uint32_t QH_EPCHAR_RL_MASK = 0xf0000000;
constexpr uint32_t QH_EPCHAR_RL_SH = 28;
constexpr uint32_t QH_EPCHAR_C = 1u << 27;
constexpr uint32_t QH_EPCHAR_MPLEN_MASK = 0x07ff0000;
constexpr uint32_t QH_EPCHAR_MPLEN_SH = 16;
// Marks the head of the circular asynchronous list. Together with USBSTS_REC it lets a walk notice
// that it went round without finding work.
constexpr uint32_t QH_EPCHAR_H = 1u << 15;
// When set, the data toggle comes from the qTD token; when clear, the queue head keeps its own
// toggle across qTDs.
constexpr uint32_t QH_EPCHAR_DTC = 1u << 14;
constexpr uint32_t QH_EPCHAR_EPS_MASK = 0x00003000;
constexpr uint32_t QH_EPCHAR_EPS_SH = 12;
// An unshifted value, to be compared with get_field(epchar, QH_EPCHAR_EPS) rather than with the
// raw word.
constexpr uint32_t EHCI_QH_EPS_HIGH = 2;
constexpr uint32_t QH_EPCHAR_EP_MASK = 0x00000f00;
constexpr uint32_t QH_EPCHAR_EP_SH = 8;
constexpr uint32_t QH_EPCHAR_I = 1u << 7;
constexpr uint32_t QH_EPCHAR_DEVADDR_MASK = 0x0000007f;
constexpr uint32_t QH_EPCHAR_DEVADDR_SH = 0;
constexpr uint32_t QH_EPCAP_MULT_MASK = 0xc0000000;
constexpr uint32_t QH_EPCAP_MULT_SH = 30;
// Four bits, as wide as QH_EPCHAR_RL, so a reload value of up to 15 fits. It sits in the low bits
// of altnext_qtd, below the 32-byte aligned address.
constexpr uint32_t QH_ALTNEXT_NAKCNT_MASK = 0x0000001e;
constexpr uint32_t QH_ALTNEXT_NAKCNT_SH = 1;
// Split-transaction state in the low bits of the overlay's buffer words. FRAMETAG and SBYTES can
// share a word, while CPROGMASK overlaps both and so belongs to another one.
constexpr uint32_t BUFPTR_CPROGMASK_MASK = 0x000000ff;
constexpr uint32_t BUFPTR_FRAMETAG_MASK = 0x0000001f;
constexpr uint32_t BUFPTR_SBYTES_MASK = 0x00000fe0;
constexpr uint32_t BUFPTR_SBYTES_SH = 5;

// Schedule states.
enum {
    // Numbering starts at 1000, so the zero in a fresh astate or pstate is not a valid state; one
    // must be set before a walk relies on it.
    EST_INACTIVE = 1000,
    EST_ACTIVE,
    EST_EXECUTING,
    EST_SLEEPING,
    EST_WAITLISTHEAD,
    EST_FETCHENTRY,
    EST_FETCHQH,
    EST_FETCHITD,
    EST_FETCHSITD,
    EST_ADVANCEQUEUE,
    EST_FETCHQTD,
    EST_EXECUTE,
    EST_WRITEBACK,
    EST_HORIZONTALQH,
};

enum async_state {
    EHCI_ASYNC_NONE = 0,
    EHCI_ASYNC_INITIALIZED,
    EHCI_ASYNC_INFLIGHT,
    EHCI_ASYNC_FINISHED,
};

typedef struct EHCIState EHCIState;
typedef struct EHCIQueue EHCIQueue;
typedef struct EHCIPacket EHCIPacket;

// One qTD on its way through the USB layer. It holds a copy of the descriptor and its guest
// address, because the guest can alter its own memory while the transfer runs.
struct EHCIPacket {
    EHCIQueue *queue = nullptr;
    ZTAILQ_ENTRY(EHCIPacket) next = {};
    EHCIqtd qtd = {};
    uint64_t qtdaddr = 0;
    // Embedded by value, so the USBPacket pointer given to a completion callback can lead back to
    // the EHCIPacket around it.
    USBPacket packet;
    ZUVOSGList sgl = {};
    int pid = 0;
    enum async_state async = EHCI_ASYNC_NONE;
};

// The controller's record of one guest queue head, with the packets started for it. It is linked
// into aqueues or pqueues, and the async field tells which.
struct EHCIQueue {
    EHCIState *ehci = nullptr;
    ZTAILQ_ENTRY(EHCIQueue) next = {};
    uint32_t seen = 0;
    uint64_t ts = 0;
    int async = 0;
    int transact_ctr = 0;
    EHCIqh qh = {};
    uint64_t qhaddr = 0;
    uint64_t qtdaddr = 0;
    int last_pid = 0;
    USBDevice *dev = nullptr;
    ZTAILQ_HEAD(, EHCIPacket) packets = {};
};

typedef ZTAILQ_HEAD(EHCIQueueHead, EHCIQueue) EHCIQueueHead;

// The guest programs opreg and portsc; the timer or the bottom half then runs the walker, which
// follows the fetch addresses through guest memory, keeps its position in astate and pstate, and
// tracks the queue heads it meets in the two queue lists.
struct EHCIState {
    USBBus bus = {};
    DeviceState *device = nullptr;
    zuvo_irq irq = nullptr;
    MemoryRegion mem = {};
    AddressSpace *as = nullptr;
    MemoryRegion mem_caps = {};
    MemoryRegion mem_opreg = {};
    MemoryRegion mem_ports = {};
    int companion_count = 0;
    bool companion_enable = false;
    uint16_t capsbase = 0;
    uint16_t opregbase = 0;
    uint16_t portscbase = 0;
    uint16_t portnr = 0;

    uint32_t maxframes = 0;
    bool migrate_fetch_addr_64bit = false;
    bool caps_64bit_addr = false;
    uint32_t ctrldssegment_default = 0;

    uint8_t caps[16] = {};
    union {
        // The array and the named registers are the same 17 words, so a write through one is seen
        // through the other. The initializer here zeroes both views.
        uint32_t opreg[0x44 / sizeof(uint32_t)] = {};
        struct {
            uint32_t usbcmd;
            uint32_t usbsts;
            uint32_t usbintr;
            uint32_t frindex;
            uint32_t ctrldssegment;
            uint32_t periodiclistbase;
            uint32_t asynclistaddr;
            // Fills 0x1c to 0x3f: seven registers and nine words put configflag at index 16,
            // offset 0x40. Changing the count would break access by offset.
            uint32_t notused[9];
            uint32_t configflag;
        };
    };
    uint32_t portsc[NB_PORTS] = {};

    ZUVOTimer *frame_timer = nullptr;
    ZUVOBH *async_bh = nullptr;
    bool working = false;
    uint32_t astate = 0;
    uint32_t pstate = 0;
    USBPort ports[NB_PORTS] = {};
    USBPort *companion_ports[NB_PORTS] = {};
    uint32_t usbsts_pending = 0;
    uint32_t usbsts_frindex = 0;
    EHCIQueueHead aqueues = {};
    EHCIQueueHead pqueues = {};

    // These two are 32 bits wide and cannot hold a fetch address above 4 GiB; the walker's
    // positions below are 64-bit.
    uint32_t migrate_a_fetch_addr = 0;
    uint32_t migrate_p_fetch_addr = 0;
    uint64_t a_fetch_addr = 0;
    uint64_t p_fetch_addr = 0;

    USBPacket ipacket;
    ZUVOSGList isgl = {};

    uint64_t last_run_ns = 0;
    uint32_t async_stepdown = 0;
    uint32_t periodic_sched_active = 0;
    bool int_req_by_async = false;
    // After an interrupt the asynchronous schedule requested, until this
    // virtual time (0: not watching) or until a walk finds work, a vCPU
    // going idle runs the work routine: the guest has then queued its next
    // transfer, which the timer alone would find only at the main loop's
    // next tick (it waits in whole milliseconds, so the 250 us re-arm
    // comes after about 1 ms).  Not saved.
    uint64_t async_watch_until_ns = 0;
    bool async_worked = false;
    // The list node lives inside this structure, so it must be taken off its notifier list before
    // the state is freed.
    Notifier cpu_idle = {};
    VMChangeStateEntry *vmstate = nullptr;
};

typedef struct EHCIPCIState {
    // Must stay the first member: the object model treats a pointer to the device and one to its
    // parent type as the same address.
    PCIDevice pcidev = {};
    EHCIState ehci;
} EHCIPCIState;

DECLARE_INSTANCE_CHECKER(EHCIPCIState, PCI_EHCI, TYPE_PCI_EHCI)

extern const VMStateDescription vmstate_ehci;

// The core, for the wrapper devices.
void usb_ehci_init(EHCIState *s, DeviceState *dev);
void usb_ehci_finalize(EHCIState *s);
[[nodiscard]] bool usb_ehci_realize(EHCIState *s, DeviceState *dev, Error **errp);
void usb_ehci_unrealize(EHCIState *s, DeviceState *dev);
void ehci_reset(void *opaque);

// Shared between the core and the schedule walker.
void ehci_raise_irq(EHCIState *s, uint32_t intr);
// The async argument chooses between the two independent state machines, astate when nonzero and
// pstate when zero.
void ehci_set_state(EHCIState *s, int async, int state);
int ehci_get_state(EHCIState *s, int async);
bool ehci_enabled(EHCIState *s);
bool ehci_async_enabled(EHCIState *s);
bool ehci_periodic_enabled(EHCIState *s);
void ehci_dma_error(EHCIState *s);
USBDevice *ehci_find_device(EHCIState *s, uint8_t addr);
// Guest memory as little-endian words; false (and a DMA error raised) when
// the access failed.
[[nodiscard]] bool get_dwords(EHCIState *s, uint64_t addr, uint32_t *buf, int num);
// The count is in 32-bit words, not bytes: a qTD takes 8, or 13 with 64-bit addressing, and a
// queue head 12 or 17. Passing sizeof would run far past the buffer.
[[nodiscard]] bool put_dwords(EHCIState *s, uint64_t addr, const uint32_t *buf, int num);

// The schedule walker.
void ehci_advance_async_state(EHCIState *s);
void ehci_advance_periodic_state(EHCIState *s);
void ehci_async_complete_packet(USBPort *port, USBPacket *packet);
int ehci_cancel_queue(EHCIQueue *q);
void ehci_free_queue(EHCIQueue *q, const char *warn);
void ehci_queues_rip_unused(EHCIState *s, int async);
void ehci_queues_rip_unseen(EHCIState *s, int async);
void ehci_queues_rip_device(EHCIState *s, USBDevice *dev, int async);
void ehci_queues_rip_all(EHCIState *s, int async);
const char *ehci_state_name(int state);
