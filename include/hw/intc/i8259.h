// The PC's cascaded pair of 8259A interrupt controllers: one chip is
// "isa-i8259", the pair "isa-i8259-pic" with the master at 0x20 and the
// slave at 0xa0, each with its edge/level register at 0x4d0 / 0x4d1.
#pragma once

#include "util/osdep.h"
#include "hw/isa/isa.h"

#define TYPE_PIC_COMMON "i8259-common"
#define TYPE_I8259 "isa-i8259"
#define TYPE_ISA_PIC "isa-i8259-pic"

typedef struct I8259CommonState {
    ISADevice parent_obj = {};
    uint8_t last_irr = 0;
    uint8_t irr = 0;
    uint8_t imr = 0;
    uint8_t isr = 0;
    uint8_t priority_add = 0;
    uint8_t irq_base = 0;
    uint8_t read_reg_select = 0;
    uint8_t poll = 0;
    uint8_t special_mask = 0;
    uint8_t init_state = 0;
    uint8_t auto_eoi = 0;
    uint8_t rotate_on_auto_eoi = 0;
    uint8_t special_fully_nested_mode = 0;
    uint8_t init4 = 0;
    uint8_t single_mode = 0;
    uint8_t elcr = 0;
    uint8_t elcr_mask = 0;
    uint8_t ltim = 0;
    zuvo_irq int_out[1] = {};
    bool master = false;
    uint32_t iobase = 0;
    uint32_t elcr_addr = 0;
    MemoryRegion base_io = {};
    MemoryRegion elcr_io = {};
} I8259CommonState;
typedef I8259CommonState I8259State;

typedef struct I8259CommonClass {
    DeviceClass parent_class = {};
    void (*pre_save)(I8259CommonState *s) = nullptr;
    void (*post_load)(I8259CommonState *s) = nullptr;
} I8259CommonClass;

typedef struct I8259Class {
    I8259CommonClass parent_class = {};
    DeviceRealize parent_realize = nullptr;
} I8259Class;

typedef struct I8259PICState {
    DeviceState parent_obj = {};
    zuvo_irq pic_out_irq = nullptr;
    zuvo_irq pass_irqs[ISA_NUM_IRQS] = {};
    ISABus *isabus = nullptr;
    IRQState i8259_primary_out_irq = {};
    I8259State i8259[2] = {};
    int irq_level[ISA_NUM_IRQS] = {};
    uint64_t irq_count[ISA_NUM_IRQS] = {};
} I8259PICState;

DECLARE_OBJ_CHECKERS(I8259CommonState, I8259CommonClass, PIC_COMMON, TYPE_PIC_COMMON)
DECLARE_OBJ_CHECKERS(I8259State, I8259Class, I8259, TYPE_I8259)
DECLARE_INSTANCE_CHECKER(I8259PICState, ISA_PIC, TYPE_ISA_PIC)

extern const VMStateDescription vmstate_pic_common;

// The pair created by i8259_init; null until a board has made one.
extern DeviceState *isa_pic;

// Interrupt acknowledge: the vector of the highest-priority request, marked
// in service; a spurious request gives the chip's base + 7.
int pic_read_irq(DeviceState *d);
// 1 when the master has a deliverable request; changes nothing.
int pic_get_output(DeviceState *d);
// Creates and wires the pair on BUS with its output to PARENT_IRQ, records
// it in isa_pic and returns its 16 inputs (the caller frees the array).
zuvo_irq *i8259_init(ISABus *bus, zuvo_irq parent_irq);

// Device reset of one chip, and the reset that ICW1 shares with it.
void i8259_reset_common(I8259CommonState *s);
