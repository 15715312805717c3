// The instrumentation layer's record of the guest instruction being
// translated, as far as the code generator writes it.
#pragma once

struct zuvo_plugin_insn {
    // A helper that may have side effects is called from the instruction.
    bool calls_helpers = false;
};
