// The system firmware of the PC: the BIOS image file as ROM at the top of
// 4 GiB with its last 128 KiB mirrored below 1 MiB.  Firmware in CFI flash
// ("pflash0", "pflash1") needs the flash device and the block layer, which
// this build does not contain: the flash devices are not created, their
// machine properties refuse any value, and the ROM image is always used.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"

void pc_system_flash_create(PCMachineState *pcms)
{
    g_assert(PC_MACHINE_GET_CLASS(pcms)->pci_enabled);
    // The flash devices come with their type; until then pcms->flash stays
    // empty.
}

void pc_system_flash_cleanup_unused(PCMachineState *pcms)
{
    g_assert(PC_MACHINE_GET_CLASS(pcms)->pci_enabled);
    pcms->flash[0] = pcms->flash[1] = nullptr;
}

void pc_system_firmware_init(PCMachineState *pcms, MemoryRegion *rom_memory)
{
    // No flash device can have a back end, so this is ROM mode.
    x86_bios_rom_init(X86_MACHINE(pcms), "bios.bin", rom_memory, false);
    pc_system_flash_cleanup_unused(pcms);
}
