// The block export registry: exports of block nodes through an export
// protocol, their reference counts and deletion in the main loop.
#pragma once

#include "block/block-backend-common.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/queue.h"
#include "zapi/zapi-types-block-export.h"

typedef struct BlockExport BlockExport;

typedef struct BlockExportDriver {
    // Defaults to NBD, so a driver of any other type has to set this itself.
    BlockExportType type = BLOCK_EXPORT_TYPE_NBD;
    size_t instance_size = 0;
    // Off unless a driver opts in.
    bool supports_inactive = false;
    // The array holds mt_count contexts; its const keeps the callback from replacing entries,
    // though not from using the contexts they point to.
    int (*create)(BlockExport *, BlockExportOptions *, AioContext *const *multithread,
                  size_t mt_count, Error **) = nullptr;
    void (*del)(BlockExport *) = nullptr;
    void (*request_shutdown)(BlockExport *) = nullptr;
} BlockExportDriver;

struct BlockExport {
    const BlockExportDriver *drv = nullptr;
    char *id = nullptr;
    int refcount = 0;
    bool user_owned = false;
    AioContext *ctx = nullptr;
    BlockBackend *blk = nullptr;
    // The link is embedded in the export, so through it an export can sit on only one list at a
    // time.
    ZLIST_ENTRY(BlockExport) next = {};
};

BlockExport *blk_exp_add(BlockExportOptions *exp, Error **errp);
BlockExport *blk_exp_find(const char *id);
void blk_exp_ref(BlockExport *exp);
void blk_exp_unref(BlockExport *exp);
void blk_exp_request_shutdown(BlockExport *exp);
void blk_exp_close_all(void);
void blk_exp_close_all_type(BlockExportType type);
