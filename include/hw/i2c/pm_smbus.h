// The SMBus host controller of the PIIX4 power-management function: a
// 64-byte I/O window through which the guest runs SMBus transactions against
// the slaves of its I2C bus.  The owning function embeds it and maps "io".
#pragma once

#include "hw/i2c/i2c.h"
#include "system/memory.h"

#define PM_SMBUS_MAX_MSG_SIZE 32

typedef struct PMSMBus PMSMBus;

struct PMSMBus {
    I2CBus *smbus = nullptr;
    MemoryRegion io = {};
    uint8_t smb_stat = 0;
    uint8_t smb_ctl = 0;
    uint8_t smb_cmd = 0;
    uint8_t smb_addr = 0;
    uint8_t smb_data0 = 0;
    uint8_t smb_data1 = 0;
    uint8_t smb_data[PM_SMBUS_MAX_MSG_SIZE] = {};
    uint8_t smb_blkdata = 0;
    uint8_t smb_auxctl = 0;
    uint32_t smb_index = 0;
    void (*reset)(PMSMBus *s) = nullptr;
    bool i2c_enable = false;
    void (*set_irq)(PMSMBus *s, bool enabled) = nullptr;
    void *opaque = nullptr;
    bool op_done = true;
    bool in_i2c_block_read = false;
    bool start_transaction_on_status_read = false;
};

extern const VMStateDescription pmsmb_vmstate;

void pm_smbus_init(DeviceState *parent, PMSMBus *smb, bool force_aux_blk);
void pm_smbus_reset(PMSMBus *s);
// Checks a loaded controller state before it is used.
bool pm_smbus_post_load_check(PMSMBus *s, Error **errp);
