// The ISA COM port ("isa-serial"): a UART core at one of the four standard
// port and IRQ pairs, with its ACPI description.
#pragma once

#include "hw/char/serial.h"
#include "hw/isa/isa.h"

#define TYPE_ISA_SERIAL "isa-serial"
#define MAX_ISA_SERIAL_PORTS 4

struct ISASerialState {
    ISADevice parent_obj = {};
    uint32_t index = 0;
    uint32_t iobase = 0;
    uint32_t isairq = 0;
    SerialState state = {};
};
typedef struct ISASerialState ISASerialState;

DECLARE_INSTANCE_CHECKER(ISASerialState, ISA_SERIAL, TYPE_ISA_SERIAL)

// Creates a COM port for every "-serial" host device i in [FROM, TO).
void serial_hds_isa_init(ISABus *bus, int from, int to);
void isa_serial_set_iobase(ISADevice *serial, uint32_t iobase);
void isa_serial_set_enabled(ISADevice *serial, bool enabled);
