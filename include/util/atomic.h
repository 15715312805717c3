// Atomic helpers over the compiler's __atomic builtins, usable on plain
// fields of the records the other areas declare.
#pragma once

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_mb_release() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_mb_acquire() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() smp_mb_release()
#define smp_rmb() smp_mb_acquire()
#define barrier() __asm__ __volatile__("" ::: "memory")

#define zatomic_read(ptr) __atomic_load_n(ptr, __ATOMIC_RELAXED)
#define zatomic_set(ptr, i) __atomic_store_n(ptr, i, __ATOMIC_RELAXED)
#define zatomic_load_acquire(ptr) __atomic_load_n(ptr, __ATOMIC_ACQUIRE)
#define zatomic_store_release(ptr, i) __atomic_store_n(ptr, i, __ATOMIC_RELEASE)
#define zatomic_rcu_read(ptr) __atomic_load_n(ptr, __ATOMIC_ACQUIRE)
#define zatomic_rcu_set(ptr, i) __atomic_store_n(ptr, i, __ATOMIC_RELEASE)

#define zatomic_xchg(ptr, i) __atomic_exchange_n(ptr, i, __ATOMIC_SEQ_CST)
// Returns the old value; the exchange happened when it equals OLD.
#define zatomic_cmpxchg(ptr, old, new_)                                            \
    ({                                                                             \
        __typeof__(*(ptr)) _old = (old);                                           \
        __atomic_compare_exchange_n(ptr, &_old, new_, false, __ATOMIC_SEQ_CST,     \
                                    __ATOMIC_SEQ_CST);                             \
        _old;                                                                      \
    })

#define zatomic_fetch_inc(ptr) __atomic_fetch_add(ptr, 1, __ATOMIC_SEQ_CST)
#define zatomic_fetch_dec(ptr) __atomic_fetch_sub(ptr, 1, __ATOMIC_SEQ_CST)
#define zatomic_fetch_add(ptr, n) __atomic_fetch_add(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_fetch_sub(ptr, n) __atomic_fetch_sub(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_fetch_and(ptr, n) __atomic_fetch_and(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_fetch_or(ptr, n) __atomic_fetch_or(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_fetch_xor(ptr, n) __atomic_fetch_xor(ptr, n, __ATOMIC_SEQ_CST)

#define zatomic_inc_fetch(ptr) __atomic_add_fetch(ptr, 1, __ATOMIC_SEQ_CST)
#define zatomic_dec_fetch(ptr) __atomic_sub_fetch(ptr, 1, __ATOMIC_SEQ_CST)
#define zatomic_add_fetch(ptr, n) __atomic_add_fetch(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_sub_fetch(ptr, n) __atomic_sub_fetch(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_and_fetch(ptr, n) __atomic_and_fetch(ptr, n, __ATOMIC_SEQ_CST)
#define zatomic_or_fetch(ptr, n) __atomic_or_fetch(ptr, n, __ATOMIC_SEQ_CST)

#define zatomic_inc(ptr) ((void)__atomic_fetch_add(ptr, 1, __ATOMIC_SEQ_CST))
#define zatomic_dec(ptr) ((void)__atomic_fetch_sub(ptr, 1, __ATOMIC_SEQ_CST))
#define zatomic_add(ptr, n) ((void)__atomic_fetch_add(ptr, n, __ATOMIC_SEQ_CST))
#define zatomic_sub(ptr, n) ((void)__atomic_fetch_sub(ptr, n, __ATOMIC_SEQ_CST))
#define zatomic_and(ptr, n) ((void)__atomic_fetch_and(ptr, n, __ATOMIC_SEQ_CST))
#define zatomic_or(ptr, n) ((void)__atomic_fetch_or(ptr, n, __ATOMIC_SEQ_CST))
#define zatomic_xor(ptr, n) ((void)__atomic_fetch_xor(ptr, n, __ATOMIC_SEQ_CST))

// Sequentially consistent load and store.
#define zatomic_mb_read(ptr) __atomic_load_n(ptr, __ATOMIC_SEQ_CST)
#define zatomic_mb_set(ptr, i) __atomic_store_n(ptr, i, __ATOMIC_SEQ_CST)

// 16-byte compare-and-swap: inline cmpxchg16b (x86-64-v3 has it).
static inline unsigned __int128 zatomic_cmpxchg_i128(unsigned __int128 *ptr,
                                                     unsigned __int128 cmp,
                                                     unsigned __int128 nv)
{
    return __sync_val_compare_and_swap(ptr, cmp, nv);
}
