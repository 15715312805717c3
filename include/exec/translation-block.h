// The translation block as the code generator sees it: where its host code
// lives, how many guest instructions it holds, and the two chained-jump
// slots the generator records and the engine patches.  The engine owns the
// rest of the block and adds its fields here.
#pragma once

#include "util/osdep.h"

// The key of the region trees: the host code of one block.
struct tb_tc {
    const void *ptr = nullptr; // executable address of the code
    size_t size = 0;           // bytes of code
};

typedef struct TranslationBlock {
    uint64_t pc = 0;
    uint32_t flags = 0;
    uint32_t cflags = 0;
    uint16_t size = 0;   // guest bytes
    uint16_t icount = 0; // guest instructions
    struct tb_tc tc = {};
    // Offsets from tc.ptr, 0xffff for a slot without a jump.
    uint16_t jmp_reset_offset[2] = {0xffff, 0xffff};
    uint16_t jmp_insn_offset[2] = {0xffff, 0xffff};
    // Set by the engine just before it patches a slot.
    uintptr_t jmp_target_addr[2] = {0, 0};
} TranslationBlock;

#define TB_JMP_OFFSET_INVALID 0xffff

// The block may run while other vCPUs run: atomics must be atomic.
#define CF_MULTI_THREADED 0x00008000
