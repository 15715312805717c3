// The kdump-compressed dump: a disk dump header, a sub-header with the ELF
// notes, two copies of the page bitmap, one descriptor per dumped page and
// the pages, each zlib-compressed when that makes it smaller.  Written with
// seeks into a seekable file (raw), or as the flattened stream of
// (offset, size, bytes) records that works on a pipe.
#include "util/osdep.h"
#include "dump/dump-internal.h"
#include "util/buffer.h"
#include "util/error.h"

#include <zlib.h>

namespace
{

constexpr char kKdumpSignature[] = "KDUMP   ";
constexpr uint32_t kHeaderVersion = 6;
constexpr uint32_t kCompressedZlib = 1;
constexpr int kUtsLen = 65;
constexpr size_t kFlatHeaderSize = 4096;
constexpr char kFlatSignature[] = "makedumpfile";

struct __attribute__((packed)) NewUtsname {
    char sysname[kUtsLen];
    char nodename[kUtsLen];
    char release[kUtsLen];
    char version[kUtsLen];
    char machine[kUtsLen];
    char domainname[kUtsLen];
};

struct __attribute__((packed)) DiskDumpHeader32 {
    char signature[8];
    uint32_t header_version;
    NewUtsname utsname;
    char timestamp[10];
    uint32_t status;
    uint32_t block_size;
    uint32_t sub_hdr_size;
    uint32_t bitmap_blocks;
    uint32_t max_mapnr;
    uint32_t total_ram_blocks;
    uint32_t device_blocks;
    uint32_t written_blocks;
    uint32_t current_cpu;
    uint32_t nr_cpus;
};
static_assert(sizeof(DiskDumpHeader32) == 452);
static_assert(offsetof(DiskDumpHeader32, status) == 412 &&
              offsetof(DiskDumpHeader32, nr_cpus) == 448);

struct __attribute__((packed)) DiskDumpHeader64 {
    char signature[8];
    uint32_t header_version;
    NewUtsname utsname;
    char timestamp[22];
    uint32_t status;
    uint32_t block_size;
    uint32_t sub_hdr_size;
    uint32_t bitmap_blocks;
    uint32_t max_mapnr;
    uint32_t total_ram_blocks;
    uint32_t device_blocks;
    uint32_t written_blocks;
    uint32_t current_cpu;
    uint32_t nr_cpus;
};
static_assert(sizeof(DiskDumpHeader64) == 464);
static_assert(offsetof(DiskDumpHeader64, status) == 424 &&
              offsetof(DiskDumpHeader64, nr_cpus) == 460);

struct __attribute__((packed)) KdumpSubHeader32 {
    uint32_t phys_base;
    uint32_t dump_level;
    uint32_t split;
    uint32_t start_pfn;
    uint32_t end_pfn;
    uint64_t offset_vmcoreinfo;
    uint32_t size_vmcoreinfo;
    uint64_t offset_note;
    uint32_t note_size;
    uint64_t offset_eraseinfo;
    uint32_t size_eraseinfo;
    uint64_t start_pfn_64;
    uint64_t end_pfn_64;
    uint64_t max_mapnr_64;
};
static_assert(sizeof(KdumpSubHeader32) == 80);
static_assert(offsetof(KdumpSubHeader32, offset_note) == 32 &&
              offsetof(KdumpSubHeader32, max_mapnr_64) == 72);

struct __attribute__((packed)) KdumpSubHeader64 {
    uint64_t phys_base;
    uint32_t dump_level;
    uint32_t split;
    uint64_t start_pfn;
    uint64_t end_pfn;
    uint64_t offset_vmcoreinfo;
    uint64_t size_vmcoreinfo;
    uint64_t offset_note;
    uint64_t note_size;
    uint64_t offset_eraseinfo;
    uint64_t size_eraseinfo;
    uint64_t start_pfn_64;
    uint64_t end_pfn_64;
    uint64_t max_mapnr_64;
};
static_assert(sizeof(KdumpSubHeader64) == 104);

struct __attribute__((packed)) PageDescriptor {
    uint64_t offset;
    uint32_t size;
    uint32_t flags;
    uint64_t page_flags;
};
static_assert(sizeof(PageDescriptor) == 24);

struct __attribute__((packed)) MakedumpfileDataHeader {
    int64_t offset;
    int64_t buf_size;
};
static_assert(sizeof(MakedumpfileDataHeader) == 16);

// A write-behind buffer for one region of the layout.
struct DataCache {
    DumpState *state = nullptr;
    uint8_t *buf = nullptr;
    size_t buf_size = 0;
    size_t data_size = 0;
    int64_t offset = 0;
};

int write_buffer(DumpState *s, int64_t offset, const void *buf, size_t size)
{
    if (!s->kdump_raw) {
        MakedumpfileDataHeader dh = {int64_t(__builtin_bswap64(uint64_t(offset))),
                                     int64_t(__builtin_bswap64(uint64_t(size)))};
        if (dump_write_fd(s, &dh, sizeof(dh)) < 0) {
            return -1;
        }
    } else if (lseek(s->fd, offset, SEEK_SET) < 0) {
        return -1;
    }
    return dump_write_fd(s, buf, size) < 0 ? -1 : 0;
}

void cache_init(DataCache *dc, DumpState *s, int64_t offset)
{
    dc->state = s;
    dc->buf_size = 4 * size_t(s->dump_info.page_size);
    dc->buf = static_cast<uint8_t *>(g_malloc0(dc->buf_size));
    dc->data_size = 0;
    dc->offset = offset;
}

void cache_free(DataCache *dc)
{
    g_free(dc->buf);
    dc->buf = nullptr;
}

int write_cache(DataCache *dc, const void *buf, size_t size, bool sync)
{
    assert(size <= dc->buf_size);
    if ((!sync && dc->data_size + size > dc->buf_size) || (sync && dc->data_size > 0)) {
        if (write_buffer(dc->state, dc->offset, dc->buf, dc->data_size) < 0) {
            return -1;
        }
        dc->offset += int64_t(dc->data_size);
        dc->data_size = 0;
    }
    if (!sync) {
        memcpy(dc->buf + dc->data_size, buf, size);
        dc->data_size += size;
    }
    return 0;
}

int buf_write_note(const void *buf, size_t size, void *opaque)
{
    DumpState *s = static_cast<DumpState *>(opaque);
    if (s->note_buf_offset + size > size_t(s->note_size)) {
        return -1;
    }
    memcpy(s->note_buf + s->note_buf_offset, buf, size);
    s->note_buf_offset += size;
    return 0;
}

// The descriptor of a guest note named "VMCOREINFO", as an offset and size
// in the file; both 0 for any other note.
void vmcoreinfo_location(const DumpState *s, uint64_t offset_note, uint64_t *offset,
                         uint64_t *size)
{
    *offset = *size = 0;
    if (!s->guest_note) {
        return;
    }
    uint32_t namesz;
    uint32_t descsz;
    memcpy(&namesz, s->guest_note, 4);
    memcpy(&descsz, s->guest_note + 4, 4);
    namesz = cpu_to_dump32(s, namesz);
    descsz = cpu_to_dump32(s, descsz);
    const char name[] = "VMCOREINFO";
    if (namesz != sizeof(name) || memcmp(s->guest_note + 12, name, sizeof(name)) != 0) {
        return;
    }
    *offset = offset_note + uint64_t(s->note_size) - s->guest_note_size + 12 + ROUND_UP(namesz, 4);
    *size = descsz;
}

bool write_notes(DumpState *s, uint64_t offset_note, Error **errp)
{
    s->note_buf = static_cast<uint8_t *>(g_malloc0(size_t(s->note_size)));
    s->note_buf_offset = 0;
    Error *local_err = nullptr;
    bool ok = dump_write_all_notes(s, buf_write_note, s, &local_err);
    if (ok && write_buffer(s, int64_t(offset_note), s->note_buf, size_t(s->note_size)) < 0) {
        error_setg(&local_err, "dump: failed to write notes");
        ok = false;
    }
    g_free(s->note_buf);
    s->note_buf = nullptr;
    error_propagate(errp, local_err);
    return ok;
}

template <typename Header, typename SubHeader>
void write_dump_header(DumpState *s, Error **errp)
{
    uint32_t block_size = s->dump_info.page_size;
    Header dh = {};
    memcpy(dh.signature, kKdumpSignature, sizeof(dh.signature));
    dh.header_version = cpu_to_dump32(s, kHeaderVersion);
    strcpy(dh.utsname.machine, "Unknown");
    dh.status = cpu_to_dump32(s, (s->flag_compress & 1) ? kCompressedZlib : 0);
    dh.block_size = cpu_to_dump32(s, block_size);
    uint32_t sub_hdr_size =
        uint32_t(DIV_ROUND_UP(sizeof(SubHeader) + uint64_t(s->note_size), block_size));
    dh.sub_hdr_size = cpu_to_dump32(s, sub_hdr_size);
    uint32_t bitmap_blocks = uint32_t(2 * DIV_ROUND_UP(s->len_dump_bitmap, block_size));
    dh.bitmap_blocks = cpu_to_dump32(s, bitmap_blocks);
    dh.max_mapnr = cpu_to_dump32(s, uint32_t(MIN(s->max_mapnr, uint64_t(UINT32_MAX))));
    dh.nr_cpus = cpu_to_dump32(s, s->nr_cpus);
    if (write_buffer(s, 0, &dh, sizeof(dh)) < 0) {
        error_setg(errp, "dump: failed to write disk dump header");
        return;
    }

    SubHeader kh = {};
    uint64_t offset_note = block_size + sizeof(SubHeader);
    uint64_t offset_vmcoreinfo;
    uint64_t size_vmcoreinfo;
    vmcoreinfo_location(s, offset_note, &offset_vmcoreinfo, &size_vmcoreinfo);
    kh.phys_base = decltype(kh.phys_base)(s->dump_info.phys_base);
    kh.dump_level = cpu_to_dump32(s, 1);
    kh.offset_vmcoreinfo = cpu_to_dump64(s, offset_vmcoreinfo);
    kh.size_vmcoreinfo = decltype(kh.size_vmcoreinfo)(size_vmcoreinfo);
    kh.offset_note = cpu_to_dump64(s, offset_note);
    kh.note_size = decltype(kh.note_size)(s->note_size);
    kh.max_mapnr_64 = cpu_to_dump64(s, s->max_mapnr);
    if (write_buffer(s, block_size, &kh, sizeof(kh)) < 0) {
        error_setg(errp, "dump: failed to write kdump sub header");
        return;
    }
    if (!write_notes(s, offset_note, errp)) {
        return;
    }
    s->offset_dump_bitmap = int64_t(block_size) * (1 + sub_hdr_size);
    s->offset_page = int64_t(block_size) * (1 + sub_hdr_size + bitmap_blocks);
}

// Walks the RAM blocks frame by frame.  A frame that lies whole in one
// block is returned as a pointer into it; one that blocks cover only in
// part is assembled in PAGEBUF (when given).
struct PageCursor {
    GuestPhysBlock *block = nullptr;
    uint64_t pfn = 0;
    bool started = false;
};

bool get_next_page(PageCursor *c, uint64_t *pfnptr, uint8_t **bufptr, uint8_t *pagebuf,
                   DumpState *s)
{
    uint64_t page = s->dump_info.page_size;
    if (!c->started) {
        c->block = ZTAILQ_FIRST(&s->guest_phys_blocks.head);
        assert(c->block);
        c->pfn = c->block->target_start / page;
        c->started = true;
    } else {
        c->pfn++;
    }
    while (c->block && c->block->target_end <= c->pfn * page) {
        c->block = ZTAILQ_NEXT(c->block, next);
        if (c->block && c->block->target_start / page > c->pfn) {
            c->pfn = c->block->target_start / page;
        }
    }
    if (!c->block) {
        return false;
    }
    uint64_t start = c->pfn * page;
    uint64_t end = start + page;
    *pfnptr = c->pfn;
    if (c->block->target_start <= start && c->block->target_end >= end) {
        if (bufptr) {
            *bufptr = c->block->host_addr + (start - c->block->target_start);
        }
        return true;
    }
    if (pagebuf) {
        memset(pagebuf, 0, page);
        for (GuestPhysBlock *b = c->block; b && b->target_start < end; b = ZTAILQ_NEXT(b, next)) {
            uint64_t from = MAX(start, uint64_t(b->target_start));
            uint64_t to = MIN(end, uint64_t(b->target_end));
            if (from < to) {
                memcpy(pagebuf + (from - start), b->host_addr + (from - b->target_start),
                       to - from);
            }
        }
    }
    if (bufptr) {
        *bufptr = pagebuf;
    }
    return true;
}

int set_dump_bitmap(uint64_t last_pfn, uint64_t pfn, bool value, uint8_t *buf, DumpState *s)
{
    uint64_t block_size = s->dump_info.page_size;
    uint64_t bits_per_chunk = 8 * block_size;
    assert(last_pfn <= pfn);
    uint64_t old_offset = block_size * (last_pfn / bits_per_chunk);
    uint64_t new_offset = block_size * (pfn / bits_per_chunk);
    while (old_offset < new_offset) {
        if (write_buffer(s, s->offset_dump_bitmap + int64_t(old_offset), buf, block_size) < 0 ||
            write_buffer(s, s->offset_dump_bitmap + int64_t(s->len_dump_bitmap + old_offset),
                         buf, block_size) < 0) {
            return -1;
        }
        memset(buf, 0, block_size);
        old_offset += block_size;
    }
    uint64_t byte = (pfn % bits_per_chunk) / 8;
    uint8_t bit = uint8_t(1u << (pfn % 8));
    buf[byte] = value ? (buf[byte] | bit) : (buf[byte] & ~bit);
    return 0;
}

void write_dump_bitmap(DumpState *s, Error **errp)
{
    size_t block_size = s->dump_info.page_size;
    g_autofree uint8_t *chunk = static_cast<uint8_t *>(g_malloc0(block_size));
    PageCursor cursor;
    uint64_t pfn = 0;
    uint64_t last_pfn = 0;
    int64_t count = 0;
    while (get_next_page(&cursor, &pfn, nullptr, nullptr, s)) {
        if (set_dump_bitmap(last_pfn, pfn, true, chunk, s) < 0) {
            error_setg(errp, "dump: failed to set dump_bitmap");
            return;
        }
        last_pfn = pfn;
        count++;
    }
    if (count && set_dump_bitmap(last_pfn, last_pfn + 8 * block_size, false, chunk, s) < 0) {
        error_setg(errp, "dump: failed to sync dump_bitmap");
        return;
    }
    s->num_dumpable = count;
}

void write_dump_pages(DumpState *s, Error **errp)
{
    size_t block_size = s->dump_info.page_size;
    DataCache desc_cache;
    DataCache data_cache;
    cache_init(&desc_cache, s, s->offset_page);
    cache_init(&data_cache, s, s->offset_page + int64_t(sizeof(PageDescriptor)) * s->num_dumpable);
    uLong bound = compressBound(uLong(block_size));
    assert(bound != 0);
    g_autofree uint8_t *out = static_cast<uint8_t *>(g_malloc(bound));
    g_autofree uint8_t *pagebuf = static_cast<uint8_t *>(g_malloc0(block_size));
    g_autofree uint8_t *zero_page = static_cast<uint8_t *>(g_malloc0(block_size));
    int64_t offset_data = data_cache.offset;
    PageDescriptor pd_zero = {};
    PageCursor cursor;
    uint64_t pfn = 0;
    uint8_t *page = nullptr;

    pd_zero.size = cpu_to_dump32(s, uint32_t(block_size));
    pd_zero.offset = cpu_to_dump64(s, uint64_t(offset_data));
    if (write_cache(&data_cache, zero_page, block_size, false) < 0) {
        error_setg(errp, "dump: failed to write page data (zero page)");
        goto out;
    }
    offset_data += int64_t(block_size);

    while (get_next_page(&cursor, &pfn, &page, pagebuf, s)) {
        if (buffer_is_zero_ge256(page, block_size)) {
            if (write_cache(&desc_cache, &pd_zero, sizeof(pd_zero), false) < 0) {
                error_setg(errp, "dump: failed to write page desc");
                goto out;
            }
        } else {
            PageDescriptor pd = {};
            uLongf out_len = bound;
            const uint8_t *data = page;
            size_t size = block_size;
            if ((s->flag_compress & 1) &&
                compress2(out, &out_len, page, uLong(block_size), Z_BEST_SPEED) == Z_OK &&
                out_len < block_size) {
                data = out;
                size = out_len;
                pd.flags = cpu_to_dump32(s, kCompressedZlib);
            }
            if (write_cache(&data_cache, data, size, false) < 0) {
                error_setg(errp, "dump: failed to write page data");
                goto out;
            }
            pd.size = cpu_to_dump32(s, uint32_t(size));
            pd.offset = cpu_to_dump64(s, uint64_t(offset_data));
            offset_data += int64_t(size);
            if (write_cache(&desc_cache, &pd, sizeof(pd), false) < 0) {
                error_setg(errp, "dump: failed to write page desc");
                goto out;
            }
        }
        s->written_size.fetch_add(int64_t(block_size));
    }
    if (write_cache(&desc_cache, nullptr, 0, true) < 0) {
        error_setg(errp, "dump: failed to sync cache for page_desc");
        goto out;
    }
    if (write_cache(&data_cache, nullptr, 0, true) < 0) {
        error_setg(errp, "dump: failed to sync cache for page_data");
    }
out:
    cache_free(&desc_cache);
    cache_free(&data_cache);
}

} // namespace

void create_kdump_vmcore(DumpState *s, Error **errp)
{
    Error *local_err = nullptr;
    if (!s->kdump_raw) {
        g_autofree uint8_t *hdr = static_cast<uint8_t *>(g_malloc0(kFlatHeaderSize));
        memcpy(hdr, kFlatSignature, strlen(kFlatSignature));
        uint64_t one = __builtin_bswap64(1);
        memcpy(hdr + 16, &one, 8);
        memcpy(hdr + 24, &one, 8);
        if (dump_write_fd(s, hdr, kFlatHeaderSize) < 0) {
            error_setg(errp, "dump: failed to write start flat header");
            return;
        }
    }
    if (s->dump_info.d_class == DUMP_ELF_CLASS64) {
        write_dump_header<DiskDumpHeader64, KdumpSubHeader64>(s, &local_err);
    } else {
        write_dump_header<DiskDumpHeader32, KdumpSubHeader32>(s, &local_err);
    }
    if (!local_err) {
        write_dump_bitmap(s, &local_err);
    }
    if (!local_err) {
        write_dump_pages(s, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (!s->kdump_raw) {
        uint8_t end[sizeof(MakedumpfileDataHeader)];
        memset(end, 0xff, sizeof(end));
        if (dump_write_fd(s, end, sizeof(end)) < 0) {
            error_setg(errp, "dump: failed to write end flat header");
        }
    }
}
