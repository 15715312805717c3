// Sequence lock: readers retry while a writer was inside its section.
// Writers serialise among themselves with a lock of their own.
#pragma once

#include "util/osdep.h"
#include "util/atomic.h"

typedef struct ZuvoSeqLock {
    uint32_t sequence = 0;  // odd while a writer is inside
} ZuvoSeqLock;

static inline void seqlock_init(ZuvoSeqLock *sl) { sl->sequence = 0; }

// The caller holds its writer lock.
static inline void seqlock_write_begin(ZuvoSeqLock *sl)
{
    zatomic_set(&sl->sequence, sl->sequence + 1);
    smp_wmb();
}

static inline void seqlock_write_end(ZuvoSeqLock *sl)
{
    smp_wmb();
    zatomic_set(&sl->sequence, sl->sequence + 1);
}

static inline unsigned seqlock_read_begin(const ZuvoSeqLock *sl)
{
    unsigned ret = zatomic_read(&sl->sequence);
    smp_rmb();
    return ret & ~1u;
}

// True when the read that began at START must be repeated.
static inline bool seqlock_read_retry(const ZuvoSeqLock *sl, unsigned start)
{
    smp_rmb();
    return unlikely(zatomic_read(&sl->sequence) != start);
}
