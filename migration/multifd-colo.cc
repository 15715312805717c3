// The multifd channels on a COLO secondary: pages are written into the RAM
// cache.  Once in COLO state they wait there, recorded for the next
// checkpoint's flush; during the first migration guest memory gets a copy
// of each, so that guest memory and cache stay the same.
#include "util/osdep.h"
#include "migration/colo.h"
#include "migration/multifd.h"
#include "system/ramblock.h"
#include "util/buffer.h"

void multifd_colo_prepare_recv(MultiFDRecvPages *pg)
{
    assert(pg->block->colo_cache && "a COLO secondary's block has a cache");
    if (migration_incoming_in_colo_state()) {
        colo_record_bitmap(pg->block, pg->normal, pg->normal_num);
        colo_record_bitmap(pg->block, pg->zero, pg->zero_num);
    }
    pg->host = pg->block->colo_cache;
}

void multifd_colo_process_recv(MultiFDRecvPages *pg)
{
    if (!pg->block || migration_incoming_in_colo_state()) {
        return;
    }
    for (uint32_t i = 0; i < pg->normal_num; i++) {
        memcpy(pg->block->host + pg->normal[i], pg->host + pg->normal[i], TARGET_PAGE_SIZE);
    }
    for (uint32_t i = 0; i < pg->zero_num; i++) {
        uint8_t *page = pg->block->host + pg->zero[i];
        if (!buffer_is_zero_ool(page, TARGET_PAGE_SIZE)) {
            memset(page, 0, TARGET_PAGE_SIZE);
        }
    }
}
