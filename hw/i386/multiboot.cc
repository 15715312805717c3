// The Multiboot (version 1) loader: finds the header in the first 8 KiB,
// loads the kernel (from the header's address fields or as ELF), appends the
// modules named in the RAM-disk option and builds the information block the
// option ROM "multiboot_dma.bin" completes with the memory map.
#include "util/osdep.h"
#include "hw/i386/x86-loader-internal.h"

#include "hw/elf.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"

#include <cstring>

namespace
{

constexpr uint32_t kMultibootMagic = 0x1badb002;
constexpr uint32_t kInfoAddr = 0x9500;
constexpr uint32_t kMemoryMapAddr = 0x9000;
constexpr uint32_t kModuleRecord = 16;
constexpr const char *kBootloaderName = "zuvo";

// Information block flags: memory, boot device, command line, modules,
// memory map, boot-loader name.
constexpr uint32_t kInfoFlags = 0x24f;

enum InfoOffset : uint32_t {
    MBI_FLAGS = 0,
    MBI_BOOT_DEVICE = 12,
    MBI_CMDLINE = 16,
    MBI_MODS_COUNT = 20,
    MBI_MODS_ADDR = 24,
    MBI_MMAP_ADDR = 48,
    MBI_BOOT_LOADER_NAME = 64,
    MBI_SIZE = 88,
};

uint64_t page_align(uint64_t v)
{
    return ROUND_UP(v, (uint64_t)4096);
}

// The buffer under construction: the kernel image, then the module table,
// the command lines and the boot-loader name, then the modules themselves.
struct MultibootState {
    uint8_t *buf = nullptr;
    uint64_t buf_size = 0;
    uint32_t load_addr = 0;
    uint64_t offset_mods = 0;     // module table
    uint64_t offset_cmdlines = 0; // next free command-line byte
    uint64_t offset_bootloader = 0;
    uint32_t mods_count = 0;

    uint32_t add_cmdline(const char *text)
    {
        uint32_t addr = load_addr + (uint32_t)offset_cmdlines;
        size_t len = strlen(text) + 1;
        memcpy(buf + offset_cmdlines, text, len);
        offset_cmdlines += len;
        return addr;
    }
};

// Counts the modules of the comma-separated list OPT.
uint32_t count_modules(const char *opt)
{
    uint32_t n = 0;
    for (const char *p = opt; *p;) {
        char *value = nullptr;
        p = get_opt_value(p, &value);
        g_free(value);
        n++;
        if (*p) {
            p++;
        }
    }
    return n;
}

// Loads the kernel from the header's address fields (flags bit 16) into a
// buffer of the kernel size.
bool load_by_address_fields(const X86LoaderConfig *cfg, FILE *f, const uint8_t *header, uint32_t i,
                            int64_t file_size, MultibootState *mbs, uint64_t *kernel_size,
                            uint32_t *entry, Error **errp)
{
    const uint8_t *h = header + i;
    uint32_t header_addr = x86_ld32(h + 12);
    uint32_t load_addr = x86_ld32(h + 16);
    uint32_t load_end_addr = x86_ld32(h + 20);
    uint32_t bss_end_addr = x86_ld32(h + 24);
    *entry = x86_ld32(h + 28);

    if (header_addr < load_addr) {
        error_setg(errp, "invalid load_addr address");
        return false;
    }
    if (header_addr - load_addr > i) {
        error_setg(errp, "invalid header_addr address");
        return false;
    }
    uint32_t text_offset = i - (header_addr - load_addr);
    uint64_t load_size;
    if (load_end_addr) {
        if (load_end_addr < load_addr) {
            error_setg(errp, "invalid load_end_addr address");
            return false;
        }
        load_size = load_end_addr - load_addr;
    } else {
        if (file_size < text_offset) {
            error_setg(errp, "invalid kernel_file_size");
            return false;
        }
        load_size = (uint64_t)file_size - text_offset;
    }
    if (load_size > 0xffffffffULL - load_addr) {
        error_setg(errp, "kernel does not fit in address space");
        return false;
    }
    if (bss_end_addr) {
        if (bss_end_addr < load_addr + load_size) {
            error_setg(errp, "invalid bss_end_addr address");
            return false;
        }
        *kernel_size = bss_end_addr - load_addr;
    } else {
        *kernel_size = load_size;
    }
    // The header's fields size the buffer: bound them before allocating.
    if (!x86_loader_fits_ram(cfg, "multiboot kernel", cfg->kernel_filename, *kernel_size, errp)) {
        return false;
    }
    if (load_size > (uint64_t)file_size - MIN((uint64_t)file_size, text_offset)) {
        error_setg(errp, "fread() failed");
        return false;
    }
    mbs->load_addr = load_addr;
    mbs->buf = static_cast<uint8_t *>(g_malloc0(*kernel_size ? *kernel_size : 1));
    if (fseek(f, text_offset, SEEK_SET) != 0 || fread(mbs->buf, 1, load_size, f) != load_size) {
        error_setg(errp, "fread() failed");
        return false;
    }
    return true;
}

// Loads the kernel as an ELF file and copies the loaded image back out of
// the ROM list.
bool load_as_elf(const X86LoaderConfig *cfg, MultibootState *mbs, uint64_t *kernel_size,
                 uint32_t *entry, Error **errp)
{
    uint64_t elf_entry = 0, low = 0, high = 0;
    ssize_t ret = load_elf(cfg->kernel_filename, nullptr, nullptr, nullptr, &elf_entry, &low, &high,
                           nullptr, ELFDATA2LSB, EM_386, 0, 0);
    if (ret < 0) {
        error_setg(errp, "Error while loading elf kernel");
        return false;
    }
    *kernel_size = high - low;
    if (!x86_loader_fits_ram(cfg, "multiboot kernel", cfg->kernel_filename, *kernel_size, errp)) {
        return false;
    }
    mbs->load_addr = (uint32_t)low;
    *entry = (uint32_t)elf_entry;
    mbs->buf = static_cast<uint8_t *>(g_malloc0(*kernel_size ? *kernel_size : 1));
    if (rom_copy(mbs->buf, low, *kernel_size) != *kernel_size) {
        error_setg(errp, "Error while fetching elf kernel from rom");
        return false;
    }
    return true;
}

// Appends every module of the list OPT after the buffer and writes its
// record; the grown buffer must stay within guest RAM.  The command-line
// slots were sized from OPT, which no module text can outgrow.
bool load_modules(const X86LoaderConfig *cfg, const char *opt, MultibootState *mbs, Error **errp)
{
    uint32_t slot = 0;
    for (const char *p = opt; *p;) {
        char *text = nullptr;
        p = get_opt_value(p, &text);
        if (*p) {
            p++;
        }
        uint32_t cmdline_addr = mbs->add_cmdline(text);
        char *blank = strchr(text, ' ');
        if (blank) {
            *blank = '\0';
        }
        int64_t size = get_image_size(text, nullptr);
        if (size < 0) {
            error_setg(errp, "Failed to open file '%s'", text);
            g_free(text);
            return false;
        }
        uint64_t old = mbs->buf_size;
        uint64_t total = page_align((uint64_t)size + old);
        if (!x86_loader_fits_ram(cfg, "multiboot modules with kernel", cfg->kernel_filename, total,
                                 errp)) {
            g_free(text);
            return false;
        }
        mbs->buf = static_cast<uint8_t *>(g_realloc(mbs->buf, total));
        memset(mbs->buf + old, 0, total - old);
        mbs->buf_size = total;
        if (load_image_size(text, mbs->buf + old, (size_t)size) != size) {
            error_setg(errp, "Error loading file '%s'", text);
            g_free(text);
            return false;
        }
        uint8_t *rec = mbs->buf + mbs->offset_mods + slot * kModuleRecord;
        uint32_t start = mbs->load_addr + (uint32_t)old;
        x86_st32(rec, start);
        x86_st32(rec + 4, start + (uint32_t)size);
        x86_st32(rec + 8, cmdline_addr);
        x86_st32(rec + 12, 0);
        slot++;
        g_free(text);
    }
    return true;
}

} // namespace

int load_multiboot(const X86LoaderConfig *cfg, FILE *f, const char *kernel_filename,
                   const char *initrd_filename, const char *kernel_cmdline,
                   int64_t kernel_file_size, const uint8_t *header, Error **errp)
{
    // The header lies in the first 8192 bytes, 32-bit aligned, and must fit
    // there whole (48 bytes of fields after the magic).
    int found = -1;
    for (uint32_t i = 0; i <= X86_LOADER_HEADER_SIZE - 48 - 4; i += 4) {
        uint32_t magic = x86_ld32(header + i);
        if (magic == kMultibootMagic &&
            (uint32_t)(magic + x86_ld32(header + i + 4) + x86_ld32(header + i + 8)) == 0) {
            found = (int)i;
            break;
        }
    }
    if (found < 0) {
        return 0;
    }
    uint32_t i = (uint32_t)found;
    uint32_t flags = x86_ld32(header + i + 4);
    if (flags & 0x4) {
        error_report("multiboot knows VBE. we don't");
    }

    MultibootState mbs;
    uint64_t kernel_size = 0;
    uint32_t entry = 0;
    bool ok;
    if (flags & 0x10000) {
        ok = load_by_address_fields(cfg, f, header, i, kernel_file_size, &mbs, &kernel_size, &entry,
                                    errp);
        fclose(f);
    } else {
        fclose(f);
        ok = load_as_elf(cfg, &mbs, &kernel_size, &entry, errp);
    }
    if (!ok) {
        g_free(mbs.buf);
        return -1;
    }

    uint32_t mods = initrd_filename ? count_modules(initrd_filename) : 0;
    uint64_t cmdline_space = strlen(kernel_filename) + 1 + strlen(kernel_cmdline) + 1;
    if (initrd_filename) {
        cmdline_space += strlen(initrd_filename) + 1;
    }
    uint64_t k = page_align(kernel_size);
    mbs.offset_mods = k;
    mbs.offset_cmdlines = k + (uint64_t)kModuleRecord * mods;
    mbs.offset_bootloader = mbs.offset_cmdlines + cmdline_space;
    mbs.mods_count = mods;
    mbs.buf_size = page_align(k + cmdline_space + (uint64_t)kModuleRecord * mods +
                              strlen(kBootloaderName) + 1);
    if (!x86_loader_fits_ram(cfg, "multiboot kernel", kernel_filename, mbs.buf_size, errp)) {
        g_free(mbs.buf);
        return -1;
    }
    mbs.buf = static_cast<uint8_t *>(g_realloc(mbs.buf, mbs.buf_size));
    memset(mbs.buf + kernel_size, 0, mbs.buf_size - kernel_size);

    if (initrd_filename && !load_modules(cfg, initrd_filename, &mbs, errp)) {
        g_free(mbs.buf);
        return -1;
    }

    char *kcmdline = g_strdup_printf("%s %s", kernel_filename, kernel_cmdline);
    uint32_t cmdline_addr = mbs.add_cmdline(kcmdline);
    g_free(kcmdline);
    memcpy(mbs.buf + mbs.offset_bootloader, kBootloaderName, strlen(kBootloaderName) + 1);

    uint8_t *info = static_cast<uint8_t *>(g_malloc0(MBI_SIZE));
    x86_st32(info + MBI_FLAGS, kInfoFlags);
    x86_st32(info + MBI_BOOT_DEVICE, 0x8000ffff);
    x86_st32(info + MBI_CMDLINE, cmdline_addr);
    x86_st32(info + MBI_MODS_COUNT, mbs.mods_count);
    x86_st32(info + MBI_MODS_ADDR, mbs.load_addr + (uint32_t)mbs.offset_mods);
    x86_st32(info + MBI_MMAP_ADDR, kMemoryMapAddr);
    x86_st32(info + MBI_BOOT_LOADER_NAME, mbs.load_addr + (uint32_t)mbs.offset_bootloader);

    FWCfgState *fw = cfg->fw_cfg;
    fw_cfg_add_i32(fw, FW_CFG_KERNEL_ENTRY, entry);
    fw_cfg_add_i32(fw, FW_CFG_KERNEL_ADDR, mbs.load_addr);
    fw_cfg_add_i32(fw, FW_CFG_KERNEL_SIZE, (uint32_t)mbs.buf_size);
    fw_cfg_add_bytes(fw, FW_CFG_KERNEL_DATA, mbs.buf, mbs.buf_size);
    fw_cfg_add_i32(fw, FW_CFG_INITRD_ADDR, kInfoAddr);
    fw_cfg_add_i32(fw, FW_CFG_INITRD_SIZE, MBI_SIZE);
    fw_cfg_add_bytes(fw, FW_CFG_INITRD_DATA, info, MBI_SIZE);
    return x86_option_rom_append(cfg, "multiboot_dma.bin", 0, errp) ? 1 : -1;
}
