// The ROM list (every image placed in guest memory before the guest runs,
// rewritten at each reset or exported through fw_cfg), the generic file
// helpers that feed it, and the kernel-image format readers.
#pragma once

#include "util/osdep.h"
#include "system/memory.h"
#include "zapi/zapi-types-common.h"

typedef struct FWCfgState FWCfgState;
typedef struct Error Error;

// ---- ROM list ----

struct RomGap {
    hwaddr base = 0;
    size_t size = 0;
};
typedef struct RomGap RomGap;

int rom_add_file(const char *file, const char *fw_dir, hwaddr addr, int32_t bootindex,
                 bool option_rom, MemoryRegion *mr, AddressSpace *as);
MemoryRegion *rom_add_blob(const char *name, const void *blob, size_t len, size_t max_len,
                           hwaddr addr, const char *fw_file_name, void (*fw_callback)(void *opaque),
                           void *callback_opaque, AddressSpace *as, bool read_only);
int rom_add_elf_program(const char *name, GMappedFile *mapped_file, void *data, size_t datasize,
                        size_t romsize, hwaddr addr, AddressSpace *as);
int rom_add_vga(const char *file);
int rom_add_option(const char *file, int32_t bootindex);
ssize_t read_targphys(const char *name, int fd, hwaddr dst_addr, size_t nbytes);
void pstrcpy_targphys(const char *name, hwaddr dest, int buf_size, const char *source);

#define rom_add_blob_fixed(_f, _b, _l, _a)                                                         \
    rom_add_blob(_f, _b, _l, _l, _a, nullptr, nullptr, nullptr, nullptr, true)
#define rom_add_blob_fixed_as(_f, _b, _l, _a, _as)                                                 \
    rom_add_blob(_f, _b, _l, _l, _a, nullptr, nullptr, nullptr, _as, true)

void rom_set_fw(FWCfgState *f);
int rom_check_and_register_reset(void);
// The reset writer: copies every image to its target.  Closing the list
// registers it with the machine reset.
void rom_reset(void *unused);
void rom_transaction_begin(void);
void rom_transaction_end(bool commit);

size_t rom_copy(uint8_t *dest, hwaddr addr, size_t size);
void *rom_ptr(hwaddr addr, size_t size);
// As rom_ptr, and also through an alias of the same memory elsewhere in AS.
void *rom_ptr_for_as(AddressSpace *as, hwaddr addr, size_t size);
RomGap rom_find_largest_gap_between(hwaddr base, size_t size);
HumanReadableText *zmp_x_query_roms(Error **errp);

// ---- file helpers ----

int64_t get_image_size(const char *filename, Error **errp);
ssize_t load_image_size(const char *filename, void *addr, size_t size);
ssize_t load_image_targphys_as(const char *filename, hwaddr addr, uint64_t max_sz, AddressSpace *as,
                               Error **errp);
ssize_t load_image_targphys(const char *filename, hwaddr addr, uint64_t max_sz, Error **errp);
// A whole file as the image of a RAM (or ROM-device) region no smaller than it.
ssize_t load_image_mr(const char *filename, MemoryRegion *mr);

// ---- format readers ----

#define ELF_LOAD_FAILED -1
#define ELF_LOAD_NOT_ELF -2
#define ELF_LOAD_WRONG_ARCH -3
#define ELF_LOAD_WRONG_ENDIAN -4
#define ELF_LOAD_TOO_BIG -5
const char *load_elf_strerror(ssize_t error);

typedef void (*symbol_fn_t)(const char *st_name, int st_info, uint64_t st_value, uint64_t st_size);
typedef uint64_t (*translate_fn_t)(void *opaque, uint64_t addr);
typedef void (*elf_note_fn_t)(void *note, void *p_align, bool is64);

ssize_t load_elf_ram_sym(const char *filename, elf_note_fn_t elf_note_fn,
                         translate_fn_t translate_fn, void *translate_opaque, uint64_t *pentry,
                         uint64_t *lowaddr, uint64_t *highaddr, uint32_t *pflags,
                         int elf_data_order, int elf_machine, int clear_lsb, int data_swab,
                         AddressSpace *as, bool load_rom, symbol_fn_t sym_cb);
ssize_t load_elf_as(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                    void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr, uint64_t *highaddr,
                    uint32_t *pflags, int elf_data_order, int elf_machine, int clear_lsb,
                    int data_swab, AddressSpace *as);
ssize_t load_elf(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                 void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr, uint64_t *highaddr,
                 uint32_t *pflags, int elf_data_order, int elf_machine, int clear_lsb,
                 int data_swab);
bool load_elf_hdr(const char *filename, void *hdr, bool *is64, Error **errp);
// The name of the function symbol whose range holds ADDR, or "".
const char *lookup_symbol(uint64_t addr);

ssize_t load_aout(const char *filename, hwaddr addr, int max_sz, bool big_endian,
                  hwaddr target_page_size);

ssize_t load_uimage(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                    uint64_t (*translate_fn)(void *, uint64_t), void *translate_opaque);
ssize_t load_uimage_as(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                       uint64_t (*translate_fn)(void *, uint64_t), void *translate_opaque,
                       AddressSpace *as);
ssize_t load_ramdisk(const char *filename, hwaddr addr, uint64_t max_sz);
ssize_t load_ramdisk_as(const char *filename, hwaddr addr, uint64_t max_sz, AddressSpace *as);

ssize_t load_targphys_hex_as(const char *filename, hwaddr *entry, AddressSpace *as);

ssize_t gunzip(void *dst, size_t dstlen, uint8_t *src, size_t srclen);
#define LOAD_IMAGE_MAX_GUNZIP_BYTES (256 << 20)
ssize_t load_image_gzipped_buffer(const char *filename, uint64_t max_sz, uint8_t **buffer);
ssize_t unpack_efi_zboot_image(uint8_t **buffer, ssize_t *size);
