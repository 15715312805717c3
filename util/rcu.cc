// Read-copy-update: reader registration, grace periods on a two-phase
// counter, and the "call_rcu" thread that runs reclamation callbacks in
// queue order with the BZL held.
#include "util/osdep.h"
#include "util/rcu.h"
#include "util/atomic.h"
#include "util/thread.h"
#include "system/bzl.h"

#include <type_traits>

namespace {

constexpr uint32_t RCU_GP_LOCKED = 1;  // bit 0, always set
constexpr uint32_t RCU_GP_CTR = 2;     // the phase bit

// Callbacks pending beyond which a grace period stops polling and forces
// readers out; likewise after this many polls.
constexpr int RCU_CALL_FORCE_COUNT = 30;
constexpr int RCU_FORCE_AFTER_SLEEPS = 5;
constexpr gulong RCU_POLL_US = 10000;

// Everything here is usable from the first constructor on and trivially
// destructible: callbacks may still run while the process exits.
constinit ZuvoMutex rcu_sync_lock = {.lock = SRWLOCK_INIT, .initialized = true};
constinit ZuvoMutex rcu_registry_lock = {.lock = SRWLOCK_INIT, .initialized = true};

typedef ZLIST_HEAD(, rcu_reader_data) ThreadList;
constinit ThreadList registry = ZLIST_HEAD_INITIALIZER(registry);

// Wait-free multi-producer, single-consumer queue with a permanent dummy
// node; `head` belongs to the "call_rcu" thread alone.
constinit struct rcu_head dummy;
constinit struct rcu_head *head = &dummy;
constinit struct rcu_head **tail = &dummy.next;
constinit int rcu_call_count;
constinit ZuvoEvent rcu_call_ready_event = {.value = 1, .initialized = true};
constinit int in_drain_call_rcu;
constinit int atfork_depth = 1;
static_assert(std::is_trivially_destructible_v<ZuvoMutex> &&
              std::is_trivially_destructible_v<ZuvoEvent> &&
              std::is_trivially_destructible_v<ThreadList> &&
              std::is_trivially_destructible_v<struct rcu_reader_data>);

// The host's process-wide barrier, when readers rely on it.
typedef void ProcessBarrierFunc(void);
constinit ProcessBarrierFunc *process_barrier = nullptr;

// Pairs the writer's side with the read sections' barriers: a full barrier
// of the caller when readers fence their own entries and exits, else one
// that every thread of the process runs.
void rcu_writer_mb(void)
{
    if (process_barrier) {
        process_barrier();
    } else {
        smp_mb();
    }
}

bool rcu_gp_ongoing(uint32_t *ctr)
{
    // Acquire pairs with the release store that ends a read section, so the
    // section's reads come before whatever the writer frees next.
    uint32_t v = zatomic_load_acquire(ctr);
    return v && (v != zatomic_read(&rcu_gp_ctr));
}

// Whether every registered reader is outside its read sections; called with
// rcu_registry_lock held.
bool registry_outside_sections(void)
{
    struct rcu_reader_data *index;
    ZLIST_FOREACH(index, &registry, node) {
        if (zatomic_load_acquire(&index->ctr) != 0) {
            return false;
        }
    }
    return true;
}

bool should_force(int sleeps)
{
    return zatomic_read(&rcu_call_count) >= RCU_CALL_FORCE_COUNT ||
           sleeps >= RCU_FORCE_AFTER_SLEEPS || zatomic_read(&in_drain_call_rcu) > 0;
}

// Called with rcu_registry_lock held; returns once every registered reader
// has been seen outside a section or inside one entered after the flip.
void wait_for_readers(void)
{
    ThreadList qsreaders = ZLIST_HEAD_INITIALIZER(qsreaders);
    struct rcu_reader_data *index, *tmp;
    int sleeps = 0;
    bool forced = false;

    for (;;) {
        if (!forced && should_force(sleeps)) {
            forced = true;
            ZLIST_FOREACH(index, &registry, node) {
                notifier_list_notify(&index->force_rcu, nullptr);
                zatomic_set(&index->waiting, true);
            }
            // Orders the waiting flags before the reads of the readers'
            // counters; pairs with the barrier of rcu_read_unlock, so that a
            // reader seen inside its section sees its flag when it leaves.
            rcu_writer_mb();
        } else {
            smp_mb();
        }

        ZLIST_FOREACH_SAFE(index, &registry, node, tmp) {
            if (!rcu_gp_ongoing(&index->ctr)) {
                ZLIST_REMOVE(index, node);
                ZLIST_INSERT_HEAD(&qsreaders, index, node);
                zatomic_set(&index->waiting, false);
            }
        }

        if (ZLIST_EMPTY(&registry)) {
            break;
        }

        // Let threads register and unregister while we sleep.
        zuvo_mutex_unlock(&rcu_registry_lock);
        if (forced) {
            zuvo_event_wait(&rcu_gp_event);
            zuvo_event_reset(&rcu_gp_event);
        } else {
            g_usleep(RCU_POLL_US);
            sleeps++;
        }
        zuvo_mutex_lock(&rcu_registry_lock);
    }

    ZLIST_SWAP(&registry, &qsreaders, node);
}

void enqueue(struct rcu_head *node)
{
    node->next = nullptr;
    struct rcu_head **old_tail = zatomic_xchg(&tail, &node->next);
    zatomic_mb_set(old_tail, node);
}

// The next callback, or null while its producer is between swapping the
// tail and linking the node.
struct rcu_head *try_dequeue(void)
{
    for (;;) {
        struct rcu_head *node = head;
        struct rcu_head *next = zatomic_mb_read(&head->next);
        if (!next) {
            return nullptr;
        }
        if (head == &dummy && zatomic_mb_read(&tail) == &dummy.next) {
            abort();
        }
        // As the only consumer with the queue non-empty, it holds the dummy
        // and this node at least, so the tail never needs updating here.
        head = next;
        if (node != &dummy) {
            return node;
        }
        enqueue(node);
    }
}

void *call_rcu_thread(void *)
{
    // Reclaiming is background work.  Waking this thread must not preempt
    // the thread that queued a callback (which often holds the BZL that the
    // callbacks wait for) nor whatever runs where it is woken: on a busy host
    // that rescheduling interrupt costs each call_rcu1 several microseconds.
    // The thread still runs at once on an idle processor, and keeps its share.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    rcu_register_thread();

    for (;;) {
        zuvo_event_reset(&rcu_call_ready_event);
        int n = zatomic_read(&rcu_call_count);
        if (n == 0) {
            zuvo_event_wait(&rcu_call_ready_event);
            continue;
        }

        synchronize_rcu();
        zatomic_sub(&rcu_call_count, n);

        bzl_lock();
        while (n > 0) {
            struct rcu_head *node = try_dequeue();
            while (!node) {
                bzl_unlock();
                zuvo_event_reset(&rcu_call_ready_event);
                node = try_dequeue();
                if (!node) {
                    zuvo_event_wait(&rcu_call_ready_event);
                    node = try_dequeue();
                }
                bzl_lock();
            }
            n--;
            node->func(node);
        }
        bzl_unlock();
    }
    return nullptr;
}

struct rcu_drain {
    struct rcu_head rcu = {};
    ZuvoEvent drain_complete_event = {};
};
static_assert(std::is_standard_layout_v<rcu_drain>);

void drain_rcu_callback(struct rcu_head *node)
{
    struct rcu_drain *event = container_of(node, struct rcu_drain, rcu);
    zuvo_event_set(&event->drain_complete_event);
}

} // namespace

constinit uint32_t rcu_gp_ctr = RCU_GP_LOCKED;
constinit bool rcu_reader_fences = true;
// Grace periods begun and ended, as in rcu_grace_period_cookie: odd while
// one runs.  Written with rcu_sync_lock held.
constinit uint64_t rcu_gp_seq;
constinit ZuvoEvent rcu_gp_event = {.value = 0, .initialized = true};
constinit thread_local struct rcu_reader_data rcu_reader;

void synchronize_rcu(void)
{
    zuvo_mutex_lock(&rcu_sync_lock);
    zatomic_set(&rcu_gp_seq, rcu_gp_seq + 1);
    // Writes made before the grace period are visible to readers that
    // start after it; pairs with the barrier of rcu_read_lock.  A reader
    // already inside a section has its counter visible after it.
    rcu_writer_mb();
    zuvo_mutex_lock(&rcu_registry_lock);
    if (!ZLIST_EMPTY(&registry)) {
        zatomic_set(&rcu_gp_ctr, rcu_gp_ctr ^ RCU_GP_CTR);
        wait_for_readers();
        zatomic_set(&rcu_gp_ctr, rcu_gp_ctr ^ RCU_GP_CTR);
        wait_for_readers();
    }
    zuvo_mutex_unlock(&rcu_registry_lock);
    zatomic_store_release(&rcu_gp_seq, rcu_gp_seq + 1);
    zuvo_mutex_unlock(&rcu_sync_lock);
}

uint64_t rcu_grace_period_cookie(void)
{
    // What the caller unpublished comes before the read of the count.
    smp_mb();
    uint64_t seq = zatomic_read(&rcu_gp_seq);
    // The end of the next grace period to begin after now: one already
    // running may have seen the unpublished pointers.
    return (seq + 3) & ~uint64_t(1);
}

bool rcu_grace_period_done(uint64_t cookie)
{
    return zatomic_load_acquire(&rcu_gp_seq) >= cookie;
}

bool rcu_try_quiesce(void)
{
    if (zuvo_mutex_trylock(&rcu_sync_lock) != 0) {
        return false;
    }
    bool quiet = zuvo_mutex_trylock(&rcu_registry_lock) == 0;
    if (quiet) {
        // A first look spares the barrier while a reader is plainly inside.
        quiet = registry_outside_sections();
        if (quiet) {
            // Pairs with the barrier of rcu_read_lock: a reader seen outside
            // its section after it sees every pointer unpublished before,
            // once it enters.
            rcu_writer_mb();
            quiet = registry_outside_sections();
        }
        zuvo_mutex_unlock(&rcu_registry_lock);
    }
    if (quiet) {
        zatomic_store_release(&rcu_gp_seq, rcu_gp_seq + 2);
    }
    zuvo_mutex_unlock(&rcu_sync_lock);
    return quiet;
}

void call_rcu1(struct rcu_head *node, RCUCBFunc *func)
{
    node->func = func;
    enqueue(node);
    zatomic_inc(&rcu_call_count);
    zuvo_event_set(&rcu_call_ready_event);
}

void rcu_g_free_head(struct rcu_head *node) { g_free(node); }

void drain_call_rcu(void)
{
    struct rcu_drain rcu_drain;
    bool locked = bzl_locked();

    zuvo_event_init(&rcu_drain.drain_complete_event, false);
    if (locked) {
        bzl_unlock();
    }
    // Makes grace periods force readers out rather than poll.
    zatomic_inc(&in_drain_call_rcu);
    call_rcu1(&rcu_drain.rcu, drain_rcu_callback);
    zuvo_event_wait(&rcu_drain.drain_complete_event);
    zatomic_dec(&in_drain_call_rcu);
    if (locked) {
        bzl_lock();
    }
}

void rcu_register_thread(void)
{
    assert(get_ptr_rcu_reader()->ctr == 0);
    zuvo_mutex_lock(&rcu_registry_lock);
    ZLIST_INSERT_HEAD(&registry, get_ptr_rcu_reader(), node);
    zuvo_mutex_unlock(&rcu_registry_lock);
}

void rcu_unregister_thread(void)
{
    zuvo_mutex_lock(&rcu_registry_lock);
    ZLIST_REMOVE(get_ptr_rcu_reader(), node);
    zuvo_mutex_unlock(&rcu_registry_lock);
}

void rcu_add_force_rcu_notifier(Notifier *n)
{
    zuvo_mutex_lock(&rcu_registry_lock);
    notifier_list_add(&get_ptr_rcu_reader()->force_rcu, n);
    zuvo_mutex_unlock(&rcu_registry_lock);
}

void rcu_remove_force_rcu_notifier(Notifier *n)
{
    zuvo_mutex_lock(&rcu_registry_lock);
    notifier_remove(n);
    zuvo_mutex_unlock(&rcu_registry_lock);
}

void rcu_enable_atfork(void) { zatomic_inc(&atfork_depth); }
void rcu_disable_atfork(void) { zatomic_dec(&atfork_depth); }

// Before any other constructor of the program, so that no second thread
// exists yet: every reader and writer sees the same choice.
static void __attribute__((constructor(101))) rcu_init_barriers(void)
{
    if (!RCU_READERS_MAY_SKIP_FENCES) {
        return;
    }
    HMODULE kernel32 = LoadLibraryA("kernel32.dll");
    FARPROC flush = kernel32 ? GetProcAddress(kernel32, "FlushProcessWriteBuffers") : nullptr;
    if (flush) {
        process_barrier = reinterpret_cast<ProcessBarrierFunc *>(flush);
        rcu_reader_fences = false;
    }
}

ZUVO_CONSTRUCTOR(rcu_init)
{
    ZuvoThread thread;
    zuvo_thread_create(&thread, "call_rcu", call_rcu_thread, nullptr, ZUVO_THREAD_DETACHED);
    rcu_register_thread();
}
