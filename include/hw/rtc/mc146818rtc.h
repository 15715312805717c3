// The MC146818 real-time clock with its 128 bytes of CMOS memory behind
// ports 0x70/0x71, and the small delivery counter through which the local
// APIC tells the clock whether a periodic interrupt reached it.
#pragma once

#include "util/osdep.h"
#include "hw/isa/isa.h"
#include "hw/core/zdev-properties.h"
#include "util/notify.h"
#include "util/timer.h"
#include "zapi/zapi-types-machine.h"

#define TYPE_MC146818_RTC "mc146818rtc"

#define RTC_ISA_IRQ 8
#define RTC_ISA_BASE 0x70

// Register indexes.
#define RTC_SECONDS 0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES 2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS 4
#define RTC_HOURS_ALARM 5
#define RTC_ALARM_DONT_CARE 0xc0
#define RTC_DAY_OF_WEEK 6
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_REG_A 10
#define RTC_REG_B 11
#define RTC_REG_C 12
#define RTC_REG_D 13
#define RTC_CENTURY 0x32
#define RTC_IBM_PS2_CENTURY_BYTE 0x37

// Register A.
#define REG_A_UIP 0x80
// Register B.
#define REG_B_SET 0x80
#define REG_B_PIE 0x40
#define REG_B_AIE 0x20
#define REG_B_UIE 0x10
#define REG_B_SQWE 0x08
#define REG_B_DM 0x04
#define REG_B_24H 0x02
// Register C.
#define REG_C_UF 0x10
#define REG_C_IRQF 0x80
#define REG_C_PF 0x40
#define REG_C_AF 0x20
#define REG_C_MASK 0x70

#define RTC_CLOCK_RATE 32768
#define UIP_HOLD_LENGTH (8 * NANOSECONDS_PER_SECOND / 32768)
// Re-injections allowed on register C reads between two periodic ticks.
#define RTC_REINJECT_ON_ACK_COUNT 20

typedef struct MC146818RtcState {
    ISADevice parent_obj = {};
    MemoryRegion io = {};
    MemoryRegion coalesced_io = {};
    uint8_t cmos_data[128] = {};
    uint8_t cmos_index = 0;
    uint8_t isairq = 0;
    uint16_t io_base = 0;
    int32_t base_year = 0;
    uint64_t base_rtc = 0;
    uint64_t last_update = 0;
    int64_t offset = 0;
    zuvo_irq irq = nullptr;
    ZUVOTimer *periodic_timer = nullptr;
    int64_t next_periodic_time = 0;
    ZUVOTimer *update_timer = nullptr;
    uint64_t next_alarm_time = 0;
    uint16_t irq_reinject_on_ack_count = 0;
    uint32_t irq_coalesced = 0;
    uint32_t period = 0;
    ZUVOTimer *coalesced_timer = nullptr;
    LostTickPolicy lost_tick_policy = LOST_TICK_POLICY_DISCARD;
    Notifier suspend_notifier = {};
} MC146818RtcState;

DECLARE_INSTANCE_CHECKER(MC146818RtcState, MC146818_RTC, TYPE_MC146818_RTC)

// Creates, realizes (errors fatal) and wires the clock; INTERCEPT_IRQ,
// when given, receives its output instead of ISA IRQ 8.
MC146818RtcState *mc146818_rtc_init(ISABus *bus, int base_year, zuvo_irq intercept_irq);
void mc146818rtc_set_cmos_data(MC146818RtcState *s, int addr, int val);
int mc146818rtc_get_cmos_data(MC146818RtcState *s, int addr);
void rtc_reset_reinjection(MC146818RtcState *rtc);

// The delivery counter.
void kvm_reset_irq_delivered(void);
void kvm_report_irq_delivered(int delivered);
int kvm_get_irq_delivered(void);


typedef struct VMStateDescription VMStateDescription;
extern const VMStateDescription vmstate_rtc;
