// The local APIC's state and class: "apic-common" is the abstract base that
// holds the registers, properties, reset and saved state; "apic" adds the
// register window, the timer and interrupt delivery.
#pragma once

#include "hw/pci/msi-message.h"
#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "system/memory.h"
#include "util/timer.h"

typedef struct X86CPU X86CPU;

#define TYPE_APIC_COMMON "apic-common"
#define TYPE_APIC "apic"

#define APIC_DEFAULT_ADDRESS 0xfee00000
#define APIC_SPACE_SIZE 0x100000

// The local vector table.
#define APIC_LVT_NB 6
#define APIC_LVT_TIMER 0
#define APIC_LVT_THERMAL 1
#define APIC_LVT_PERFORM 2
#define APIC_LVT_LINT0 3
#define APIC_LVT_LINT1 4
#define APIC_LVT_ERROR 5

#define APIC_LVT_MASKED (1u << 16)
#define APIC_LVT_LEVEL_TRIGGER (1u << 15)
#define APIC_LVT_TIMER_PERIODIC (1u << 17)
#define APIC_LVT_DELIV_MOD_SHIFT 8

// Delivery modes.
#define APIC_DM_FIXED 0
#define APIC_DM_LOWPRI 1
#define APIC_DM_SMI 2
#define APIC_DM_NMI 4
#define APIC_DM_INIT 5
#define APIC_DM_SIPI 6
#define APIC_DM_EXTINT 7

#define APIC_DESTMODE_FLAT 0xf
#define APIC_DESTMODE_CLUSTER 0x0

#define APIC_TRIGGER_EDGE 0
#define APIC_TRIGGER_LEVEL 1

// Interrupt command register.
#define APIC_ICR_DEST_MODE_LOGICAL (1u << 11)
#define APIC_ICR_LEVEL_ASSERT (1u << 14)
#define APIC_ICR_TRIGGER_LEVEL (1u << 15)
#define APIC_ICR_SHORTHAND_SHIFT 18

// Spurious-interrupt vector register.
#define APIC_SPURIO_ENABLED (1u << 8)
#define APIC_SV_DIRECTED_IO (1u << 12)

#define APIC_ESR_ILLEGAL_ADDRESS (1u << 7)

// The base MSR.
#define MSR_IA32_APICBASE_BSP (1u << 8)
#define MSR_IA32_APICBASE_EXTD (1u << 10)
#define MSR_IA32_APICBASE_ENABLE (1u << 11)
#define MSR_IA32_APICBASE_BASE (0xfffffu << 12)

// Register indexes (MMIO offset / 16, or x2APIC MSR - 0x800).
#define APIC_REG_ID 0x02
#define APIC_REG_VERSION 0x03
#define APIC_REG_TPR 0x08
#define APIC_REG_APR 0x09
#define APIC_REG_PPR 0x0a
#define APIC_REG_EOI 0x0b
#define APIC_REG_LDR 0x0d
#define APIC_REG_DFR 0x0e
#define APIC_REG_SVR 0x0f
#define APIC_REG_ISR 0x10
#define APIC_REG_TMR 0x18
#define APIC_REG_IRR 0x20
#define APIC_REG_ESR 0x28
#define APIC_REG_ICR_LOW 0x30
#define APIC_REG_ICR_HIGH 0x31
#define APIC_REG_LVT 0x32
#define APIC_REG_INITIAL_COUNT 0x38
#define APIC_REG_CURRENT_COUNT 0x39
#define APIC_REG_DIVIDE 0x3e
#define APIC_REG_SELF_IPI 0x3f

#define MAX_APIC_WORDS 8


// The record of the virtual APIC page in guest memory.
typedef struct VAPICState {
    uint8_t tpr;
    uint8_t isr;
    uint8_t zero;
    uint8_t irr;
    uint8_t enabled;
} __attribute__((packed)) VAPICState;
static_assert(sizeof(VAPICState) == 5);

typedef struct APICCommonState {
    DeviceState parent_obj = {};
    MemoryRegion io_memory = {};
    X86CPU *cpu = nullptr;
    uint32_t apicbase = 0;
    uint8_t id = 0;
    uint32_t initial_apic_id = 0;
    uint8_t version = 0;
    uint8_t arb_id = 0;
    uint8_t tpr = 0;
    uint32_t spurious_vec = 0;
    uint8_t log_dest = 0;
    uint8_t dest_mode = 0;
    uint32_t isr[8] = {};
    uint32_t tmr[8] = {};
    uint32_t irr[8] = {};
    uint32_t lvt[APIC_LVT_NB] = {};
    uint32_t esr = 0;
    uint32_t icr[2] = {};
    uint32_t divide_conf = 0;
    int count_shift = 0;
    uint32_t initial_count = 0;
    int64_t initial_count_load_time = 0;
    int64_t next_time = 0;
    ZUVOTimer *timer = nullptr;
    int64_t timer_expiry = -1;
    int sipi_vector = 0;
    int wait_for_sipi = 0;
    uint32_t vapic_control = 0;
    DeviceState *vapic = nullptr;
    hwaddr vapic_paddr = 0;
    uint32_t extended_log_dest = 0;
} APICCommonState;

typedef struct APICCommonClass {
    DeviceClass parent_class = {};
    DeviceRealize realize = nullptr;
    DeviceUnrealize unrealize = nullptr;
    int (*set_base)(APICCommonState *s, uint64_t val) = nullptr;
    void (*set_tpr)(APICCommonState *s, uint8_t val) = nullptr;
    uint8_t (*get_tpr)(APICCommonState *s) = nullptr;
    void (*enable_tpr_reporting)(APICCommonState *s, bool enable) = nullptr;
    void (*vapic_base_update)(APICCommonState *s) = nullptr;
    void (*external_nmi)(APICCommonState *s) = nullptr;
    void (*pre_save)(APICCommonState *s) = nullptr;
    void (*post_load)(APICCommonState *s) = nullptr;
    void (*reset)(APICCommonState *s) = nullptr;
    void (*send_msi)(MSIMessage *msi) = nullptr;
} APICCommonClass;

DECLARE_OBJ_CHECKERS(APICCommonState, APICCommonClass, APIC_COMMON, TYPE_APIC_COMMON)

// The APIC table, indexed by initial APIC id; its length is a multiple of
// 32, and max_apic_words the length of a destination bitmask in words.
extern APICCommonState **local_apics;
extern uint32_t max_apics;
extern uint32_t max_apic_words;
extern bool apic_report_tpr_access;

// The "apic" half as the common half and the tests call it.
void apic_next_timer(APICCommonState *s, int64_t current_time);
void apic_get_delivery_bitmask(uint32_t *deliver_bitmask, uint32_t dest, uint8_t dest_mode);
void apic_send_msi(MSIMessage *msi);
// Register INDEX (x2APIC numbering) of S; -1 when the access fails.
int apic_register_write(APICCommonState *s, int index, uint64_t val);
int apic_register_read(APICCommonState *s, int index, uint64_t *value);

// The virtual APIC page, in the three kinds of update.
#define SYNC_FROM_VAPIC 0x1
#define SYNC_TO_VAPIC 0x2
#define SYNC_ISR_IRR_TO_VAPIC 0x4
void apic_sync_vapic(APICCommonState *s, int sync_type);

// The saved state of one APIC, registered by realize with its APIC id.
typedef struct VMStateDescription VMStateDescription;
extern const VMStateDescription vmstate_apic_common;

// Highest set vector of a 256-bit set, or -1.
int apic_get_highest_vector(const uint32_t *tab);
