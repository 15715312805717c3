// The BZL: its per-thread held flag, the lock and unlock entry points, the
// guard that forbids letting it go, and the condition waits that use it as
// their mutex.  The lock primitives keep the held flag in step.
#include "util/osdep.h"
#include "system/bzl.h"

#include <type_traits>

// Statically initialised: the "call_rcu" thread takes it from a constructor.
constinit ZuvoMutex bzl = {.lock = SRWLOCK_INIT, .initialized = true};
// That thread keeps taking it while the process exits: no destructor.
static_assert(std::is_trivially_destructible_v<ZuvoMutex>);

constinit thread_local bool bzl_held;

namespace
{
// While non-zero, releasing the BZL is a programming error.  It is read and
// changed by the BZL's holder only, so the BZL itself guards it.
constinit uint32_t bzl_unlock_blocked;
} // namespace

bool zuvo_in_main_thread(void)
{
    return bzl_locked();
}

void bzl_lock_impl(const char *file, int line)
{
    assert(!bzl_locked());
    zatomic_read (&bzl_mutex_lock_func)(&bzl, file, line);
}

void bzl_unlock(void)
{
    assert(bzl_locked());
    assert(!bzl_unlock_blocked);
    zuvo_mutex_unlock_impl(&bzl, __FILE__, __LINE__);
}

void bzl_block_unlock(bool increase)
{
    assert(bzl_locked());
    uint32_t new_value = bzl_unlock_blocked + (increase ? 1 : -1);
    assert((new_value > bzl_unlock_blocked) == increase);
    bzl_unlock_blocked = new_value;
}

void zuvo_cond_wait_bzl(ZuvoCond *cond)
{
    zuvo_cond_wait(cond, &bzl);
}

void zuvo_cond_timedwait_bzl(ZuvoCond *cond, int ms)
{
    zuvo_cond_timedwait(cond, &bzl, ms);
}

void bzl_mock_lock(ZuvoMutex *, const char *, int)
{
    fprintf(stderr, "This function should be used only from tests\n");
    abort();
}
