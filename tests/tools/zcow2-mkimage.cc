// A test-only front end of the block layer's image creation entry: the
// whole-program tests make zcow2 images with it the way the program's own
// code does (bdrv_img_create), since no image tool ships.
//   zuvo-test-mkimage FILE SIZE [OPTIONS [BACKING BACKING_FORMAT]]
// SIZE "-" takes the backing file's size; OPTIONS is a creation option
// string ("cluster_size=4096,refcount_bits=8").  Exit status 0 on success;
// the error is printed otherwise.
#include "util/osdep.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "system/bzl.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc == 5 || argc > 6) {
        fprintf(stderr, "usage: %s FILE SIZE [OPTIONS [BACKING BACKING_FORMAT]]\n", argv[0]);
        return 2;
    }
    module_call_init(MODULE_INIT_ZOM);
    zuvo_init_main_loop(&error_fatal);
    bzl_lock();
    bdrv_init();

    uint64_t size = UINT64_MAX;
    if (strcmp(argv[2], "-")) {
        size = g_ascii_strtoull(argv[2], nullptr, 10);
    }
    g_autofree char *options = argc > 3 && argv[3][0] ? g_strdup(argv[3]) : nullptr;
    const char *backing = argc > 4 ? argv[4] : nullptr;
    const char *backing_fmt = argc > 5 ? argv[5] : nullptr;
    Error *err = nullptr;
    bdrv_img_create(argv[1], "zcow2", backing, backing_fmt, options, size, 0, true, &err);
    if (err) {
        error_report_err(err);
        return 1;
    }
    return 0;
}
