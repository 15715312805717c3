// The instrumentation layer's records of the block being translated and
// of its instructions, as the translator loop, the code generator and the
// plug-in interface share them.  One block record per translating thread,
// reused from block to block with its instruction records.
#pragma once

#include <glib.h>
#include <stdint.h>

struct zuvo_plugin_insn {
    uint64_t vaddr = 0;
    // Callbacks run before the instruction and after each of its memory
    // accesses (elements are struct zuvo_plugin_dyn_cb).
    GArray *insn_cbs = nullptr;
    GArray *mem_cbs = nullptr;
    uint8_t len = 0;
    // A helper that may have side effects is called from the instruction.
    bool calls_helpers = false;
    // The instruction stores the memory-callback array for its helpers.
    bool mem_helper = false;
};

struct zuvo_plugin_tb {
    // Instruction records (struct zuvo_plugin_insn), grown, never shrunk.
    GPtrArray *insns = nullptr;
    size_t n = 0;
    // Some instruction of the block stores the memory-callback array.
    bool mem_helper = false;
    // Whole-block callbacks (struct zuvo_plugin_dyn_cb).
    GArray *cbs = nullptr;
};
