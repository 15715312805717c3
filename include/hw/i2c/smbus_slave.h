// The SMBus slave layer: turns the I2C traffic of one slave into SMBus
// operations (quick command, write data, receive byte).
#pragma once

#include "hw/i2c/i2c.h"

#define TYPE_SMBUS_DEVICE "smbus-device"
#define SMBUS_DATA_MAX_LEN 34

enum {
    SMBUS_IDLE = 0,
    SMBUS_WRITE_DATA = 1,
    SMBUS_READ_DATA = 2,
    SMBUS_DONE = 3,
    SMBUS_CONFUSED = -1,
};

typedef struct SMBusDevice {
    I2CSlave i2c = {};
    int32_t mode = 0;
    int32_t data_len = 0;
    uint8_t data_buf[SMBUS_DATA_MAX_LEN] = {};
} SMBusDevice;

typedef struct SMBusDeviceClass {
    I2CSlaveClass parent_class = {};
    void (*quick_cmd)(SMBusDevice *dev, uint8_t read) = nullptr;
    // The bytes written in one transfer; the first is the command code.
    int (*write_data)(SMBusDevice *dev, uint8_t *buf, uint8_t len) = nullptr;
    uint8_t (*receive_byte)(SMBusDevice *dev) = nullptr;
} SMBusDeviceClass;

DECLARE_OBJ_CHECKERS(SMBusDevice, SMBusDeviceClass, SMBUS_DEVICE, TYPE_SMBUS_DEVICE)

extern const VMStateDescription vmstate_smbus_device;

// Whether the slave is between transfers.
bool smbus_vmstate_needed(SMBusDevice *dev);
// Checks a loaded slave state before it is used: false for a mode or a
// buffered count no transfer can produce.
bool smbus_device_post_load_check(SMBusDevice *dev, Error **errp);
