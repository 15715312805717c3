// The guest-RAM registrar of a backend.  Blocks are registered over their
// maximum size, so a block resized within it keeps its registration.
#include "util/osdep.h"
#include "block/block-ram-registrar.h"
#include "block/block-backend-global-state.h"
#include "util/error.h"
#include "util/error-report.h"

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
    if (!blk_register_buf(r->blk, host, max_size, &err)) {
        error_report_err(err);
        // Unregisters every block registered so far.
        ram_block_notifier_remove(&r->notifier);
        r->ok = false;
    }
}

static void ram_block_removed(RAMBlockNotifier *n, void *host, size_t, size_t max_size)
{
    BlockRAMRegistrar *r = registrar_of(n);
    blk_unregister_buf(r->blk, host, max_size);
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
