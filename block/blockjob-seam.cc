// Block jobs as the block graph sees them until the block job base
// exists: walks that find no block job, since none can be created.
#include "util/osdep.h"
#include "block/job.h"

BlockJob *block_job_next_locked(BlockJob *)
{
    return nullptr;
}

// No block job can exist, so nobody can hold one to ask about.
[[noreturn]] static void no_job(const char *func)
{
    fprintf(stderr, "%s: block jobs are not available\n", func);
    abort();
}

const char *block_job_id(BlockJob *)
{
    no_job(__func__);
}

GSList *block_job_nodes(BlockJob *)
{
    no_job(__func__);
}
