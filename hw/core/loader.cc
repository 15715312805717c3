// The ROM list: images kept in insertion order by address space and address,
// checked for overlaps when machine creation is done, written into guest
// memory at every reset (images on read-only RAM once) or exported through
// fw_cfg; and the plain-file helpers that load images into it.
#include "util/osdep.h"
#include "hw/loader.h"
#include "util/rcu.h"
#include "hw/nvram/fw_cfg.h"
#include "system/memory-access.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "hw/core/resettable.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/cutils.h"
#include "util/host-facts.h"
#include "util/queue.h"
#include "loader-internal.h"
#include "system/runstate.h"
#include "trace/trace-hw_core.h"
#include "hw/core/boards.h"
#include "hw/core/zdev.h"
#include "migration/vmstate-ram.h"
#include "system/bootdevice.h"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// One image and where it goes: an fw_cfg file if fw_file is set, else a region if mr is set, else
// addr in as. The first datasize bytes come from data and the rest up to romsize is zero, so
// romsize must not be the smaller.
struct Rom {
    char *name = nullptr;
    char *path = nullptr;
    size_t romsize = 0;
    size_t datasize = 0;
    // Points into mapped_file when that is set and is otherwise a GLib block owned by the ROM.
    // Null when there are no bytes to write or they have been freed.
    uint8_t *data = nullptr;
    MemoryRegion *mr = nullptr;
    AddressSpace *as = nullptr;
    // Worked out by rom_check_and_register_reset, once the memory map can be asked; not meaningful
    // before that.
    int isrom = 0;
    char *fw_dir = nullptr;
    char *fw_file = nullptr;
    GMappedFile *mapped_file = nullptr;
    // False from insertion until a transaction begins or ends with success;
    // rom_transaction_end(false) removes the ROMs that still have it false.
    bool committed = false;
    hwaddr addr = 0;
    ZTAILQ_ENTRY(Rom) next = {};
};
typedef struct Rom Rom;

static FWCfgState *fw_cfg;
static ZTAILQ_HEAD(, Rom) roms = ZTAILQ_HEAD_INITIALIZER(roms);
static bool roms_loaded;

static AddressSpace *rom_as(Rom *rom)
{
    return rom->as ? rom->as : &address_space_memory;
}

// Takes over the ROM. The overlap check compares neighbours in this list, so it depends on the
// order kept here. Once roms_loaded is set, a new image would miss that check, hence the hard
// error.
static void rom_insert(Rom *rom)
{
    if (roms_loaded) {
        hw_error("ROM images must be loaded at startup\n");
    }
    // Filled in before the search, because address spaces are compared by pointer: a null one
    // would sort apart from the ROMs of address_space_memory and hide overlaps with them.
    if (!rom->as) {
        rom->as = &address_space_memory;
    }
    rom->committed = false;

    // Ordered by address space, then address; equal addresses keep their order.
    Rom *item;
    ZTAILQ_FOREACH(item, &roms, next)
    {
        if (item->as > rom->as || (item->as == rom->as && item->addr > rom->addr)) {
            ZTAILQ_INSERT_BEFORE(item, rom, next);
            return;
        }
    }
    ZTAILQ_INSERT_TAIL(&roms, rom, next);
}

// Bytes inside a mapped file are not a heap block, so only the reference is dropped. Both pointers
// end up null, which makes a second call harmless.
static void rom_free_data(Rom *rom)
{
    if (rom->mapped_file) {
        g_mapped_file_unref(rom->mapped_file);
        rom->mapped_file = nullptr;
    } else {
        g_free(rom->data);
    }
    rom->data = nullptr;
}

// Does not unlink the ROM: it must have been taken off the list already, or never have been put
// there.
static void rom_free(Rom *rom)
{
    rom_free_data(rom);
    g_free(rom->path);
    g_free(rom->name);
    g_free(rom->fw_dir);
    g_free(rom->fw_file);
    g_free(rom);
}

static const char *fw_cfg_file_basename(const char *fw_file)
{
    const char *basename = strrchr(fw_file, '/');
    return basename ? basename + 1 : fw_file;
}

// Whether exported images live in RAM regions of their own (the machine
// class decides; without a machine they are served from the ROM's buffer).
static bool rom_file_has_mr(void)
{
    Object *machine = object_dynamic_cast(zdev_get_machine(), TYPE_MACHINE);
    return machine && MACHINE_GET_CLASS(machine)->rom_file_has_mr;
}

// A region changed size (a table rebuild, or the incoming state): the fw_cfg
// file named after it, without the "/rom@" or "/ram@" prefix, follows.
static void fw_cfg_resized(const char *id, uint64_t length, void *host)
{
    // Both prefixes are five characters long, so one length serves for either: an id of
    // /rom@etc/table names the file etc/table.
    const size_t prefix = strlen("/rom@");
    if (fw_cfg && strlen(id) > prefix) {
        fw_cfg_modify_file(fw_cfg, id + prefix, host, length);
    }
}

// Puts an exported image in a resizable RAM region named DEVPATH, migrated
// under that name; returns the region's memory, which the fw_cfg file serves.
static void *rom_set_mr(Rom *rom, Object *owner, const char *devpath, bool read_only)
{
    rom->mr = g_new0(MemoryRegion, 1);
    memory_region_init_resizeable_ram(rom->mr, owner, devpath, rom->datasize, rom->romsize,
                                      fw_cfg_resized, &error_fatal);
    memory_region_set_readonly(rom->mr, read_only);
    vmstate_register_ram(rom->mr, nullptr, &error_fatal);
    void *data = memory_region_get_ram_ptr(rom->mr);
    // rom->data is kept after the copy, because rom_reset refills the region from it for ROMs that
    // are not exported.
    memcpy(data, rom->data, rom->datasize);
    return data;
}

// Returns 0, or -1 if the file cannot be read or both as and mr are given. A fw_dir marks the
// image as exported, and rom_reset then leaves it out of guest memory even if there was no fw_cfg
// to register it with.
int rom_add_file(const char *file, const char *fw_dir, hwaddr addr, int32_t bootindex,
                 bool option_rom, MemoryRegion *mr, AddressSpace *as)
{
    if (as && mr) {
        fprintf(stderr,
                "Specifying an Address Space and Memory Region is not valid when loading a rom\n");
        return -1;
    }

    Rom *rom = g_new0(Rom, 1);
    rom->as = as;
    rom->name = g_strdup(file);
    // The name is looked up among the BIOS files first and used as a plain path only if that finds
    // nothing.
    rom->path = zuvo_find_file(ZUVO_FILE_TYPE_BIOS, rom->name);
    if (!rom->path) {
        rom->path = g_strdup(file);
    }

    gchar *contents = nullptr;
    gsize size = 0;
    GError *gerr = nullptr;
    if (!g_file_get_contents(rom->path, &contents, &size, &gerr)) {
        fprintf(stderr, "rom: file %-20s: error %s\n", rom->name, gerr->message);
        g_error_free(gerr);
        rom_free(rom);
        return -1;
    }
    // The buffer from g_file_get_contents is taken over without a copy; rom_free_data releases it
    // later with g_free.
    rom->data = reinterpret_cast<uint8_t *>(contents);
    rom->datasize = rom->romsize = size;

    if (fw_dir) {
        rom->fw_dir = g_strdup(fw_dir);
        rom->fw_file = g_strdup(file);
    }
    rom->addr = addr;
    rom_insert(rom);

    g_autofree char *devpath = nullptr;
    // The boot device path follows the target: the fw_cfg name, the file name for a region, or the
    // address in 16 hex digits, as in /rom@0000000000100000 for 0x100000.
    if (rom->fw_file && fw_cfg) {
        char fw_file_name[FW_CFG_MAX_FILE_PATH];
        snprintf(fw_file_name, sizeof(fw_file_name), "%s/%s", rom->fw_dir,
                 fw_cfg_file_basename(rom->fw_file));
        devpath = g_strdup_printf("/rom@%s", fw_file_name);
        // Option ROMs are served from the ROM's own buffer, which lives as
        // long as the list; other images from a RAM region when the machine
        // says so.
        void *data = rom->data;
        if (!option_rom && rom_file_has_mr()) {
            data = rom_set_mr(rom, OBJECT(fw_cfg), devpath, true);
        }
        fw_cfg_add_file(fw_cfg, fw_file_name, data, rom->romsize);
    } else if (mr) {
        rom->mr = mr;
        devpath = g_strdup_printf("/rom@%s", file);
    } else {
        devpath = g_strdup_printf("/rom@%016" PRIx64, (uint64_t)addr);
    }
    add_boot_device_path(bootindex, nullptr, devpath);
    return 0;
}

// Copies blob, so the caller keeps its own buffer. A max_len of 0 means no room beyond len;
// otherwise it must be at least len, and the buffer is zero past the copied bytes. Returns the new
// region, or null when none was made.
MemoryRegion *rom_add_blob(const char *name, const void *blob, size_t len, size_t max_len,
                           hwaddr addr, const char *fw_file_name, void (*fw_callback)(void *opaque),
                           void *callback_opaque, AddressSpace *as, bool read_only)
{
    Rom *rom = g_new0(Rom, 1);
    rom->name = g_strdup(name);
    rom->as = as;
    rom->addr = addr;
    rom->romsize = max_len ? max_len : len;
    rom->datasize = len;
    assert(rom->romsize >= rom->datasize);
    rom->data = static_cast<uint8_t *>(g_malloc0(rom->romsize));
    memcpy(rom->data, blob, len);
    rom_insert(rom);
    MemoryRegion *mr = nullptr;
    if (fw_file_name && fw_cfg) {
        g_autofree char *devpath = g_strdup_printf(read_only ? "/rom@%s" : "/ram@%s", fw_file_name);
        void *data = rom->data;
        if (rom_file_has_mr()) {
            data = rom_set_mr(rom, OBJECT(fw_cfg), devpath, read_only);
            mr = rom->mr;
        }
        fw_cfg_add_file_callback(fw_cfg, fw_file_name, fw_callback, nullptr, callback_opaque, data,
                                 rom->datasize, read_only);
    }
    return mr;
}

// Does not copy data. With a mapped file the ROM takes its own reference, so the caller may drop
// its one; without it the ROM takes over data and later frees it with g_free. With null data no
// reference is taken and rom_reset writes nothing.
int rom_add_elf_program(const char *name, GMappedFile *mapped_file, void *data, size_t datasize,
                        size_t romsize, hwaddr addr, AddressSpace *as)
{
    Rom *rom = g_new0(Rom, 1);
    rom->name = g_strdup(name);
    rom->addr = addr;
    rom->datasize = datasize;
    rom->romsize = romsize;
    rom->data = static_cast<uint8_t *>(data);
    rom->as = as;
    if (mapped_file && data) {
        g_mapped_file_ref(mapped_file);
        rom->mapped_file = mapped_file;
    }
    rom_insert(rom);
    return 0;
}

// Address 0 is not a load address here: the directory name makes the ROM exported, so it is not
// written to guest memory.
int rom_add_vga(const char *file)
{
    return rom_add_file(file, "vgaroms", 0, -1, true, nullptr, nullptr);
}

int rom_add_option(const char *file, int32_t bootindex)
{
    return rom_add_file(file, "genroms", 0, bootindex, true, nullptr, nullptr);
}

// A short read still adds a ROM with the bytes that arrived, so callers have to compare the result
// with nbytes. At end of file or on an error no ROM is added.
ssize_t read_targphys(const char *name, int fd, hwaddr dst_addr, size_t nbytes)
{
    uint8_t *buf = static_cast<uint8_t *>(g_malloc(nbytes));
    ssize_t did = loader_read_full(fd, buf, nbytes);
    if (did > 0) {
        rom_add_blob_fixed(name, buf, did, dst_addr);
    }
    g_free(buf);
    return did;
}

// The stored string always ends in a nul and fits in buf_size: with a size of 4, abcdef is stored
// as abc and a nul. A shorter string takes only its own length plus the nul, and the rest of the
// guest's buffer is not written.
void pstrcpy_targphys(const char *name, hwaddr dest, int buf_size, const char *source)
{
    if (buf_size <= 0) {
        return;
    }
    const char *nulp = static_cast<const char *>(memchr(source, 0, buf_size));
    if (nulp) {
        rom_add_blob_fixed(name, source, (nulp - source) + 1, dest);
    } else {
        char *copy = static_cast<char *>(g_malloc(buf_size));
        memcpy(copy, source, buf_size - 1);
        copy[buf_size - 1] = '\0';
        rom_add_blob_fixed(name, copy, buf_size, dest);
        g_free(copy);
    }
}

// Must be called before the images that fw_cfg is to serve are added, since they are registered at
// the moment they are added.
void rom_set_fw(FWCfgState *f)
{
    fw_cfg = f;
}

// Only rom_add_file sets fw_file. Blobs served under an fw_cfg name do not count as exported here,
// so rom_reset still restores them.
static bool rom_is_exported(const Rom *rom)
{
    return rom->fw_file != nullptr;
}

static void rom_print_one_overlap(const Rom *rom)
{
    error_printf("  %s (addresses 0x%016" PRIx64 " - 0x%016" PRIx64 ")\n", rom->name,
                 (uint64_t)rom->addr, (uint64_t)(rom->addr + rom->romsize));
}

static bool rom_target_is_readonly(Rom *rom)
{
    MemoryRegionSection section;
    if (rom->mr) {
        // The first target byte, inside the region (the table blobs' address
        // -1 names none).
        return rom->addr < memory_region_size(rom->mr) && memory_region_is_rom(rom->mr);
    }
    // The section found carries a reference to its region, so the answer is taken before the
    // reference is dropped.
    section = memory_region_find(rom_as(rom)->root, rom->addr, 1);
    bool readonly = section.mr && memory_region_is_rom(section.mr);
    if (section.mr) {
        memory_region_unref(section.mr);
    }
    return readonly;
}

// Comparing neighbours is enough for the verdict, because in a sorted list an overlap shows up in
// at least one adjacent pair, though not every overlapping pair is printed. Ranges that only touch
// are fine: 0x1000 with size 0x200 and then 0x1200.
int rom_check_and_register_reset(void)
{
    const Rom *last = nullptr;
    bool any_overlap = false;
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        if (rom_is_exported(rom)) {
            continue;
        }
        if (!rom->mr) {
            if (last && last->as == rom->as && last->addr + last->romsize > rom->addr) {
                if (!any_overlap) {
                    error_report("Some ROM regions are overlapping");
                    error_printf(
                        "These ROM regions might have been loaded by direct user request or by "
                        "default.\nThey could be BIOS/firmware images, a guest kernel, initrd or "
                        "some other file loaded into guest memory.\nCheck whether you intended "
                        "to load all this guest code, and whether it has been built to load to "
                        "the correct addresses.\n");
                    any_overlap = true;
                }
                error_printf("\nThe following two regions overlap (in the %s address space):\n",
                             rom->as->name ? rom->as->name : "anonymous");
                rom_print_one_overlap(last);
                rom_print_one_overlap(rom);
            }
            last = rom;
        }
    }
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        rom->isrom = rom_target_is_readonly(rom);
    }
    // Fails only after the whole list has been gone through, so the user sees the reported pairs
    // together. In that case no reset handler is registered and the list stays open.
    if (any_overlap) {
        return -1;
    }
    zuvo_register_reset(rom_reset, nullptr);
    roms_loaded = true;
    return 0;
}

void rom_reset(void *)
{
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        if (rom_is_exported(rom)) {
            continue;
        }
        if (runstate_check(RUN_STATE_INMIGRATE)) {
            // The incoming state carries guest memory; what sits in
            // read-only memory is not needed again.
            if (rom->data && rom->isrom) {
                rom_free_data(rom);
            }
            continue;
        }
        if (rom->data == nullptr) {
            continue;
        }
        if (rom->mr) {
            void *host = memory_region_get_ram_ptr(rom->mr);
            memcpy(host, rom->data, rom->datasize);
            // The guest may have written to the padding since the last reset, so it is cleared
            // each time: with datasize 0x300 and romsize 0x1000, 0xd00 bytes.
            memset(static_cast<uint8_t *>(host) + rom->datasize, 0, rom->romsize - rom->datasize);
        } else {
            address_space_write_rom(rom->as, rom->addr, MEMTXATTRS_UNSPECIFIED, rom->data,
                                    rom->datasize);
            address_space_set(rom->as, rom->addr + rom->datasize, 0, rom->romsize - rom->datasize,
                              MEMTXATTRS_UNSPECIFIED);
        }
        if (rom->isrom) {
            // Read-only targets keep what was written; the bytes are not needed again.
            rom_free_data(rom);
        }
        // Uses only the address and size, which stay valid after rom_free_data. New code above
        // this line must not count on rom->data for read-only targets.
        address_space_flush_icache_range(rom->as, rom->addr, rom->datasize);
        trace_loader_write_rom(rom->name, rom->addr, rom->datasize, rom->isrom);
    }
}

// Marks the ROMs already present, so that only those added afterwards can be undone. Transactions
// do not nest: a second begin would commit what the first one had left open.
void rom_transaction_begin(void)
{
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        rom->committed = true;
    }
}

void rom_transaction_end(bool commit)
{
    Rom *rom, *tmp;
    // The safe form of the loop fetches the next entry first, as the current one may be freed.
    ZTAILQ_FOREACH_SAFE(rom, &roms, next, tmp)
    {
        if (rom->committed) {
            continue;
        }
        if (commit) {
            rom->committed = true;
        } else {
            ZTAILQ_REMOVE(&roms, rom, next);
            rom_free(rom);
        }
    }
}

static bool rom_is_address_targeted(const Rom *rom)
{
    return !rom_is_exported(rom) && !rom->mr;
}

// Returns the distance from dest to the end of the last ROM copied, not the number of bytes
// written: holes between ROMs are counted but left as they were in dest.
size_t rom_copy(uint8_t *dest, hwaddr addr, size_t size)
{
    hwaddr end = addr + size;
    uint8_t *s, *d = dest;
    size_t l = 0;
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        if (!rom_is_address_targeted(rom)) {
            continue;
        }
        if (rom->addr + rom->romsize < addr) {
            continue;
        }
        if (rom->addr > end || rom->addr < addr) {
            break;
        }
        d = dest + (rom->addr - addr);
        s = rom->data;
        l = rom->datasize;
        // Cuts a ROM that runs past the buffer: with size 0x1000, a ROM of 0x800 bytes at offset
        // 0xc00 gives 0x400.
        if ((d + l) > (dest + size)) {
            l = dest + size - d;
        }
        if (l > 0 && s) {
            memcpy(d, s, l);
        }
        if (rom->romsize > rom->datasize) {
            // The padding of a short image is zero.
            d += l;
            l = rom->romsize - rom->datasize;
            if ((d + l) > (dest + size)) {
                l = dest + size - d;
            }
            if (l > 0) {
                memset(d, 0x0, l);
            }
        }
    }
    return (d + l) - dest;
}

// The whole range must lie in the loaded bytes of one ROM; zero padding does not count. The
// pointer goes into the ROM's own buffer, so changes made through it reach the guest at the next
// reset. It dies when rom_reset frees the bytes.
void *rom_ptr(hwaddr addr, size_t size)
{
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        if (!rom_is_address_targeted(rom)) {
            continue;
        }
        if (rom->addr > addr || rom->addr + rom->datasize < addr + size) {
            continue;
        }
        if (!rom->data) {
            return nullptr;
        }
        return rom->data + (addr - rom->addr);
    }
    return nullptr;
}

namespace
{
struct FindRomCBData {
    size_t size = 0;
    MemoryRegion *mr = nullptr; // the region the address maps to
    hwaddr xlat = 0;            // the address's offset in it
    void *rom = nullptr;        // the result
};

// A range of the view showing the same region: the address there that
// aliases the one asked about.
bool find_rom_cb(Int128 start, Int128, const MemoryRegion *mr, hwaddr offset_in_region,
                 void *opaque)
{
    FindRomCBData *cbdata = static_cast<FindRomCBData *>(opaque);
    if (mr != cbdata->mr) {
        return false;
    }
    // Steps from the start of this range to the offset asked for. If the address has offset 0x100
    // in the region, and this range starts at 0x10000000 with region offset 0x80, the alias is
    // 0x10000080.
    hwaddr alias_addr = int128_get64(start) + cbdata->xlat - offset_in_region;
    cbdata->rom = rom_ptr(alias_addr, cbdata->size);
    return cbdata->rom != nullptr;
}
} // namespace

// Tries the address itself first, then the other places where the same region is mapped, since a
// ROM may have been loaded through an alias. The RCU guard keeps the flat view alive during the
// walk.
void *rom_ptr_for_as(AddressSpace *as, hwaddr addr, size_t size)
{
    void *rom = rom_ptr(addr, size);
    if (rom) {
        return rom;
    }
    RCU_READ_LOCK_GUARD();
    FlatView *fv = address_space_to_flatview(as);
    FindRomCBData cbdata;
    hwaddr len_unused = size;
    cbdata.mr =
        flatview_translate(fv, addr, &cbdata.xlat, &len_unused, false, MEMTXATTRS_UNSPECIFIED);
    if (!cbdata.mr) {
        return nullptr; // nothing there, so nothing aliases it
    }
    cbdata.size = size;
    flatview_for_each_range(fv, find_rom_cb, &cbdata);
    return cbdata.rom;
}

namespace
{
struct RomSec {
    hwaddr base = 0;
    int se = 0; // +1 start, -1 end
};
} // namespace

// Sweeps over the ROM edges in address order and counts how many ROMs cover the current point. For
// base 0, size 0x10000 and ROMs at 0x1000-0x3000 and 0x2000-0x5000, the gaps are 0x1000 and 0xb000
// bytes, so the result starts at 0x5000. If nothing is free, the size is 0.
RomGap rom_find_largest_gap_between(hwaddr base, size_t size)
{
    std::vector<RomSec> secs;
    hwaddr end = base + size;
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        if (!rom_is_address_targeted(rom)) {
            continue;
        }
        hwaddr rom_end = rom->addr + rom->romsize;
        if (rom_end <= base || rom->addr >= end) {
            continue;
        }
        // A ROM that begins below base is clipped to it. One that reaches end or beyond gets no
        // end mark, so the count stays above zero and no gap is seen after it.
        secs.push_back({MAX(rom->addr, base), 1});
        if (rom_end < end) {
            secs.push_back({rom_end, -1});
        }
    }
    // A start mark at the limit closes the last gap in the same way as a ROM would.
    secs.push_back({end, 1});
    std::stable_sort(secs.begin(), secs.end(), [](const RomSec &a, const RomSec &b) {
        // At equal addresses an end sorts before a start, so two ROMs that touch give an empty
        // gap, which the size test ignores.
        return a.base != b.base ? a.base < b.base : a.se < b.se;
    });
    RomGap best = {};
    hwaddr gap_start = base;
    int depth = 0;
    for (const RomSec &s : secs) {
        if (s.se > 0) {
            // The strict comparison keeps the lowest of several gaps of the same size.
            if (depth == 0 && s.base > gap_start && s.base - gap_start > best.size) {
                best.base = gap_start;
                best.size = s.base - gap_start;
            }
            depth++;
        } else {
            if (--depth == 0) {
                gap_start = s.base;
            }
        }
    }
    return best;
}

// The caller owns the result and its text; g_string_free with false hands over the character
// buffer instead of freeing it.
HumanReadableText *zmp_x_query_roms(Error **)
{
    GString *buf = g_string_new("");
    Rom *rom;
    ZTAILQ_FOREACH(rom, &roms, next)
    {
        // Tested first, so an exported ROM that has a region of its own is listed under the
        // region's name.
        if (rom->mr) {
            g_string_append_printf(buf, "%s size=0x%06zx name=\"%s\"\n",
                                   memory_region_name(rom->mr), rom->romsize, rom->name);
        } else if (rom->fw_file) {
            g_string_append_printf(buf, "fw=%s/%s size=0x%06zx name=\"%s\"\n", rom->fw_dir,
                                   rom->fw_file, rom->romsize, rom->name);
        } else {
            g_string_append_printf(buf, "addr=%016" PRIx64 " size=0x%06zx mem=%s name=\"%s\"\n",
                                   (uint64_t)rom->addr, rom->romsize, rom->isrom ? "rom" : "ram",
                                   rom->name);
        }
    }
    HumanReadableText *ret = g_new0(HumanReadableText, 1);
    ret->human_readable_text = g_string_free(buf, false);
    return ret;
}

// ---- file helpers ----

int64_t get_image_size(const char *filename, Error **errp)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return -1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        // errno is used before close, which could change it.
        error_setg_errno(errp, errno, "lseek failure: %s", filename);
        close(fd);
        return -1;
    }
    close(fd);
    return size;
}

ssize_t loader_read_full(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, static_cast<uint8_t *>(buf) + done, len - done);
        // A signal before any data arrived is not an error; the read is repeated at the same
        // position.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

ssize_t load_image_size(const char *filename, void *addr, size_t size)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = loader_read_full(fd, addr, size);
    close(fd);
    return n;
}

// Returns the file's size, or -1 with errp set. Nothing is copied to the guest here: the file
// becomes a ROM, and rom_reset writes it. Empty and oversized files are refused before a ROM is
// added.
ssize_t load_image_targphys_as(const char *filename, hwaddr addr, uint64_t max_sz, AddressSpace *as,
                               Error **errp)
{
    int64_t size = get_image_size(filename, errp);
    if (size < 0) {
        return -1;
    }
    if (size == 0) {
        error_setg(errp, "empty file: %s", filename);
        return -1;
    }
    if ((uint64_t)size > max_sz) {
        char *limit = size_to_str(max_sz);
        error_setg(errp, "%s exceeds maximum image size (%s)", filename, limit);
        g_free(limit);
        return -1;
    }
    if (rom_add_file(filename, nullptr, addr, -1, false, nullptr, as) < 0) {
        error_setg(errp, "could not load '%s' at %" PRIx64, filename, (uint64_t)addr);
        return -1;
    }
    return size;
}

ssize_t load_image_targphys(const char *filename, hwaddr addr, uint64_t max_sz, Error **errp)
{
    return load_image_targphys_as(filename, addr, max_sz, nullptr, errp);
}

// The region must be RAM or a ROM device, and the file must fit in it. An empty file is accepted
// and gives 0 without adding a ROM, unlike in load_image_targphys_as.
ssize_t load_image_mr(const char *filename, MemoryRegion *mr)
{
    if (!memory_region_is_ram(mr) && !memory_region_is_romd(mr)) {
        return -1;
    }
    int64_t size = get_image_size(filename, nullptr);
    if (size < 0 || (uint64_t)size > memory_region_size(mr)) {
        return -1;
    }
    if (size > 0 && rom_add_file(filename, nullptr, 0, -1, false, mr, nullptr) < 0) {
        return -1;
    }
    return size;
}
