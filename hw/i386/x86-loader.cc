// Direct kernel boot: recognises a Linux bzImage (or an old protocol-0
// image), a Multiboot image or a PVH ELF kernel, hands the pieces to the
// firmware through fw_cfg and appends the option ROM that starts them.
//
// The kernel file is untrusted: every size that sizes an allocation is
// checked against the file's real length or against guest RAM first, so a
// crafted header fails with a message instead of a huge allocation.
#include "util/osdep.h"
#include "hw/i386/x86-loader.h"
#include "hw/i386/x86-loader-internal.h"

#include "hw/elf.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "system/system.h"
#include "util/error-report.h"
#include "util/error.h"

#include <cerrno>
#include <cstring>

size_t pvh_start_addr;
GMappedFile *initrd_mapped_file;

namespace
{

constexpr uint32_t kHdrSignature = 0x53726448; // "HdrS"
constexpr uint32_t kPvhNoteType = 18;          // the PVH 32-bit entry note

// The limit on what the loaders place in guest memory.
uint64_t guest_ram_limit(const X86LoaderConfig *cfg)
{
    return cfg->ram_size ? cfg->ram_size : cfg->below_4g_mem_size;
}

} // namespace

static void pvh_note(void *note, void *p_align, bool is64)
{
    read_pvh_start_addr(note, p_align, is64);
}

bool x86_loader_fits_ram(const X86LoaderConfig *cfg, const char *what, const char *name,
                         uint64_t size, Error **errp)
{
    uint64_t limit = guest_ram_limit(cfg);
    if (size > limit) {
        error_setg(errp,
                   "zuvo: %s '%s' needs %" PRIu64 " bytes, more than the guest RAM (%" PRIu64
                   " bytes)",
                   what, name, size, limit);
        return false;
    }
    return true;
}

bool x86_option_rom_append(const X86LoaderConfig *cfg, const char *name, int32_t bootindex,
                           Error **errp)
{
    ZUVOOptionRom *list = cfg && cfg->option_rom ? cfg->option_rom : option_rom;
    int *count = cfg && cfg->nb_option_roms ? cfg->nb_option_roms : &nb_option_roms;
    int max = cfg && cfg->max_option_roms ? cfg->max_option_roms : MAX_OPTION_ROMS;
    if (*count >= max) {
        error_setg(errp, "zuvo: too many option ROMs (%d), cannot add '%s'", max, name);
        return false;
    }
    list[*count].name = name;
    list[*count].bootindex = bootindex;
    (*count)++;
    return true;
}

uint64_t read_pvh_start_addr(void *arg1, void *arg2, bool is64)
{
    const uint8_t *note = static_cast<const uint8_t *>(arg1);
    uint64_t align = *static_cast<const uint64_t *>(arg2);
    if (align == 0) {
        align = 1;
    }
    uint32_t namesz = x86_ld32(note);
    uint32_t descsz = x86_ld32(note + 4);
    // The ELF loader hands over only notes that lie whole in their segment;
    // a descriptor too short for the entry counts as no note.
    if (descsz < (is64 ? 8u : 4u)) {
        pvh_start_addr = 0;
        return 0;
    }
    const uint8_t *desc = note + 12 + ROUND_UP_ANY((uint64_t)namesz, align);
    pvh_start_addr =
        is64 ? (size_t)(x86_ld32(desc) | (uint64_t)x86_ld32(desc + 4) << 32) : x86_ld32(desc);
    return pvh_start_addr;
}

static bool map_initrd(const char *initrd_filename, GMappedFile **mapped, Error **errp)
{
    GError *gerr = nullptr;
    *mapped = g_mapped_file_new(initrd_filename, false, &gerr);
    if (!*mapped) {
        error_setg(errp, "zuvo: error reading initrd %s: %s", initrd_filename, gerr->message);
        g_error_free(gerr);
        return false;
    }
    return true;
}

// Maps the RAM disk and offers it below MAX (an inclusive highest address).
static bool load_initrd(const X86LoaderConfig *cfg, uint32_t max, uint8_t *header, Error **errp)
{
    GMappedFile *mapped = nullptr;
    if (!map_initrd(cfg->initrd_filename, &mapped, errp)) {
        return false;
    }
    size_t size = g_mapped_file_get_length(mapped);
    if (size >= max) {
        error_setg(errp, "zuvo: initrd is too large, cannot support.(max: %u, need %lld)", max,
                   (long long)size);
        g_mapped_file_unref(mapped);
        return false;
    }
    if (initrd_mapped_file) {
        g_mapped_file_unref(initrd_mapped_file);
    }
    initrd_mapped_file = mapped;
    uint32_t addr = (uint32_t)((max - size) & ~(uint64_t)4095);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_INITRD_ADDR, addr);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_INITRD_SIZE, (uint32_t)size);
    fw_cfg_add_bytes(cfg->fw_cfg, FW_CFG_INITRD_DATA, g_mapped_file_get_contents(mapped), size);
    if (header) {
        x86_st32(header + 0x218, addr);
        x86_st32(header + 0x21c, (uint32_t)size);
    }
    return true;
}

// Highest RAM-disk address below the ACPI reserve at the top of low RAM.
static uint32_t initrd_ceiling(const X86LoaderConfig *cfg, uint64_t header_max)
{
    if (cfg->below_4g_mem_size <= cfg->acpi_data_size) {
        return 0;
    }
    uint64_t top = cfg->below_4g_mem_size - cfg->acpi_data_size;
    return (uint32_t)(header_max >= top ? top - 1 : header_max);
}

static void add_cmdline(const X86LoaderConfig *cfg, const char *cmdline, bool with_addr,
                        uint32_t cmdline_addr)
{
    if (with_addr) {
        fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_CMDLINE_ADDR, cmdline_addr);
    }
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_CMDLINE_SIZE, (uint32_t)strlen(cmdline) + 1);
    fw_cfg_add_string(cfg->fw_cfg, FW_CFG_CMDLINE_DATA, cmdline);
}

bool x86_loader_parse_vga(const char *cmdline, bool *present, uint16_t *mode, Error **errp)
{
    const char *vmode = strstr(cmdline, "vga=");
    *present = vmode != nullptr;
    if (!vmode) {
        return true;
    }
    vmode += 4;
    if (!strncmp(vmode, "normal", 6)) {
        *mode = 0xffff;
    } else if (!strncmp(vmode, "ext", 3)) {
        *mode = 0xfffe;
    } else if (!strncmp(vmode, "ask", 3)) {
        *mode = 0xfffd;
    } else {
        char *end = nullptr;
        unsigned long v = strtoul(vmode, &end, 0);
        if (*end && *end != ' ') {
            error_setg(errp, "zuvo: invalid 'vga=' kernel parameter.");
            return false;
        }
        *mode = (uint16_t)v;
    }
    return true;
}

// The PVH path: an uncompressed ELF kernel with a PVH entry note.
static bool load_pvh(const X86LoaderConfig *cfg, FILE *f, const uint8_t *header,
                     const char *cmdline, Error **errp)
{
    uint32_t flags = header[4] == 2 ? x86_ld32(header + 48) : x86_ld32(header + 36);
    fclose(f);
    if (flags & 0x10004) {
        error_setg(errp, "elfboot unsupported flags = %x", flags);
        return false;
    }
    uint64_t wanted = kPvhNoteType;
    uint64_t entry = 0, low = 0, high = 0;
    pvh_start_addr = 0;
    ssize_t ret = load_elf(cfg->kernel_filename, pvh_note, nullptr, &wanted, &entry, &low, &high,
                           nullptr, ELFDATA2LSB, EM_386, 0, 0);
    if (ret < 0) {
        error_setg(errp, "Error while loading elf kernel");
        return false;
    }
    if (pvh_start_addr == 0) {
        error_setg(errp, "Error loading uncompressed kernel without PVH ELF Note");
        return false;
    }
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_KERNEL_ENTRY, (uint32_t)pvh_start_addr);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_KERNEL_ADDR, (uint32_t)low);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_KERNEL_SIZE, (uint32_t)(high - low));
    add_cmdline(cfg, cmdline, false, 0);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_SETUP_SIZE, X86_LOADER_HEADER_SIZE);
    uint8_t *copy = static_cast<uint8_t *>(g_memdup2(header, X86_LOADER_HEADER_SIZE));
    fw_cfg_add_bytes(cfg->fw_cfg, FW_CFG_SETUP_DATA, copy, X86_LOADER_HEADER_SIZE);
    if (cfg->initrd_filename) {
        uint32_t max = initrd_ceiling(cfg, UINT64_MAX);
        if (!load_initrd(cfg, max, nullptr, errp)) {
            return false;
        }
    }
    return x86_option_rom_append(cfg, "pvh.bin", 0, errp);
}

// Appends the device tree as a setup-data record at the end of the kernel
// buffer and points the header at where it lands in guest memory.
static bool append_dtb(const X86LoaderConfig *cfg, uint16_t protocol, uint32_t prot_addr,
                       uint32_t setup_size, uint8_t *header, uint8_t **kernel, size_t *kernel_size,
                       Error **errp)
{
    if (protocol < 0x209) {
        error_setg(errp, "zuvo: Linux kernel too old to load a dtb");
        return false;
    }
    int64_t dtb_size = get_image_size(cfg->dtb_filename, nullptr);
    if (dtb_size <= 0) {
        int err = dtb_size == 0 ? EINVAL : errno;
        error_setg(errp, "zuvo: error reading dtb %s: %s", cfg->dtb_filename, g_strerror(err));
        return false;
    }
    size_t record = ROUND_UP(*kernel_size, 16);
    size_t total = record + 16 + (size_t)dtb_size;
    if (!x86_loader_fits_ram(cfg, "kernel with dtb", cfg->kernel_filename, total, errp)) {
        return false;
    }
    *kernel = static_cast<uint8_t *>(g_realloc(*kernel, total));
    memset(*kernel + *kernel_size, 0, total - *kernel_size);
    uint8_t *sd = *kernel + record;
    x86_st64(sd, 0);
    x86_st32(sd + 8, 2);
    x86_st32(sd + 12, (uint32_t)dtb_size);
    if (load_image_size(cfg->dtb_filename, sd + 16, (size_t)dtb_size) != dtb_size) {
        error_setg(errp, "zuvo: error reading dtb %s: %s", cfg->dtb_filename, g_strerror(errno));
        return false;
    }
    x86_st64(header + 0x250, (uint64_t)prot_addr + record - setup_size);
    *kernel_size = total;
    return true;
}

// The Linux path; PROTOCOL 0 is an old image without a setup header.
static bool load_linux(const X86LoaderConfig *cfg, FILE *f, uint8_t *header, uint16_t protocol,
                       int64_t file_size, const char *cmdline, Error **errp)
{
    uint32_t cmdline_size = (uint32_t)((strlen(cmdline) + 16) & ~(size_t)15);
    uint32_t real_addr, cmdline_addr, prot_addr;
    bool loaded_high = header[0x211] & 0x01;
    if (protocol < 0x200 || !loaded_high) {
        real_addr = 0x90000;
        cmdline_addr = 0x9a000 - cmdline_size;
        prot_addr = 0x10000;
    } else if (protocol < 0x202) {
        real_addr = 0x90000;
        cmdline_addr = 0x9a000 - cmdline_size;
        prot_addr = 0x100000;
    } else {
        real_addr = 0x10000;
        cmdline_addr = 0x20000;
        prot_addr = 0x100000;
    }

    uint64_t initrd_max;
    if (protocol >= 0x20c && (x86_ld16(header + 0x236) & 0x2)) {
        initrd_max = UINT32_MAX;
    } else if (protocol >= 0x203) {
        initrd_max = x86_ld32(header + 0x22c);
    } else {
        initrd_max = 0x37ffffff;
    }
    uint32_t max = initrd_ceiling(cfg, initrd_max);

    add_cmdline(cfg, cmdline, true, cmdline_addr);
    if (protocol >= 0x202) {
        x86_st32(header + 0x228, cmdline_addr);
    } else {
        x86_st16(header + 0x020, 0xa33f);
        x86_st16(header + 0x022, (uint16_t)(cmdline_addr - real_addr));
    }

    bool has_vga = false;
    uint16_t video_mode = 0;
    if (!x86_loader_parse_vga(cmdline, &has_vga, &video_mode, errp)) {
        fclose(f);
        return false;
    }
    if (has_vga) {
        x86_st16(header + 0x1fa, video_mode);
    }

    if (protocol >= 0x200) {
        header[0x210] = 0xb0;
    }
    if (protocol >= 0x201) {
        header[0x211] |= 0x80;
        x86_st16(header + 0x224, (uint16_t)(cmdline_addr - real_addr - 0x200));
    }

    if (cfg->initrd_filename) {
        if (protocol < 0x200) {
            fclose(f);
            error_setg(errp, "zuvo: linux kernel too old to load a ram disk");
            return false;
        }
        if (!load_initrd(cfg, max, header, errp)) {
            fclose(f);
            return false;
        }
    }

    uint32_t setup_sects = header[0x1f1] ? header[0x1f1] : 4;
    uint32_t setup_size = (setup_sects + 1) * 512;
    if (setup_size > file_size) {
        fclose(f);
        error_setg(errp, "zuvo: invalid kernel header");
        return false;
    }
    size_t kernel_size = (size_t)file_size;
    uint8_t *setup = static_cast<uint8_t *>(g_malloc(setup_size));
    uint8_t *kernel = static_cast<uint8_t *>(g_malloc(kernel_size));
    rewind(f);
    bool ok = fread(setup, 1, setup_size, f) == setup_size;
    rewind(f);
    ok = ok && fread(kernel, 1, kernel_size, f) == kernel_size;
    fclose(f);
    if (!ok) {
        g_free(setup);
        g_free(kernel);
        error_setg(errp, "fread() failed");
        return false;
    }

    if (cfg->dtb_filename &&
        !append_dtb(cfg, protocol, prot_addr, setup_size, header, &kernel, &kernel_size, errp)) {
        g_free(setup);
        g_free(kernel);
        return false;
    }
    if (protocol != 0) {
        memcpy(setup, header, MIN((uint32_t)X86_LOADER_HEADER_SIZE, setup_size));
    }

    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_KERNEL_ADDR, prot_addr);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_KERNEL_SIZE, (uint32_t)(kernel_size - setup_size));
    fw_cfg_add_bytes(cfg->fw_cfg, FW_CFG_KERNEL_DATA, kernel + setup_size,
                     kernel_size - setup_size);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_SETUP_ADDR, real_addr);
    fw_cfg_add_i32(cfg->fw_cfg, FW_CFG_SETUP_SIZE, setup_size);
    fw_cfg_add_bytes(cfg->fw_cfg, FW_CFG_SETUP_DATA, setup, setup_size);
    // Both the numbered item and the file serve from the one buffer.
    fw_cfg_add_file(cfg->fw_cfg, "etc/boot/kernel", kernel, kernel_size);
    if (cfg->shim_filename) {
        gchar *shim = nullptr;
        gsize shim_size = 0;
        GError *gerr = nullptr;
        if (!g_file_get_contents(cfg->shim_filename, &shim, &shim_size, &gerr)) {
            error_setg(errp, "zuvo: error reading shim %s: %s", cfg->shim_filename, gerr->message);
            g_error_free(gerr);
            return false;
        }
        fw_cfg_add_file(cfg->fw_cfg, "etc/boot/shim", shim, shim_size);
    }
    return x86_option_rom_append(cfg, "linuxboot_dma.bin", 0, errp);
}

bool x86_load_linux_checked(const X86LoaderConfig *cfg, Error **errp)
{
    assert(cfg->fw_cfg && fw_cfg_dma_enabled(cfg->fw_cfg));
    const char *name = cfg->kernel_filename;
    const char *cmdline = cfg->kernel_cmdline ? cfg->kernel_cmdline : "";

    FILE *f = fopen(name, "rb");
    if (!f) {
        error_setg(errp, "zuvo: could not open kernel file '%s': %s", name, g_strerror(errno));
        return false;
    }
    int64_t file_size = -1;
    if (fseek(f, 0, SEEK_END) == 0) {
        file_size = ftell(f);
    }
    uint8_t header[X86_LOADER_HEADER_SIZE] = {};
    size_t want = file_size > 0 ? (size_t)MIN(file_size, (int64_t)sizeof(header)) : 0;
    if (file_size <= 0 || fseek(f, 0, SEEK_SET) != 0 || fread(header, 1, want, f) != want) {
        int err = file_size == 0 ? EINVAL : (errno ? errno : EIO);
        fclose(f);
        error_setg(errp, "zuvo: could not load kernel '%s': %s", name,
                   file_size == 0 ? "empty file" : g_strerror(err));
        return false;
    }
    if (!x86_loader_fits_ram(cfg, "kernel", name, (uint64_t)file_size, errp)) {
        fclose(f);
        return false;
    }

    if (x86_ld32(header + 0x202) == kHdrSignature) {
        return load_linux(cfg, f, header, x86_ld16(header + 0x206), file_size, cmdline, errp);
    }
    int mb = load_multiboot(cfg, f, name, cfg->initrd_filename, cmdline, file_size, header, errp);
    if (mb != 0) {
        return mb > 0;
    }
    if (!memcmp(header,
                "\x7f"
                "ELF",
                4)) {
        return load_pvh(cfg, f, header, cmdline, errp);
    }
    return load_linux(cfg, f, header, 0, file_size, cmdline, errp);
}

void x86_load_linux(const X86LoaderConfig *cfg)
{
    Error *err = nullptr;
    if (x86_load_linux_checked(cfg, &err)) {
        return;
    }
    const char *msg = error_get_pretty(err);
    if (g_str_has_prefix(msg, "zuvo: ") || !strcmp(msg, "fread() failed")) {
        fprintf(stderr, "%s\n", msg);
        error_free(err);
    } else {
        error_report_err(err);
    }
    exit(1);
}
