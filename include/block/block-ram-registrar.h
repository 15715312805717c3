// Registers every block of guest RAM, present and future, as an I/O buffer
// of a backend's nodes.  The first failure switches it off for good.
#pragma once

#include "util/osdep.h"
#include "system/ramblock.h"

typedef struct BlockBackend BlockBackend;

typedef struct BlockRAMRegistrar {
    BlockBackend *blk = nullptr;
    RAMBlockNotifier notifier = {};
    bool ok = false;
} BlockRAMRegistrar;

void blk_ram_registrar_init(BlockRAMRegistrar *r, BlockBackend *blk);
void blk_ram_registrar_destroy(BlockRAMRegistrar *r);
