// A test-only front end of the block layer for the whole-program tests:
// opens a node from "-blockdev"-style options and copies its content to
// a file, or writes back the sectors in which a changed copy differs from
// the node (so that tools that edit FAT images can act as a guest).
//   zuvo-test-block-dump OPTIONS OUT            dump the node into OUT
//   zuvo-test-block-dump OPTIONS OUT --write IN  write IN's changed sectors,
//                                                then dump the node into OUT
// OPTIONS is "driver=vvfat,dir=/srv/x,rw=on" or
// "driver=cloop,file.driver=file,file.filename=x.cloop".  Exit status 0 on success.
#include "util/osdep.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/zdict.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/keyval.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <vector>

namespace
{

int dump(BlockBackend *blk, const char *out)
{
    int64_t len = blk_getlength(blk);
    FILE *f = fopen(out, "wb");
    if (len < 0 || !f) {
        error_report("cannot dump into '%s'", out);
        if (f) {
            fclose(f);
        }
        return 1;
    }
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t off = 0; off < len;) {
        int64_t n = MIN((int64_t)buf.size(), len - off);
        if (blk_pread(blk, off, n, buf.data(), (BdrvRequestFlags)0) < 0 ||
            fwrite(buf.data(), 1, (size_t)n, f) != (size_t)n) {
            error_report("read failed at %" PRId64, off);
            fclose(f);
            return 1;
        }
        off += n;
    }
    fclose(f);
    return 0;
}

// Writes the sectors of IN that differ from the node, one request per run
// of changed sectors, from the end of the disk down: data clusters land
// before the directories and the FAT that make them reachable, as a
// careful guest orders its writes.
int write_changes(BlockBackend *blk, const char *in)
{
    FILE *f = fopen(in, "rb");
    if (!f) {
        error_report("cannot read '%s'", in);
        return 1;
    }
    int64_t len = blk_getlength(blk);
    std::vector<uint8_t> image;
    std::vector<uint8_t> buf(1 << 16);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
        image.insert(image.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
    }
    fclose(f);
    len = MIN(len, (int64_t)image.size()) / 512 * 512;
    std::vector<uint8_t> mine(512);
    int64_t run_end = -1; // one past the run's last byte
    int64_t run_start = -1;
    auto flush_run = [&]() -> int {
        if (run_start < 0) {
            return 0;
        }
        int r = blk_pwrite(blk, run_start, run_end - run_start, image.data() + run_start,
                           (BdrvRequestFlags)0);
        run_start = run_end = -1;
        if (r < 0) {
            error_report("write failed: %s", strerror(-r));
            return 1;
        }
        return 0;
    };
    for (int64_t off = len - 512; off >= 0; off -= 512) {
        if (blk_pread(blk, off, 512, mine.data(), (BdrvRequestFlags)0) < 0) {
            return 1;
        }
        if (!memcmp(mine.data(), image.data() + off, 512)) {
            if (flush_run()) {
                return 1;
            }
            continue;
        }
        if (run_start < 0) {
            run_end = off + 512;
        }
        run_start = off;
    }
    return flush_run();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && !(argc == 5 && !strcmp(argv[3], "--write"))) {
        fprintf(stderr, "usage: %s OPTIONS OUT [--write IN]\n", argv[0]);
        return 2;
    }
    module_call_init(MODULE_INIT_ZOM);
    zuvo_init_main_loop(&error_fatal);
    bzl_lock();
    bdrv_init();

    Error *err = nullptr;
    ZDict *options = keyval_parse(argv[1], nullptr, nullptr, &err);
    if (!options) {
        error_report_err(err);
        return 1;
    }
    // Nested options ("file.driver=file") as the block layer takes them.
    zdict_flatten(options);
    bool write = argc == 5;
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr, options, BDRV_OPEN_READ_WRITE | BDRV_OPEN_AUTO_READ_ONLY, &err);
    if (!bs) {
        error_report_err(err);
        return 1;
    }
    uint64_t perm = BLK_PERM_CONSISTENT_READ | (write ? BLK_PERM_WRITE : 0);
    BlockBackend *blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &err);
    bdrv_unref(bs);
    if (!blk) {
        error_report_err(err);
        return 1;
    }
    int ret = write ? write_changes(blk, argv[4]) : 0;
    if (!ret) {
        ret = dump(blk, argv[2]);
    }
    blk_unref(blk);
    bdrv_close_all();
    return ret;
}
