// The PIIX3/PIIX4 IDE function: two IDE channels on the legacy ports
// (primary 0x1f0/0x3f6 on IRQ 14, secondary 0x170/0x376 on IRQ 15) and the
// bus-master register block.
//
// - The bus-master block keeps its registers as the hardware does; no DMA
//   provider is attached to the channels, so the start bit only sets
//   "active" and drives transfer by PIO.
#include "util/osdep.h"
#include "hw/ide/pci.h"
#include "hw/southbridge/piix.h"
#include "util/error.h"
#include "util/bitops.h"
#include "util/module.h"

#define BM_CMD_START 0x01
#define BM_CMD_MASK 0x09
#define BM_STATUS_DMAING 0x01
#define BM_STATUS_ERROR 0x02
#define BM_STATUS_INT 0x04
#define BM_STATUS_CAPABLE 0x60

#include "hw/isa/isa.h"

namespace
{
struct LegacyPorts {
    uint16_t cmd, ctl;
    unsigned irq;
};
// Primary then secondary channel.
constexpr LegacyPorts kLegacyPorts[2] = {{0x1f0, 0x3f6, 14}, {0x170, 0x376, 15}};

void bmdma_cmd_writeb(BMDMAState *bm, uint32_t val)
{
    if (!(bm->cmd & BM_CMD_START) && (val & BM_CMD_START)) {
        bm->cur_addr = bm->addr;
        bm->status |= BM_STATUS_DMAING;
    } else if ((bm->cmd & BM_CMD_START) && !(val & BM_CMD_START)) {
        bm->status &= ~BM_STATUS_DMAING;
    }
    bm->cmd = (uint8_t)(val & BM_CMD_MASK);
}

void bmdma_status_writeb(BMDMAState *bm, uint32_t val)
{
    bm->status = (uint8_t)((val & BM_STATUS_CAPABLE) | (bm->status & BM_STATUS_DMAING) |
                           (bm->status & ~val & (BM_STATUS_ERROR | BM_STATUS_INT)));
}

uint64_t bmdma_read(void *opaque, hwaddr addr, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    if (size != 1) {
        return (1ULL << (size * 8)) - 1;
    }
    switch (addr & 3) {
    case 0:
        return bm->cmd;
    case 2:
        return bm->status;
    default:
        return 0xff;
    }
}

void bmdma_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    if (size != 1) {
        return;
    }
    switch (addr & 3) {
    case 0:
        bmdma_cmd_writeb(bm, (uint32_t)val);
        break;
    case 2:
        bmdma_status_writeb(bm, (uint32_t)val);
        break;
    }
}

const MemoryRegionOps piix_bmdma_ops = {
    .read = bmdma_read,
    .write = bmdma_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

uint64_t bmdma_addr_read(void *opaque, hwaddr addr, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    uint32_t mask = size >= 4 ? 0xffffffffu : (1u << (size * 8)) - 1;
    return (bm->addr >> (addr * 8)) & mask;
}

void bmdma_addr_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    int shift = (int)addr * 8;
    uint32_t mask = size >= 4 ? 0xffffffffu : (1u << (size * 8)) - 1;
    bm->addr &= ~(mask << shift);
    bm->addr = (bm->addr | (((uint32_t)val & mask) << shift)) & ~3u;
}

const MemoryRegionOps bmdma_addr_ops = {
    .read = bmdma_addr_read,
    .write = bmdma_addr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void bmdma_reset(BMDMAState *bm)
{
    bm->cmd = 0;
    bm->status = 0;
    bm->addr = 0;
    bm->cur_addr = 0;
}

void piix_ide_reset(DeviceState *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    uint8_t *pci_conf = d->parent_obj.config;
    for (int i = 0; i < 2; i++) {
        ide_bus_reset(&d->bus[i]);
        bmdma_reset(&d->bmdma[i]);
    }
    pci_set_word(pci_conf + PCI_COMMAND, 0x0000);
    pci_set_word(pci_conf + PCI_STATUS, 0x0280); // medium DEVSEL, fast back-to-back
    pci_set_long(pci_conf + PCI_BASE_ADDRESS_0 + 4 * 4, PCI_BASE_ADDRESS_SPACE_IO);
}

bool pci_piix_init_bus(PCIIDEState *d, unsigned i, Error **errp)
{
    int ret = ide_init_ioport(&d->bus[i], nullptr, kLegacyPorts[i].cmd, kLegacyPorts[i].ctl);
    if (ret) {
        error_setg_errno(errp, -ret, "Failed to realize %s port %u",
                         object_get_typename(OBJECT(d)), i);
        return false;
    }
    ide_bus_init_output_irq(&d->bus[i], isa_get_irq(nullptr, kLegacyPorts[i].irq));
    ide_bus_register_restart_cb(&d->bus[i]);
    return true;
}

void pci_piix_ide_realize(PCIDevice *dev, Error **errp)
{
    PCIIDEState *d = PCI_IDE(dev);
    dev->config[PCI_CLASS_PROG] = 0x80;

    memory_region_init(&d->bmdma_bar, OBJECT(d), "piix-bmdma-container", 16);
    for (int i = 0; i < 2; i++) {
        BMDMAState *bm = &d->bmdma[i];
        memory_region_init_io(&bm->extra_io, OBJECT(d), &piix_bmdma_ops, bm, "piix-bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, i * 8, &bm->extra_io);
        memory_region_init_io(&bm->addr_ioport, OBJECT(d), &bmdma_addr_ops, bm, "bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, i * 8 + 4, &bm->addr_ioport);
    }
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &d->bmdma_bar);

    for (unsigned i = 0; i < 2; i++) {
        ide_bus_init(&d->bus[i], sizeof(IDEBus), DEVICE(dev), (int)i, 2);
        if (!pci_piix_init_bus(d, i, errp)) {
            return;
        }
    }
}

void pci_piix_ide_exitfn(PCIDevice *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    for (int i = 0; i < 2; i++) {
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].extra_io);
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].addr_ioport);
        portio_list_del(&d->bus[i].portio_list);
        portio_list_del(&d->bus[i].portio2_list);
        ide_exit(&d->bus[i].ifs[0]);
        ide_exit(&d->bus[i].ifs[1]);
    }
}

void pci_ide_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
}

void piix_ide_class_init(ObjectClass *klass, const void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, piix_ide_reset);
    k->realize = pci_piix_ide_realize;
    k->exit = pci_piix_ide_exitfn;
    k->vendor_id = 0x8086;
    k->device_id = (uint16_t)(uintptr_t)data;
    k->class_id = 0x0101;
    dc->hotpluggable = false;
}

void piix_ide_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_PCI_IDE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIIDEState),
         .abstract = true,
         .class_init = pci_ide_class_init,
         .interfaces = interfaces},
        {.name = TYPE_PIIX3_IDE,
         .parent = TYPE_PCI_IDE,
         .class_init = piix_ide_class_init,
         .class_data = (void *)0x7010},
        {.name = TYPE_PIIX4_IDE,
         .parent = TYPE_PCI_IDE,
         .class_init = piix_ide_class_init,
         .class_data = (void *)0x7111},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}
} // namespace

type_init(piix_ide_register_types)
