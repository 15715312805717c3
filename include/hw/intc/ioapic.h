// The I/O APIC: 24 input pins, each with a redirection entry that turns an
// asserted pin into a message to the local APICs.  "ioapic-common" is the
// abstract base, "ioapic" the device; the board maps its 4 KiB window.
#pragma once

#include "util/osdep.h"
#include "hw/core/sysbus.h"
#include "util/timer.h"

#define TYPE_IOAPIC_COMMON "ioapic-common"
#define TYPE_IOAPIC "ioapic"

#define IOAPIC_NUM_PINS 24
#define MAX_IOAPICS 2
#define IOAPIC_DEFAULT_BASE_ADDRESS 0xfec00000
#define IOAPIC_VER_DEF 0x20
// Successive EOIs that find a level pin still asserted before its
// re-delivery is delayed, and that delay.
#define IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT 10000
#define IOAPIC_DELAYED_SERVICE_NS (10 * 1000 * 1000)

// Redirection entry fields.
#define IOAPIC_LVT_DEST_SHIFT 56
#define IOAPIC_LVT_DEST_IDX_SHIFT 48
#define IOAPIC_LVT_MASKED_SHIFT 16
#define IOAPIC_LVT_TRIGGER_MODE_SHIFT 15
#define IOAPIC_LVT_REMOTE_IRR_SHIFT 14
#define IOAPIC_LVT_POLARITY_SHIFT 13
#define IOAPIC_LVT_DELIV_STATUS_SHIFT 12
#define IOAPIC_LVT_DEST_MODE_SHIFT 11
#define IOAPIC_LVT_DELIV_MODE_SHIFT 8

#define IOAPIC_LVT_MASKED (1ULL << IOAPIC_LVT_MASKED_SHIFT)
#define IOAPIC_LVT_TRIGGER_MODE (1ULL << IOAPIC_LVT_TRIGGER_MODE_SHIFT)
#define IOAPIC_LVT_REMOTE_IRR (1ULL << IOAPIC_LVT_REMOTE_IRR_SHIFT)
#define IOAPIC_LVT_POLARITY (1ULL << IOAPIC_LVT_POLARITY_SHIFT)
#define IOAPIC_LVT_DELIV_STATUS (1ULL << IOAPIC_LVT_DELIV_STATUS_SHIFT)
#define IOAPIC_LVT_DEST_MODE (1ULL << IOAPIC_LVT_DEST_MODE_SHIFT)
#define IOAPIC_VECTOR_MASK 0xff
#define IOAPIC_DM_MASK 0x7
#define IOAPIC_DM_EXTINT 0x7
#define IOAPIC_TRIGGER_EDGE 0
#define IOAPIC_TRIGGER_LEVEL 1

// Window offsets and indirect registers.
#define IOAPIC_IOREGSEL 0x00
#define IOAPIC_IOWIN 0x10
#define IOAPIC_EOI 0x40
#define IOAPIC_REG_ID 0x00
#define IOAPIC_REG_VER 0x01
#define IOAPIC_REG_ARB 0x02
#define IOAPIC_REG_REDTBL_BASE 0x10
#define IOAPIC_ID_SHIFT 24
#define IOAPIC_ID_MASK 0xf
#define IOAPIC_VER_ENTRIES_SHIFT 16

typedef struct IOAPICCommonState {
    SysBusDevice busdev = {};
    MemoryRegion io_memory = {};
    uint8_t id = 0;
    uint8_t ioregsel = 0;
    uint32_t irr = 0;
    uint64_t ioredtbl[IOAPIC_NUM_PINS] = {};
    uint8_t version = IOAPIC_VER_DEF;
    uint64_t irq_count[IOAPIC_NUM_PINS] = {};
    int irq_level[IOAPIC_NUM_PINS] = {};
    int irq_eoi[IOAPIC_NUM_PINS] = {};
    ZUVOTimer *delayed_ioapic_service_timer = nullptr;
} IOAPICCommonState;

typedef struct IOAPICCommonClass {
    SysBusDeviceClass parent_class = {};
    DeviceRealize realize = nullptr;
    DeviceUnrealize unrealize = nullptr;
    void (*pre_save)(IOAPICCommonState *s) = nullptr;
    void (*post_load)(IOAPICCommonState *s) = nullptr;
} IOAPICCommonClass;

DECLARE_OBJ_CHECKERS(IOAPICCommonState, IOAPICCommonClass, IOAPIC_COMMON, TYPE_IOAPIC_COMMON)

// Realized IOAPICs, in realize order.
extern int ioapic_no;
extern IOAPICCommonState *ioapics[MAX_IOAPICS];

// End of a level-triggered interrupt with VECTOR, applied to every IOAPIC.
void ioapic_eoi_broadcast(int vector);
// Delivers every pending unmasked pin.
void ioapic_service(IOAPICCommonState *s);
