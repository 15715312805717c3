// Builds the linker/loader script.  Allocations go to the front of the
// script, so that the firmware has every file in memory before it patches
// or checksums any of them.
#include "util/osdep.h"
#include "hw/acpi/bios-linker-loader.h"
#include "hw/nvram/fw_cfg.h"

struct BiosLinkerFileEntry {
    char *name = nullptr;
    GArray *blob = nullptr;
};
typedef struct BiosLinkerFileEntry BiosLinkerFileEntry;

BIOSLinker *bios_linker_loader_init(void)
{
    BIOSLinker *linker = g_new0(BIOSLinker, 1);
    linker->cmd_blob = g_array_new(false, true, 1);
    linker->file_list = g_array_new(false, true, sizeof(BiosLinkerFileEntry));
    return linker;
}

void bios_linker_loader_cleanup(BIOSLinker *linker)
{
    for (guint i = 0; i < linker->file_list->len; i++) {
        g_free(g_array_index(linker->file_list, BiosLinkerFileEntry, i).name);
    }
    g_array_free(linker->file_list, true);
    g_array_free(linker->cmd_blob, true);
    g_free(linker);
}

bool bios_linker_loader_can_write_pointer(void)
{
    FWCfgState *fw_cfg = fw_cfg_find();
    return fw_cfg && fw_cfg_dma_enabled(fw_cfg);
}

static BiosLinkerFileEntry *bios_linker_find_file(const BIOSLinker *linker, const char *name)
{
    for (guint i = 0; i < linker->file_list->len; i++) {
        BiosLinkerFileEntry *file = &g_array_index(linker->file_list, BiosLinkerFileEntry, i);
        if (!strcmp(file->name, name)) {
            return file;
        }
    }
    return nullptr;
}

// Names longer than the field are cut to its size less the terminating zero.
static void bios_linker_copy_name(char *field, const char *name)
{
    g_strlcpy(field, name, BIOS_LINKER_LOADER_FILESZ);
}

static void bios_linker_append(BIOSLinker *linker, const BiosLinkerLoaderEntry *entry)
{
    g_array_append_vals(linker->cmd_blob, entry, sizeof(*entry));
}

void bios_linker_loader_alloc(BIOSLinker *linker, const char *file_name, GArray *file_blob,
                              uint32_t alloc_align, bool alloc_fseg)
{
    BiosLinkerLoaderEntry entry = {};
    BiosLinkerFileEntry file = {.name = g_strdup(file_name), .blob = file_blob};

    assert(!(alloc_align & (alloc_align - 1)));
    assert(!bios_linker_find_file(linker, file_name));
    g_array_append_val(linker->file_list, file);

    entry.command = GUINT32_TO_LE(BIOS_LINKER_LOADER_COMMAND_ALLOCATE);
    bios_linker_copy_name(entry.alloc.file, file_name);
    entry.alloc.align = GUINT32_TO_LE(alloc_align);
    entry.alloc.zone =
        alloc_fseg ? BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG : BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH;

    // Allocations first: the firmware must load every file before it patches any.
    g_array_prepend_vals(linker->cmd_blob, &entry, sizeof(entry));
}

void bios_linker_loader_add_checksum(BIOSLinker *linker, const char *file_name,
                                     unsigned start_offset, unsigned size, unsigned checksum_offset)
{
    BiosLinkerLoaderEntry entry = {};
    BiosLinkerFileEntry *file = bios_linker_find_file(linker, file_name);

    assert(file);
    assert(start_offset < file->blob->len);
    assert(start_offset + size <= file->blob->len);
    assert(checksum_offset >= start_offset);
    assert(checksum_offset + 1 <= start_offset + size);

    uint8_t *checksum = reinterpret_cast<uint8_t *>(file->blob->data) + checksum_offset;
    *checksum = 0x0;

    entry.command = GUINT32_TO_LE(BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM);
    bios_linker_copy_name(entry.cksum.file, file_name);
    entry.cksum.offset = GUINT32_TO_LE(checksum_offset);
    entry.cksum.start = GUINT32_TO_LE(start_offset);
    entry.cksum.length = GUINT32_TO_LE(size);
    bios_linker_append(linker, &entry);
}

static void bios_linker_check_size(uint8_t dst_patched_size)
{
    assert(dst_patched_size == 1 || dst_patched_size == 2 || dst_patched_size == 4 ||
           dst_patched_size == 8);
}

void bios_linker_loader_add_pointer(BIOSLinker *linker, const char *dest_file,
                                    uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                    const char *src_file, uint32_t src_offset)
{
    BiosLinkerLoaderEntry entry = {};
    const BiosLinkerFileEntry *dst_file = bios_linker_find_file(linker, dest_file);
    const BiosLinkerFileEntry *source_file = bios_linker_find_file(linker, src_file);

    assert(dst_file);
    assert(source_file);
    assert(dst_patched_offset < dst_file->blob->len);
    assert(dst_patched_offset + dst_patched_size <= dst_file->blob->len);
    assert(src_offset < source_file->blob->len);
    bios_linker_check_size(dst_patched_size);

    // The destination holds the offset; the firmware adds the load address.
    uint8_t *dst = reinterpret_cast<uint8_t *>(dst_file->blob->data) + dst_patched_offset;
    uint64_t le_src_offset = GUINT64_TO_LE(src_offset);
    memcpy(dst, &le_src_offset, dst_patched_size);

    entry.command = GUINT32_TO_LE(BIOS_LINKER_LOADER_COMMAND_ADD_POINTER);
    bios_linker_copy_name(entry.pointer.dest_file, dest_file);
    bios_linker_copy_name(entry.pointer.src_file, src_file);
    entry.pointer.offset = GUINT32_TO_LE(dst_patched_offset);
    entry.pointer.size = dst_patched_size;
    bios_linker_append(linker, &entry);
}

void bios_linker_loader_write_pointer(BIOSLinker *linker, const char *dest_file,
                                      uint32_t dst_patched_offset, uint8_t dst_patched_size,
                                      const char *src_file, uint32_t src_offset)
{
    BiosLinkerLoaderEntry entry = {};
    const BiosLinkerFileEntry *source_file = bios_linker_find_file(linker, src_file);

    assert(source_file);
    assert(src_offset < source_file->blob->len);
    bios_linker_check_size(dst_patched_size);

    entry.command = GUINT32_TO_LE(BIOS_LINKER_LOADER_COMMAND_WRITE_POINTER);
    bios_linker_copy_name(entry.wr_pointer.dest_file, dest_file);
    bios_linker_copy_name(entry.wr_pointer.src_file, src_file);
    entry.wr_pointer.dst_offset = GUINT32_TO_LE(dst_patched_offset);
    entry.wr_pointer.src_offset = GUINT32_TO_LE(src_offset);
    entry.wr_pointer.size = dst_patched_size;
    bios_linker_append(linker, &entry);
}
