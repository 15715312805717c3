// The system firmware of the PC: either the BIOS image file as ROM at the
// top of 4 GiB, or one or two CFI flash devices ("pflash0", "pflash1")
// backed by block devices and mapped downwards from 4 GiB; in both cases
// the last 128 KiB of the (first) image are mirrored below 1 MiB.
#include "util/osdep.h"
#include "block/blockdev.h"
#include "hw/block/flash.h"
#include "hw/core/zdev-properties.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zom/object.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"

#define FLASH_SECTOR_SIZE 4096

namespace
{

PFlashCFI01 *pc_pflash_create(PCMachineState *pcms, const char *name, const char *alias_prop_name)
{
    DeviceState *dev = zdev_new(TYPE_PFLASH_CFI01);
    zdev_prop_set_uint64(dev, "sector-length", FLASH_SECTOR_SIZE);
    zdev_prop_set_uint8(dev, "width", 1);
    zdev_prop_set_string(dev, "name", name);
    object_property_add_child(OBJECT(pcms), name, OBJECT(dev));
    object_property_set_alias(OBJECT(pcms), alias_prop_name, OBJECT(dev));
    // The child property and the machine's alias hold it from here on
    // (the alias keeps a removed device alive until the machine goes).
    object_unref(OBJECT(dev));
    return PFLASH_CFI01(dev);
}

// Maps the flash devices that have a backend, flash 0 ending at 4 GiB and
// flash 1 directly below it, and the low window of flash 0.
void pc_system_flash_map(PCMachineState *pcms, MemoryRegion *rom_memory)
{
    X86MachineState *x86ms = X86_MACHINE(pcms);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    uint64_t total = 0;
    for (int i = 0; i < 2; i++) {
        PFlashCFI01 *flash = pcms->flash[i];
        BlockBackend *blk = pflash_cfi01_get_blk(flash);
        if (!blk) {
            break;
        }
        int64_t size = blk_getlength(blk);
        if (size < 0) {
            error_report("can't get size of block device %s: %s", blk_name(blk),
                         strerror(int(-size)));
            exit(1);
        }
        if (size == 0 || size % FLASH_SECTOR_SIZE) {
            error_report("system firmware block device %s has invalid size %lld", blk_name(blk),
                         (long long)size);
            info_report("its size must be a non-zero multiple of 0x%x", FLASH_SECTOR_SIZE);
            exit(1);
        }
        if (total > UINT64_MAX - uint64_t(size) || total + uint64_t(size) > pcms->max_fw_size) {
            error_report("combined size of system firmware exceeds %llu bytes",
                         (unsigned long long)pcms->max_fw_size);
            exit(1);
        }
        total += uint64_t(size);
        zdev_prop_set_uint32(DEVICE(flash), "num-blocks", uint32_t(size / FLASH_SECTOR_SIZE));
        sysbus_realize(SYS_BUS_DEVICE(flash), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(flash), 0, 4 * GiB - total);
        if (i != 0) {
            continue;
        }
        MemoryRegion *flash_mem = pflash_cfi01_get_memory(flash);
        if (pcmc->isa_bios_alias) {
            x86_isa_bios_init(&x86ms->isa_bios, rom_memory, flash_mem, true);
        } else {
            // A copy of the top of the flash, taken once.
            uint64_t isa_size = MIN(uint64_t(size), 128 * KiB);
            memory_region_init_ram(&x86ms->isa_bios, nullptr, "isa-bios", isa_size, &error_fatal);
            memory_region_add_subregion_overlap(rom_memory, 1 * MiB - isa_size, &x86ms->isa_bios,
                                                1);
            memcpy(memory_region_get_ram_ptr(&x86ms->isa_bios),
                   static_cast<uint8_t *>(memory_region_get_ram_ptr(flash_mem)) + size - isa_size,
                   isa_size);
            memory_region_set_readonly(&x86ms->isa_bios, true);
        }
    }
}

} // namespace

void pc_system_flash_create(PCMachineState *pcms)
{
    g_assert(PC_MACHINE_GET_CLASS(pcms)->pci_enabled);
    pcms->flash[0] = pc_pflash_create(pcms, "system.flash0", "pflash0");
    pcms->flash[1] = pc_pflash_create(pcms, "system.flash1", "pflash1");
}

void pc_system_flash_cleanup_unused(PCMachineState *pcms)
{
    g_assert(PC_MACHINE_GET_CLASS(pcms)->pci_enabled);
    for (PFlashCFI01 *&flash : pcms->flash) {
        if (flash && !DEVICE(flash)->realized) {
            object_unparent(OBJECT(flash));
            flash = nullptr;
        }
    }
}

void pc_system_firmware_init(PCMachineState *pcms, MemoryRegion *rom_memory)
{
    BlockBackend *blk[2];
    for (int i = 0; i < 2; i++) {
        pflash_cfi01_legacy_drive(pcms->flash[i], drive_get(IF_PFLASH, 0, i));
        blk[i] = pflash_cfi01_get_blk(pcms->flash[i]);
    }
    if (blk[1] && !blk[0]) {
        error_report("pflash%d requires pflash%d", 1, 0);
        exit(1);
    }
    if (!blk[0]) {
        x86_bios_rom_init(X86_MACHINE(pcms), "bios.bin", rom_memory, false);
    } else {
        pc_system_flash_map(pcms, rom_memory);
    }
    pc_system_flash_cleanup_unused(pcms);
}
