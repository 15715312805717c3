// The two cascaded 8237-style DMA controllers ("i8257"): channel registers,
// page registers and the transfer step that calls the devices' handlers.
#pragma once

#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/ioport.h"
#include "util/aio.h"

#define TYPE_I8257 "i8257"

#define I8257_ADDR 0
#define I8257_COUNT 1

typedef struct I8257Regs {
    int32_t now[2] = {};
    uint16_t base[2] = {};
    uint8_t mode = 0;
    uint8_t page = 0;
    uint8_t pageh = 0;
    uint8_t dack = 0;
    uint8_t eop = 0;
    IsaDmaTransferHandler transfer_handler = nullptr;
    void *opaque = nullptr;
} I8257Regs;

struct I8257State {
    ISADevice parent_obj = {};
    int32_t base = 0;
    int32_t page_base = 0;
    int32_t pageh_base = 0;
    int32_t dshift = 0;
    uint8_t status = 0;
    uint8_t command = 0;
    uint8_t mask = 0;
    uint8_t flip_flop = 0;
    I8257Regs regs[4] = {};
    MemoryRegion channel_io = {};
    MemoryRegion cont_io = {};
    ZUVOBH *dma_bh = nullptr;
    bool dma_bh_scheduled = false;
    int32_t running = 0;
    PortioList portio_page = {};
    PortioList portio_pageh = {};
    int32_t migr_dshift = 0; // "dshift" as saved, checked against the property on load
};
typedef struct I8257State I8257State;

DECLARE_INSTANCE_CHECKER(I8257State, I8257, TYPE_I8257)

// Creates the 8-bit and the 16-bit controller under PARENT on BUS and hands
// them to the bus; failures end the program.
void i8257_dma_init(Object *parent, ISABus *bus, bool high_page_enable);

// The state description; its load check refuses a width the controller
// was not made with.
extern const VMStateDescription vmstate_i8257;
