// Block jobs as the block graph sees them until jobs exist: a real lock,
// and walks that find no job, since none can be created.
#include "util/osdep.h"
#include "block/job.h"

ZuvoMutex job_mutex;

ZUVO_CONSTRUCTOR(job_mutex_init)
{
    zuvo_mutex_init(&job_mutex);
}

void job_lock(void)
{
    zuvo_mutex_lock(&job_mutex);
}

void job_unlock(void)
{
    zuvo_mutex_unlock(&job_mutex);
}

Job *job_next(Job *)
{
    return nullptr;
}

BlockJob *block_job_next_locked(BlockJob *)
{
    return nullptr;
}

// No job can exist, so nobody can hold one to ask about.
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
