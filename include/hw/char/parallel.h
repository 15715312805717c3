// The PC printer port ("isa-parallel"): a software Centronics port whose
// printed bytes go to a character device, or a pass-through to a host port
// when the character device drives one; and its MMIO form without a bus.
#pragma once

#include "chardev/char-fe.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"

#define TYPE_ISA_PARALLEL "isa-parallel"
#define MAX_ISA_PARALLEL_PORTS 3

struct ParallelState {
    MemoryRegion iomem = {};
    uint8_t dataw = 0;
    uint8_t datar = 0;
    uint8_t status = 0;
    uint8_t control = 0;
    zuvo_irq irq = nullptr;
    int32_t irq_pending = 0;
    CharFrontend chr = {};
    int32_t hw_driver = 0;
    int32_t epp_timeout = 0;
    uint32_t last_read_offset = 0;
    int32_t it_shift = 0;
};
typedef struct ParallelState ParallelState;

struct ISAParallelState {
    ISADevice parent_obj = {};
    uint32_t index = 0;
    uint32_t iobase = 0;
    uint32_t isairq = 0;
    ParallelState state = {};
    PortioList portio_list = {};
};
typedef struct ISAParallelState ISAParallelState;

DECLARE_INSTANCE_CHECKER(ISAParallelState, ISA_PARALLEL, TYPE_ISA_PARALLEL)

// The legacy reset handler realize registers.
void parallel_reset(void *opaque);
// Creates a port for every "-parallel" host device i below N.
void parallel_hds_isa_init(ISABus *bus, int n);
void isa_parallel_set_iobase(ISADevice *parallel, uint32_t iobase);
void isa_parallel_set_enabled(ISADevice *parallel, bool enabled);
// A software-mode port without a bus, registers 1 << IT_SHIFT bytes apart.
bool parallel_mm_init(MemoryRegion *address_space, hwaddr base, int it_shift, zuvo_irq irq,
                      Chardev *chr);
