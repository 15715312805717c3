// The PC's 8254 interval timer: three 16-bit down-counters at 1,193,182 Hz
// whose counts and outputs are computed from the virtual clock when asked.
// Channel 0 drives the device's output line; channel 2's gate belongs to
// the speaker logic.
#pragma once

#include "util/osdep.h"
#include "hw/isa/isa.h"
#include "util/timer.h"

#define TYPE_PIT_COMMON "pit-common"
#define TYPE_I8254 "isa-pit"

#define PIT_FREQ 1193182

typedef struct PITChannelState {
    int count = 0;
    uint16_t latched_count = 0;
    uint8_t count_latched = 0;
    uint8_t status_latched = 0;
    uint8_t status = 0;
    uint8_t read_state = 0;
    uint8_t write_state = 0;
    uint8_t write_latch = 0;
    uint8_t rw_mode = 0;
    uint8_t mode = 0;
    uint8_t bcd = 0;
    uint8_t gate = 0;
    int64_t count_load_time = 0;
    int64_t next_transition_time = 0;
    ZUVOTimer *irq_timer = nullptr;
    zuvo_irq irq = nullptr;
    uint32_t irq_disabled = 0;
} PITChannelState;

typedef struct PITCommonState {
    ISADevice parent_obj = {};
    MemoryRegion ioports = {};
    uint32_t iobase = 0;
    PITChannelState channels[3] = {};
} PITCommonState;

typedef struct PITChannelInfo {
    int gate = 0;
    int mode = 0;
    int initial_count = 0;
    int out = 0;
} PITChannelInfo;

typedef struct PITCommonClass {
    DeviceClass parent_class = {};
    void (*set_channel_gate)(PITCommonState *s, PITChannelState *sc, int val) = nullptr;
    void (*get_channel_info)(PITCommonState *s, PITChannelState *sc,
                             PITChannelInfo *info) = nullptr;
    void (*pre_save)(PITCommonState *s) = nullptr;
    void (*post_load)(PITCommonState *s) = nullptr;
} PITCommonClass;

typedef struct PITClass {
    PITCommonClass parent_class = {};
    DeviceRealize parent_realize = nullptr;
} PITClass;

DECLARE_OBJ_CHECKERS(PITCommonState, PITCommonClass, PIT_COMMON, TYPE_PIT_COMMON)
DECLARE_OBJ_CHECKERS(PITCommonState, PITClass, PIT, TYPE_I8254)

void pit_set_gate(ISADevice *dev, int channel, int val);
void pit_get_channel_info(ISADevice *dev, int channel, PITChannelInfo *info);
// Output level of the channel at virtual time CURRENT_TIME.
int pit_get_out(PITChannelState *s, int64_t current_time);
// Virtual time of the next output change after CURRENT_TIME, or -1.
int64_t pit_get_next_transition_time(PITChannelState *s, int64_t current_time);
