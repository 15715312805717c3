// The other kernel-image readers: a.out, U-Boot images, gzip (raw inflate),
// EFI zboot (gzip or zstd payloads) and Intel HEX.  All input is untrusted:
// lengths from headers are checked against what the file holds before use.
#include "util/osdep.h"
#include "hw/loader.h"
#include "system/address-spaces.h"
#include "loader-internal.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

namespace
{

int open_image(const char *filename)
{
    return open(filename, O_RDONLY | O_CLOEXEC);
}

} // namespace

// ---- a.out ----

struct exec_header {
    uint32_t a_info, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};
static_assert(sizeof(exec_header) == 32);

#define OMAGIC 0407
#define NMAGIC 0410
#define ZMAGIC 0413
#define QMAGIC 0314

// Returns the number of bytes read from the file, or -1. The bss, symbol and relocation sizes in
// the header are not used, so max_sz bounds only what text and data take up.
ssize_t load_aout(const char *filename, hwaddr addr, int max_sz, bool big_endian,
                  hwaddr target_page_size)
{
    int fd = open_image(filename);
    if (fd < 0) {
        return -1;
    }
    exec_header e;
    ssize_t size = loader_read_full(fd, &e, sizeof(e));
    if (size != (ssize_t)sizeof(e)) {
        close(fd);
        return -1;
    }
    uint32_t *fields = &e.a_info;
    for (int i = 0; i < 8; i++) {
        fields[i] = big_endian ? GUINT32_FROM_BE(fields[i]) : GUINT32_FROM_LE(fields[i]);
    }

    // Widened to 64 bits before adding: 0xffffffff + 2 as 32-bit values would wrap to 1 and pass
    // the max_sz test below.
    uint64_t text = e.a_text, data = e.a_data;
    ssize_t ret = -1;
    off_t text_off;
    switch (e.a_info & 0xffff) {
    case ZMAGIC:
    case QMAGIC:
    case OMAGIC:
        // The text starts at 1024 for ZMAGIC, at 0 for QMAGIC, whose text includes the header, and
        // right after the 32-byte header for OMAGIC. Data follows text without a gap, so one read
        // covers both.
        text_off = (e.a_info & 0xffff) == ZMAGIC ? 1024 : (e.a_info & 0xffff) == QMAGIC ? 0 : 32;
        if (max_sz < 0 || text + data > (uint64_t)max_sz) {
            break;
        }
        if (lseek(fd, text_off, SEEK_SET) < 0) {
            break;
        }
        size = read_targphys(filename, fd, addr, text + data);
        // A read error gives -1, which becomes a huge unsigned value here. text + data stays below
        // 2^33, so an error cannot pass for a full read.
        if ((uint64_t)size == text + data) {
            ret = size;
        }
        break;
    case NMAGIC: {
        if (target_page_size == 0) {
            break;
        }
        // The data starts on a page boundary in memory, although it directly follows the text in
        // the file. With addr 0x10000, text 0x1234 and a page of 0x1000 it goes to 0x12000, and
        // the max_sz test counts the padding too.
        uint64_t data_addr = ROUND_UP_ANY(addr + text, target_page_size);
        if (max_sz < 0 || data_addr + data - addr > (uint64_t)max_sz || data_addr < addr) {
            break;
        }
        if (lseek(fd, 32, SEEK_SET) < 0) {
            break;
        }
        size = read_targphys(filename, fd, addr, text);
        if ((uint64_t)size != text) {
            break;
        }
        ssize_t size2 = read_targphys(filename, fd, data_addr, data);
        if ((uint64_t)size2 != data) {
            break;
        }
        ret = size + size2;
        break;
    }
    default:
        break;
    }
    close(fd);
    return ret;
}

// ---- gzip ----

#define ZALLOC_ALIGNMENT 16

// The product is taken in size_t so that two large factors do not wrap, then rounded up to a
// multiple of 16: 20 becomes 35 & ~15 = 32. g_malloc ends the program when memory runs out, so
// zlib does not see that failure.
static void *zalloc(void *, unsigned items, unsigned size)
{
    size_t n = (size_t)items * size;
    n = (n + ZALLOC_ALIGNMENT - 1) & ~(size_t)(ZALLOC_ALIGNMENT - 1);
    return g_malloc(n);
}

static void zfree(void *, void *addr)
{
    g_free(addr);
}

#define HEAD_CRC 2
#define EXTRA_FIELD 4
#define ORIG_NAME 8
#define COMMENT 0x10
#define RESERVED 0xe0
#define DEFLATED 8

// Returns the bytes written to dst, or -1. The header is parsed by hand only to find where the
// deflate data begins. The two magic bytes are not looked at; load_image_gzipped_buffer tests them
// before it calls.
ssize_t gunzip(void *dst, size_t dstlen, uint8_t *src, size_t srclen)
{
    if (srclen < 4) {
        puts("Error: gunzip out of data in header");
        return -1;
    }
    int flags = src[3];
    if (src[2] != DEFLATED || (flags & RESERVED) != 0) {
        puts("Error: Bad gzipped data");
        return -1;
    }
    // The fixed header is ten bytes. The optional parts follow it in the order of the tests below,
    // which must therefore stay in this order.
    size_t i = 10;
    if (flags & EXTRA_FIELD) {
        if (srclen < 12) {
            puts("Error: gunzip out of data in header");
            return -1;
        }
        // The length is two bytes, low byte first, and does not count itself: 04 01 means 260, so
        // i becomes 272. That may lie past srclen; the string loops test i before they read, and
        // the check after them refuses it.
        i = 12 + src[10] + (src[11] << 8);
    }
    if (flags & ORIG_NAME) {
        while (i < srclen && src[i++] != 0) {
        }
    }
    if (flags & COMMENT) {
        while (i < srclen && src[i++] != 0) {
        }
    }
    if (flags & HEAD_CRC) {
        i += 2;
    }
    if (i >= srclen) {
        puts("Error: gunzip out of data in header");
        return -1;
    }

    z_stream s = {};
    s.zalloc = zalloc;
    s.zfree = zfree;
    // Negative window bits make zlib expect bare deflate data without a wrapper, which is why the
    // header had to be stepped over first.
    int r = inflateInit2(&s, -MAX_WBITS);
    if (r != Z_OK) {
        printf("Error: inflateInit2() returned %d\n", r);
        return -1;
    }
    s.next_in = src + i;
    s.avail_in = MIN(srclen - i, (size_t)UINT_MAX);
    s.next_out = static_cast<Bytef *>(dst);
    s.avail_out = MIN(dstlen, (size_t)UINT_MAX);
    // The whole stream has to fit in one call. With Z_FINISH, zlib returns Z_BUF_ERROR when input
    // or output space runs out before the stream ends, so a payload larger than dstlen is an error
    // and not a partial result.
    r = inflate(&s, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END) {
        printf("Error: inflate() returned %d\n", r);
        inflateEnd(&s);
        return -1;
    }
    ssize_t dstbytes = s.next_out - static_cast<unsigned char *>(dst);
    inflateEnd(&s);
    return dstbytes;
}

// On success *buffer gets a new block, which the caller frees with g_free, and its length is
// returned; otherwise *buffer is not written. A file that lacks the gzip magic gives -1 without a
// message, so a caller can try another format.
ssize_t load_image_gzipped_buffer(const char *filename, uint64_t max_sz, uint8_t **buffer)
{
    gchar *compressed = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(filename, &compressed, &len, nullptr)) {
        return -1;
    }
    uint8_t *c = reinterpret_cast<uint8_t *>(compressed);
    ssize_t ret = -1;
    if (len >= 2 && c[0] == 0x1f && c[1] == 0x8b) {
        max_sz = MIN(max_sz, (uint64_t)LOAD_IMAGE_MAX_GUNZIP_BYTES);
        uint8_t *data = static_cast<uint8_t *>(g_malloc(max_sz));
        ssize_t bytes = gunzip(data, max_sz, c, len);
        if (bytes < 0) {
            fprintf(stderr, "%s: unable to decompress gzipped kernel file\n", filename);
            g_free(data);
        } else {
            *buffer = static_cast<uint8_t *>(g_realloc(data, bytes));
            ret = bytes;
        }
    }
    g_free(compressed);
    return ret;
}

// ---- EFI zboot ----

struct [[gnu::packed]] linux_efi_zboot_header {
    uint8_t msdos_magic[2];
    uint8_t reserved0[2];
    uint8_t zimg[4];
    uint32_t payload_offset;
    uint32_t payload_size;
    uint32_t reserved1[2];
    char compression_type[32];
    uint8_t linux_magic[4];
    uint32_t pe_header_offset;
};
static_assert(sizeof(linux_efi_zboot_header) == 64);

// A buffer without the expected magic values gives 0 and is left alone, so other kernel images can
// be passed in. On -1 the old buffer still belongs to the caller. On success it is freed and
// replaced, so it must come from a GLib allocation, and pointers into it are dead afterwards.
ssize_t unpack_efi_zboot_image(uint8_t **buffer, ssize_t *size)
{
    const linux_efi_zboot_header *header =
        reinterpret_cast<const linux_efi_zboot_header *>(*buffer);
    static const uint8_t linux_magic[] = {0xcd, 0x23, 0x82, 0x81};

    if (*size < (ssize_t)sizeof(*header) || memcmp(header->msdos_magic, "MZ", 2) != 0 ||
        memcmp(header->zimg, "zimg", 4) != 0 || memcmp(header->linux_magic, linux_magic, 4) != 0) {
        return 0;
    }
    // Read as signed so that values from 0x80000000 up turn negative and are refused. The sum is
    // then taken in 64 bits, where it cannot wrap.
    int32_t ploff = (int32_t)GUINT32_FROM_LE(header->payload_offset);
    int32_t plsize = (int32_t)GUINT32_FROM_LE(header->payload_size);
    if (ploff < 0 || plsize < 0 || (int64_t)ploff + plsize > *size) {
        fprintf(stderr, "unable to handle corrupt EFI zboot image\n");
        return -1;
    }

    const size_t out_max = LOAD_IMAGE_MAX_GUNZIP_BYTES;
    uint8_t *data = nullptr;
    ssize_t bytes = -1;
    // The nul after the four letters must match as well, so a longer name that merely begins with
    // them is not taken.
    if (!strncmp(header->compression_type, "gzip", 4) && header->compression_type[4] == 0) {
        data = static_cast<uint8_t *>(g_malloc(out_max));
        bytes = gunzip(data, out_max, *buffer + ploff, plsize);
    } else if (!strncmp(header->compression_type, "zstd", 4) && header->compression_type[4] == 0) {
        data = static_cast<uint8_t *>(g_malloc(out_max));
        size_t r = ZSTD_decompress(data, out_max, *buffer + ploff, plsize);
        bytes = ZSTD_isError(r) ? -1 : (ssize_t)r;
    } else {
        // The type may fill its 32 bytes without a nul; the precision of 31 keeps the print inside
        // the field.
        fprintf(stderr, "unable to handle EFI zboot image with \"%.*s\" compression\n",
                (int)sizeof(header->compression_type) - 1, header->compression_type);
        return -1;
    }
    if (bytes < 0) {
        fprintf(stderr, "failed to decompress EFI zboot image\n");
        g_free(data);
        return -1;
    }
    g_free(*buffer);
    *buffer = static_cast<uint8_t *>(g_realloc(data, bytes));
    *size = bytes;
    return bytes;
}

// ---- U-Boot images ----

#define IH_MAGIC 0x27051956
#define IH_NMLEN 32
#define IH_OS_LINUX 5
#define IH_OS_VXWORKS 14
#define IH_ARCH_PPC 7
#define IH_ARCH_ARM64 22
#define IH_ARCH_RISCV 26
#define IH_TYPE_KERNEL 2
#define IH_TYPE_RAMDISK 3
#define IH_TYPE_KERNEL_NOLOAD 14
#define IH_COMP_NONE 0
#define IH_COMP_GZIP 1
#define UBOOT_MAX_GUNZIP_BYTES (64 << 20)

struct uboot_image_header_t {
    uint32_t ih_magic, ih_hcrc, ih_time, ih_size, ih_load, ih_ep, ih_dcrc;
    uint8_t ih_os, ih_arch, ih_type, ih_comp;
    uint8_t ih_name[IH_NMLEN];
};
static_assert(sizeof(uboot_image_header_t) == 64);

// Returns the size of the ROM it adds, counted after unpacking, or -1. The outputs ep, loadaddr
// and is_linux are set before the payload is read, so they may have changed even when the result
// is -1.
static ssize_t load_uboot_image(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                                uint8_t image_type, uint64_t (*translate_fn)(void *, uint64_t),
                                void *translate_opaque, AddressSpace *as)
{
    int fd = open_image(filename);
    if (fd < 0) {
        return -1;
    }
    uboot_image_header_t h;
    ssize_t ret = -1;
    uint8_t *data = nullptr;
    hwaddr address;
    if (loader_read_full(fd, &h, sizeof(h)) != (ssize_t)sizeof(h)) {
        goto out;
    }
    h.ih_magic = GUINT32_FROM_BE(h.ih_magic);
    h.ih_size = GUINT32_FROM_BE(h.ih_size);
    h.ih_load = GUINT32_FROM_BE(h.ih_load);
    h.ih_ep = GUINT32_FROM_BE(h.ih_ep);
    if (h.ih_magic != IH_MAGIC) {
        goto out;
    }
    if (h.ih_type != image_type) {
        if (!(image_type == IH_TYPE_KERNEL && h.ih_type == IH_TYPE_KERNEL_NOLOAD)) {
            fprintf(stderr, "Wrong image type %d, expected %d\n", h.ih_type, image_type);
            goto out;
        }
    }

    switch (h.ih_type) {
    case IH_TYPE_KERNEL_NOLOAD:
        // This kind of image needs an address from the caller; -1 is the caller's way of saying
        // that it has none.
        if (!loadaddr || *loadaddr == (hwaddr)-1) {
            fprintf(stderr, "this image format (kernel_noload) cannot be loaded on this "
                            "machine type");
            goto out;
        }
        // The image lands behind room for its 64-byte header, and ih_ep is an offset from there:
        // with *loadaddr 0x80000 and ih_ep 0x10 it is loaded at 0x80040 and entered at 0x80050.
        h.ih_load = *loadaddr + sizeof(h);
        h.ih_ep += h.ih_load;
        [[fallthrough]];
    case IH_TYPE_KERNEL:
        // Only the ROM's address goes through translate_fn; *loadaddr and *ep are handed back
        // untranslated.
        address = translate_fn ? translate_fn(translate_opaque, h.ih_load) : h.ih_load;
        if (loadaddr) {
            *loadaddr = h.ih_load;
        }
        if (h.ih_comp != IH_COMP_NONE && h.ih_comp != IH_COMP_GZIP) {
            fprintf(stderr, "Unable to load u-boot images with compression type %d\n", h.ih_comp);
            goto out;
        }
        if (ep) {
            *ep = h.ih_ep;
        }
        if (is_linux) {
            *is_linux = h.ih_os == IH_OS_LINUX ||
                        (h.ih_os == IH_OS_VXWORKS &&
                         (h.ih_arch == IH_ARCH_PPC || h.ih_arch == IH_ARCH_ARM64 ||
                          h.ih_arch == IH_ARCH_RISCV));
        }
        break;
    // The load address in the header is ignored in favour of the caller's, so loadaddr must not be
    // null here. load_ramdisk_as passes the address of its own parameter.
    case IH_TYPE_RAMDISK:
        address = *loadaddr;
        h.ih_comp = IH_COMP_NONE; // ramdisks are loaded as they are
        break;
    default:
        fprintf(stderr, "Wrong image type %d, expected %d\n", h.ih_type, image_type);
        goto out;
    }

    // The payload must be in the file before it is given memory.
    if (lseek(fd, 0, SEEK_END) < (off_t)(sizeof(h) + (uint64_t)h.ih_size) ||
        lseek(fd, sizeof(h), SEEK_SET) != (off_t)sizeof(h)) {
        fprintf(stderr, "Error reading file\n");
        goto out;
    }
    data = static_cast<uint8_t *>(g_malloc(h.ih_size ? h.ih_size : 1));
    if (loader_read_full(fd, data, h.ih_size) != (ssize_t)h.ih_size) {
        fprintf(stderr, "Error reading file\n");
        goto out;
    }
    ret = h.ih_size;
    if (h.ih_comp == IH_COMP_GZIP) {
        uint8_t *compressed = data;
        data = static_cast<uint8_t *>(g_malloc(UBOOT_MAX_GUNZIP_BYTES));
        ret = gunzip(data, UBOOT_MAX_GUNZIP_BYTES, compressed, h.ih_size);
        g_free(compressed);
        if (ret < 0) {
            fprintf(stderr, "Unable to decompress gzipped image!\n");
            goto out;
        }
    }
    rom_add_blob_fixed_as(filename, data, ret, address, as);

// Success passes through here too. data is null until the payload buffer exists, which g_free
// accepts.
out:
    g_free(data);
    close(fd);
    return ret;
}

// For a noload kernel *loadaddr is an input as well and must be set before the call; for an
// ordinary kernel it is only written and may be null.
ssize_t load_uimage_as(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                       uint64_t (*translate_fn)(void *, uint64_t), void *translate_opaque,
                       AddressSpace *as)
{
    return load_uboot_image(filename, ep, loadaddr, is_linux, IH_TYPE_KERNEL, translate_fn,
                            translate_opaque, as);
}

ssize_t load_uimage(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                    uint64_t (*translate_fn)(void *, uint64_t), void *translate_opaque)
{
    return load_uimage_as(filename, ep, loadaddr, is_linux, translate_fn, translate_opaque,
                          nullptr);
}

ssize_t load_ramdisk_as(const char *filename, hwaddr addr, uint64_t max_sz, AddressSpace *as)
{
    (void)max_sz;
    return load_uboot_image(filename, nullptr, &addr, nullptr, IH_TYPE_RAMDISK, nullptr, nullptr,
                            as);
}

ssize_t load_ramdisk(const char *filename, hwaddr addr, uint64_t max_sz)
{
    return load_ramdisk_as(filename, addr, max_sz, nullptr);
}

// ---- Intel HEX ----

namespace
{

enum HexRecord {
    DATA_RECORD = 0,
    EOF_RECORD = 1,
    EXT_SEG_ADDR_RECORD = 2,
    START_SEG_ADDR_RECORD = 3,
    EXT_LINEAR_ADDR_RECORD = 4,
    START_LINEAR_ADDR_RECORD = 5,
};

struct HexLine {
    uint8_t byte_count = 0;
    uint16_t address = 0;
    uint8_t record_type = 0;
    uint8_t data[255] = {};
    uint8_t checksum = 0;
};

// State carried from record to record. Data records with adjoining addresses are gathered in
// bin_buf and become one ROM, instead of one ROM for each line of the file.
struct HexParser {
    const char *filename = nullptr;
    HexLine line;
    uint8_t *bin_buf = nullptr;
    // Written only by the start address records; without one the caller's value stays as it was.
    hwaddr *start_addr = nullptr;
    int total_size = 0;
    // The address just after the last data byte. Its upper 16 bits also serve as the base of the
    // next data record.
    uint32_t next_address_to_write = 0;
    uint32_t current_address = 0;
    uint32_t current_rom_index = 0;
    uint32_t rom_start_address = 0;
    AddressSpace *as = nullptr;
    bool complete = false;
};

// Has to run before the address jumps, since a ROM is one unbroken range. An empty block adds
// nothing, as when an address record comes first in the file.
void hex_flush_block(HexParser *p)
{
    if (p->current_rom_index) {
        rom_add_blob_fixed_as(p->filename, p->bin_buf, p->current_rom_index, p->rom_start_address,
                              p->as);
    }
    p->current_rom_index = 0;
}

// Handles one complete record; false on a malformed one.
bool hex_record(HexParser *p, unsigned digits, uint8_t sum)
{
    HexLine *l = &p->line;
    // Count, address, type and checksum make up the ten digits. sum includes the checksum, so a
    // good record comes to zero modulo 256: :020000021000EC has 14 = 10 + 2 * 2 digits, and 02 +
    // 02 + 10 + EC is 0x100.
    if (digits != 10u + 2u * l->byte_count || sum != 0) {
        return false;
    }
    switch (l->record_type) {
    case DATA_RECORD:
        // A record holds only the low 16 address bits. After 16 bytes at 0x100 the next address is
        // 0x110, so a record at 0x110 extends the block, while one at 0x200 flushes it and starts
        // another.
        p->current_address = (p->next_address_to_write & 0xffff0000) | l->address;
        if (p->current_address != p->next_address_to_write) {
            hex_flush_block(p);
            p->rom_start_address = p->current_address;
        }
        // This stays inside bin_buf, which is as large as the hex text: each data byte took two
        // characters of it.
        memcpy(p->bin_buf + p->current_rom_index, l->data, l->byte_count);
        p->current_rom_index += l->byte_count;
        p->total_size += l->byte_count;
        p->next_address_to_write = p->current_address + l->byte_count;
        return true;
    case EOF_RECORD:
        hex_flush_block(p);
        p->complete = true;
        return true;
    case EXT_SEG_ADDR_RECORD:
    case EXT_LINEAR_ADDR_RECORD:
        if (l->byte_count != 2 && l->address != 0) {
            return false;
        }
        hex_flush_block(p);
        // The segment form is a 16-bit value times 16, so 10 00 gives 0x10000. The linear form
        // belongs in the upper half and needs twelve more places: 08 00 gives 0x8000, then
        // 0x08000000.
        p->next_address_to_write = (l->data[0] << 12) | (l->data[1] << 4);
        if (l->record_type == EXT_LINEAR_ADDR_RECORD) {
            p->next_address_to_write <<= 12;
        }
        p->rom_start_address = p->next_address_to_write;
        return true;
    case START_SEG_ADDR_RECORD:
        if (l->byte_count != 4 && l->address != 0) {
            return false;
        }
        *p->start_addr = (((l->data[0] << 8) | l->data[1]) << 4) + ((l->data[2] << 8) | l->data[3]);
        return true;
    // The 32-bit value is sign-extended, so 0x80000000 becomes 0xffffffff80000000.
    case START_LINEAR_ADDR_RECORD:
        if (l->byte_count != 4 && l->address != 0) {
            return false;
        }
        *p->start_addr = (hwaddr)(int64_t)(int32_t)((uint32_t)l->data[0] << 24 | l->data[1] << 16 |
                                                    l->data[2] << 8 | l->data[3]);
        return true;
    default:
        return false;
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int parse_hex_blob(const char *filename, hwaddr *addr, const uint8_t *hex_blob,
                   size_t hex_blob_size, AddressSpace *as)
{
    HexParser parser = {};
    parser.filename = filename;
    parser.bin_buf = static_cast<uint8_t *>(g_malloc(hex_blob_size ? hex_blob_size : 1));
    parser.start_addr = addr;
    parser.as = as;

    bool in_record = false;
    unsigned digits = 0;
    uint8_t sum = 0;
    uint8_t byte = 0;
    int ret = -1;
    // Blocks flushed before an error is met are already in the ROM list; the transaction takes
    // them out again if ret is still -1 at the end.
    rom_transaction_begin();
    for (size_t i = 0; i < hex_blob_size && !parser.complete; i++) {
        char c = hex_blob[i];
        if (c == '\r' || c == '\n') {
            if (in_record && !hex_record(&parser, digits, sum)) {
                goto out;
            }
            in_record = false;
            continue;
        }
        if (c == ':') {
            parser.line = HexLine();
            in_record = true;
            digits = 0;
            continue;
        }
        if (g_ascii_isspace(c)) {
            continue;
        }
        int v = hex_value(c);
        if (v < 0 || !in_record) {
            goto out;
        }
        // The high digit comes first. Two shifts push the previous value out of the eight bits, so
        // byte needs no reset: A and then 7 give 0xA7.
        byte = (byte << 4) | v;
        digits++;
        if (digits % 2) {
            continue;
        }
        // A whole byte: place it by its digit position.
        sum += byte;
        HexLine *l = &parser.line;
        // With a byte_count of 2, idx 0 is the count, 1 and 2 the address, 3 the type, 4 and 5
        // data, 6 the checksum, and 7 an error.
        unsigned idx = digits / 2 - 1;
        if (idx == 0) {
            l->byte_count = byte;
        } else if (idx <= 2) {
            l->address = (l->address << 8) | byte;
        } else if (idx == 3) {
            l->record_type = byte;
        } else if (idx < 4u + l->byte_count) {
            l->data[idx - 4] = byte;
        } else if (idx == 4u + l->byte_count) {
            l->checksum = byte;
        } else {
            goto out;
        }
    }
    ret = parser.total_size;
out:
    rom_transaction_end(ret >= 0);
    g_free(parser.bin_buf);
    return ret;
}

} // namespace

ssize_t load_targphys_hex_as(const char *filename, hwaddr *entry, AddressSpace *as)
{
    gchar *hex_blob = nullptr;
    gsize hex_blob_size = 0;
    if (!g_file_get_contents(filename, &hex_blob, &hex_blob_size, nullptr)) {
        return -1;
    }
    // hex_record stores a start address without testing the pointer, so a caller that passes no
    // entry still needs a place to write.
    hwaddr dummy = 0;
    ssize_t total = parse_hex_blob(filename, entry ? entry : &dummy,
                                   reinterpret_cast<uint8_t *>(hex_blob), hex_blob_size, as);
    g_free(hex_blob);
    return total;
}
