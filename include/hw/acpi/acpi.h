// The fixed ACPI hardware: PM1 event and control blocks with the sleep
// states, the 24-bit PM timer, the GPE block and the SCI computed from them;
// and the store of user tables from "-acpitable".
#pragma once

#include "util/osdep.h"
#include "util/notify.h"
#include "util/option.h"
#include "util/timer.h"
#include "system/memory.h"

#define ACPI_PM_TIMER_FREQUENCY 3579545
#define ACPI_BITMASK_TIMER_STATUS 0x0001
#define ACPI_BITMASK_GLOBAL_LOCK_STATUS 0x0020
#define ACPI_BITMASK_POWER_BUTTON_STATUS 0x0100
#define ACPI_BITMASK_RT_CLOCK_STATUS 0x0400
#define ACPI_BITMASK_WAKE_STATUS 0x8000
#define ACPI_BITMASK_TIMER_ENABLE 0x0001
#define ACPI_BITMASK_GLOBAL_LOCK_ENABLE 0x0020
#define ACPI_BITMASK_POWER_BUTTON_ENABLE 0x0100
#define ACPI_BITMASK_RT_CLOCK_ENABLE 0x0400
#define ACPI_BITMASK_PM1_COMMON_ENABLED                                                            \
    (ACPI_BITMASK_RT_CLOCK_ENABLE | ACPI_BITMASK_POWER_BUTTON_ENABLE |                             \
     ACPI_BITMASK_GLOBAL_LOCK_ENABLE | ACPI_BITMASK_TIMER_ENABLE)
#define ACPI_BITMASK_SCI_ENABLE 0x0001
#define ACPI_BITMASK_SLEEP_TYPE 0x1C00
#define ACPI_BITMASK_SLEEP_ENABLE 0x2000

typedef enum {
    ACPI_PCI_HOTPLUG_STATUS = 2,
    ACPI_CPU_HOTPLUG_STATUS = 4,
    ACPI_MEMORY_HOTPLUG_STATUS = 8,
    ACPI_NVDIMM_HOTPLUG_STATUS = 16,
    ACPI_VMGENID_CHANGE_STATUS = 32,
    ACPI_POWER_DOWN_STATUS = 64,
    ACPI_GENERIC_ERROR = 128,
} AcpiEventStatusBits;

typedef struct ACPIREGS ACPIREGS;
typedef void (*acpi_update_sci_fn)(ACPIREGS *ar);

// The SCI output.  The device core's interrupt lines replace this pair.
struct AcpiSciLine {
    void (*set_level)(void *opaque, int level) = nullptr;
    void *opaque = nullptr;
};
typedef struct AcpiSciLine AcpiSciLine;

struct ACPIPMTimer {
    ZUVOTimer *timer = nullptr;
    MemoryRegion io = {};
    int64_t overflow_time = 0;
    acpi_update_sci_fn update_sci = nullptr;
};

struct ACPIPM1EVT {
    MemoryRegion io = {};
    uint16_t sts = 0;
    uint16_t en = 0;
    acpi_update_sci_fn update_sci = nullptr;
};

struct ACPIPM1CNT {
    MemoryRegion io = {};
    uint16_t cnt = 0;
    uint8_t s4_val = 0;
    bool acpi_only = false;
};

struct ACPIGPE {
    uint8_t len = 0;
    uint8_t *sts = nullptr;
    uint8_t *en = nullptr;
};

struct ACPIREGS {
    ACPIPMTimer tmr;
    ACPIGPE gpe;
    struct {
        ACPIPM1EVT evt;
        ACPIPM1CNT cnt;
    } pm1;
    Notifier wakeup;
};

// PM timer
void acpi_pm_tmr_update(ACPIREGS *ar, bool enable);
void acpi_pm_tmr_calc_overflow_time(ACPIREGS *ar);
void acpi_pm_tmr_init(ACPIREGS *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent);
void acpi_pm_tmr_reset(ACPIREGS *ar);
uint32_t acpi_pm_tmr_get(ACPIREGS *ar);

// PM1 event and control
uint16_t acpi_pm1_evt_get_sts(ACPIREGS *ar);
void acpi_pm1_evt_power_down(ACPIREGS *ar);
void acpi_pm1_evt_reset(ACPIREGS *ar);
void acpi_pm1_evt_init(ACPIREGS *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent);
void acpi_pm1_cnt_init(ACPIREGS *ar, MemoryRegion *parent, bool disable_s3, bool disable_s4,
                       uint8_t s4_val, bool acpi_only);
void acpi_pm1_cnt_update(ACPIREGS *ar, bool sci_enable, bool sci_disable);
void acpi_pm1_cnt_reset(ACPIREGS *ar);

// GPE block
void acpi_gpe_init(ACPIREGS *ar, uint8_t len);
void acpi_gpe_reset(ACPIREGS *ar);
void acpi_gpe_ioport_writeb(ACPIREGS *ar, uint32_t addr, uint32_t val);
uint32_t acpi_gpe_ioport_readb(ACPIREGS *ar, uint32_t addr);
void acpi_send_gpe_event(ACPIREGS *ar, const AcpiSciLine *irq, AcpiEventStatusBits status);
void acpi_update_sci(ACPIREGS *acpi_regs, const AcpiSciLine *irq);

bool acpi_builtin(void);
// The user tables as one blob, each with its length prefix (null when none).
extern uint8_t *acpi_tables;
extern size_t acpi_tables_len;

// User tables from "-acpitable".
typedef struct Error Error;
void acpi_table_add(const ZuvoOpts *opts, Error **errp);
uint8_t *acpi_table_first(void);
uint8_t *acpi_table_next(uint8_t *current);
unsigned acpi_table_len(void *current);
// The OEM id and OEM table id of the first user table signed "SLIC", each
// cut at its first zero byte; false (and OEM untouched) when there is none.
typedef struct AcpiSlicOem {
    char id[7] = {};
    char table_id[9] = {};
} AcpiSlicOem;
bool acpi_get_slic_oem(AcpiSlicOem *oem);
void acpi_register_config(void);
// Drops every stored table (for tests that add several sets in one process).
void acpi_tables_reset_for_test(void);
