// The VHD ("vpc") image driver: its table, its option lists and the
// geometry rule that the tests reach directly.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/option.h"

#define VPC_OPT_SIZE_CALC "force_size_calc"

extern BlockDriver bdrv_vpc;
extern ZuvoOptsList vpc_create_opts;

struct VpcGeometry {
    uint16_t cyls = 0;
    uint8_t heads = 0;
    uint8_t secs_per_cyl = 0;
};

// The geometry for SIZE bytes and the sector count an image of it holds:
// 0, or -EFBIG past 2040 GiB.
int vpc_calculate_rounded_image_size(uint64_t size, bool force_size, VpcGeometry *g,
                                     uint64_t *sectors, Error **errp);

int coroutine_fn vpc_co_create(BlockdevCreateOptions *opts, Error **errp);
int coroutine_fn vpc_co_create_opts(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                    Error **errp);
