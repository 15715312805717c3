// BARs of a PCI function: declaration, decoding of the guest-programmed
// addresses, and placing each region in its bus space; the function's
// bus-master (DMA) window, the legacy VGA windows and the 64-bit window
// summary used by firmware tables.
//
// Quirks kept on purpose: a 32-bit BAR never maps over the last byte below
// 4 GiB, address 0 is unmapped unless the board allows it, and the ROM BAR
// decodes only while its enable bit is set.  BARs and VGA windows sit at
// priority 1, so equal-priority overlaps are resolved by the memory API.
#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "hw/core/boards.h"
#include "system/address-spaces.h"
#include "trace/trace-hw_pci.h"

#include <algorithm>

int pci_bar(PCIDevice *d, int reg)
{
    if (reg != PCI_ROM_SLOT) {
        return PCI_BASE_ADDRESS_0 + reg * 4;
    }
    bool bridge = (d->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) == 1;
    return bridge ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
}

static bool pci_bar_is_64(uint8_t type)
{
    return (type & (PCI_BASE_ADDRESS_SPACE_IO | PCI_BASE_ADDRESS_MEM_TYPE_64)) ==
           PCI_BASE_ADDRESS_MEM_TYPE_64;
}

void pci_register_bar(PCIDevice *d, int region_num, uint8_t type, MemoryRegion *memory)
{
    assert(region_num >= 0 && region_num < PCI_NUM_REGIONS);
    pcibus_t size = memory_region_size(memory);
    assert(size && !(size & (size - 1)) && "BAR size is a non-zero power of two");
    bool bridge = (d->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) == 1;
    assert((!bridge || region_num < 2) && "a bridge declares only BAR0 and BAR1");
    PCIIORegion *r = &d->io_regions[region_num];
    assert(!r->size && "BAR declared twice");

    r->addr = PCI_BAR_UNMAPPED;
    r->size = size;
    r->type = type;
    r->memory = memory;
    PCIBus *bus = pci_get_bus(d);
    r->address_space =
        (type & PCI_BASE_ADDRESS_SPACE_IO) ? bus->address_space_io : bus->address_space_mem;

    int addr = pci_bar(d, region_num);
    pci_set_long(d->config + addr, type);
    uint64_t wmask = ~(size - 1);
    if (region_num == PCI_ROM_SLOT) {
        wmask |= PCI_ROM_ADDRESS_ENABLE;
    }
    if (pci_bar_is_64(type)) {
        assert(region_num < 5 && "a 64-bit BAR needs the next register too");
        pci_set_quad(d->wmask + addr, wmask);
        pci_set_quad(d->cmask + addr, ~0ULL);
    } else {
        pci_set_long(d->wmask + addr, (uint32_t)wmask);
        pci_set_long(d->cmask + addr, 0xffffffff);
    }
}

pcibus_t pci_get_bar_addr(PCIDevice *d, int region_num)
{
    assert(region_num >= 0 && region_num < PCI_NUM_REGIONS);
    return d->io_regions[region_num].addr;
}

static pcibus_t pci_config_get_bar_addr(PCIDevice *d, int reg, uint8_t type, pcibus_t size)
{
    int bar = pci_bar(d, reg);
    pcibus_t addr =
        pci_bar_is_64(type) ? pci_get_quad(d->config + bar) : pci_get_long(d->config + bar);
    if (reg != PCI_ROM_SLOT) {
        addr &= ~(size - 1);
    }
    return addr;
}

static bool pci_allow_0_address(void)
{
    return current_machine && MACHINE_GET_CLASS(current_machine)->pci_allow_0_address;
}

pcibus_t pci_bar_address(PCIDevice *d, int reg, uint8_t type, pcibus_t size)
{
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    bool allow_0 = pci_allow_0_address();

    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        if (!(cmd & PCI_COMMAND_IO)) {
            return PCI_BAR_UNMAPPED;
        }
        pcibus_t new_addr = pci_config_get_bar_addr(d, reg, type, size) & ~(size - 1);
        pcibus_t last = new_addr + size - 1;
        if (last <= new_addr || last >= UINT32_MAX || (!allow_0 && new_addr == 0)) {
            return PCI_BAR_UNMAPPED;
        }
        return new_addr;
    }
    if (!(cmd & PCI_COMMAND_MEMORY)) {
        return PCI_BAR_UNMAPPED;
    }
    pcibus_t new_addr = pci_config_get_bar_addr(d, reg, type, size);
    if (reg == PCI_ROM_SLOT) {
        if (!(new_addr & PCI_ROM_ADDRESS_ENABLE)) {
            return PCI_BAR_UNMAPPED;
        }
        new_addr &= ~(size - 1);
    }
    pcibus_t last = new_addr + size - 1;
    if (last <= new_addr || last == PCI_BAR_UNMAPPED || (!allow_0 && new_addr == 0)) {
        return PCI_BAR_UNMAPPED;
    }
    if (!pci_bar_is_64(type) && last >= UINT32_MAX) {
        return PCI_BAR_UNMAPPED;
    }
    return new_addr;
}

static bool pci_function_decodes(PCIDevice *d)
{
    if (!d->enabled) {
        return false;
    }
    if (!(d->cap_present & ZUVO_PCI_CAP_PM)) {
        return true;
    }
    return !(pci_get_word(d->config + d->pm_cap + PCI_PM_CTRL) & PCI_PM_CTRL_STATE_MASK);
}

static void pci_update_vga(PCIDevice *d)
{
    if (!d->has_vga) {
        return;
    }
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    memory_region_set_enabled(d->vga_regions[ZUVO_PCI_VGA_MEM], cmd & PCI_COMMAND_MEMORY);
    memory_region_set_enabled(d->vga_regions[ZUVO_PCI_VGA_IO_LO], cmd & PCI_COMMAND_IO);
    memory_region_set_enabled(d->vga_regions[ZUVO_PCI_VGA_IO_HI], cmd & PCI_COMMAND_IO);
}

void pci_update_mappings(PCIDevice *d)
{
    int bus = pci_bus_num(pci_get_bus(d));
    bool decodes = pci_function_decodes(d);

    memory_region_transaction_begin();
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &d->io_regions[i];
        if (!r->size) {
            continue;
        }
        pcibus_t new_addr = decodes ? pci_bar_address(d, i, r->type, r->size) : PCI_BAR_UNMAPPED;
        if (new_addr == r->addr) {
            continue;
        }
        if (r->addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_del(d->name, bus, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn), i,
                                          r->addr, r->size);
            memory_region_del_subregion(r->address_space, r->memory);
        }
        r->addr = new_addr;
        if (r->addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_add(d->name, bus, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn), i,
                                          r->addr, r->size);
            memory_region_add_subregion_overlap(r->address_space, r->addr, r->memory, 1);
        }
    }
    pci_update_vga(d);
    memory_region_transaction_commit();
}

void pci_unregister_io_regions(PCIDevice *d)
{
    memory_region_transaction_begin();
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &d->io_regions[i];
        if (r->size && r->addr != PCI_BAR_UNMAPPED) {
            memory_region_del_subregion(r->address_space, r->memory);
        }
        *r = {};
    }
    pci_unregister_vga(d);
    memory_region_transaction_commit();
}

void pci_reset_regions(PCIDevice *d)
{
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &d->io_regions[i];
        if (!r->size) {
            continue;
        }
        int bar = pci_bar(d, i);
        if (pci_bar_is_64(r->type)) {
            pci_set_quad(d->config + bar, r->type);
        } else {
            pci_set_long(d->config + bar, r->type);
        }
    }
    pci_update_mappings(d);
}

// ---- VGA windows ---------------------------------------------------------------------

void pci_register_vga(PCIDevice *d, MemoryRegion *mem, MemoryRegion *io_lo, MemoryRegion *io_hi)
{
    PCIBus *bus = pci_get_bus(d);
    assert(!d->has_vga && "VGA windows registered twice");
    assert(memory_region_size(mem) == ZUVO_PCI_VGA_MEM_SIZE);
    assert(memory_region_size(io_lo) == ZUVO_PCI_VGA_IO_LO_SIZE);
    assert(memory_region_size(io_hi) == ZUVO_PCI_VGA_IO_HI_SIZE);

    memory_region_transaction_begin();
    d->vga_regions[ZUVO_PCI_VGA_MEM] = mem;
    memory_region_add_subregion_overlap(bus->address_space_mem, ZUVO_PCI_VGA_MEM_BASE, mem, 1);
    d->vga_regions[ZUVO_PCI_VGA_IO_LO] = io_lo;
    memory_region_add_subregion_overlap(bus->address_space_io, ZUVO_PCI_VGA_IO_LO_BASE, io_lo, 1);
    d->vga_regions[ZUVO_PCI_VGA_IO_HI] = io_hi;
    memory_region_add_subregion_overlap(bus->address_space_io, ZUVO_PCI_VGA_IO_HI_BASE, io_hi, 1);
    d->has_vga = true;
    pci_update_vga(d);
    memory_region_transaction_commit();
}

void pci_unregister_vga(PCIDevice *d)
{
    if (!d->has_vga) {
        return;
    }
    PCIBus *bus = pci_get_bus(d);
    memory_region_transaction_begin();
    memory_region_del_subregion(bus->address_space_mem, d->vga_regions[ZUVO_PCI_VGA_MEM]);
    memory_region_del_subregion(bus->address_space_io, d->vga_regions[ZUVO_PCI_VGA_IO_LO]);
    memory_region_del_subregion(bus->address_space_io, d->vga_regions[ZUVO_PCI_VGA_IO_HI]);
    memory_region_transaction_commit();
    d->has_vga = false;
}

// ---- Bus-master window ---------------------------------------------------------------

AddressSpace *pci_get_address_space(PCIDevice *d)
{
    return &d->bus_master_as;
}

void pci_init_bus_master(PCIDevice *d)
{
    AddressSpace *dma_as = pci_device_iommu_address_space(d);
    memory_region_init_alias(&d->bus_master_enable_region, OBJECT(d), "bus master", dma_as->root, 0,
                             memory_region_size(dma_as->root));
    memory_region_set_enabled(&d->bus_master_enable_region, false);
    d->is_master = false;
    memory_region_add_subregion(&d->bus_master_container_region, 0, &d->bus_master_enable_region);
}

// ---- 64-bit window summary -----------------------------------------------------------

static void pci_w64_add(PCIW64Range *range, uint64_t begin, uint64_t end)
{
    begin = std::max<uint64_t>(begin, 1ULL << 32);
    if (begin > end) {
        return;
    }
    if (range->begin > range->end) {
        *range = {begin, end};
        return;
    }
    range->begin = std::min(range->begin, begin);
    range->end = std::max(range->end, end);
}

// The prefetchable window of a bridge function as its registers decode it.
static void pci_bridge_pref_window(PCIDevice *d, uint64_t *base, uint64_t *limit)
{
    uint16_t b = pci_get_word(d->config + 0x24);
    uint16_t l = pci_get_word(d->config + 0x26);
    *base = (uint64_t)(b & 0xfff0) << 16;
    *limit = ((uint64_t)(l & 0xfff0) << 16) | 0xfffff;
    if ((b & 0xf) == 1) {
        *base |= (uint64_t)pci_get_long(d->config + 0x28) << 32;
        *limit |= (uint64_t)pci_get_long(d->config + 0x2c) << 32;
    }
}

void pci_bus_get_w64_range(PCIBus *bus, PCIW64Range *range)
{
    *range = {};
    for (PCIDevice *d : bus->devices) {
        if (!d || !(pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_MEMORY)) {
            continue;
        }
        if (object_dynamic_cast(OBJECT(d), "base-pci-bridge")) {
            uint64_t base, limit;
            pci_bridge_pref_window(d, &base, &limit);
            if (base <= limit) {
                pci_w64_add(range, base, limit);
            }
        }
        for (int i = 0; i < PCI_ROM_SLOT; i++) {
            PCIIORegion *r = &d->io_regions[i];
            if (!r->size || !pci_bar_is_64(r->type)) {
                continue;
            }
            pcibus_t addr = pci_bar_address(d, i, r->type, r->size);
            if (addr != PCI_BAR_UNMAPPED) {
                pci_w64_add(range, addr, addr + r->size - 1);
            }
        }
    }
}
