// What the block layer needs of block jobs: walking the jobs and their
// lock.  No job can be created in this build, so every walk finds none.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"

typedef struct Job Job;
typedef struct BlockJob BlockJob;

// Guards every job's state.
extern ZuvoMutex job_mutex;
void job_lock(void);
void job_unlock(void);

// The job after JOB (the first for null), or null at the end.
Job *job_next(Job *job);
// The same for block jobs; the caller holds job_mutex.
BlockJob *block_job_next_locked(BlockJob *job);

typedef struct _GSList GSList;
// A block job's id, and the edges to the nodes it works on.
const char *block_job_id(BlockJob *job);
GSList *block_job_nodes(BlockJob *job);
