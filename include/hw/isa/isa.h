// The machine's ISA bus and the base type of every ISA device: the bus's
// memory and port spaces, its 16 interrupt lines, its two DMA controllers,
// port registration and firmware path elements.
#pragma once

#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "hw/core/irq.h"
#include "system/ioport.h"

#define ISA_NUM_IRQS 16

#define TYPE_ISA_BUS "ISA"
#define TYPE_ISA_DEVICE "isa-device"
#define TYPE_ISABUS_BRIDGE "isabus-bridge"
#define TYPE_ISA_DMA "isa-dma"

typedef struct ISABus ISABus;
typedef struct ISADevice ISADevice;
// A DMA controller, seen through the "isa-dma" interface.
typedef struct IsaDma IsaDma;

// A device's transfer routine on a DMA channel: NCHAN is the system-wide
// channel (0-7), DMA_POS the bytes already moved, DMA_LEN the block length;
// returns the new position.
typedef int (*IsaDmaTransferHandler)(void *opaque, int nchan, int dma_pos, int dma_len);

// Class of the "isa-dma" interface; the controller fills its operations.
// Each takes a channel number of which only the low two bits count.
typedef struct IsaDmaClass {
    InterfaceClass parent = {};
    bool (*has_autoinitialization)(IsaDma *obj, int nchan) = nullptr;
    int (*read_memory)(IsaDma *obj, int nchan, void *buf, int pos, int size) = nullptr;
    int (*write_memory)(IsaDma *obj, int nchan, void *buf, int pos, int size) = nullptr;
    void (*hold_DREQ)(IsaDma *obj, int nchan) = nullptr;
    void (*release_DREQ)(IsaDma *obj, int nchan) = nullptr;
    void (*schedule)(IsaDma *obj) = nullptr;
    void (*register_channel)(IsaDma *obj, int nchan, IsaDmaTransferHandler transfer_handler,
                             void *opaque) = nullptr;
} IsaDmaClass;

struct ISABus {
    BusState parent_obj = {};
    MemoryRegion *address_space = nullptr;
    MemoryRegion *address_space_io = nullptr;
    zuvo_irq *irqs_in = nullptr;
    IsaDma *dma[2] = {};
};

struct ISADevice {
    DeviceState parent_obj = {};
    // Lowest port the device registered; 0 when none.
    int ioport_id = 0;
};

DECLARE_INSTANCE_CHECKER(ISABus, ISA_BUS, TYPE_ISA_BUS)
DECLARE_CLASS_CHECKERS(IsaDmaClass, ISADMA, TYPE_ISA_DMA)
DECLARE_INSTANCE_CHECKER(ISADevice, ISA_DEVICE, TYPE_ISA_DEVICE)

// The one ISA bus of the machine, null until the south bridge creates it.
extern ISABus *isabus;

// Fails with "Can't create a second ISA bus" when one exists.  Without an
// owner the bus hangs under a new, realized "isabus-bridge".
ISABus *isa_bus_new(DeviceState *dev, MemoryRegion *address_space, MemoryRegion *address_space_io,
                    Error **errp);
void isa_bus_register_input_irqs(ISABus *bus, zuvo_irq *irqs_in);
zuvo_irq isa_bus_get_irq(ISABus *bus, unsigned irqnum);
zuvo_irq isa_get_irq(ISADevice *dev, unsigned isairq);
void isa_connect_gpio_out(ISADevice *isadev, int gpioirq, unsigned isairq);
void isa_bus_dma(ISABus *bus, IsaDma *dma8, IsaDma *dma16);
IsaDma *isa_bus_get_dma(ISABus *bus, int nchan);
// For a machine without PCI: the ISA display adapter of the "-vga" choice,
// or null when that adapter needs PCI (with a message) or there is none.
ISADevice *isa_vga_init(ISABus *bus);

// Maps IO at START in the bus's port space (the global bus for a null device).
void isa_register_ioport(ISADevice *dev, MemoryRegion *io, uint16_t start);
// 0, or -ENODEV without an ISA bus.
int isa_register_portio_list(ISADevice *dev, PortioList *piolist, uint16_t start,
                             const MemoryRegionPortio *portio, void *opaque, const char *name);

ISADevice *isa_new(const char *name);
ISADevice *isa_try_new(const char *name);
ISADevice *isa_create_simple(ISABus *bus, const char *name);
bool isa_realize(ISADevice *dev, ISABus *bus, Error **errp);
bool isa_realize_and_unref(ISADevice *dev, ISABus *bus, Error **errp);
ISABus *isa_bus_from_device(ISADevice *dev);
MemoryRegion *isa_address_space(ISADevice *dev);
MemoryRegion *isa_address_space_io(ISADevice *dev);
