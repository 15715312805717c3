// The slots of the inline caches at direct jumps and calls to another
// guest page (see include/accel/tcg/jump-ic.h): a bump allocator over one
// array that a full flush empties along with the blocks that point into it.
#include "util/osdep.h"
#include "accel/tcg/jump-ic.h"
#include "util/atomic.h"

#include <glib.h>

// Enough for the exits of a full code buffer's worth of blocks in the
// boots we know; beyond it an exit keeps the jump-cache probe.  The array
// is allocated untouched, so only the slots in use take memory.
static constexpr uint32_t TB_JUMP_IC_SLOTS = 1u << 18;

static TBJumpIC *ic_slots;
static uint32_t ic_used;

TBJumpIC *tb_jump_ic_alloc(void)
{
    if (!zatomic_read(&ic_slots)) {
        TBJumpIC *fresh = static_cast<TBJumpIC *>(g_malloc0(sizeof(TBJumpIC) * TB_JUMP_IC_SLOTS));
        if (zatomic_cmpxchg(&ic_slots, (TBJumpIC *)nullptr, fresh) != nullptr) {
            g_free(fresh);
        }
    }
    uint32_t i = zatomic_fetch_inc(&ic_used);
    if (i >= TB_JUMP_IC_SLOTS) {
        zatomic_set(&ic_used, TB_JUMP_IC_SLOTS);
        return nullptr;
    }
    return &ic_slots[i];
}

void tb_jump_ic_reset(void)
{
    uint32_t used = MIN(zatomic_read(&ic_used), TB_JUMP_IC_SLOTS);
    for (uint32_t i = 0; ic_slots && i < used; i++) {
        ic_slots[i] = TBJumpIC{};
    }
    zatomic_set(&ic_used, 0u);
}
