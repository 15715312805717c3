// The guest-RAM registrar of a backend.  Blocks are registered over their
// maximum size, so a block resized within it keeps its registration.
#include "util/osdep.h"
#include "block/block-ram-registrar.h"
#include "block/block-backend-seam.h"
#include "block/block-io.h"
#include "block/block_int.h"
#include "util/error.h"
#include "util/error-report.h"

// The backend's root node takes the range; a backend without medium
// accepts every registration.
static bool registrar_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp)
{
    BdrvChild *root = blk_root(blk);
    return !root || bdrv_register_buf(root->bs, host, size, errp);
}

static void registrar_unregister_buf(BlockBackend *blk, void *host, size_t size)
{
    BdrvChild *root = blk_root(blk);
    if (root) {
        bdrv_unregister_buf(root->bs, host, size);
    }
}

static BlockRAMRegistrar *registrar_of(RAMBlockNotifier *n)
{
    return container_of(n, BlockRAMRegistrar, notifier);
}

static void ram_block_added(RAMBlockNotifier *n, void *host, size_t, size_t max_size)
{
    BlockRAMRegistrar *r = registrar_of(n);
    if (!r->ok) {
        return;
    }
    Error *err = nullptr;
    if (!registrar_register_buf(r->blk, host, max_size, &err)) {
        error_report_err(err);
        // Unregisters every block registered so far.
        ram_block_notifier_remove(&r->notifier);
        r->ok = false;
    }
}

static void ram_block_removed(RAMBlockNotifier *n, void *host, size_t, size_t max_size)
{
    BlockRAMRegistrar *r = registrar_of(n);
    registrar_unregister_buf(r->blk, host, max_size);
}

void blk_ram_registrar_init(BlockRAMRegistrar *r, BlockBackend *blk)
{
    r->blk = blk;
    r->notifier = RAMBlockNotifier{};
    r->notifier.ram_block_added = ram_block_added;
    r->notifier.ram_block_removed = ram_block_removed;
    r->ok = true;
    ram_block_notifier_add(&r->notifier);
}

void blk_ram_registrar_destroy(BlockRAMRegistrar *r)
{
    if (r->ok) {
        ram_block_notifier_remove(&r->notifier);
    }
}
