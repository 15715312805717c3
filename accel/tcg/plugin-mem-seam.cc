// The plug-in memory callbacks as the soft MMU reports to them until the
// plug-in core exists: no plug-in arms callbacks, so plugin_mem_cbs stays
// null and the callers never reach this; reaching it is a broken invariant.
// The definition is weak so that the plug-in core (and a test that arms
// plugin_mem_cbs to watch the reports) can supply the real one.
#include "exec/mmu-helpers.h"

__attribute__((weak)) void zuvo_plugin_vcpu_mem_cb(CPUState *, uint64_t, uint64_t, uint64_t,
                                                   MemOpIdx, int)
{
    fprintf(stderr, "zuvo_plugin_vcpu_mem_cb: no plug-in memory callbacks exist\n");
    abort();
}
