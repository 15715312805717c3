// The high-precision event timer block ("hpet"): a 100 MHz main counter and
// 3 to 24 comparators, routed to interrupt lines, through the legacy
// replacement to lines 0 and 8, or as a memory write; and the record that
// describes every block to the firmware.
#pragma once

#include "util/osdep.h"
#include "hw/core/sysbus.h"
#include "util/seqlock.h"
#include "util/thread.h"
#include "util/timer.h"

#define TYPE_HPET "hpet"

#define HPET_BASE 0xfed00000
#define HPET_LEN 0x400
#define HPET_CLK_PERIOD 10 // ns
#define FS_PER_NS 1000000

#define HPET_MIN_TIMERS 3
#define HPET_MAX_TIMERS 24
#define HPET_NUM_IRQ_ROUTES 32
#define HPET_MAX_INSTANCES 8

#define HPET_LEGACY_PIT_INT 0
#define HPET_LEGACY_RTC_INT 1

// Register offsets.
#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_TN_CFG 0x000
#define HPET_TN_CMP 0x008
#define HPET_TN_ROUTE 0x010

#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_CFG_WRITE_MASK 0x3

// Timer configuration.
#define HPET_TN_TYPE_LEVEL 0x002
#define HPET_TN_ENABLE 0x004
#define HPET_TN_PERIODIC 0x008
#define HPET_TN_PERIODIC_CAP 0x010
#define HPET_TN_SIZE_CAP 0x020
#define HPET_TN_SETVAL 0x040
#define HPET_TN_32BIT 0x100
#define HPET_TN_INT_ROUTE_MASK 0x3e00
#define HPET_TN_INT_ROUTE_SHIFT 9
#define HPET_TN_FSB_ENABLE 0x4000
#define HPET_TN_FSB_CAP 0x8000
#define HPET_TN_CFG_WRITE_MASK 0x7f4e
#define HPET_TN_INT_ROUTE_CAP_SHIFT 32

// Bit of `flags`: FSB delivery capability.
#define HPET_MSI_SUPPORT 0

typedef struct HPETState HPETState;

typedef struct HPETTimer {
    uint8_t tn = 0;
    ZUVOTimer *zuvo_timer = nullptr;
    HPETState *state = nullptr;
    uint64_t config = 0;
    uint64_t cmp = 0;
    uint64_t fsb = 0;
    uint64_t cmp64 = 0;
    uint64_t period = 0;
    uint8_t wrap_flag = 0;
    uint64_t last = 0;
} HPETTimer;

struct HPETState {
    SysBusDevice parent_obj = {};
    ZuvoMutex lock = {};
    MemoryRegion iomem = {};
    uint64_t hpet_offset = 0;
    ZuvoSeqLock state_version = {};
    zuvo_irq irqs[HPET_NUM_IRQ_ROUTES] = {};
    uint32_t flags = 0;
    uint8_t rtc_irq_level = 0;
    zuvo_irq pit_enabled = nullptr;
    uint8_t num_timers = 0;
    uint8_t num_timers_save = 0;
    uint32_t intcap = 0;
    HPETTimer timer[HPET_MAX_TIMERS] = {};
    uint64_t capability = 0;
    uint64_t config = 0;
    uint64_t isr = 0;
    uint64_t hpet_counter = 0;
    uint8_t hpet_id = 0;
};

DECLARE_INSTANCE_CHECKER(HPETState, HPET, TYPE_HPET)

// The firmware's description of the blocks, handed over byte for byte.
struct hpet_fw_entry {
    uint32_t event_timer_block_id;
    uint64_t address;
    uint16_t min_tick;
    uint8_t page_prot;
} __attribute__((packed));
static_assert(sizeof(struct hpet_fw_entry) == 15);

struct hpet_fw_config {
    uint8_t count;
    struct hpet_fw_entry hpet[HPET_MAX_INSTANCES];
} __attribute__((packed));
static_assert(sizeof(struct hpet_fw_config) == 121);

// count is 0xff until the first block is realized.
extern struct hpet_fw_config hpet_fw_cfg;

typedef struct VMStateDescription VMStateDescription;
extern const VMStateDescription vmstate_hpet;
