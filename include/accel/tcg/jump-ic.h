// Inline caches of direct jumps and calls whose target is on another guest
// page, and of indirect ones through a pointer at a fixed address: one slot
// per such exit, naming the block the exit reached the last time (at the
// eip it left, compared at run time) and the state under which that still
// holds.
#pragma once

#include "util/osdep.h"
#include "tcg/helper-info.h"

// Generated code loads the fields in declaration order and env last; the
// filling helper stores env first.  So a reader that finds its own env has
// read one whole fill of its own (x86 keeps stores and loads in order), and
// fills of two vCPUs are serialised by a lock.  env 0 never matches.
typedef struct TBJumpIC {
    uintptr_t tc = 0;        // host code of the block
    uint32_t pc = 0;         // its guest pc (CS base 0)
    uint32_t epoch = 0;      // the vCPU's host_frame_epoch at the fill
    uint64_t gen_cflags = 0; // and its published jump-cache generation word
    uintptr_t env = 0;       // the vCPU that filled the slot
} TBJumpIC;

static_assert(std::is_standard_layout_v<TBJumpIC>);
static_assert(sizeof(TBJumpIC) == 32);
static_assert(offsetof(TBJumpIC, tc) == 0 && offsetof(TBJumpIC, pc) == 8 &&
              offsetof(TBJumpIC, epoch) == 12 && offsetof(TBJumpIC, gen_cflags) == 16 &&
              offsetof(TBJumpIC, env) == 24);

// A fresh slot for an exit being translated, null when every slot is taken
// until the next full flush (the exit then keeps the jump-cache probe).
TBJumpIC *tb_jump_ic_alloc(void);
// Empties every slot; with every vCPU out of translated code (full flush).
void tb_jump_ic_reset(void);

extern "C" const void *helper_lookup_tb_ptr_ic(void *env, void *slot);
extern TCGHelperInfo helper_info_lookup_tb_ptr_ic;
