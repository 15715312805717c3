// The "pcnet" PCI function: configuration header, the address PROM and the
// register ports on an I/O and a memory BAR, guest memory through the
// function's bus-master address space, and its device state.
#include "pcnet.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/pci/pci.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "util/bitops.h"
#include "util/log.h"
#include "util/module.h"
#include "trace/trace-hw_net.h"

namespace
{

// ---- Port dispatch ----
//
// One table for both I/O modes: each register answers at its offset, width
// and mode only.  Whatever matches nothing reads as all ones and ignores
// writes.

enum PortReg { PORT_RDP, PORT_RAP, PORT_RESET, PORT_BDP };

// One register in one I/O mode. The offset counts from the start of the BAR, and all three of
// offset, size and mode must match.
struct PortEntry {
    uint8_t offset;
    uint8_t size;
    bool dwio;
    PortReg reg;
};

// Registers are 2 bytes apart in word mode and 4 apart in double-word mode, so an offset alone
// names no register: 0x14 is PORT_RESET for words and PORT_RAP for double words.
constexpr PortEntry kPorts[] = {
    {0x10, 2, false, PORT_RDP},  {0x12, 2, false, PORT_RAP}, {0x14, 2, false, PORT_RESET},
    {0x16, 2, false, PORT_BDP},  {0x10, 4, true, PORT_RDP},  {0x14, 4, true, PORT_RAP},
    {0x18, 4, true, PORT_RESET}, {0x1c, 4, true, PORT_BDP},
};

// Looked up at each access, so a change of mode counts from the next access on.
bool bcr_dwio(const PCNetState *s)
{
    return s->bcr[18] & 0x0080;
}

// The whole address is compared, so the registers do not repeat further up in the BAR. A 2-byte
// access at 0x14 finds nothing in double-word mode.
const PortEntry *find_port(const PCNetState *s, hwaddr addr, unsigned size)
{
    for (const PortEntry &e : kPorts) {
        if (e.offset == addr && e.size == size && e.dwio == bcr_dwio(s)) {
            return &e;
        }
    }
    return nullptr;
}

// A size of 2 gives 0xffff. Size 8 is handled apart because shifting a 64-bit value by 64 is
// undefined. The read path also uses the result as a mask.
uint64_t all_ones(unsigned size)
{
    return size >= 8 ? ~0ull : (1ull << (size * 8)) - 1;
}

uint32_t aprom_readb(PCNetState *s, uint32_t addr)
{
    uint32_t val = s->prom[addr & 15];
    trace_pcnet_aprom_readb(s, addr, val);
    return val;
}

// Without the enable bit in BCR 2 the write is traced and then dropped.
void aprom_writeb(PCNetState *s, uint32_t addr, uint32_t val)
{
    trace_pcnet_aprom_writeb(s, addr, val);
    if (s->bcr[2] & 0x0100) { // APROM write enable
        s->prom[addr & 15] = (uint8_t)val;
    }
}

// The PROM's access widths for the current mode.
bool aprom_access(const PCNetState *s, hwaddr addr, unsigned size)
{
    // Double-word mode takes aligned 4-byte accesses only. A 4-byte read at 0x04 works here but
    // gives 0xffffffff in word mode.
    if (bcr_dwio(s)) {
        return size == 4 && !(addr & 3);
    }
    return size == 1 || (size == 2 && !(addr & 1));
}

// Serves reads from both BARs. Reads can change the adapter: one of PORT_RESET resets it, and
// polling and the interrupt update run even when no register matches.
uint64_t pcnet_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    trace_pcnet_ioport_read(opaque, addr, size);
    if (addr < 0x10) {
        if (!aprom_access(s, addr, size)) {
            return all_ones(size);
        }
        uint64_t val = 0;
        for (unsigned i = 0; i < size; i++) {
            // Bytes are joined with the lowest address at the bottom: 0x12 followed by 0x34 reads
            // as 0x3412.
            val |= (uint64_t)aprom_readb(s, (uint32_t)(addr + i)) << (8 * i);
        }
        return val;
    }
    // Other widths leave before the poll and so have no effect on the adapter.
    if (size != 2 && size != 4) {
        return all_ones(size);
    }
    pcnet_port_poll(s);
    uint64_t val = all_ones(size);
    if (const PortEntry *e = find_port(s, addr, size)) {
        switch (e->reg) {
        case PORT_RDP:
            val = pcnet_csr_readw(s, s->rap);
            break;
        case PORT_RAP:
            val = s->rap;
            break;
        case PORT_RESET:
            // The reset is triggered by reading this port; a write to it does nothing.
            pcnet_s_reset(s);
            val = 0;
            break;
        case PORT_BDP:
            val = pcnet_bcr_readw(s, s->rap);
            break;
        }
        val &= all_ones(size);
    }
    // Comes last, so that the interrupt line reflects the poll and whatever the register access
    // changed.
    pcnet_update_irq(s);
    return val;
}

// Mirrors the read path: PROM first, then poll, register and interrupt update.
void pcnet_ioport_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    trace_pcnet_ioport_write(opaque, addr, data, size);
    if (addr < 0x10) {
        if (aprom_access(s, addr, size)) {
            for (unsigned i = 0; i < size; i++) {
                // Splits the value with its low byte going to the lowest address.
                aprom_writeb(s, (uint32_t)(addr + i), (uint32_t)(data >> (8 * i)) & 0xff);
            }
        }
        return;
    }
    if (size != 2 && size != 4) {
        return;
    }
    pcnet_port_poll(s);
    uint32_t val = (uint32_t)data;
    // The write only switches the mode and its data is dropped. Looking up the port after setting
    // the bit would match the double-word RDP and store the data as well.
    if (size == 4 && addr == 0x10 && !bcr_dwio(s)) {
        // A double-word write to RDP is how a driver selects 32-bit I/O.
        s->bcr[18] |= 0x0080;
    } else if (const PortEntry *e = find_port(s, addr, size)) {
        switch (e->reg) {
        case PORT_RDP:
            pcnet_csr_writew(s, s->rap, val & 0xffff);
            // Runs after the CSR write so that it sees the new value.
            pcnet_rx_recheck(s);
            break;
        case PORT_RAP:
            // Selects the register for later RDP and BDP accesses, from 0 to 127; a write of 0x85
            // selects 5.
            s->rap = (int)(val & 0x7f);
            break;
        case PORT_RESET:
            break;
        case PORT_BDP:
            pcnet_bcr_writew(s, s->rap, val & 0xffff);
            break;
        }
    }
    pcnet_update_irq(s);
}

// Both limits admit 1 to 4 bytes at any alignment, so accesses arrive with the guest's own width.
// The handlers depend on that, since width is part of how a port is matched.
const MemoryRegionOps pcnet_io_ops = {
    .read = pcnet_ioport_read,
    .write = pcnet_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

// ---- Guest memory ----

// The opaque is the adapter itself (set at realize), so a descriptor or
// buffer access makes no checked cast.
void pci_physical_memory_read(void *dma_opaque, hwaddr addr, void *buf, int len, int)
{
    PCIPCNetState *p = static_cast<PCIPCNetState *>(dma_opaque);
    // LEN must not be negative, as the cast would turn it into a huge size. After a failed access
    // BUF holds zeros, and the caller is not told.
    nic_dma_view_read(&p->parent_obj, &p->dma_view, "pcnet", addr, buf, (size_t)len);
}

// A failed write is logged and otherwise lost; there is no result to check.
void pci_physical_memory_write(void *dma_opaque, hwaddr addr, const void *buf, int len, int)
{
    PCIPCNetState *p = static_cast<PCIPCNetState *>(dma_opaque);
    nic_dma_view_write(&p->parent_obj, &p->dma_view, "pcnet", addr, buf, (size_t)len);
}

// ---- Life cycle ----

const NetClientInfo net_pci_pcnet_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = pcnet_receive,
    .can_receive = pcnet_can_receive,
    .link_status_changed = pcnet_set_link_status,
};

// Sets up the PCI side first and passes the state to pcnet_common_init last, when the interrupt
// and the memory hooks are in place.
void pci_pcnet_realize(PCIDevice *pci_dev, Error **)
{
    PCIPCNetState *d = PCI_PCNET(pci_dev);
    PCNetState *s = &d->state;
    uint8_t *c = pci_dev->config;
    c[PCI_STATUS] = 0x80;     // fast back-to-back
    c[PCI_STATUS + 1] = 0x02; // medium DEVSEL timing
    c[PCI_SUBSYSTEM_VENDOR_ID] = c[PCI_SUBSYSTEM_VENDOR_ID + 1] = 0;
    c[PCI_SUBSYSTEM_ID] = c[PCI_SUBSYSTEM_ID + 1] = 0;
    // Pin 1 is INTA.
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3e] = 0x06; // MIN_GNT
    c[0x3f] = 0xff; // MAX_LAT
    // Both BARs get the same handlers and the same state, so the guest reaches one set of
    // registers through either.
    memory_region_init_io(&d->io_bar, OBJECT(d), &pcnet_io_ops, s, "pcnet-io", PCNET_IOPORT_SIZE);
    memory_region_init_io(&s->mmio, OBJECT(d), &pcnet_io_ops, s, "pcnet-mmio", PCNET_PNPMMIO_SIZE);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->io_bar);
    pci_register_bar(pci_dev, 1, 0, &s->mmio);
    s->irq = pci_allocate_irq(pci_dev);
    s->phys_mem_read = pci_physical_memory_read;
    s->phys_mem_write = pci_physical_memory_write;
    // Must be the adapter, not the PCNetState the port handlers get, because the memory hooks cast
    // it back without a check.
    s->dma_opaque = PCI_PCNET(pci_dev);
    pcnet_common_init(DEVICE(pci_dev), s, &net_pci_pcnet_info);
}

// Releases what realize and use have acquired, including the kept views of guest RAM, and clears
// the pointers so that none is left to freed objects.
void pci_pcnet_uninit(PCIDevice *dev)
{
    PCNetState *s = &PCI_PCNET(dev)->state;
    zuvo_free_irq(s->irq);
    s->irq = nullptr;
    timer_free(s->poll_timer);
    s->poll_timer = nullptr;
    nic_dma_view_destroy(&PCI_PCNET(dev)->dma_view);
    zuvo_del_nic(s->nic);
    s->nic = nullptr;
}

// A device reset takes pcnet_h_reset, while the guest's read of the reset port takes
// pcnet_s_reset.
void pci_reset(DeviceState *dev)
{
    pcnet_h_reset(&PCI_PCNET(dev)->state);
}

// The views of guest RAM are not part of the saved state. They are only a cache, and the next
// access makes them anew.
const VMStateField vmstate_pci_pcnet_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PCIPCNetState),
    VMSTATE_STRUCT(state, PCIPCNetState, 0, vmstate_pcnet, PCNetState),
    VMSTATE_END_OF_LIST(),
};

// Saved states of versions 2 and 3 can be loaded.
const VMStateDescription vmstate_pci_pcnet = {
    .name = "pcnet",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = vmstate_pci_pcnet_fields,
};

const Property pcnet_properties[] = {
    DEFINE_PROP_MACADDR("mac", PCIPCNetState, state.conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", PCIPCNetState, state.conf.peers),
};

// Adds the boot index to each object, since it is not in the class's property list.
void pcnet_instance_init(Object *obj)
{
    PCIPCNetState *d = PCI_PCNET(obj);
    device_add_bootindex_property(obj, &d->state.conf.bootindex, "bootindex", "/ethernet-phy@0",
                                  DEVICE(obj));
}

void pcnet_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_pcnet_realize;
    k->exit = pci_pcnet_uninit;
    k->romfile = "efi-pcnet.rom";
    k->vendor_id = 0x1022;
    k->device_id = 0x2000;
    k->revision = 0x10;
    // The PCI class code for an Ethernet controller.
    k->class_id = 0x0200;
    device_class_set_legacy_reset(dc, pci_reset);
    dc->vmsd = &vmstate_pci_pcnet;
    device_class_set_props(dc, pcnet_properties);
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
}

void pcnet_register_types(void)
{
    // The empty entry ends the list.
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo info = {
        .name = TYPE_PCI_PCNET,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIPCNetState),
        .instance_init = pcnet_instance_init,
        .class_init = pcnet_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

} // namespace

type_init(pcnet_register_types)
