// The system bus: the root of the device tree, and system-bus devices with
// up to 32 memory-mapped regions, 32 port numbers and "sysbus-irq" outputs.
#pragma once

#include "hw/core/zdev.h"
#include "hw/core/irq.h"

#define TYPE_SYSTEM_BUS "System"
#define TYPE_SYS_BUS_DEVICE "sys-bus-device"
#define TYPE_DYNAMIC_SYS_BUS_DEVICE "dynamic-sysbus-device"
#define SYSBUS_DEVICE_GPIO_IRQ "sysbus-irq"

#define ZDEV_MAX_MMIO 32
#define ZDEV_MAX_PIO 32

typedef struct SysBusDevice SysBusDevice;
typedef struct SysBusDeviceClass SysBusDeviceClass;

struct SysBusDeviceClass {
    DeviceClass parent_class = {};
    char *(*explicit_ofw_unit_address)(const SysBusDevice *dev) = nullptr;
};

struct SysBusDevice {
    DeviceState parent_obj = {};
    int num_mmio = 0;
    struct {
        hwaddr addr = 0;
        MemoryRegion *memory = nullptr;
    } mmio[ZDEV_MAX_MMIO] = {};
    int num_pio = 0;
    uint32_t pio[ZDEV_MAX_PIO] = {};
};

DECLARE_OBJ_CHECKERS(SysBusDevice, SysBusDeviceClass, SYS_BUS_DEVICE, TYPE_SYS_BUS_DEVICE)

typedef void FindSysbusDeviceFunc(SysBusDevice *sbdev, void *opaque);

BusState *sysbus_get_default(void);
bool sysbus_realize(SysBusDevice *dev, Error **errp);
bool sysbus_realize_and_unref(SysBusDevice *dev, Error **errp);
// Ends the program when the device fails to realize.  The lines end at the
// first null.
DeviceState *sysbus_create_varargs(const char *name, hwaddr addr, ...);
static inline DeviceState *sysbus_create_simple(const char *name, hwaddr addr, zuvo_irq irq)
{
    return sysbus_create_varargs(name, addr, irq, nullptr);
}

void sysbus_init_mmio(SysBusDevice *dev, MemoryRegion *memory);
MemoryRegion *sysbus_mmio_get_region(SysBusDevice *dev, int n);
bool sysbus_has_mmio(const SysBusDevice *dev, unsigned int n);
void sysbus_mmio_map(SysBusDevice *dev, int n, hwaddr addr);
void sysbus_mmio_map_overlap(SysBusDevice *dev, int n, hwaddr addr, int priority);
int sysbus_mmio_map_name(SysBusDevice *dev, const char *name, hwaddr addr);
void sysbus_init_ioports(SysBusDevice *dev, uint32_t ioport, uint32_t size);

void sysbus_init_irq(SysBusDevice *dev, zuvo_irq *p);
void sysbus_connect_irq(SysBusDevice *dev, int n, zuvo_irq irq);
zuvo_irq sysbus_get_connected_irq(SysBusDevice *dev, int n);
bool sysbus_is_irq_connected(SysBusDevice *dev, int n);
bool sysbus_has_irq(SysBusDevice *dev, int n);
void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target);

void foreach_dynamic_sysbus_device(FindSysbusDeviceFunc *func, void *opaque);
