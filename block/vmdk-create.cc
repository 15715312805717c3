// VMDK image creation: monolithicSparse, monolithicFlat,
// twoGbMaxExtentSparse, twoGbMaxExtentFlat and streamOptimized, from the
// structured creation options or the option list. One routine makes the
// extents through a callback that hands out the files (index 0 the
// descriptor or monolithic file, 1, 2, ... the extent files) and writes
// the descriptor last.
#include "util/osdep.h"
#include "block/vmdk.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-types-block-core.h"

using namespace vmdk;

namespace
{

using ExtentFn = BlockBackend *(*)(int64_t size, int idx, bool flat, bool split, bool compress,
                                   bool zeroed_grain, void *opaque, Error **errp);

// Prepares one extent file. A flat extent is only resized; a sparse one gets magic, header, one or
// two grain directories and room for the grain tables. The tables are not written: growing a file
// that was empty leaves them zero, which marks every grain as unallocated.
int coroutine_fn vmdk_init_extent(BlockBackend *blk, int64_t filesize, bool flat, bool compress,
                                  bool zeroed_grain, Error **errp)
{
    if (flat) {
        return blk_co_truncate(blk, filesize, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
    }
    uint8_t magic[4] = {'K', 'D', 'M', 'V'};
    // The magic is written apart from the header struct, which therefore goes to offset 4 below
    // and not to 0.
    int ret = blk_co_pwrite(blk, 0, sizeof(magic), magic, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "failed to write VMDK magic");
        return ret;
    }

    VMDK4Header header = {};
    header.version = compress ? 3 : zeroed_grain ? 2 : 1;
    header.flags = compress ? (VMDK4_FLAG_NL_DETECT | VMDK4_FLAG_COMPRESS | VMDK4_FLAG_MARKER)
                            : (VMDK4_FLAG_NL_DETECT | VMDK4_FLAG_RGD);
    if (zeroed_grain) {
        header.flags |= VMDK4_FLAG_ZERO_GRAIN;
    }
    header.compressAlgorithm = compress ? VMDK4_COMPRESSION_DEFLATE : 0;
    header.capacity = (uint64_t)filesize / BDRV_SECTOR_SIZE;
    // In sectors, so a grain is 64 KiB and a grain table of 512 entries maps 32 MiB.
    header.granularity = 128;
    header.num_gtes_per_gt = 512;
    // For 1 GiB: 16384 grains, 4 sectors per grain table, 32 tables, and 1 sector for a directory
    // of 32 four-byte entries.
    uint64_t grains = DIV_ROUND_UP((uint64_t)filesize / BDRV_SECTOR_SIZE, header.granularity);
    uint64_t gt_size = DIV_ROUND_UP(header.num_gtes_per_gt * sizeof(uint32_t), BDRV_SECTOR_SIZE);
    uint64_t gt_count = DIV_ROUND_UP(grains, header.num_gtes_per_gt);
    uint64_t gd_sectors = DIV_ROUND_UP(gt_count * sizeof(uint32_t), BDRV_SECTOR_SIZE);
    header.desc_offset = 1;
    header.desc_size = 20;
    // Offsets are in sectors. The 1 GiB example puts the backup directory at 1 + 20 = 21, the main
    // one at 21 + 1 + 128 = 150, and the data at 279 rounded up to 384. A compressed extent has no
    // backup: its directory takes sector 21 and data starts at 256.
    header.rgd_offset = compress ? 0 : header.desc_offset + header.desc_size;
    header.gd_offset = compress ? header.desc_offset + header.desc_size
                                : header.rgd_offset + gd_sectors + gt_size * gt_count;
    header.grain_offset =
        ROUND_UP(header.gd_offset + gd_sectors + gt_size * gt_count, header.granularity);
    // Line feed, space, carriage return, line feed: a transfer that rewrites line endings changes
    // these bytes, which lets a reader that honours VMDK4_FLAG_NL_DETECT notice the damage.
    header.check_bytes[0] = 0xa;
    header.check_bytes[1] = 0x20;
    header.check_bytes[2] = 0xd;
    header.check_bytes[3] = 0xa;
    // Directory entries are 32-bit sector numbers. Checking here keeps the cast in write_directory
    // from cutting off high bits.
    if (header.grain_offset + gt_size * gt_count > UINT32_MAX) {
        error_setg(errp, "Image size too large for the VMDK format");
        return -EFBIG;
    }

    ret = blk_co_pwrite(blk, sizeof(magic), sizeof(header), &header, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "failed to write VMDK header");
        return ret;
    }
    ret = blk_co_truncate(blk, (int64_t)(header.grain_offset << 9), false, PREALLOC_MODE_OFF,
                          (BdrvRequestFlags)0, errp);
    if (ret < 0) {
        return ret;
    }

    size_t gd_bytes = gd_sectors * BDRV_SECTOR_SIZE;
    // A zero-sized extent has no grain tables, so gd_bytes is 0. Asking for at least one byte
    // matters because g_try_malloc0(0) returns null, which would be taken for lack of memory.
    g_autofree uint32_t *gd_buf = static_cast<uint32_t *>(g_try_malloc0(gd_bytes ? gd_bytes : 1));
    if (!gd_buf) {
        error_setg(errp, "Could not allocate the VMDK grain directory");
        return -ENOMEM;
    }
    // Writes the directory at sector AT, pointing at the tables that follow it. In the 1 GiB
    // example the backup lists 22, 26, 30 and so on, the main one 151, 155, 159. Both calls share
    // gd_buf: each overwrites the same gt_count entries, and the padding behind them stays zero.
    auto write_directory = [&](uint64_t at, const char *what) {
        for (uint64_t i = 0, sector = at + gd_sectors; i < gt_count; i++, sector += gt_size) {
            gd_buf[i] = cpu_to_le32((uint32_t)sector);
        }
        int r = blk_co_pwrite(blk, (int64_t)(at * BDRV_SECTOR_SIZE), (int64_t)gd_bytes, gd_buf, 0);
        if (r < 0) {
            error_setg_errno(errp, -r, "%s", what);
        }
        return r;
    };
    if (header.rgd_offset) {
        ret = write_directory(header.rgd_offset, "failed to write VMDK backup grain directory");
        if (ret < 0) {
            return ret;
        }
    }
    ret = write_directory(header.gd_offset, "failed to write VMDK grain directory");
    return ret < 0 ? ret : 0;
}

// Returns a pointer into PATH, so the result lives only as long as PATH does. Storing bare names
// in the descriptor lets the image files be moved together to another directory.
const char *base_name(const char *path)
{
    const char *p = strrchr(path, '/');
    return p ? p + 1 : path;
}

// Validates the option mix, then obtains file 0 and keeps it open, because the descriptor needs
// the extent lines gathered on the way. Extent files are released as soon as their line is
// recorded. On failure the open backends are released, but files already created stay on disk.
int coroutine_fn vmdk_co_do_create(int64_t size, BlockdevVmdkSubformat subformat,
                                   BlockdevVmdkAdapterType adapter_type, const char *backing_file,
                                   const char *hw_version, const char *toolsversion, bool compat6,
                                   bool zeroed_grain, ExtentFn extent_fn, void *opaque,
                                   Error **errp)
{
    // The variables are declared up front because C++ does not let the goto exit jumps pass over
    // an initialised declaration in the same scope. Later ones sit in inner blocks for the same
    // reason.
    int ret = 0;
    BlockBackend *blk = nullptr;
    BlockBackend *extent_blk;
    uint32_t parent_cid = 0xffffffff;
    uint32_t number_heads = 16;
    int64_t extent_size;
    int64_t created_size = 0;
    int extent_idx;
    const char *desc_extent_line;
    g_autofree char *desc = nullptr;
    g_autofree char *parent_desc_line = g_strdup("");
    GString *ext_desc_lines = g_string_new(nullptr);
    bool flat = false, split = false, compress = false;

    // Both settings decide ddb.virtualHWVersion, so only one may be given. With neither, the
    // version becomes "4"; compat6 makes it "6".
    if (compat6 && hw_version) {
        error_setg(errp, "compat6 cannot be enabled with hwversion set");
        ret = -EINVAL;
        goto exit;
    }
    switch (subformat) {
    case BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICFLAT:
        flat = true;
        break;
    case BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTSPARSE:
        split = true;
        break;
    case BLOCKDEV_VMDK_SUBFORMAT_TWOGBMAXEXTENTFLAT:
        split = true;
        flat = true;
        break;
    case BLOCKDEV_VMDK_SUBFORMAT_STREAMOPTIMIZED:
        compress = true;
        break;
    default:
        break;
    }
    // A flat extent is plain data without grain tables, so it cannot mark a range as coming from a
    // parent, nor, in the next check, as a zeroed grain.
    if (flat && backing_file) {
        error_setg(errp, "Flat image can't have backing file");
        ret = -ENOTSUP;
        goto exit;
    }
    if (flat && zeroed_grain) {
        error_setg(errp, "Flat image can't enable zeroed grain");
        ret = -ENOTSUP;
        goto exit;
    }
    if (backing_file && !*backing_file) {
        error_setg(errp, "The backing file name is empty");
        ret = -EINVAL;
        goto exit;
    }

    // A split image uses extents of at most 2 GiB: 5 GiB becomes extents 1, 2 and 3 of 2, 2 and 1
    // GiB. Unsplit, one extent covers the whole size.
    extent_size = split ? 0x80000000LL : size;
    desc_extent_line = flat ? "RW %" PRId64 " FLAT \"%s\" 0\n" : "RW %" PRId64 " SPARSE \"%s\"\n";

    // In the monolithic sparse and stream-optimized cases file 0 is itself the extent, so
    // created_size already equals size and the loop below does not run. Otherwise file 0 holds
    // only the descriptor and is requested with size 0.
    if (!split && !flat) {
        created_size = extent_size;
    } else {
        created_size = 0;
    }
    blk = extent_fn(created_size, 0, flat, split, compress, zeroed_grain, opaque, errp);
    if (!blk) {
        ret = -EIO;
        goto exit;
    }
    if (!split && !flat) {
        g_string_append_printf(ext_desc_lines, desc_extent_line, DIV_ROUND_UP(created_size, 512),
                               base_name(blk_bs(blk)->filename));
    }

    if (backing_file) {
        Error *local = nullptr;
        // A relative backing name is resolved against the new image's own filename, which is why
        // file 0 has to be open by now.
        g_autofree char *full_backing = bdrv_get_full_backing_filename_from_filename(
            blk_bs(blk)->filename, backing_file, &local);
        if (local) {
            error_propagate(errp, local);
            ret = -ENOENT;
            goto exit;
        }
        assert(full_backing);
        BlockBackend *backing =
            blk_co_new_open(full_backing, nullptr, nullptr, BDRV_OPEN_NO_BACKING, errp);
        if (!backing) {
            ret = -EIO;
            goto exit;
        }
        if (strcmp(blk_bs(backing)->drv->format_name, "vmdk")) {
            error_setg(errp, "Invalid backing file format: %s. Must be vmdk",
                       blk_bs(backing)->drv->format_name);
            blk_co_unref(backing);
            ret = -EINVAL;
            goto exit;
        }
        ret = vmdk_read_cid(blk_bs(backing), 0, &parent_cid);
        blk_co_unref(backing);
        if (ret) {
            error_setg(errp, "Failed to read parent CID");
            goto exit;
        }
        g_free(parent_desc_line);
        // Records the name as the caller gave it, not the resolved path, so a relative reference
        // stays relative.
        parent_desc_line = g_strdup_printf("parentFileNameHint=\"%s\"", backing_file);
        if (strlen(parent_desc_line) > 4095) {
            parent_desc_line[4095] = '\0';
        }
    }

    extent_idx = 1;
    while (created_size < size) {
        int64_t cur_size = MIN(size - created_size, extent_size);
        extent_blk =
            extent_fn(cur_size, extent_idx, flat, split, compress, zeroed_grain, opaque, errp);
        if (!extent_blk) {
            ret = -EINVAL;
            goto exit;
        }
        // Extent lengths are recorded in 512-byte sectors; a full 2 GiB extent is listed as
        // 4194304.
        g_string_append_printf(ext_desc_lines, desc_extent_line, DIV_ROUND_UP(cur_size, 512),
                               base_name(blk_bs(extent_blk)->filename));
        blk_co_unref(extent_blk);
        created_size += cur_size;
        extent_idx++;
    }

    // Size -1 asks whether an extent exists beyond the last one used. vmdk_co_create_cb returns a
    // backend if the caller listed too many, vmdk_co_create_opts_cb returns null. Null is the good
    // outcome, so no error is collected.
    extent_blk = extent_fn(-1, extent_idx, flat, split, compress, zeroed_grain, opaque, nullptr);
    if (extent_blk) {
        blk_co_unref(extent_blk);
        error_setg(errp, "List of extents contains unused extents");
        ret = -EINVAL;
        goto exit;
    }

    if (adapter_type != BLOCKDEV_VMDK_ADAPTER_TYPE_IDE) {
        number_heads = 255;
    }
    if (!hw_version) {
        hw_version = compat6 ? "6" : "4";
    }
    if (!toolsversion) {
        toolsversion = "2147483647";
    }
    // parentCID stays ffffffff when there is no backing file, the format's mark for no parent.
    // Cylinders are rounded down: 1 GiB on IDE is 1073741824 / (16 * 63 * 512) = 2080.
    desc = g_strdup_printf(
        "# Disk DescriptorFile\n"
        "version=1\n"
        "CID=%" PRIx32 "\n"
        "parentCID=%" PRIx32 "\n"
        "createType=\"%s\"\n"
        "%s\n"
        "# Extent description\n"
        "%s"
        "\n"
        "# The Disk Data Base\n"
        "#DDB\n"
        "\n"
        "ddb.virtualHWVersion = \"%s\"\n"
        "ddb.geometry.cylinders = \"%" PRId64 "\"\n"
        "ddb.geometry.heads = \"%" PRIu32 "\"\n"
        "ddb.geometry.sectors = \"63\"\n"
        "ddb.adapterType = \"%s\"\n"
        "ddb.toolsVersion = \"%s\"\n",
        g_random_int(), parent_cid, zapi_enum_lookup(&BlockdevVmdkSubformat_lookup, subformat),
        parent_desc_line, ext_desc_lines->str, hw_version,
        size / (int64_t)(number_heads * 63 * BDRV_SECTOR_SIZE), number_heads,
        zapi_enum_lookup(&BlockdevVmdkAdapterType_lookup, adapter_type), toolsversion);
    {
        size_t desc_len = strlen(desc);
        bool embedded = !split && !flat;
        if (embedded && desc_len > DESC_SIZE) {
            // It would run past the embedded area into the directory.
            error_setg(errp, "The VMDK descriptor is too long for the embedded area");
            ret = -EINVAL;
            goto exit;
        }
        // 0x200 is sector 1, matching the desc_offset that vmdk_init_extent stored in the header.
        // A separate descriptor file starts at 0.
        ret = blk_co_pwrite(blk, embedded ? 0x200 : 0, (int64_t)desc_len, desc, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not write description");
            goto exit;
        }
        if (!embedded) {
            // For a split sparse image, file 0 went through vmdk_init_extent with size 0 and is
            // 128 sectors long, with a sparse header at its start. The text overwrites the
            // beginning, and this cut removes the rest.
            ret = blk_co_truncate(blk, (int64_t)desc_len, false, PREALLOC_MODE_OFF,
                                  (BdrvRequestFlags)0, errp);
            if (ret < 0) {
                goto exit;
            }
        }
    }
    ret = 0;
exit:
    if (blk) {
        blk_co_unref(blk);
    }
    g_string_free(ext_desc_lines, true);
    return ret;
}

// Carried through the opaque pointer to vmdk_co_create_opts_cb. The three strings are the pieces
// of the target filename; vmdk_co_create_opts frees them once creation has ended.
struct VMDKCreateOptsData {
    char *path;
    char *prefix;
    char *postfix;
    ZuvoOpts *opts;
};

// Makes up the name for file IDX, creates it, opens it and initialises it. The caller owns the
// returned backend.
BlockBackend *coroutine_fn vmdk_co_create_opts_cb(int64_t size, int idx, bool flat, bool split,
                                                  bool compress, bool zeroed_grain, void *opaque,
                                                  Error **errp)
{
    auto *data = static_cast<VMDKCreateOptsData *>(opaque);
    // Names are generated on demand here, so there can be no surplus extent to report.
    if (size == -1) {
        return nullptr;
    }
    g_autofree char *ext_filename = nullptr;
    if (idx == 0) {
        ext_filename = g_strdup_printf("%s%s%s", data->path, data->prefix, data->postfix);
    } else if (split) {
        // For "/images/disk.vmdk", extent 1 becomes "/images/disk-s001.vmdk" if sparse and
        // "/images/disk-f001.vmdk" if flat.
        ext_filename = g_strdup_printf("%s%s-%c%03d%s", data->path, data->prefix, flat ? 'f' : 's',
                                       idx, data->postfix);
    } else {
        // Only an unsplit flat image gets here, and its single extent spans the full size, so the
        // index cannot go past 1.
        assert(idx == 1);
        ext_filename = g_strdup_printf("%s%s-flat%s", data->path, data->prefix, data->postfix);
    }
    if (bdrv_co_create_file(ext_filename, data->opts, true, errp) < 0) {
        return nullptr;
    }
    // BDRV_OPEN_PROTOCOL opens the file as plain bytes, without probing for an image format that
    // is yet to be written.
    BlockBackend *blk =
        blk_co_new_open(ext_filename, nullptr, nullptr,
                        BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_PROTOCOL, errp);
    if (!blk) {
        return nullptr;
    }
    // The new file is still shorter than the header and directories, so writes past its end have
    // to be allowed before vmdk_init_extent runs.
    blk_set_allow_write_beyond_eof(blk, true);
    if (vmdk_init_extent(blk, size, flat, compress, zeroed_grain, errp) < 0) {
        blk_co_unref(blk);
        return nullptr;
    }
    return blk;
}

// Opens the node the caller named for file IDX: the file option for 0, otherwise entry IDX of the
// extents list, counted from 1. Nothing is created here, and the split flag is unused because no
// name has to be built.
BlockBackend *coroutine_fn vmdk_co_create_cb(int64_t size, int idx, bool flat, bool, bool compress,
                                             bool zeroed_grain, void *opaque, Error **errp)
{
    auto *opts = static_cast<BlockdevCreateOptionsVmdk *>(opaque);
    BlockdevRef *ref = nullptr;
    if (idx == 0) {
        ref = opts->file;
    } else {
        int i = 0;
        BlockdevRefList *list = opts->extents;
        for (; list; list = list->next) {
            if (++i == idx) {
                ref = list->value;
                break;
            }
        }
        if (!ref) {
            // The message counts from 0. With two extents listed and a third wanted, i stops at 2
            // and the text names [2].
            error_setg(errp, "Extent [%d] not specified", idx == 1 ? 0 : MAX(i, 1));
            return nullptr;
        }
    }
    BlockDriverState *bs = bdrv_co_open_blockdev_ref(ref, errp);
    if (!bs) {
        return nullptr;
    }
    BlockBackend *blk = blk_co_new_with_bs(
        bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    // Drops the reference taken by the open, on failure as well as success; from here on the new
    // backend alone keeps the node in use.
    bdrv_co_unref(bs);
    if (!blk) {
        return nullptr;
    }
    blk_set_allow_write_beyond_eof(blk, true);
    // A probe with size -1 must leave the node's contents untouched, so it skips initialisation.
    if (size != -1) {
        if (vmdk_init_extent(blk, size, flat, compress, zeroed_grain, errp) < 0) {
            blk_co_unref(blk);
            return nullptr;
        }
    }
    return blk;
}

// Splits FILENAME into its directory (through the last separator), the
// name before its last dot and the rest: 0 or -EINVAL.
int split_filename(const char *filename, char **path, char **prefix, char **postfix, Error **errp)
{
    if (!*filename) {
        error_setg(errp, "No filename provided");
        return -EINVAL;
    }
    // Backslash and colon are tried only if there is no slash. "/images/disk.v1.vmdk" splits into
    // "/images/", "disk.v1" and ".vmdk". A dot in a directory name does not count, since the
    // search for it starts at the name. The outputs are set only on success, so a caller has
    // nothing to free after an error.
    const char *p = strrchr(filename, '/');
    if (!p) {
        p = strrchr(filename, '\\');
    }
    if (!p) {
        p = strrchr(filename, ':');
    }
    const char *name = p ? p + 1 : filename;
    if ((size_t)(name - filename) >= BDRV_NAME_BUF_SIZE) {
        error_setg(errp, "The directory of '%s' is too long", filename);
        return -EINVAL;
    }
    const char *dot = strrchr(name, '.');
    const char *end = dot ? dot : name + strlen(name);
    if ((size_t)(end - name) >= BDRV_NAME_BUF_SIZE) {
        error_setg(errp, "The name of '%s' is too long", filename);
        return -EINVAL;
    }
    *path = g_strndup(filename, name - filename);
    *prefix = g_strndup(name, end - name);
    *postfix = g_strdup(end);
    return 0;
}

} // namespace

// Options taken by vmdk_co_create_opts; the empty entry ends the list. The hwversion default is a
// placeholder word that the function turns back into "not given".
ZuvoOptsList vmdk_create_opts = {
    .name = "vmdk-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(vmdk_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "adapter_type",
             .type = ZUVO_OPT_STRING,
             .help = "Virtual adapter type, can be one of ide (default), lsilogic, buslogic or "
                     "legacyESX"},
            {.name = "backing_file", .type = ZUVO_OPT_STRING, .help = "File name of a base image"},
            {.name = "backing_fmt", .type = ZUVO_OPT_STRING, .help = "Must be 'vmdk' if present"},
            {.name = "compat6",
             .type = ZUVO_OPT_BOOL,
             .help = "VMDK version 6 image",
             .def_value_str = "off"},
            {.name = "hwversion",
             .type = ZUVO_OPT_STRING,
             .help = "VMDK hardware version",
             .def_value_str = "undefined"},
            {.name = "toolsversion", .type = ZUVO_OPT_STRING, .help = "VMware guest tools version"},
            {.name = "subformat",
             .type = ZUVO_OPT_STRING,
             .help = "VMDK flat extent format, can be one of {monolithicSparse (default) | "
                     "monolithicFlat | twoGbMaxExtentSparse | twoGbMaxExtentFlat | "
                     "streamOptimized} "},
            {.name = "zeroed_grain",
             .type = ZUVO_OPT_BOOL,
             .help = "Enable efficient zero writes using the zeroed-grain GTE feature"},
            {},
        },
};

// Creation from structured options. A misaligned size is rejected here, whereas
// vmdk_co_create_opts rounds it up. compat6 has no counterpart in this interface and is passed as
// false.
int coroutine_fn vmdk_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    assert(create_options->driver == BLOCKDEV_DRIVER_VMDK);
    BlockdevCreateOptionsVmdk *opts = &create_options->u.vmdk;
    if (!IS_ALIGNED(opts->size, BDRV_SECTOR_SIZE)) {
        error_setg(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    // The size becomes signed below, and a larger value would turn negative.
    if (opts->size > (uint64_t)INT64_MAX) {
        error_setg(errp, "Image size is too large");
        return -EINVAL;
    }
    return vmdk_co_do_create(
        (int64_t)opts->size,
        opts->has_subformat ? opts->subformat : BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE,
        opts->has_adapter_type ? opts->adapter_type : BLOCKDEV_VMDK_ADAPTER_TYPE_IDE,
        opts->backing_file, opts->hwversion, opts->toolsversion, false,
        opts->has_zeroed_grain && opts->zeroed_grain, vmdk_co_create_cb, opts, errp);
}

int coroutine_fn vmdk_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                     Error **errp)
{
    Error *local_err = nullptr;
    // The _del getters also remove each option, so what remains in opts when the callback passes
    // it to bdrv_co_create_file no longer holds the VMDK settings read here.
    g_autofree char *backing_fmt = zuvo_opt_get_del(opts, "backing_fmt");
    if (backing_fmt && strcmp(backing_fmt, "vmdk")) {
        error_setg(errp, "backing_file must be a vmdk image");
        return -EINVAL;
    }
    VMDKCreateOptsData data = {};
    int ret = split_filename(filename, &data.path, &data.prefix, &data.postfix, errp);
    if (ret < 0) {
        return ret;
    }
    data.opts = opts;
    int64_t total_size =
        (int64_t)ROUND_UP(zuvo_opt_get_size_del(opts, "size", 0), (uint64_t)BDRV_SECTOR_SIZE);
    g_autofree char *adapter_type = zuvo_opt_get_del(opts, "adapter_type");
    g_autofree char *backing_file = zuvo_opt_get_del(opts, "backing_file");
    g_autofree char *hw_version = zuvo_opt_get_del(opts, "hwversion");
    g_autofree char *toolsversion = zuvo_opt_get_del(opts, "toolsversion");
    bool compat6 = zuvo_opt_get_bool_del(opts, "compat6", false);
    // Without this, the default word would count as an explicit version, and vmdk_co_do_create
    // would refuse every compat6 image. The string is freed by hand because g_autofree releases
    // only the pointer's final value.
    if (hw_version && !strcmp(hw_version, "undefined")) {
        g_free(hw_version);
        hw_version = nullptr;
    }
    g_autofree char *fmt = zuvo_opt_get_del(opts, "subformat");
    bool zeroed_grain = zuvo_opt_get_bool_del(opts, "zeroed_grain", false);

    int adapter = zapi_enum_parse(&BlockdevVmdkAdapterType_lookup, adapter_type,
                                  BLOCKDEV_VMDK_ADAPTER_TYPE_IDE, &local_err);
    int subformat = 0;
    // The second parse is skipped after a failure so that local_err is not set twice. Both
    // failures go through the common end, where the filename pieces are freed.
    if (!local_err) {
        subformat = zapi_enum_parse(&BlockdevVmdkSubformat_lookup, fmt,
                                    BLOCKDEV_VMDK_SUBFORMAT_MONOLITHICSPARSE, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
    } else {
        ret = vmdk_co_do_create(total_size, (BlockdevVmdkSubformat)subformat,
                                (BlockdevVmdkAdapterType)adapter, backing_file, hw_version,
                                toolsversion, compat6, zeroed_grain, vmdk_co_create_opts_cb, &data,
                                errp);
    }
    g_free(data.path);
    g_free(data.prefix);
    g_free(data.postfix);
    return ret;
}
