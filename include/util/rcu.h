// Read-copy-update: lock-free read sections, grace periods, and reclamation
// callbacks that run on the "call_rcu" thread with the BZL held.
#pragma once

#include "util/osdep.h"
#include "util/atomic.h"
#include "util/notify.h"
#include "util/queue.h"
#include "util/thread.h"

#include <utility>

// Bit 0 always set; bit 1 is the phase, flipped twice per grace period.
extern uint32_t rcu_gp_ctr;
// Set by a reader that leaves its section while a grace period waits on it.
extern ZuvoEvent rcu_gp_event;

struct rcu_reader_data {
    uint32_t ctr = 0;  // rcu_gp_ctr seen on entering the outermost section, 0 outside
    bool waiting = false;
    unsigned depth = 0;
    ZLIST_ENTRY(rcu_reader_data) node = {};
    NotifierList force_rcu = {};
};

extern constinit thread_local struct rcu_reader_data rcu_reader;

// Whether the outermost entry and exit of a read section are full memory
// barriers.  Where the host can make every thread of the process run a
// barrier at once, they need only keep the compiler from moving accesses
// across them, and the writer's side makes that barrier wherever a
// reader's own used to pair with it (synchronize_rcu, rcu_try_quiesce).
// Decided once, before the program's second thread exists.  The thread
// sanitizer does not see such a barrier, so its builds keep the fences.
#if defined(__SANITIZE_THREAD__)
#define RCU_READERS_MAY_SKIP_FENCES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RCU_READERS_MAY_SKIP_FENCES 0
#endif
#endif
#ifndef RCU_READERS_MAY_SKIP_FENCES
#define RCU_READERS_MAY_SKIP_FENCES 1
#endif
extern bool rcu_reader_fences;

// The barrier that pairs a read section's entry or exit with a grace period.
static inline void rcu_reader_mb(void)
{
    if (!RCU_READERS_MAY_SKIP_FENCES || rcu_reader_fences) {
        smp_mb();
    } else {
        barrier();
    }
}

static inline struct rcu_reader_data *get_ptr_rcu_reader(void) { return &rcu_reader; }

// The sections name rcu_reader directly rather than through a pointer: with
// the undefined-behaviour sanitizer, g++ null-checks the pointer with a flag
// test that the linker's TLS relaxation (add -> lea) leaves stale.
static inline void rcu_read_lock(void)
{
    if (rcu_reader.depth++ > 0) {
        return;
    }
    uint32_t ctr = zatomic_read(&rcu_gp_ctr);
    // Release as well as the fence: a grace period that sees this section
    // started after its flip also sees the previous section of this thread
    // over, and that is what lets the writer free what it read.
    zatomic_store_release(&rcu_reader.ctr, ctr);
    rcu_reader_mb();
}

static inline void rcu_read_unlock(void)
{
    // The assertion reads as the reader's own record ("p_rcu_reader->...").
#define p_rcu_reader (&rcu_reader)
    assert(p_rcu_reader->depth != 0);
#undef p_rcu_reader
    if (--rcu_reader.depth > 0) {
        return;
    }
    zatomic_store_release(&rcu_reader.ctr, 0u);
    rcu_reader_mb();
    if (unlikely(zatomic_read(&rcu_reader.waiting))) {
        zatomic_set(&rcu_reader.waiting, false);
        zuvo_event_set(&rcu_gp_event);
    }
}

void synchronize_rcu(void);
// Polled grace periods, for storage a writer would rather reuse itself than
// wait for its callback.  The cookie is taken once the pointers to it are
// unpublished; done once a whole grace period has ended since.
uint64_t rcu_grace_period_cookie(void);
bool rcu_grace_period_done(uint64_t cookie);
// Ends a grace period at once when no registered reader is inside a read
// section (the caller included), without waiting for any: false when one
// is, or when a grace period is being waited for elsewhere.
[[nodiscard]] bool rcu_try_quiesce(void);
void rcu_register_thread(void);
void rcu_unregister_thread(void);
void rcu_enable_atfork(void);
void rcu_disable_atfork(void);
// Calls from threads that may stay long in a read section; N is called
// (data null) when a grace period needs the thread to leave it.
void rcu_add_force_rcu_notifier(Notifier *n);
void rcu_remove_force_rcu_notifier(Notifier *n);

struct rcu_head;
typedef void RCUCBFunc(struct rcu_head *head);

struct rcu_head {
    struct rcu_head *next = nullptr;
    RCUCBFunc *func = nullptr;
};

// FUNC(HEAD) runs on "call_rcu", with the BZL held, after a grace period.
void call_rcu1(struct rcu_head *head, RCUCBFunc *func);
// Waits until every callback queued before the call has run; drops the BZL
// meanwhile when the caller holds it.
void drain_call_rcu(void);

// FUNC takes the object that embeds FIELD (which must come first).
#define call_rcu(head, func, field)                                                \
    do {                                                                           \
        static_assert(offsetof(__typeof__(*(head)), field) == 0,                   \
                      "the rcu_head must be the first member");                    \
        void (*typed_func_)(__typeof__(head)) = (func);                            \
        call_rcu1(&(head)->field, (RCUCBFunc *)(void (*)(void))typed_func_);       \
    } while (0)

void rcu_g_free_head(struct rcu_head *head);
// g_free(OBJ) after a grace period; FIELD must come first in *OBJ.
#define g_free_rcu(obj, field)                                                     \
    do {                                                                           \
        static_assert(offsetof(__typeof__(*(obj)), field) == 0,                    \
                      "the rcu_head must be the first member");                    \
        call_rcu1(&(obj)->field, rcu_g_free_head);                                 \
    } while (0)

// Read section for the rest of the enclosing scope.
class RCUReadAuto {
public:
    RCUReadAuto() { rcu_read_lock(); }
    ~RCUReadAuto() { rcu_read_unlock(); }
    RCUReadAuto(const RCUReadAuto &) = delete;
    RCUReadAuto &operator=(const RCUReadAuto &) = delete;
    bool first_pass() { return !std::exchange(done_, true); }

private:
    bool done_ = false;
};

#define RCU_READ_LOCK_GUARD() RCUReadAuto glue(rcu_read_auto_, __COUNTER__)
#define WITH_RCU_READ_LOCK_GUARD()                                                 \
    for (RCUReadAuto glue(rcu_read_auto_, __LINE__);                               \
         glue(rcu_read_auto_, __LINE__).first_pass();)
