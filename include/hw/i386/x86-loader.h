// Direct kernel boot: the Linux boot protocol, Multiboot (version 1) and PVH
// loaders.  They inspect the kernel file, hand its pieces to the firmware as
// fw_cfg items and append the option ROM that places them in guest memory and
// jumps to the kernel ("linuxboot_dma.bin", "multiboot_dma.bin", "pvh.bin").
#pragma once

#include "util/osdep.h"

#include <cstdio>

typedef struct FWCfgState FWCfgState;
typedef struct Error Error;
typedef struct ZUVOOptionRom ZUVOOptionRom;

// What the board knows when it runs the loaders, passed explicitly so that
// the loaders need no machine object.  Strings are borrowed for the call;
// the loaders copy what fw_cfg keeps.
struct X86LoaderConfig {
    FWCfgState *fw_cfg = nullptr;          // must offer DMA
    const char *kernel_filename = nullptr; // required
    const char *kernel_cmdline = nullptr;  // null counts as ""
    const char *initrd_filename = nullptr; // RAM disk, or the Multiboot module list
    const char *dtb_filename = nullptr;    // device tree appended as setup data
    const char *shim_filename = nullptr;   // published as "etc/boot/shim"
    uint64_t ram_size = 0;                 // all guest RAM; bounds kernel, initrd and modules
    uint64_t below_4g_mem_size = 0;        // RAM below 4 GiB
    uint32_t acpi_data_size = 0;           // reserve kept free at the top of low RAM (0x28000)
    // The option-ROM list to append to; null means the process-wide
    // `option_rom`/`nb_option_roms` of at most MAX_OPTION_ROMS entries.
    ZUVOOptionRom *option_rom = nullptr;
    int *nb_option_roms = nullptr;
    int max_option_roms = 0; // 0 means MAX_OPTION_ROMS
};
typedef struct X86LoaderConfig X86LoaderConfig;

// Loads the kernel.  Every failure is fatal to the start: the message goes
// to the error stream (messages beginning "zuvo: " and "fread() failed"
// verbatim, the others through the error reporter) and the process exits
// with status 1.  Runs once, before the board registers the option-ROM list.
void x86_load_linux(const X86LoaderConfig *cfg);

// The same work with the failure returned: false with ERRP set to the
// message x86_load_linux would print (without its newline).  What was
// already added to fw_cfg stays; the caller is expected to give up.
[[nodiscard]] bool x86_load_linux_checked(const X86LoaderConfig *cfg, Error **errp);

// Multiboot: 1 when HEADER (the first min(8192, file size) bytes of the
// open file F, zero-filled to 8192) holds a valid Multiboot header and the
// kernel was loaded (F is then closed), 0 when it is no Multiboot image, -1
// on a failure with ERRP set (F closed).
int load_multiboot(const X86LoaderConfig *cfg, FILE *f, const char *kernel_filename,
                   const char *initrd_filename, const char *kernel_cmdline, int64_t kernel_size,
                   const uint8_t *header, Error **errp);

// The ELF-note callback for the PVH 32-bit entry note (type 18): returns the
// entry and keeps it in `pvh_start_addr`.  NOTE points at the note header;
// P_ALIGN at the program header's alignment (uint64_t).
uint64_t read_pvh_start_addr(void *note, void *p_align, bool is64);
extern size_t pvh_start_addr;

// Appends NAME with BOOTINDEX to the option-ROM list of CFG (the process
// list when CFG is null or names none); false with ERRP set when it is full.
[[nodiscard]] bool x86_option_rom_append(const X86LoaderConfig *cfg, const char *name,
                                         int32_t bootindex, Error **errp);

// The RAM-disk mapping kept for the life of the machine (fw_cfg serves the
// initrd from it); null until an initrd was loaded.
typedef struct _GMappedFile GMappedFile;
extern GMappedFile *initrd_mapped_file;
