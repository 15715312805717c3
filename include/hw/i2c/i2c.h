// The two-wire bus behind the SMBus: the bus that tracks which slaves take
// part in the current transfer, the abstract slave with its event protocol,
// and the arbitration queue of masters that drive the bus from bottom halves.
#pragma once

#include "hw/core/zdev.h"
#include "util/queue.h"

#define TYPE_I2C_SLAVE "i2c-slave"
#define TYPE_I2C_BUS "i2c-bus"

enum i2c_event {
    I2C_START_RECV = 0,
    I2C_START_SEND = 1,
    I2C_START_SEND_ASYNC = 2,
    I2C_FINISH = 3,
    I2C_NACK = 4,
};

typedef struct I2CSlave I2CSlave;
typedef struct I2CBus I2CBus;
typedef struct ZUVOBH ZUVOBH;

typedef struct I2CNode {
    I2CSlave *elt = nullptr;
    ZLIST_ENTRY(I2CNode) next = {};
} I2CNode;

typedef ZLIST_HEAD(I2CNodeList, I2CNode) I2CNodeList;

typedef struct I2CSlaveClass {
    DeviceClass parent_class = {};
    // 0 acknowledges the byte, non-zero refuses it.
    int (*zuvo_send_wrap)(I2CSlave *s, uint8_t data) = nullptr;
    void (*send_async)(I2CSlave *s, uint8_t data) = nullptr;
    uint8_t (*zuvo_recv_wrap)(I2CSlave *s) = nullptr;
    // 0 accepts, non-zero refuses (a NACK of the address).
    int (*event)(I2CSlave *s, enum i2c_event event) = nullptr;
    // Whether the slave answers ADDRESS; when it does it adds itself to CURRENT_DEVS.
    bool (*match_and_add)(I2CSlave *candidate, uint8_t address, bool broadcast,
                          I2CNodeList *current_devs) = nullptr;
} I2CSlaveClass;

struct I2CSlave {
    DeviceState zdev = {};
    uint8_t address = 0;
};

DECLARE_OBJ_CHECKERS(I2CSlave, I2CSlaveClass, I2C_SLAVE, TYPE_I2C_SLAVE)

typedef struct I2CPendingMaster {
    ZUVOBH *bh = nullptr;
    ZSIMPLEQ_ENTRY(I2CPendingMaster) entry = {};
} I2CPendingMaster;

typedef ZSIMPLEQ_HEAD(I2CPendingMasters, I2CPendingMaster) I2CPendingMasters;

struct I2CBus {
    BusState zbus = {};
    I2CNodeList current_devs = {};
    I2CPendingMasters pending_masters = {};
    uint8_t saved_address = 0;
    bool broadcast = false;
    ZUVOBH *bh = nullptr;
};

DECLARE_INSTANCE_CHECKER(I2CBus, I2C_BUS, TYPE_I2C_BUS)

extern const VMStateDescription vmstate_i2c_slave;

I2CBus *i2c_init_bus(DeviceState *parent, const char *name);
int i2c_bus_busy(I2CBus *bus);
int i2c_start_transfer(I2CBus *bus, uint8_t address, bool is_recv);
int i2c_start_recv(I2CBus *bus, uint8_t address);
int i2c_start_send(I2CBus *bus, uint8_t address);
int i2c_start_send_async(I2CBus *bus, uint8_t address);
void i2c_end_transfer(I2CBus *bus);
void i2c_nack(I2CBus *bus);
void i2c_ack(I2CBus *bus);
void i2c_bus_master(I2CBus *bus, ZUVOBH *bh);
void i2c_schedule_pending_master(I2CBus *bus);
void i2c_bus_release(I2CBus *bus);
int i2c_send(I2CBus *bus, uint8_t data);
int i2c_send_async(I2CBus *bus, uint8_t data);
uint8_t i2c_recv(I2CBus *bus);
bool i2c_scan_bus(I2CBus *bus, uint8_t address, bool broadcast, I2CNodeList *current_devs);

I2CSlave *i2c_slave_new(const char *name, uint8_t addr);
I2CSlave *i2c_slave_create_simple(I2CBus *bus, const char *name, uint8_t addr);
bool i2c_slave_realize_and_unref(I2CSlave *dev, I2CBus *bus, Error **errp);
void i2c_slave_set_address(I2CSlave *dev, uint8_t address);
// Saves and restores the bus's part of a transfer in progress.
int i2c_bus_pre_save(I2CBus *bus);
int i2c_slave_post_load(I2CSlave *dev);
