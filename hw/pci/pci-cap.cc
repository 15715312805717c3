// The capability list of a PCI function, its power-management capability,
// the option ROM (file, size, the ROM BAR or the firmware's ROM list, and
// the ID patching of a shared default image), the class-name table and the
// device and firmware paths of a function.
//
// ROM files are untrusted: the ID patch touches the image only when the file
// itself holds the PCI data structure it points at.
#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "hw/loader.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-facts.h"
#include "util/host-utils.h"
#include "migration/vmstate.h"
#include "migration/vmstate-ram.h"
#include "trace/trace-hw_pci.h"

// ---- Capability list -----------------------------------------------------------------

static uint32_t pci_cap_used_size(uint32_t size)
{
    return (size + 3) & ~3u;
}

static uint8_t pci_find_space(PCIDevice *d, uint8_t size)
{
    uint32_t offset = PCI_CONFIG_HEADER_SIZE;
    for (uint32_t i = PCI_CONFIG_HEADER_SIZE; i < PCI_CONFIG_SPACE_SIZE; i++) {
        if (d->used[i]) {
            offset = i + 1;
        } else if (i - offset + 1 == size) {
            return (uint8_t)offset;
        }
    }
    return 0;
}

// The capability whose start is the highest offset at or below OFFSET, or 0.
static uint8_t pci_find_capability_at_offset(PCIDevice *d, uint8_t offset)
{
    uint8_t found = 0;
    if (!(pci_get_word(d->config + PCI_STATUS) & PCI_STATUS_CAP_LIST)) {
        return 0;
    }
    // A list a guest cannot write still gets a bound: at most 48 entries fit.
    uint8_t next = d->config[PCI_CAPABILITY_LIST];
    for (int n = 0; next && n < 64; n++, next = d->config[next + 1]) {
        if (next <= offset && next > found) {
            found = next;
        }
    }
    return found;
}

// Walks to the first capability CAP_ID; PREV gets the offset of the byte that points at it.
static uint8_t pci_find_capability_list(PCIDevice *d, uint8_t cap_id, uint8_t *prev_p)
{
    if (!(pci_get_word(d->config + PCI_STATUS) & PCI_STATUS_CAP_LIST)) {
        return 0;
    }
    uint8_t prev = PCI_CAPABILITY_LIST;
    uint8_t next = d->config[prev];
    for (int n = 0; next && n < 64; n++) {
        if (d->config[next] == cap_id) {
            if (prev_p) {
                *prev_p = prev;
            }
            return next;
        }
        prev = (uint8_t)(next + 1);
        next = d->config[prev];
    }
    return 0;
}

uint8_t pci_find_capability(PCIDevice *d, uint8_t cap_id)
{
    return pci_find_capability_list(d, cap_id, nullptr);
}

int pci_add_capability(PCIDevice *d, uint8_t cap_id, uint8_t offset, uint8_t size, Error **errp)
{
    if (!offset) {
        offset = pci_find_space(d, size);
        assert(offset && "no room left in the capability space");
    } else {
        for (uint32_t i = offset; i < (uint32_t)offset + size; i++) {
            uint8_t byte = (uint8_t)i;
            if (!d->used[byte]) {
                continue;
            }
            uint8_t overlap = pci_find_capability_at_offset(d, byte);
            if (!overlap) {
                continue;
            }
            PCIBus *bus = pci_get_bus(d);
            error_setg(errp,
                       "%s:%02x:%02x.%x Attempt to add PCI capability %x at offset %x overlaps "
                       "existing capability %x at offset %x",
                       pci_root_bus_path(d), pci_bus_num(bus), PCI_SLOT(d->devfn),
                       PCI_FUNC(d->devfn), cap_id, offset, overlap, byte);
            return -EINVAL;
        }
    }

    uint8_t *config = d->config + offset;
    config[0] = cap_id;
    config[1] = d->config[PCI_CAPABILITY_LIST];
    d->config[PCI_CAPABILITY_LIST] = offset;
    pci_set_word(d->config + PCI_STATUS,
                 pci_get_word(d->config + PCI_STATUS) | PCI_STATUS_CAP_LIST);
    for (uint32_t i = 0; i < pci_cap_used_size(size) && offset + i < PCI_CONFIG_SPACE_SIZE; i++) {
        d->used[offset + i] = 0xff;
    }
    memset(d->wmask + offset, 0, size);
    memset(d->cmask + offset, 0xff, size);
    return offset;
}

void pci_del_capability(PCIDevice *d, uint8_t cap_id, uint8_t size)
{
    uint8_t prev = 0;
    uint8_t offset = pci_find_capability_list(d, cap_id, &prev);
    if (!offset) {
        return;
    }
    d->config[prev] = d->config[offset + 1];
    memset(d->wmask + offset, 0xff, size);
    memset(d->w1cmask + offset, 0, size);
    memset(d->cmask + offset, 0, size);
    for (uint32_t i = 0; i < pci_cap_used_size(size) && offset + i < PCI_CONFIG_SPACE_SIZE; i++) {
        d->used[offset + i] = 0;
    }
    if (!d->config[PCI_CAPABILITY_LIST]) {
        pci_set_word(d->config + PCI_STATUS,
                     pci_get_word(d->config + PCI_STATUS) & ~PCI_STATUS_CAP_LIST);
    }
}

int pci_pm_init(PCIDevice *d, uint8_t offset, Error **errp)
{
    int cap = pci_add_capability(d, PCI_CAP_ID_PM, offset, PCI_PM_SIZEOF, errp);
    if (cap < 0) {
        return cap;
    }
    d->pm_cap = (uint8_t)cap;
    d->cap_present |= ZUVO_PCI_CAP_PM;
    return cap;
}

// ---- Class names and paths -----------------------------------------------------------

static const pci_class_desc pci_class_descriptions[] = {
    {0x0001, "VGA controller", "display"},
    {0x0100, "SCSI controller", "scsi"},
    {0x0101, "IDE controller", "ide"},
    {0x0102, "Floppy controller", "fdc"},
    {0x0103, "IPI controller", "ipi"},
    {0x0104, "RAID controller", "raid"},
    {0x0106, "SATA controller"},
    {0x0107, "SAS controller"},
    {0x0180, "Storage controller"},
    {0x0200, "Ethernet controller", "ethernet"},
    {0x0201, "Token Ring controller", "token-ring"},
    {0x0202, "FDDI controller", "fddi"},
    {0x0203, "ATM controller", "atm"},
    {0x0280, "Network controller"},
    {0x0300, "VGA controller", "display", 0x00ff},
    {0x0301, "XGA controller"},
    {0x0302, "3D controller"},
    {0x0380, "Display controller"},
    {0x0400, "Video controller", "video"},
    {0x0401, "Audio controller", "sound"},
    {0x0402, "Phone"},
    {0x0403, "Audio controller", "sound"},
    {0x0480, "Multimedia controller"},
    {0x0500, "RAM controller", "memory"},
    {0x0501, "Flash controller", "flash"},
    {0x0580, "Memory controller"},
    {0x0600, "Host bridge", "host"},
    {0x0601, "ISA bridge", "isa"},
    {0x0602, "EISA bridge", "eisa"},
    {0x0603, "MC bridge", "mca"},
    {0x0604, "PCI bridge", "pci-bridge"},
    {0x0605, "PCMCIA bridge", "pcmcia"},
    {0x0606, "NUBUS bridge", "nubus"},
    {0x0607, "CARDBUS bridge", "cardbus"},
    {0x0608, "RACEWAY bridge"},
    {0x0680, "Bridge"},
    {0x0700, "Serial port", "serial"},
    {0x0701, "Parallel port", "parallel"},
    {0x0800, "Interrupt controller", "interrupt-controller"},
    {0x0801, "DMA controller", "dma-controller"},
    {0x0802, "Timer", "timer"},
    {0x0803, "RTC", "rtc"},
    {0x0900, "Keyboard", "keyboard"},
    {0x0901, "Pen", "pen"},
    {0x0902, "Mouse", "mouse"},
    {0x0a00, "Dock station", "dock", 0x00ff},
    {0x0b00, "i386 cpu", "cpu", 0x00ff},
    {0x0c00, "Firewire controller", "firewire"},
    {0x0c01, "Access bus controller", "access-bus"},
    {0x0c02, "SSA controller", "ssa"},
    {0x0c03, "USB controller", "usb"},
    {0x0c04, "Fibre channel controller", "fibre-channel"},
    {0x0c05, "SMBus"},
    {0, nullptr},
};
static_assert(ARRAY_SIZE(pci_class_descriptions) == 54, "53 rows and the terminator");

const pci_class_desc *get_class_desc(int class_)
{
    const pci_class_desc *desc = pci_class_descriptions;
    while (desc->desc && desc->class_ != class_) {
        desc++;
    }
    return desc;
}

const char *pci_root_bus_path(PCIDevice *d)
{
    PCIBus *bus = pci_get_bus(d);
    while (!pci_bus_is_root(bus)) {
        bus = pci_get_bus(bus->parent_dev);
    }
    PCIHostState *host = PCI_HOST_BRIDGE(bus->zbus.parent);
    assert(host->bus == bus);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_GET_CLASS(host);
    if (hc->root_bus_path) {
        return hc->root_bus_path(host, bus);
    }
    return bus->zbus.name;
}

char *pcibus_get_dev_path(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    const char *root = pci_root_bus_path(d);
    // One ":ss.f" element per bus level, root first.
    int levels = 0;
    for (PCIDevice *t = d; t; t = pci_get_bus(t)->parent_dev) {
        levels++;
        if (pci_bus_is_root(pci_get_bus(t))) {
            break;
        }
    }
    size_t root_len = strlen(root);
    size_t len = root_len + levels * 5;
    char *path = g_new(char, len + 1);
    memcpy(path, root, root_len);
    path[len] = '\0';
    char *p = path + len - 5;
    for (PCIDevice *t = d; levels--; t = pci_get_bus(t)->parent_dev) {
        char elem[6];
        snprintf(elem, sizeof(elem), ":%02x.%x", PCI_SLOT(t->devfn), PCI_FUNC(t->devfn));
        memcpy(p, elem, 5);
        p -= 5;
    }
    return path;
}

char *pcibus_get_fw_dev_path(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    uint16_t class_ = pci_get_word(d->config + PCI_CLASS_DEVICE);
    char name[33];
    const pci_class_desc *desc = pci_class_descriptions;
    while (desc->desc && (class_ & ~desc->fw_ign_bits) != (desc->class_ & ~desc->fw_ign_bits)) {
        desc++;
    }
    if (desc->desc && desc->fw_name) {
        g_strlcpy(name, desc->fw_name, sizeof(name));
    } else {
        snprintf(name, sizeof(name), "pci%04x,%04x", pci_get_word(d->config + PCI_VENDOR_ID),
                 pci_get_word(d->config + PCI_DEVICE_ID));
    }
    if (PCI_FUNC(d->devfn)) {
        return g_strdup_printf("%s@%x,%x", name, PCI_SLOT(d->devfn), PCI_FUNC(d->devfn));
    }
    return g_strdup_printf("%s@%x", name, PCI_SLOT(d->devfn));
}

// ---- Option ROM ----------------------------------------------------------------------

// Adds to checksum byte SUM the change from ID OLD to ID NEW, as the image's
// 8-bit sum stays what it was.
static void pci_patch_id(uint8_t *sum, uint8_t *field, uint16_t new_id)
{
    uint16_t old_id = pci_get_word(field);
    if (old_id == new_id) {
        return;
    }
    uint8_t old_sum = *sum;
    *sum = (uint8_t)(*sum + (old_id & 0xff) + (old_id >> 8) - (new_id & 0xff) - (new_id >> 8));
    trace_pci_rom_checksum_change(old_sum, *sum);
    pci_set_word(field, new_id);
}

void pci_patch_ids(PCIDevice *d, uint8_t *ptr, uint32_t size)
{
    // The header up to the pointer at 0x18 must be in the file.
    if (size < 0x1a) {
        trace_pci_bad_rom_magic(size >= 2 ? pci_get_word(ptr) : 0, 0xaa55);
        return;
    }
    uint16_t magic = pci_get_word(ptr);
    if (magic != 0xaa55) {
        trace_pci_bad_rom_magic(magic, 0xaa55);
        return;
    }
    uint32_t pcir = pci_get_word(ptr + 0x18);
    if (pcir + 8 >= size || memcmp(ptr + pcir, "PCIR", 4)) {
        trace_pci_bad_pcir_offset(pcir);
        return;
    }
    uint16_t vendor = pci_get_word(d->config + PCI_VENDOR_ID);
    uint16_t device = pci_get_word(d->config + PCI_DEVICE_ID);
    trace_pci_rom_and_pci_ids(d->romfile, pci_get_word(ptr + pcir + 4),
                              pci_get_word(ptr + pcir + 6), vendor, device);
    pci_patch_id(ptr + 6, ptr + pcir + 4, vendor);
    pci_patch_id(ptr + 6, ptr + pcir + 6, device);
}

static bool pci_rom_file_size(PCIDevice *d, const char *path, uint32_t *file_size, Error **errp)
{
    int64_t size = get_image_size(path, nullptr);
    if (size < 0) {
        error_setg(errp, "failed to find romfile \"%s\"", d->romfile);
        return false;
    }
    if (size == 0) {
        error_setg(errp, "romfile \"%s\" is empty", d->romfile);
        return false;
    }
    if (size > 2 * GiB) {
        error_setg(errp, "romfile \"%s\" too large (size cannot exceed 2 GiB)", d->romfile);
        return false;
    }
    *file_size = (uint32_t)size;
    return true;
}

bool pci_add_option_rom(PCIDevice *d, bool is_default_rom, Error **errp)
{
    if (!d->romfile || !*d->romfile) {
        return true;
    }
    if (object_dynamic_cast(OBJECT(d), "base-pci-bridge")) {
        // A bridge's header has no room for a device ROM of its own.
        error_setg(errp, "PCI bridges cannot have an option ROM (romfile \"%s\")", d->romfile);
        return false;
    }
    if (d->rom_bar == 0) {
        if (d->zdev.hotplugged) {
            error_setg(errp, "Hot-plugged device without ROM bar can't have an option ROM");
            return false;
        }
        if (pci_get_word(d->config + PCI_CLASS_DEVICE) == 0x0300) {
            rom_add_vga(d->romfile);
        } else {
            rom_add_option(d->romfile, -1);
        }
        return true;
    }
    if (pci_is_vf(d)) {
        if (d->rom_bar > 0) {
            error_setg(errp, "ROM BAR cannot be enabled for SR-IOV VF");
            return false;
        }
        return true;
    }

    bool loading = !runstate_check(RUN_STATE_INMIGRATE);
    g_autofree char *path = nullptr;
    uint32_t file_size = 0;
    if (loading || d->romsize == UINT32_MAX) {
        path = zuvo_find_file(ZUVO_FILE_TYPE_BIOS, d->romfile);
        if (!path && is_default_rom && get_image_size(d->romfile, nullptr) < 0) {
            // The class's own boot ROM is optional: the adapter works without it.
            warn_report("romfile \"%s\" not found: the adapter has no boot ROM", d->romfile);
            return true;
        }
        if (!path) {
            path = g_strdup(d->romfile);
        }
        if (!pci_rom_file_size(d, path, &file_size, errp)) {
            return false;
        }
        if (d->romsize == UINT32_MAX) {
            d->romsize = pow2ceil(file_size);
        } else if (file_size > d->romsize) {
            error_setg(errp, "romfile \"%s\" (%u bytes) is too large for ROM size %u", d->romfile,
                       file_size, d->romsize);
            return false;
        }
    }

    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(d));
    char name[32];
    snprintf(name, sizeof(name), "%s.rom", vmsd ? vmsd->name : object_get_typename(OBJECT(d)));
    // Refused while a migration runs (the ROM's checkpoint-restart
    // blocker): the device is then not added.
    if (!memory_region_init_rom(&d->rom, OBJECT(d), name, d->romsize, errp)) {
        return false;
    }
    d->has_rom = true;

    if (loading) {
        uint8_t *ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&d->rom));
        if (load_image_size(path, ptr, file_size) < 0) {
            error_setg(errp, "failed to load romfile \"%s\"", d->romfile);
            return false;
        }
        if (is_default_rom) {
            pci_patch_ids(d, ptr, file_size);
        }
    }
    pci_register_bar(d, PCI_ROM_SLOT, 0, &d->rom);
    return true;
}

void pci_del_option_rom(PCIDevice *d)
{
    if (!d->has_rom) {
        return;
    }
    // The region itself stays a child of the function until it is freed, but
    // its name is released now: the same function may be plugged again before
    // retired flat views let go of the old one.
    vmstate_unregister_ram(&d->rom, DEVICE(d));
    d->has_rom = false;
}
