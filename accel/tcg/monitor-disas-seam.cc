// No guest-code disassembler is linked into the program yet: listing guest
// instructions on the monitor is refused rather than printing raw bytes as
// if they were instructions.
#include "util/osdep.h"

#include "exec/disas.h"
#include "util/error.h"

bool monitor_disas(CPUState *, uint64_t, int, bool, Error **errp)
{
    error_setg(errp, "disassembling guest code is not available in this build");
    return false;
}
