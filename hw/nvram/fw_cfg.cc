// The firmware configuration device: two item tables (generic and
// architecture-local), a file directory kept sorted by name (adding a file
// re-keys the ones after it, so the firmware looks keys up by name), byte
// reads through the data port, and DMA descriptors run synchronously inside
// the write of their address.  Everything the guest writes (keys, offsets,
// descriptor lengths and addresses) is bounded before use; a bad descriptor
// only sets its error bit.
#include "util/osdep.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/acpi/aml-build.h"
#include "hw/loader.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "system/system.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/resettable.h"
#include "hw/core/boards.h"
#include "system/bootdevice.h"
#include "util/host-facts.h"
#include "migration/vmstate.h"
#include "system/ramblock.h"
#include "trace/trace-hw_nvram.h"

#include <fcntl.h>
#include <unistd.h>

// Key 0 holds the 4 bytes that the shipped firmware (Debian's bios-256k.bin)
// compares, in read order, before it uses the device; with any other value it
// boots without it.  The most significant byte is read first.
static constexpr uint32_t FW_CFG_FIRMWARE_SIGNATURE = 0x51454d55;

// Zero fill past an item's end is written this many bytes at a time.
static constexpr uint32_t FW_CFG_DMA_FILL_CHUNK = 64 * KiB;

static const char *const fw_cfg_wellknown_keys[FW_CFG_FILE_FIRST] = {
    "signature",   "id",           "uuid",         "ram_size",       "nographic",    "nb_cpus",
    "machine_id",  "kernel_addr",  "kernel_size",  "kernel_cmdline", "initrd_addr",  "initdr_size",
    "boot_device", "numa",         "boot_menu",    "max_cpus",       "kernel_entry", "kernel_data",
    "initrd_data", "cmdline_addr", "cmdline_size", "cmdline_data",   "setup_addr",   "setup_size",
    "setup_data",  "file_dir",
};

FWCfgState *fw_cfg_find(void)
{
    // Null when there is none, and when there is more than one.
    Object *obj = object_resolve_path_type("", TYPE_FW_CFG, nullptr);
    return obj ? FW_CFG(obj) : nullptr;
}

bool fw_cfg_dma_enabled(void *opaque)
{
    return static_cast<FWCfgState *>(opaque)->dma_enabled;
}

static uint16_t fw_cfg_file_slots(const FWCfgState *s)
{
    return s->file_slots;
}

static unsigned fw_cfg_max_entry(const FWCfgState *s)
{
    return FW_CFG_FILE_FIRST + fw_cfg_file_slots(s);
}

// The name trace lines print: the board names its architecture-local keys.
static const char *key_name(uint16_t key)
{
    key &= ~FW_CFG_WRITE_CHANNEL;
    const char *name = nullptr;
    if (key & FW_CFG_ARCH_LOCAL) {
        name = fw_cfg_arch_key_name(key);
    } else if (key < FW_CFG_FILE_FIRST) {
        name = fw_cfg_wellknown_keys[key];
    }
    return name ? name : "unknown";
}

static FWCfgEntry *fw_cfg_get_entry(FWCfgState *s)
{
    if (s->cur_entry == FW_CFG_INVALID) {
        return nullptr;
    }
    int arch = !!(s->cur_entry & FW_CFG_ARCH_LOCAL);
    return &s->entries[arch][s->cur_entry & FW_CFG_ENTRY_MASK];
}

static bool fw_cfg_select(FWCfgState *s, uint16_t key)
{
    s->cur_offset = 0;
    if ((key & FW_CFG_ENTRY_MASK) >= fw_cfg_max_entry(s)) {
        s->cur_entry = FW_CFG_INVALID;
        trace_fw_cfg_select(s, key, key_name(key), 0);
        return false;
    }
    s->cur_entry = key;
    FWCfgEntry *e = fw_cfg_get_entry(s);
    if (e->select_cb) {
        e->select_cb(e->callback_opaque);
    }
    trace_fw_cfg_select(s, key, key_name(key), 1);
    return true;
}

// Up to SIZE item bytes in string order (first byte most significant),
// zero bytes on the right past the end.
static uint64_t fw_cfg_data_read(void *opaque, hwaddr, unsigned size)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    FWCfgEntry *e = fw_cfg_get_entry(s);
    uint64_t value = 0;
    assert(size > 0 && size <= sizeof(value));
    if (e && e->data && s->cur_offset < e->len) {
        unsigned i = size;
        do {
            value = (value << 8) | e->data[s->cur_offset++];
        } while (--i && s->cur_offset < e->len);
        value <<= 8 * i;
    }
    trace_fw_cfg_read(s, value);
    return value;
}

static void fw_cfg_dma_transfer(FWCfgState *s)
{
    hwaddr dma_addr = s->dma_addr;
    s->dma_addr = 0;

    FWCfgDmaAccess dma;
    if (address_space_read(s->dma_as, dma_addr, MEMTXATTRS_UNSPECIFIED, &dma, sizeof(dma)) !=
        MEMTX_OK) {
        uint32_t error = GUINT32_TO_BE(FW_CFG_DMA_CTL_ERROR);
        address_space_write(s->dma_as, dma_addr, MEMTXATTRS_UNSPECIFIED, &error, sizeof(error));
        return;
    }
    dma.address = GUINT64_FROM_BE(dma.address);
    dma.length = GUINT32_FROM_BE(dma.length);
    dma.control = GUINT32_FROM_BE(dma.control);

    if (dma.control & FW_CFG_DMA_CTL_SELECT) {
        fw_cfg_select(s, dma.control >> 16);
    }
    FWCfgEntry *e = fw_cfg_get_entry(s);

    int read = 0, write = 0;
    if (dma.control & FW_CFG_DMA_CTL_READ) {
        read = 1;
    } else if (dma.control & FW_CFG_DMA_CTL_WRITE) {
        write = 1;
    } else if (!(dma.control & FW_CFG_DMA_CTL_SKIP)) {
        dma.length = 0; // nothing to move
    }

    dma.control = 0;
    while (dma.length > 0 && !(dma.control & FW_CFG_DMA_CTL_ERROR)) {
        uint32_t len;
        if (!e || !e->data || s->cur_offset >= e->len) {
            // Past the end a read fills zeros and a write fails.  The fill goes
            // in pieces so that a failing target ends a long descriptor early.
            len = read ? MIN(dma.length, FW_CFG_DMA_FILL_CHUNK) : dma.length;
            if (read && address_space_set(s->dma_as, dma.address, 0, len, MEMTXATTRS_UNSPECIFIED) !=
                            MEMTX_OK) {
                dma.control |= FW_CFG_DMA_CTL_ERROR;
            }
            if (write) {
                dma.control |= FW_CFG_DMA_CTL_ERROR;
            }
        } else {
            len = MIN(dma.length, e->len - s->cur_offset);
            if (read && address_space_write(s->dma_as, dma.address, MEMTXATTRS_UNSPECIFIED,
                                            &e->data[s->cur_offset], len) != MEMTX_OK) {
                dma.control |= FW_CFG_DMA_CTL_ERROR;
            }
            if (write) {
                // The write must fit in what remains of the item.
                if (!e->allow_write || len != dma.length ||
                    address_space_read(s->dma_as, dma.address, MEMTXATTRS_UNSPECIFIED,
                                       &e->data[s->cur_offset], len) != MEMTX_OK) {
                    dma.control |= FW_CFG_DMA_CTL_ERROR;
                } else if (e->write_cb) {
                    e->write_cb(e->callback_opaque, s->cur_offset, len);
                }
            }
            s->cur_offset += len;
        }
        dma.address += len;
        dma.length -= len;
    }

    uint32_t control = GUINT32_TO_BE(dma.control);
    address_space_write(s->dma_as, dma_addr, MEMTXATTRS_UNSPECIFIED, &control, sizeof(control));
    trace_fw_cfg_read(s, 0);
}

static uint64_t fw_cfg_dma_mem_read(void *, hwaddr addr, unsigned size)
{
    // The 8 signature characters, big-endian, at any naturally aligned width.
    return (FW_CFG_DMA_SIGNATURE >> ((8 - addr - size) * 8)) &
           (size == 8 ? UINT64_MAX : ((UINT64_C(1) << (size * 8)) - 1));
}

static void fw_cfg_dma_mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    if (size == 4) {
        if (addr == 0) {
            s->dma_addr = value << 32; // the high half first
        } else if (addr == 4) {
            s->dma_addr |= value;
            fw_cfg_dma_transfer(s);
        }
    } else if (size == 8 && addr == 0) {
        s->dma_addr = value;
        fw_cfg_dma_transfer(s);
    }
}

static bool fw_cfg_dma_mem_valid(void *, hwaddr addr, unsigned size, bool is_write, MemTxAttrs)
{
    return !is_write || ((size == 4 && (addr == 0 || addr == 4)) || (size == 8 && addr == 0));
}

static const MemoryRegionOps fw_cfg_dma_mem_ops = {
    .read = fw_cfg_dma_mem_read,
    .write = fw_cfg_dma_mem_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8, .accepts = fw_cfg_dma_mem_valid},
};

static void fw_cfg_comb_write(void *opaque, hwaddr, uint64_t value, unsigned size)
{
    // A 16-bit write selects; a byte write is accepted and ignored.
    if (size == 2) {
        fw_cfg_select(static_cast<FWCfgState *>(opaque), value);
    }
}

static bool fw_cfg_comb_valid(void *, hwaddr, unsigned size, bool is_write, MemTxAttrs)
{
    return (size == 1) || (is_write && size == 2);
}

static const MemoryRegionOps fw_cfg_comb_mem_ops = {
    .read = fw_cfg_data_read,
    .write = fw_cfg_comb_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 2, .accepts = fw_cfg_comb_valid},
};

// The memory-mapped variant: a big-endian selector, and a data window that
// reads 1 to data_width item bytes at offset 0.
static void fw_cfg_ctl_mem_write(void *opaque, hwaddr, uint64_t value, unsigned)
{
    fw_cfg_select(static_cast<FWCfgState *>(opaque), value);
}

static bool fw_cfg_ctl_mem_valid(void *, hwaddr addr, unsigned size, bool is_write, MemTxAttrs)
{
    return is_write && size == 2 && addr == 0;
}

static const MemoryRegionOps fw_cfg_ctl_mem_ops = {
    .write = fw_cfg_ctl_mem_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {.min_access_size = 2, .max_access_size = 2, .accepts = fw_cfg_ctl_mem_valid},
};

static bool fw_cfg_data_mem_valid(void *, hwaddr addr, unsigned, bool is_write, MemTxAttrs)
{
    return is_write || addr == 0;
}

static void fw_cfg_data_mem_write(void *, hwaddr, uint64_t, unsigned)
{
    // Writes to the data window are ignored.
}

static const MemoryRegionOps fw_cfg_data_mem_ops = {
    .read = fw_cfg_data_read,
    .write = fw_cfg_data_mem_write,
    .endianness = DEVICE_BIG_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1, .accepts = fw_cfg_data_mem_valid},
};

// ---- adding items ----

static void fw_cfg_add_bytes_callback(FWCfgState *s, uint16_t key, FWCfgCallback select_cb,
                                      FWCfgWriteCallback write_cb, void *callback_opaque,
                                      void *data, size_t len, bool read_only)
{
    int arch = !!(key & FW_CFG_ARCH_LOCAL);
    key &= FW_CFG_ENTRY_MASK;
    assert(key < fw_cfg_max_entry(s) && len < 0xffffffffU);
    assert(s->entries[arch][key].data == nullptr);
    s->entries[arch][key].data = static_cast<uint8_t *>(data);
    s->entries[arch][key].len = (uint32_t)len;
    s->entries[arch][key].select_cb = select_cb;
    s->entries[arch][key].write_cb = write_cb;
    s->entries[arch][key].callback_opaque = callback_opaque;
    s->entries[arch][key].allow_write = !read_only;
}

static void *fw_cfg_modify_bytes_read(FWCfgState *s, uint16_t key, void *data, size_t len)
{
    int arch = !!(key & FW_CFG_ARCH_LOCAL);
    key &= FW_CFG_ENTRY_MASK;
    assert(key < fw_cfg_max_entry(s) && len < 0xffffffffU);
    void *old = s->entries[arch][key].data;
    s->entries[arch][key].data = static_cast<uint8_t *>(data);
    s->entries[arch][key].len = len;
    s->entries[arch][key].allow_write = false;
    return old;
}

void fw_cfg_add_bytes(FWCfgState *s, uint16_t key, void *data, size_t len)
{
    trace_fw_cfg_add_bytes(key, key_name(key), len);
    fw_cfg_add_bytes_callback(s, key, nullptr, nullptr, nullptr, data, len, true);
}

void fw_cfg_add_string(FWCfgState *s, uint16_t key, const char *value)
{
    size_t sz = strlen(value) + 1;
    trace_fw_cfg_add_string(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, g_memdup2(value, sz), sz);
}

void fw_cfg_modify_string(FWCfgState *s, uint16_t key, const char *value)
{
    size_t sz = strlen(value) + 1;
    g_free(fw_cfg_modify_bytes_read(s, key, g_memdup2(value, sz), sz));
}

template <typename T> static T *fw_cfg_le_copy(T value)
{
    T *copy = g_new(T, 1);
    uint8_t *b = reinterpret_cast<uint8_t *>(copy);
    for (size_t i = 0; i < sizeof(T); i++) {
        b[i] = (uint64_t)value >> (8 * i);
    }
    return copy;
}

void fw_cfg_add_i16(FWCfgState *s, uint16_t key, uint16_t value)
{
    trace_fw_cfg_add_i16(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, fw_cfg_le_copy(value), sizeof(value));
}

void fw_cfg_modify_i16(FWCfgState *s, uint16_t key, uint16_t value)
{
    g_free(fw_cfg_modify_bytes_read(s, key, fw_cfg_le_copy(value), sizeof(value)));
}

void fw_cfg_add_i32(FWCfgState *s, uint16_t key, uint32_t value)
{
    trace_fw_cfg_add_i32(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, fw_cfg_le_copy(value), sizeof(value));
}

void fw_cfg_modify_i32(FWCfgState *s, uint16_t key, uint32_t value)
{
    g_free(fw_cfg_modify_bytes_read(s, key, fw_cfg_le_copy(value), sizeof(value)));
}

void fw_cfg_add_i64(FWCfgState *s, uint16_t key, uint64_t value)
{
    trace_fw_cfg_add_i64(key, key_name(key), value);
    fw_cfg_add_bytes(s, key, fw_cfg_le_copy(value), sizeof(value));
}

void fw_cfg_modify_i64(FWCfgState *s, uint16_t key, uint64_t value)
{
    g_free(fw_cfg_modify_bytes_read(s, key, fw_cfg_le_copy(value), sizeof(value)));
}

static void fw_cfg_acpi_mr_save(FWCfgState *s, const char *filename, size_t len)
{
    if (!strcmp(filename, "etc/acpi/tables")) {
        s->table_mr_size = len;
    } else if (!strcmp(filename, "etc/table-loader")) {
        s->linker_mr_size = len;
    } else if (!strcmp(filename, "etc/acpi/rsdp")) {
        s->rsdp_mr_size = len;
    }
}

void fw_cfg_add_file_callback(FWCfgState *s, const char *filename, FWCfgCallback select_cb,
                              FWCfgWriteCallback write_cb, void *callback_opaque, void *data,
                              size_t len, bool read_only)
{
    if (!s->files) {
        size_t dsize = sizeof(uint32_t) + sizeof(FWCfgFile) * fw_cfg_file_slots(s);
        s->files = static_cast<FWCfgFiles *>(g_malloc0(dsize));
        fw_cfg_add_bytes(s, FW_CFG_FILE_DIR, s->files, dsize);
    }

    uint32_t count = GUINT32_FROM_BE(s->files->count);
    // A full directory is a configuration error, reported by file name.
    if (count >= fw_cfg_file_slots(s)) {
        error_report("fw_cfg: cannot add file \"%s\": the directory is full (%u files; "
                     "raise \"x-file-slots\")",
                     filename, count);
        exit(1);
    }

    // Sorted by name; an equal name goes after the existing one.
    unsigned index = count;
    while (index > 0 && strcmp(filename, s->files->f[index - 1].name) < 0) {
        index--;
    }
    for (unsigned i = count; i > index; i--) {
        s->files->f[i] = s->files->f[i - 1];
        s->files->f[i].select = GUINT16_TO_BE(FW_CFG_FILE_FIRST + i);
        s->entries[0][FW_CFG_FILE_FIRST + i] = s->entries[0][FW_CFG_FILE_FIRST + i - 1];
    }
    memset(&s->files->f[index], 0, sizeof(FWCfgFile));
    s->entries[0][FW_CFG_FILE_FIRST + index] = FWCfgEntry();
    g_strlcpy(s->files->f[index].name, filename, sizeof(s->files->f[index].name));
    for (unsigned i = 0; i <= count; i++) {
        if (i != index && strcmp(s->files->f[index].name, s->files->f[i].name) == 0) {
            error_report("duplicate fw_cfg file name: %s", s->files->f[index].name);
            exit(1);
        }
    }

    fw_cfg_add_bytes_callback(s, FW_CFG_FILE_FIRST + index, select_cb, write_cb, callback_opaque,
                              data, len, read_only);
    s->files->f[index].size = GUINT32_TO_BE((uint32_t)len);
    s->files->f[index].select = GUINT16_TO_BE(FW_CFG_FILE_FIRST + index);
    trace_fw_cfg_add_file(s, index, s->files->f[index].name, len);
    s->files->count = GUINT32_TO_BE(count + 1);
    fw_cfg_acpi_mr_save(s, filename, len);
}

void fw_cfg_add_file(FWCfgState *s, const char *filename, void *data, size_t len)
{
    fw_cfg_add_file_callback(s, filename, nullptr, nullptr, nullptr, data, len, true);
}

void *fw_cfg_modify_file(FWCfgState *s, const char *filename, void *data, size_t len)
{
    assert(s->files);
    unsigned count = GUINT32_FROM_BE(s->files->count);
    assert(count <= fw_cfg_file_slots(s));
    for (unsigned i = 0; i < count; i++) {
        if (strcmp(filename, s->files->f[i].name) == 0) {
            void *old = fw_cfg_modify_bytes_read(s, FW_CFG_FILE_FIRST + i, data, len);
            s->files->f[i].size = GUINT32_TO_BE((uint32_t)len);
            fw_cfg_acpi_mr_save(s, filename, len);
            return old;
        }
    }
    fw_cfg_add_file(s, filename, data, len);
    return nullptr;
}

bool fw_cfg_add_file_from_generator(FWCfgState *s, Object *parent, const char *part,
                                    const char *filename, Error **errp)
{
    ERRP_GUARD();
    Object *obj = object_resolve_path_component(parent, part);
    if (!obj) {
        error_setg(errp, "Cannot find object ID '%s'", part);
        return false;
    }
    if (!object_dynamic_cast(obj, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE)) {
        error_setg(errp, "Object ID '%s' is not a '%s' subclass", part,
                   TYPE_FW_CFG_DATA_GENERATOR_INTERFACE);
        return false;
    }
    FWCfgDataGeneratorClass *klass = reinterpret_cast<FWCfgDataGeneratorClass *>(
        object_class_dynamic_cast(object_get_class(obj), TYPE_FW_CFG_DATA_GENERATOR_INTERFACE));
    GByteArray *array = klass->get_data(obj, errp);
    if (!array) {
        return false;
    }
    size_t size = array->len;
    fw_cfg_add_file(s, filename, g_byte_array_free(array, false), size);
    return true;
}

static const TypeInfo fw_cfg_data_generator_interface_info = {
    .name = TYPE_FW_CFG_DATA_GENERATOR_INTERFACE,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(FWCfgDataGeneratorClass),
};

static void fw_cfg_register_types(void)
{
    type_register_static(&fw_cfg_data_generator_interface_info);
}
type_init(fw_cfg_register_types)

    // ---- images ----

    void load_image_to_fw_cfg(FWCfgState *s, uint16_t size_key, uint16_t data_key,
                              const char *image_name, bool try_decompress)
{
    if (image_name == nullptr) {
        return;
    }
    uint8_t *data = nullptr;
    ssize_t size = -1;
    if (try_decompress) {
        size = load_image_gzipped_buffer(image_name, LOAD_IMAGE_MAX_GUNZIP_BYTES, &data);
    }
    if (size == -1) {
        gchar *contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(image_name, &contents, &length, nullptr)) {
            error_report("failed to load \"%s\"", image_name);
            exit(1);
        }
        data = reinterpret_cast<uint8_t *>(contents);
        size = length;
    }
    fw_cfg_add_i32(s, size_key, size);
    fw_cfg_add_bytes(s, data_key, data, size);
}

void load_image_to_fw_cfg_file(FWCfgState *s, const char *fw_cfg_name, const char *image_name)
{
    if (image_name == nullptr) {
        return;
    }
    GError *gerr = nullptr;
    // Read-only and private; the mapping lives as long as the program.
    GMappedFile *mapped = g_mapped_file_new(image_name, false, &gerr);
    if (!mapped) {
        error_report("zuvo: error reading %s: %s", image_name, gerr->message);
        g_error_free(gerr);
        exit(1);
    }
    fw_cfg_add_file(s, fw_cfg_name, g_mapped_file_get_contents(mapped),
                    g_mapped_file_get_length(mapped));
}

void fw_cfg_acpi_dsdt_add(Aml *scope, hwaddr base, hwaddr size)
{
    Aml *dev = aml_device("FWCF");
    aml_append(dev, aml_name_decl("_HID", aml_string("ZUVO0002")));
    aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
    aml_append(dev, aml_name_decl("_CCA", aml_int(1)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_memory32_fixed(base, size, AML_READ_WRITE));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}

// ---- device life ----

void fw_cfg_reset(FWCfgState *s)
{
    // The signature, at offset 0.
    fw_cfg_select(s, FW_CFG_SIGNATURE);
}

// ---- boot configuration ----

static const BootConfiguration *fw_cfg_boot_config(void)
{
    static const BootConfiguration none = {};
    return current_machine ? &current_machine->boot_config : &none;
}

// The splash picture: JPEG, or BMP with 24 bits per pixel.  Every problem is
// reported and the picture left out.
static void fw_cfg_bootsplash(FWCfgState *s, const char *name)
{
    g_autofree char *path = zuvo_find_file(ZUVO_FILE_TYPE_BIOS, name);
    if (!path) {
        error_report("failed to find file '%s'", name);
        return;
    }
    gchar *data = nullptr;
    gsize size = 0;
    GError *gerr = nullptr;
    if (!g_file_get_contents(path, &data, &size, &gerr)) {
        error_report("failed to read splash file '%s': %s", path, gerr->message);
        g_error_free(gerr);
        return;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(data);
    const char *fw_name = nullptr;
    if (size >= 30) {
        if (b[0] == 0xff && b[1] == 0xd8) {
            fw_name = "bootsplash.jpg";
        } else if (b[0] == 'B' && b[1] == 'M' && (b[28] | b[29] << 8) == 24) {
            fw_name = "bootsplash.bmp";
        }
    }
    if (!fw_name) {
        error_report("splash file '%s' format not recognized; must be JPEG or 24 bit BMP", path);
        g_free(data);
        return;
    }
    g_free(s->boot_splash_filedata);
    s->boot_splash_filedata = reinterpret_cast<uint8_t *>(data);
    fw_cfg_add_file(s, fw_name, s->boot_splash_filedata, size);
}

// The items and files of the machine's boot configuration: no graphics,
// boot menu, menu wait, splash picture, reboot timeout.
static bool fw_cfg_add_boot_config(FWCfgState *s, Error **errp)
{
    const BootConfiguration *boot = fw_cfg_boot_config();
    bool nographic = current_machine && !current_machine->enable_graphics;
    fw_cfg_add_i16(s, FW_CFG_NOGRAPHIC, nographic);
    fw_cfg_add_i16(s, FW_CFG_BOOT_MENU, boot->has_menu && boot->menu);

    if (boot->has_splash_time) {
        if (boot->splash_time < 0 || boot->splash_time > 0xffff) {
            error_setg(errp, "splash-time is invalid,it should be a value between 0 and 65535");
            return false;
        }
        fw_cfg_add_file(s, "etc/boot-menu-wait", fw_cfg_le_copy<uint16_t>(boot->splash_time), 2);
    }
    if (boot->splash) {
        fw_cfg_bootsplash(s, boot->splash);
    }
    int64_t reboot_timeout = -1;
    if (boot->has_reboot_timeout) {
        if (boot->reboot_timeout < -1 || boot->reboot_timeout > 0xffff) {
            error_setg(errp, "reboot timeout is invalid,it should be a value between -1 and 65535");
            return false;
        }
        reboot_timeout = boot->reboot_timeout;
    }
    fw_cfg_add_file(s, "etc/boot-fail-wait", fw_cfg_le_copy<uint32_t>(reboot_timeout), 4);
    return true;
}

// At every machine reset: the firmware paths of the boot devices in boot-index
// order, and the disk geometries, as they are now.
static void fw_cfg_machine_reset(void *opaque)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    size_t len = 0;
    char *list = get_boot_devices_list(&len);
    g_free(fw_cfg_modify_file(s, "bootorder", list, len));
    list = get_boot_devices_lchs_list(&len);
    g_free(fw_cfg_modify_file(s, "bios-geometry", list, len));
}

static void fw_cfg_machine_ready(Notifier *n, void *)
{
    FWCfgState *s = container_of(n, FWCfgState, machine_ready);
    zuvo_register_reset(fw_cfg_machine_reset, s);
}

bool fw_cfg_post_load_check(const FWCfgState *s)
{
    // A stream may only select an existing slot, or nothing.
    return s->cur_entry == FW_CFG_INVALID ||
           (s->cur_entry & FW_CFG_ENTRY_MASK) < fw_cfg_max_entry(s);
}

// ---- device state ----

static_assert(std::is_standard_layout_v<FWCfgState>);

static int fw_cfg_post_load(void *opaque, int)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    if (!fw_cfg_post_load_check(s)) {
        error_report("fw_cfg: selected key 0x%04x is beyond the item tables", s->cur_entry);
        return -EINVAL;
    }
    return 0;
}

static bool fw_cfg_is_version_1(void *, int version_id)
{
    return version_id == 1;
}

static bool fw_cfg_dma_state_needed(void *opaque)
{
    return fw_cfg_dma_enabled(opaque);
}

// The table blobs' sizes travel only when one of them is not a whole number
// of host pages (the RAM regions holding them are resized in pages).
static bool fw_cfg_acpi_mr_restore(void *opaque)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    const uint64_t page = zuvo_host_page_size();
    return s->acpi_mr_restore &&
           (s->table_mr_size % page || s->linker_mr_size % page || s->rsdp_mr_size % page);
}

// A size from the stream: one the region cannot take fails the load.
static bool fw_cfg_update_mr(FWCfgState *s, uint16_t key, uint64_t size)
{
    void *ptr = s->entries[0][key].data;
    ram_addr_t offset = 0;
    MemoryRegion *mr = memory_region_from_host(ptr, &offset);
    assert(mr && "a table blob that is not in a RAM region");
    Error *err = nullptr;
    memory_region_ram_resize(mr, size, &err);
    if (err) {
        error_report_err(err);
        return false;
    }
    return true;
}

static int fw_cfg_acpi_mr_restore_post_load(void *opaque, int)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    uint32_t count = s->files ? GUINT32_FROM_BE(s->files->count) : 0;
    for (uint32_t i = 0; i < count; i++) {
        const char *name = s->files->f[i].name;
        uint16_t key = FW_CFG_FILE_FIRST + i;
        bool ok = true;
        if (!strcmp(name, "etc/acpi/tables")) {
            ok = fw_cfg_update_mr(s, key, s->table_mr_size);
        } else if (!strcmp(name, "etc/table-loader")) {
            ok = fw_cfg_update_mr(s, key, s->linker_mr_size);
        } else if (!strcmp(name, "etc/acpi/rsdp")) {
            ok = fw_cfg_update_mr(s, key, s->rsdp_mr_size);
        }
        if (!ok) {
            return -EINVAL;
        }
    }
    return 0;
}

// Saving the old 16-bit offset never happens; its codec only loads.
static int put_unused(ZUVOFile *, void *, size_t, const VMStateField *, JSONWriter *)
{
    fprintf(stderr, "uint32_as_uint16 is only used for backward compatibility.\n");
    fprintf(stderr, "This functions shouldn't be called.\n");
    return 0;
}

static const VMStateInfo vmstate_hw_int32_as_uint16 = {
    .name = "int32_as_uint16",
    .put = put_unused,
};

static const VMStateField vmstate_fw_cfg_dma_fields[] = {
    VMSTATE_UINT64(dma_addr, FWCfgState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fw_cfg_dma = {
    .name = "fw_cfg/dma",
    .needed = fw_cfg_dma_state_needed,
    .fields = vmstate_fw_cfg_dma_fields,
};

static const VMStateField vmstate_fw_cfg_acpi_mr_fields[] = {
    VMSTATE_UINT64(table_mr_size, FWCfgState),
    VMSTATE_UINT64(linker_mr_size, FWCfgState),
    VMSTATE_UINT64(rsdp_mr_size, FWCfgState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_fw_cfg_acpi_mr = {
    .name = "fw_cfg/acpi_mr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = fw_cfg_acpi_mr_restore_post_load,
    .needed = fw_cfg_acpi_mr_restore,
    .fields = vmstate_fw_cfg_acpi_mr_fields,
};

static const VMStateField vmstate_fw_cfg_fields[] = {
    VMSTATE_UINT16(cur_entry, FWCfgState),
    VMStateField{
        .name = "cur_offset",
        .offset = offsetof(FWCfgState, cur_offset),
        .size = sizeof(uint32_t),
        .info = &vmstate_hw_int32_as_uint16,
        .flags = VMS_SINGLE,
        .field_exists = fw_cfg_is_version_1,
    },
    VMStateField{
        .name = "cur_offset",
        .offset = offsetof(FWCfgState, cur_offset),
        .size = sizeof(uint32_t),
        .info = &vmstate_info_uint32,
        .flags = VMS_SINGLE,
        .version_id = 2,
    },
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_fw_cfg_subsections[] = {
    &vmstate_fw_cfg_dma,
    &vmstate_fw_cfg_acpi_mr,
    nullptr,
};

const VMStateDescription vmstate_fw_cfg = {
    .name = "fw_cfg",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = fw_cfg_post_load,
    .fields = vmstate_fw_cfg_fields,
    .subsections = vmstate_fw_cfg_subsections,
};

static bool fw_cfg_common_realize(FWCfgState *s, Error **errp)
{
    if (fw_cfg_file_slots(s) < FW_CFG_FILE_SLOTS_MIN) {
        error_setg(errp, "\"file_slots\" must be at least 0x%x", FW_CFG_FILE_SLOTS_MIN);
        return false;
    }
    if (fw_cfg_file_slots(s) > FW_CFG_FILE_SLOTS_MAX) {
        error_setg(errp, "\"file_slots\" must not exceed 0x%x", FW_CFG_FILE_SLOTS_MAX);
        return false;
    }
    if (!fw_cfg_find()) {
        error_setg(errp, "at most one %s device is permitted", TYPE_FW_CFG);
        return false;
    }
    s->entries[0] = new FWCfgEntry[fw_cfg_max_entry(s)]();
    s->entries[1] = new FWCfgEntry[fw_cfg_max_entry(s)]();

    uint8_t *sig = static_cast<uint8_t *>(g_malloc(4));
    for (int i = 0; i < 4; i++) {
        sig[i] = FW_CFG_FIRMWARE_SIGNATURE >> (8 * (3 - i));
    }
    fw_cfg_add_bytes(s, FW_CFG_SIGNATURE, sig, 4);
    fw_cfg_add_bytes(s, FW_CFG_UUID, g_memdup2(zuvo_uuid.data, 16), 16);
    if (!fw_cfg_add_boot_config(s, errp)) {
        return false;
    }
    fw_cfg_add_i32(s, FW_CFG_ID, FW_CFG_VERSION | (s->dma_enabled ? FW_CFG_VERSION_DMA : 0));
    s->machine_ready.notify = fw_cfg_machine_ready;
    zuvo_add_machine_init_done_notifier(&s->machine_ready);
    fw_cfg_reset(s);
    return true;
}

static void fw_cfg_io_realize(DeviceState *dev, Error **errp)
{
    FWCfgState *s = FW_CFG(dev);
    if (!fw_cfg_common_realize(s, errp)) {
        return;
    }
    memory_region_init_io(&s->comb_iomem, OBJECT(s), &fw_cfg_comb_mem_ops, s, "fwcfg", 2);
    if (s->dma_enabled) {
        memory_region_init_io(&s->dma_iomem, OBJECT(s), &fw_cfg_dma_mem_ops, s, "fwcfg.dma", 8);
    }
}

static void fw_cfg_mem_realize(DeviceState *dev, Error **errp)
{
    FWCfgState *s = FW_CFG(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    if (!fw_cfg_common_realize(s, errp)) {
        return;
    }
    memory_region_init_io(&s->ctl_iomem, OBJECT(s), &fw_cfg_ctl_mem_ops, s, "fwcfg.ctl", 2);
    sysbus_init_mmio(sbd, &s->ctl_iomem);
    // The data window is as wide as the creator asked (1 when below 2).
    s->wide_data_ops = fw_cfg_data_mem_ops;
    s->wide_data_ops.valid.max_access_size = s->data_width < 2 ? 1 : MIN(s->data_width, 8u);
    memory_region_init_io(&s->data_iomem, OBJECT(s), &s->wide_data_ops, s, "fwcfg.data",
                          s->wide_data_ops.valid.max_access_size);
    sysbus_init_mmio(sbd, &s->data_iomem);
    if (s->dma_enabled) {
        memory_region_init_io(&s->dma_iomem, OBJECT(s), &fw_cfg_dma_mem_ops, s, "fwcfg.dma", 8);
        sysbus_init_mmio(sbd, &s->dma_iomem);
    }
}

// Creates the device as the machine's child "fw_cfg" and realizes it.
static FWCfgState *fw_cfg_create(const char *type, AddressSpace *dma_as, uint16_t file_slots,
                                 uint32_t data_width, Error **errp)
{
    DeviceState *dev = zdev_new(type);
    FWCfgState *s = FW_CFG(dev);
    if (!object_property_set_uint(OBJECT(dev), "x-file-slots", file_slots, errp)) {
        object_unref(OBJECT(dev));
        return nullptr;
    }
    if (!dma_as) {
        object_property_set_bool(OBJECT(dev), "dma_enabled", false, &error_abort);
    }
    if (!strcmp(type, TYPE_FW_CFG_MEM)) {
        object_property_set_uint(OBJECT(dev), "data_width", data_width, &error_abort);
    }
    s->dma_as = dma_as;
    object_property_add_child(zdev_get_machine(), TYPE_FW_CFG, OBJECT(dev));
    if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), errp)) {
        object_unparent(OBJECT(dev));
        return nullptr;
    }
    return s;
}

FWCfgState *fw_cfg_init_io_dma_slots(uint32_t iobase, AddressSpace *dma_as, uint16_t file_slots,
                                     Error **errp)
{
    FWCfgState *s = fw_cfg_create(TYPE_FW_CFG_IO, dma_as, file_slots, 0, errp);
    if (!s) {
        return nullptr;
    }
    memory_region_add_subregion(get_system_io(), iobase, &s->comb_iomem);
    if (s->dma_enabled) {
        memory_region_add_subregion(get_system_io(), iobase + 4, &s->dma_iomem);
    }
    return s;
}

FWCfgState *fw_cfg_init_io_dma(uint32_t iobase, AddressSpace *dma_as)
{
    assert(dma_as);
    Error *err = nullptr;
    FWCfgState *s = fw_cfg_init_io_dma_slots(iobase, dma_as, FW_CFG_FILE_SLOTS_DFLT, &err);
    if (!s) {
        error_report_err(err);
        exit(1);
    }
    return s;
}

static FWCfgState *fw_cfg_init_mem_internal(hwaddr ctl_addr, hwaddr data_addr, uint32_t data_width,
                                            hwaddr dma_addr, AddressSpace *dma_as)
{
    Error *err = nullptr;
    FWCfgState *s = fw_cfg_create(TYPE_FW_CFG_MEM, dma_addr ? dma_as : nullptr,
                                  FW_CFG_FILE_SLOTS_DFLT, data_width, &err);
    if (!s) {
        error_report_err(err);
        exit(1);
    }
    SysBusDevice *sbd = SYS_BUS_DEVICE(s);
    sysbus_mmio_map(sbd, 0, ctl_addr);
    sysbus_mmio_map(sbd, 1, data_addr);
    if (s->dma_enabled) {
        sysbus_mmio_map(sbd, 2, dma_addr);
    }
    return s;
}

FWCfgState *fw_cfg_init_mem_dma(hwaddr addr, AddressSpace *dma_as)
{
    assert(dma_as);
    return fw_cfg_init_mem_internal(addr + 8, addr, 8, addr + 16, dma_as);
}

FWCfgState *fw_cfg_init_mem_nodma(hwaddr ctl_addr, hwaddr data_addr, unsigned data_width)
{
    return fw_cfg_init_mem_internal(ctl_addr, data_addr, data_width, 0, nullptr);
}

// ---- types ----

static void fw_cfg_device_reset(DeviceState *dev)
{
    fw_cfg_reset(FW_CFG(dev));
}

static const Property fw_cfg_properties[] = {
    DEFINE_PROP_BOOL("acpi-mr-restore", FWCfgState, acpi_mr_restore, true),
};

static void fw_cfg_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, fw_cfg_device_reset);
    device_class_set_props(dc, fw_cfg_properties);
    dc->vmsd = &vmstate_fw_cfg;
}

static const Property fw_cfg_io_properties[] = {
    DEFINE_PROP_BOOL("dma_enabled", FWCfgState, dma_enabled, true),
    DEFINE_PROP_UINT16("x-file-slots", FWCfgState, file_slots, FW_CFG_FILE_SLOTS_DFLT),
};

static void fw_cfg_io_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = fw_cfg_io_realize;
    device_class_set_props(dc, fw_cfg_io_properties);
}

static const Property fw_cfg_mem_properties[] = {
    DEFINE_PROP_UINT32("data_width", FWCfgState, data_width, 0xffffffffu),
    DEFINE_PROP_BOOL("dma_enabled", FWCfgState, dma_enabled, true),
    DEFINE_PROP_UINT16("x-file-slots", FWCfgState, file_slots, FW_CFG_FILE_SLOTS_DFLT),
};

static void fw_cfg_mem_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = fw_cfg_mem_realize;
    device_class_set_props(dc, fw_cfg_mem_properties);
}

static const TypeInfo fw_cfg_info = {
    .name = TYPE_FW_CFG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(FWCfgState),
    .abstract = true,
    .class_init = fw_cfg_class_init,
};

static const TypeInfo fw_cfg_io_info = {
    .name = TYPE_FW_CFG_IO,
    .parent = TYPE_FW_CFG,
    .instance_size = sizeof(FWCfgState),
    .class_init = fw_cfg_io_class_init,
};

static const TypeInfo fw_cfg_mem_info = {
    .name = TYPE_FW_CFG_MEM,
    .parent = TYPE_FW_CFG,
    .instance_size = sizeof(FWCfgState),
    .class_init = fw_cfg_mem_class_init,
};

static void fw_cfg_register_device_types(void)
{
    type_register_static(&fw_cfg_info);
    type_register_static(&fw_cfg_io_info);
    type_register_static(&fw_cfg_mem_info);
}
type_init(fw_cfg_register_device_types)
