// The execution engine as the memory API sees it until the engine exists:
// no translation block exists yet, so invalidation has nothing to act on.
#include "util/osdep.h"
#include "exec/cpu-common.h"

void tb_invalidate_phys_range(CPUState *, ram_addr_t, ram_addr_t) {}
