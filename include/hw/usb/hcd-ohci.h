// The OHCI host controller: a 256-byte memory-mapped register file, a root
// hub of up to 15 ports and endpoint/transfer descriptor lists in guest
// memory walked once per millisecond of virtual time.  The core is shared
// by wrapper devices; "pci-ohci" is the PCI function.
#pragma once

#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "system/dma.h"
#include "util/timer.h"

#define TYPE_PCI_OHCI "pci-ohci"

// Sizes OHCIState.rhport, so a port count has to be checked against it before it bounds a loop
// over that array.
constexpr uint32_t kOhciMaxPorts = 15;
// A general transfer descriptor can span at most two 4 KiB pages, so 8192 bytes hold the largest
// buffer that one of them describes.
constexpr size_t kOhciBufSize = 8192;

typedef struct OHCIState OHCIState;

typedef struct OHCIPort {
    USBPort port;
    uint32_t ctrl;
} OHCIPort;

struct OHCIState {
    USBBus bus = {};
    zuvo_irq irq = nullptr;
    MemoryRegion mem = {};
    AddressSpace *as = nullptr;
    uint32_t num_ports = 0;
    const char *name = nullptr;
    ZUVOTimer *eof_timer = nullptr;
    // No field holds a running count for OHCI_FM_REMAINING, only its toggle frt; the count has to
    // be worked out from the virtual time passed since this frame start.
    int64_t sof_time = 0;

    // An event in intr_status reaches the interrupt line only while its bit in intr and
    // OHCI_INTR_MIE are both set, so a change to either word calls for the line to be evaluated
    // again.
    uint32_t ctl = 0, status = 0, intr_status = 0, intr = 0;
    uint32_t hcca = 0;
    // Guest addresses of 16-byte aligned descriptors, so the low four bits carry no address.
    uint32_t ctrl_head = 0, ctrl_cur = 0, bulk_head = 0, bulk_cur = 0, per_cur = 0;
    uint32_t done = 0;
    int32_t done_count = 0;

    // These three are the parts of HcFmInterval. An fi of 11999 makes a frame of 12000 bit times,
    // which is 1 ms at 12 Mbit/s.
    uint16_t fsmps = 0;
    uint8_t fit = 0;
    uint16_t fi = 0;
    uint8_t frt = 0;
    uint16_t frame_number = 0;
    uint16_t padding = 0;
    uint32_t pstart = 0, lst = 0;

    uint32_t rhdesc_a = 0, rhdesc_b = 0, rhstatus = 0;
    OHCIPort rhport[kOhciMaxPorts] = {};

    uint32_t hstatus = 0, hmask = 0, hreset = 0, htest = 0;
    dma_addr_t localmem_base = 0;
    uint32_t old_ctl = 0;

    // One packet and one buffer serve the whole controller, so a single transfer can be
    // outstanding at a time. Its descriptor address is kept in async_td, and the buffer must stay
    // untouched until that packet completes or is cancelled.
    USBPacket usb_packet;
    uint8_t usb_buf[kOhciBufSize] = {};
    uint32_t async_td = 0;
    bool async_complete = false;

    // What a fatal error does depends on the wrapper, which passes this hook to usb_ohci_init. The
    // next two hooks are not among that function's parameters, so they stay null unless set
    // separately.
    void (*ohci_die)(OHCIState *ohci) = nullptr;
    void (*media_error)(OHCIState *ohci) = nullptr;
    void (*descriptor_error)(OHCIState *ohci) = nullptr;
    bool big_endian = false;
    bool consistency_check = false;
};

typedef struct OHCIPCIState {
    PCIDevice parent_obj = {};
    OHCIState state;
    // Names the bus whose ports this controller joins as a companion, starting at firstport; null
    // leaves it with a bus of its own.
    char *masterbus = nullptr;
    uint32_t num_ports = 0;
    uint32_t firstport = 0;
} OHCIPCIState;

DECLARE_INSTANCE_CHECKER(OHCIPCIState, PCI_OHCI, TYPE_PCI_OHCI)

// Register offsets.
enum {
    OHCI_REVISION = 0x00,
    OHCI_CONTROL = 0x04,
    OHCI_CMDSTATUS = 0x08,
    OHCI_INTRSTATUS = 0x0c,
    // Enable and disable are two views of one mask: ones written here set bits, ones written to
    // OHCI_INTRDISABLE clear them. From 0x02, enabling 0x40 gives 0x42, and disabling 0x02 then
    // leaves 0x40.
    OHCI_INTRENABLE = 0x10,
    OHCI_INTRDISABLE = 0x14,
    OHCI_HCCA = 0x18,
    OHCI_PERIOD_CUR = 0x1c,
    OHCI_CTRL_HEAD = 0x20,
    OHCI_CTRL_CUR = 0x24,
    OHCI_BULK_HEAD = 0x28,
    OHCI_BULK_CUR = 0x2c,
    OHCI_DONE_HEAD = 0x30,
    OHCI_FM_INTERVAL = 0x34,
    OHCI_FM_REMAINING = 0x38,
    OHCI_FM_NUMBER = 0x3c,
    OHCI_PERIODIC_START = 0x40,
    OHCI_LS_THRESHOLD = 0x44,
    OHCI_RH_DESC_A = 0x48,
    OHCI_RH_DESC_B = 0x4c,
    OHCI_RH_STATUS = 0x50,
    // Port registers are four bytes apart, so port 2 is at 0x54 + 8 = 0x5c and a fourth port would
    // land on 0x60, the offset of OHCI_HSTATUS. The order in which address ranges are tested
    // therefore matters.
    OHCI_RH_PORT0 = 0x54,
    OHCI_HSTATUS = 0x60,
    OHCI_HRESET = 0x64,
    OHCI_HMASK = 0x68,
    OHCI_HTEST = 0x6c,
};

// HcControl, HcCommandStatus and interrupt bits.
constexpr uint32_t OHCI_CTL_PLE = 1u << 2;
constexpr uint32_t OHCI_CTL_IE = 1u << 3;
constexpr uint32_t OHCI_CTL_CLE = 1u << 4;
constexpr uint32_t OHCI_CTL_BLE = 1u << 5;
// A two-bit state, not two flags: mask with this and compare the whole value. Suspend, 0xc0,
// contains the bits of both resume and operational, so a single bit test would mistake it for
// either.
constexpr uint32_t OHCI_CTL_HCFS = 3u << 6;
constexpr uint32_t OHCI_USB_RESET = 0x00;
constexpr uint32_t OHCI_USB_RESUME = 0x40;
constexpr uint32_t OHCI_USB_OPERATIONAL = 0x80;
constexpr uint32_t OHCI_USB_SUSPEND = 0xc0;
constexpr uint32_t OHCI_CTL_IR = 1u << 8;

constexpr uint32_t OHCI_STATUS_HCR = 1u << 0;
constexpr uint32_t OHCI_STATUS_CLF = 1u << 1;
constexpr uint32_t OHCI_STATUS_BLF = 1u << 2;

constexpr uint32_t OHCI_INTR_SO = 1u << 0;
constexpr uint32_t OHCI_INTR_WD = 1u << 1;
constexpr uint32_t OHCI_INTR_SF = 1u << 2;
constexpr uint32_t OHCI_INTR_RD = 1u << 3;
constexpr uint32_t OHCI_INTR_UE = 1u << 4;
constexpr uint32_t OHCI_INTR_FNO = 1u << 5;
constexpr uint32_t OHCI_INTR_RHSC = 1u << 6;
constexpr uint32_t OHCI_INTR_MIE = 1u << 31;

// HcRhStatus and HcRhPortStatus bits.
constexpr uint32_t OHCI_RHS_LPS = 1u << 0;
constexpr uint32_t OHCI_RHS_DRWE = 1u << 15;
constexpr uint32_t OHCI_RHS_LPSC = 1u << 16;
constexpr uint32_t OHCI_RHS_OCIC = 1u << 17;
constexpr uint32_t OHCI_RHS_CRWE = 1u << 31;

// The low port bits mean one thing when read and another when written. Reading bit 0 tells that a
// device is connected, while writing it as one disables the port.
constexpr uint32_t OHCI_PORT_CCS = 1u << 0;
constexpr uint32_t OHCI_PORT_PES = 1u << 1;
constexpr uint32_t OHCI_PORT_PSS = 1u << 2;
constexpr uint32_t OHCI_PORT_POCI = 1u << 3;
constexpr uint32_t OHCI_PORT_PRS = 1u << 4;
constexpr uint32_t OHCI_PORT_PPS = 1u << 8;
constexpr uint32_t OHCI_PORT_LSDA = 1u << 9;
constexpr uint32_t OHCI_PORT_CSC = 1u << 16;
constexpr uint32_t OHCI_PORT_PESC = 1u << 17;
constexpr uint32_t OHCI_PORT_PSSC = 1u << 18;
constexpr uint32_t OHCI_PORT_OCIC = 1u << 19;
constexpr uint32_t OHCI_PORT_PRSC = 1u << 20;
// Covers the five change bits, 16 to 20, which the guest clears by writing ones; writing zero
// leaves them set.
constexpr uint32_t OHCI_PORT_WTC = 0x1f0000u;

// Endpoint and transfer descriptor fields.
constexpr uint32_t OHCI_ED_FA_MASK = 0x7fu;
constexpr uint32_t OHCI_ED_EN_SHIFT = 7;
// In a first word of 0x00401085 the masks and shifts give address 5, endpoint 1, direction 2 (IN)
// and a maximum packet size of 64.
constexpr uint32_t OHCI_ED_EN_MASK = 0xfu << 7;
constexpr uint32_t OHCI_ED_D_SHIFT = 11;
constexpr uint32_t OHCI_ED_D_MASK = 3u << 11;
constexpr uint32_t OHCI_ED_S = 1u << 13;
constexpr uint32_t OHCI_ED_K = 1u << 14;
constexpr uint32_t OHCI_ED_F = 1u << 15;
constexpr uint32_t OHCI_ED_MPS_SHIFT = 16;
constexpr uint32_t OHCI_ED_MPS_MASK = 0x7ffu << 16;
// This bit and OHCI_ED_C sit in the low end of the descriptor's head pointer, not in its first
// word. A head of 0x12343 is address 0x12340 with both set, so mask with OHCI_DPTR_MASK before
// following it and keep the bits when writing it back.
constexpr uint32_t OHCI_ED_H = 1u << 0;
constexpr uint32_t OHCI_ED_C = 1u << 1;
constexpr uint32_t OHCI_DPTR_MASK = 0xfffffff0u;

constexpr uint32_t OHCI_TD_R = 1u << 18;
constexpr uint32_t OHCI_TD_DP_SHIFT = 19;
constexpr uint32_t OHCI_TD_DP_MASK = 3u << 19;
constexpr uint32_t OHCI_TD_DI_SHIFT = 21;
constexpr uint32_t OHCI_TD_DI_MASK = 7u << 21;
constexpr uint32_t OHCI_TD_T0 = 1u << 24;
// When set, the data toggle comes from OHCI_TD_T0; when clear, it comes from OHCI_ED_C in the
// endpoint descriptor.
constexpr uint32_t OHCI_TD_T1 = 1u << 25;
constexpr uint32_t OHCI_TD_EC_SHIFT = 26;
constexpr uint32_t OHCI_TD_EC_MASK = 3u << 26;
constexpr uint32_t OHCI_TD_CC_SHIFT = 28;
constexpr uint32_t OHCI_TD_CC_MASK = 0xfu << 28;

// Frame numbers wrap at 16 bits, so compare them by signed 16-bit difference: frame 0x0002 is 4
// after a start of 0xfffe.
constexpr uint32_t OHCI_TD_SF_MASK = 0xffffu;
constexpr uint32_t OHCI_TD_FC_SHIFT = 24;
// Holds the packet count less one, so 7 means eight packets. It overlaps the toggle and error
// count bits of a general descriptor; OHCI_ED_F decides which layout applies.
constexpr uint32_t OHCI_TD_FC_MASK = 7u << 24;

// Condition codes.
enum {
    OHCI_CC_NOERROR = 0,
    OHCI_CC_STALL = 4,
    OHCI_CC_DEVICENOTRESPONDING = 5,
    OHCI_CC_UNDEXPETEDPID = 7,
    OHCI_CC_DATAOVERRUN = 8,
    OHCI_CC_DATAUNDERRUN = 9,
    OHCI_CC_NOTACCESSED = 0xf,
};

// The controller core, for wrapper devices.
[[nodiscard]] bool usb_ohci_init(OHCIState *ohci, DeviceState *dev, uint32_t num_ports,
                                 dma_addr_t localmem_base, const char *masterbus,
                                 uint32_t firstport, AddressSpace *as,
                                 void (*ohci_die_fn)(OHCIState *), Error **errp);
void ohci_hard_reset(OHCIState *ohci);
void ohci_bus_stop(OHCIState *ohci);
void ohci_stop_endpoints(OHCIState *ohci);
void ohci_sysbus_die(OHCIState *ohci);
// Drops the TD in flight (a restored state may name one whose packet is
// not in flight any more).
void ohci_cancel_async_td(OHCIState *ohci);
bool ohci_eof_timer_needed(void *opaque);
extern const VMStateDescription vmstate_ohci_state;

// The list walker.
int ohci_service_ed_list(OHCIState *ohci, uint32_t head);
void ohci_process_lists(OHCIState *ohci);
