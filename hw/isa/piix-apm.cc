// The APM control and status ports at 0xb2/0xb3: the firmware's and the
// operating system's doorbell into system management.
#include "util/osdep.h"
#include "hw/southbridge/piix.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_isa.h"

// Gives the guest two byte-wide registers and passes writes to the first on to a callback.
// apm_init stores the callback and maps both ports; apm_ioport_writeb and apm_ioport_readb then
// pick the register from the lowest address bit.
static void apm_ioport_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    APMState *apm = static_cast<APMState *>(opaque);
    addr &= 1;
    trace_apm_io_write((uint8_t)addr, (uint8_t)val);
    if (addr == 0) {
        apm->apmc = (uint8_t)val;
        // apmc is already updated here, so a callback that looks at it sees the new command. With
        // a null callback the byte is just stored.
        if (apm->callback) {
            apm->callback((uint32_t)val, apm->arg);
        }
    } else {
        apm->apms = (uint8_t)val;
    }
}

static uint64_t apm_ioport_readb(void *opaque, hwaddr addr, unsigned)
{
    APMState *apm = static_cast<APMState *>(opaque);
    addr &= 1;
    uint8_t val = addr == 0 ? apm->apmc : apm->apms;
    trace_apm_io_read((uint8_t)addr, val);
    return val;
}

static const MemoryRegionOps apm_ops = {
    .read = apm_ioport_readb,
    .write = apm_ioport_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Only the two registers travel; callback and arg are set by apm_init on the destination.
static const VMStateField vmstate_apm_fields[] = {
    VMSTATE_UINT8(apmc, APMState),
    VMSTATE_UINT8(apms, APMState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_apm = {
    .name = "APM State",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_apm_fields,
};

void apm_init(PCIDevice *dev, APMState *apm, apm_ctrl_changed_t callback, void *arg)
{
    apm->callback = callback;
    apm->arg = arg;
    memory_region_init_io(&apm->io, OBJECT(dev), &apm_ops, apm, "apm-io", 2);
    memory_region_add_subregion(pci_get_bus(dev)->address_space_io, APM_CNT_IOPORT, &apm->io);
}
