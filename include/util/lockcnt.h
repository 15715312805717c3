// Lock-and-counter: one futex word whose bits 0-1 are a lock (0 free, 1 held,
// 2 held with possible waiters) and bits 2-31 a counter of visitors, so that
// list walkers pay one atomic add and subtract and only list surgery locks.
#pragma once

#include "util/osdep.h"

typedef struct ZuvoLockCnt {
    uint32_t count = 0;
} ZuvoLockCnt;

void zuvo_lockcnt_init(ZuvoLockCnt *lockcnt);
void zuvo_lockcnt_destroy(ZuvoLockCnt *lockcnt);
// Counter + 1; from 0 only while unlocked (waits for a holder).
void zuvo_lockcnt_inc(ZuvoLockCnt *lockcnt);
void zuvo_lockcnt_dec(ZuvoLockCnt *lockcnt);
// Counter - 1; when it reaches 0, takes the lock in the same step and returns
// true.
bool zuvo_lockcnt_dec_and_lock(ZuvoLockCnt *lockcnt);
// Counter - 1 and lock only when the counter is 1; else false, unchanged.
bool zuvo_lockcnt_dec_if_lock(ZuvoLockCnt *lockcnt);
void zuvo_lockcnt_lock(ZuvoLockCnt *lockcnt);
void zuvo_lockcnt_inc_and_unlock(ZuvoLockCnt *lockcnt);
void zuvo_lockcnt_unlock(ZuvoLockCnt *lockcnt);
unsigned zuvo_lockcnt_count(ZuvoLockCnt *lockcnt);
