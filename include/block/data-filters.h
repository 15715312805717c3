// Filters that change one thing on a node's request path: compressing
// every write, logging every write in the Linux device-mapper log-writes
// format, and growing a host file ahead of appending writes.
#pragma once

#include "block/block_int.h"
#include "block/copy-on-read.h"

extern BlockDriver bdrv_compress;
extern BlockDriver bdrv_blk_log_writes;
extern BlockDriver bdrv_preallocate_filter;

// The write and zero-write flags a filter with one "file" child passes down.
inline void bdrv_filter_pass_supported_flags(BlockDriverState *bs)
{
    bs->supported_write_flags =
        BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED | ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) &
                                    bs->file->bs->supported_zero_flags);
}
