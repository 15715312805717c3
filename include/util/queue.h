// Intrusive list macros in the classic BSD shape: singly-linked lists
// (ZSLIST), lists (ZLIST), simple queues (ZSIMPLEQ) and tail queues (ZTAILQ).
#pragma once

#include <stddef.h>

// ---- ZLIST: doubly-linked list, head holds the first element ----
#define ZLIST_HEAD(name, type)                                                     \
    struct name {                                                                  \
        struct type *lh_first;                                                     \
    }
#define ZLIST_HEAD_INITIALIZER(head) { NULL }
#define ZLIST_ENTRY(type)                                                          \
    struct {                                                                       \
        struct type *le_next;                                                      \
        struct type **le_prev;                                                     \
    }
#define ZLIST_INIT(head) do { (head)->lh_first = NULL; } while (0)
#define ZLIST_SWAP(dstlist, srclist, field)                                        \
    do {                                                                           \
        void *tmplist = (srclist)->lh_first;                                       \
        (srclist)->lh_first = (dstlist)->lh_first;                                 \
        if ((srclist)->lh_first != NULL) {                                         \
            (srclist)->lh_first->field.le_prev = &(srclist)->lh_first;             \
        }                                                                          \
        (dstlist)->lh_first = (__typeof__((dstlist)->lh_first))tmplist;            \
        if ((dstlist)->lh_first != NULL) {                                         \
            (dstlist)->lh_first->field.le_prev = &(dstlist)->lh_first;             \
        }                                                                          \
    } while (0)
#define ZLIST_INSERT_AFTER(listelm, elm, field)                                    \
    do {                                                                           \
        if (((elm)->field.le_next = (listelm)->field.le_next) != NULL)             \
            (listelm)->field.le_next->field.le_prev = &(elm)->field.le_next;       \
        (listelm)->field.le_next = (elm);                                          \
        (elm)->field.le_prev = &(listelm)->field.le_next;                          \
    } while (0)
#define ZLIST_INSERT_BEFORE(listelm, elm, field)                                   \
    do {                                                                           \
        (elm)->field.le_prev = (listelm)->field.le_prev;                           \
        (elm)->field.le_next = (listelm);                                          \
        *(listelm)->field.le_prev = (elm);                                         \
        (listelm)->field.le_prev = &(elm)->field.le_next;                          \
    } while (0)
#define ZLIST_INSERT_HEAD(head, elm, field)                                        \
    do {                                                                           \
        if (((elm)->field.le_next = (head)->lh_first) != NULL)                     \
            (head)->lh_first->field.le_prev = &(elm)->field.le_next;               \
        (head)->lh_first = (elm);                                                  \
        (elm)->field.le_prev = &(head)->lh_first;                                  \
    } while (0)
#define ZLIST_REMOVE(elm, field)                                                   \
    do {                                                                           \
        if ((elm)->field.le_next != NULL)                                          \
            (elm)->field.le_next->field.le_prev = (elm)->field.le_prev;            \
        *(elm)->field.le_prev = (elm)->field.le_next;                              \
        (elm)->field.le_next = NULL;                                               \
        (elm)->field.le_prev = NULL;                                               \
    } while (0)
// Remove ELM only if it is on a list (le_prev set); safe to call twice.
#define ZLIST_SAFE_REMOVE(elm, field)                                              \
    do {                                                                           \
        if ((elm)->field.le_prev != NULL) {                                        \
            ZLIST_REMOVE(elm, field);                                              \
        }                                                                          \
    } while (0)
#define ZLIST_IS_INSERTED(elm, field) ((elm)->field.le_prev != NULL)
#define ZLIST_FOREACH(var, head, field)                                            \
    for ((var) = ((head)->lh_first); (var); (var) = ((var)->field.le_next))
#define ZLIST_FOREACH_SAFE(var, head, field, next_var)                             \
    for ((var) = ZLIST_FIRST((head));                                              \
         (var) && ((next_var) = ZLIST_NEXT((var), field), 1); (var) = (next_var))
#define ZLIST_EMPTY(head) ((head)->lh_first == NULL)
#define ZLIST_FIRST(head) ((head)->lh_first)
#define ZLIST_NEXT(elm, field) ((elm)->field.le_next)

// ---- ZSLIST: singly-linked list ----
#define ZSLIST_HEAD(name, type)                                                    \
    struct name {                                                                  \
        struct type *slh_first;                                                    \
    }
#define ZSLIST_HEAD_INITIALIZER(head) { NULL }
#define ZSLIST_ENTRY(type)                                                         \
    struct {                                                                       \
        struct type *sle_next;                                                     \
    }
#define ZSLIST_FOREACH(var, head, field)                                           \
    for ((var) = (head)->slh_first; (var); (var) = (var)->field.sle_next)
#define ZSLIST_FOREACH_SAFE(var, head, field, tvar)                                \
    for ((var) = ZSLIST_FIRST((head)); (var) && ((tvar) = ZSLIST_NEXT((var), field), 1); \
         (var) = (tvar))
#define ZSLIST_INIT(head) do { (head)->slh_first = NULL; } while (0)
#define ZSLIST_INSERT_AFTER(slistelm, elm, field)                                  \
    do {                                                                           \
        (elm)->field.sle_next = (slistelm)->field.sle_next;                        \
        (slistelm)->field.sle_next = (elm);                                        \
    } while (0)
#define ZSLIST_INSERT_HEAD(head, elm, field)                                       \
    do {                                                                           \
        (elm)->field.sle_next = (head)->slh_first;                                 \
        (head)->slh_first = (elm);                                                 \
    } while (0)
#define ZSLIST_INSERT_HEAD_ATOMIC(head, elm, field)                                \
    do {                                                                           \
        __typeof__(elm) save_sle_next;                                             \
        do {                                                                       \
            save_sle_next = (elm)->field.sle_next =                                \
                __atomic_load_n(&(head)->slh_first, __ATOMIC_RELAXED);             \
        } while (!__atomic_compare_exchange_n(&(head)->slh_first, &save_sle_next,  \
                                              (elm), false, __ATOMIC_SEQ_CST,      \
                                              __ATOMIC_SEQ_CST));                  \
    } while (0)
#define ZSLIST_MOVE_ATOMIC(dest, src)                                              \
    do {                                                                           \
        (dest)->slh_first = __atomic_exchange_n(&(src)->slh_first, NULL,           \
                                                __ATOMIC_SEQ_CST);                 \
    } while (0)
#define ZSLIST_REMOVE_HEAD(head, field)                                            \
    do {                                                                           \
        __typeof__((head)->slh_first) elm = (head)->slh_first;                     \
        (head)->slh_first = elm->field.sle_next;                                   \
        elm->field.sle_next = NULL;                                                \
    } while (0)
#define ZSLIST_REMOVE_AFTER(slistelm, field)                                       \
    do {                                                                           \
        __typeof__(slistelm) next = (slistelm)->field.sle_next;                    \
        (slistelm)->field.sle_next = next->field.sle_next;                         \
        next->field.sle_next = NULL;                                               \
    } while (0)
#define ZSLIST_REMOVE(head, elm, type, field)                                      \
    do {                                                                           \
        if ((head)->slh_first == (elm)) {                                          \
            ZSLIST_REMOVE_HEAD((head), field);                                     \
        } else {                                                                   \
            struct type *curelm = (head)->slh_first;                               \
            while (curelm->field.sle_next != (elm))                                \
                curelm = curelm->field.sle_next;                                   \
            curelm->field.sle_next = curelm->field.sle_next->field.sle_next;       \
            (elm)->field.sle_next = NULL;                                          \
        }                                                                          \
    } while (0)
#define ZSLIST_EMPTY(head) ((head)->slh_first == NULL)
#define ZSLIST_FIRST(head) ((head)->slh_first)
#define ZSLIST_NEXT(elm, field) ((elm)->field.sle_next)

// ---- ZSIMPLEQ: singly-linked tail queue ----
#define ZSIMPLEQ_HEAD(name, type)                                                  \
    struct name {                                                                  \
        struct type *sqh_first;                                                    \
        struct type **sqh_last;                                                    \
    }
#define ZSIMPLEQ_HEAD_INITIALIZER(head) { NULL, &(head).sqh_first }
#define ZSIMPLEQ_ENTRY(type)                                                       \
    struct {                                                                       \
        struct type *sqe_next;                                                     \
    }
#define ZSIMPLEQ_INIT(head)                                                        \
    do {                                                                           \
        (head)->sqh_first = NULL;                                                  \
        (head)->sqh_last = &(head)->sqh_first;                                     \
    } while (0)
#define ZSIMPLEQ_INSERT_HEAD(head, elm, field)                                     \
    do {                                                                           \
        if (((elm)->field.sqe_next = (head)->sqh_first) == NULL)                   \
            (head)->sqh_last = &(elm)->field.sqe_next;                             \
        (head)->sqh_first = (elm);                                                 \
    } while (0)
#define ZSIMPLEQ_INSERT_TAIL(head, elm, field)                                     \
    do {                                                                           \
        (elm)->field.sqe_next = NULL;                                              \
        *(head)->sqh_last = (elm);                                                 \
        (head)->sqh_last = &(elm)->field.sqe_next;                                 \
    } while (0)
#define ZSIMPLEQ_INSERT_AFTER(head, listelm, elm, field)                           \
    do {                                                                           \
        if (((elm)->field.sqe_next = (listelm)->field.sqe_next) == NULL)           \
            (head)->sqh_last = &(elm)->field.sqe_next;                             \
        (listelm)->field.sqe_next = (elm);                                         \
    } while (0)
#define ZSIMPLEQ_REMOVE_HEAD(head, field)                                          \
    do {                                                                           \
        __typeof__((head)->sqh_first) elm = (head)->sqh_first;                     \
        if (((head)->sqh_first = elm->field.sqe_next) == NULL)                     \
            (head)->sqh_last = &(head)->sqh_first;                                 \
        elm->field.sqe_next = NULL;                                                \
    } while (0)
#define ZSIMPLEQ_SPLIT_AFTER(head, elm, field, removed)                            \
    do {                                                                           \
        ZSIMPLEQ_INIT(removed);                                                    \
        if (((removed)->sqh_first = (elm)->field.sqe_next) != NULL) {              \
            if (((head)->sqh_last = &(elm)->field.sqe_next) != NULL) {             \
                (removed)->sqh_last = (head)->sqh_last;                            \
            }                                                                      \
            (elm)->field.sqe_next = NULL;                                          \
        }                                                                          \
    } while (0)
#define ZSIMPLEQ_REMOVE(head, elm, type, field)                                    \
    do {                                                                           \
        if ((head)->sqh_first == (elm)) {                                          \
            ZSIMPLEQ_REMOVE_HEAD((head), field);                                   \
        } else {                                                                   \
            struct type *curelm = (head)->sqh_first;                               \
            while (curelm->field.sqe_next != (elm))                                \
                curelm = curelm->field.sqe_next;                                   \
            if ((curelm->field.sqe_next = curelm->field.sqe_next->field.sqe_next) == NULL) \
                (head)->sqh_last = &(curelm)->field.sqe_next;                      \
            (elm)->field.sqe_next = NULL;                                          \
        }                                                                          \
    } while (0)
#define ZSIMPLEQ_FOREACH(var, head, field)                                         \
    for ((var) = ((head)->sqh_first); (var); (var) = ((var)->field.sqe_next))
#define ZSIMPLEQ_FOREACH_SAFE(var, head, field, next)                              \
    for ((var) = ((head)->sqh_first); (var) && ((next = ((var)->field.sqe_next)), 1); \
         (var) = (next))
#define ZSIMPLEQ_CONCAT(head1, head2)                                              \
    do {                                                                           \
        if (!ZSIMPLEQ_EMPTY((head2))) {                                            \
            *(head1)->sqh_last = (head2)->sqh_first;                               \
            (head1)->sqh_last = (head2)->sqh_last;                                 \
            ZSIMPLEQ_INIT((head2));                                                \
        }                                                                          \
    } while (0)
#define ZSIMPLEQ_EMPTY(head) ((head)->sqh_first == NULL)
#define ZSIMPLEQ_FIRST(head) ((head)->sqh_first)
#define ZSIMPLEQ_NEXT(elm, field) ((elm)->field.sqe_next)

// ---- ZTAILQ: doubly-linked tail queue ----
// The head and the links share one layout so that the last element can be
// reached from the head in O(1), as in the classic shape.
typedef struct ZTailQLink {
    void *tql_next;
    struct ZTailQLink *tql_prev;
} ZTailQLink;

#define ZTAILQ_HEAD(name, type)                                                    \
    union name {                                                                   \
        struct type *tqh_first;                                                    \
        ZTailQLink tqh_circ;                                                       \
    }
#define ZTAILQ_HEAD_INITIALIZER(head) { .tqh_circ = { NULL, &(head).tqh_circ } }
#define ZTAILQ_ENTRY(type)                                                         \
    union {                                                                        \
        struct type *tqe_next;                                                     \
        ZTailQLink tqe_circ;                                                       \
    }
#define ZTAILQ_INIT(head)                                                          \
    do {                                                                           \
        (head)->tqh_first = NULL;                                                  \
        (head)->tqh_circ.tql_prev = &(head)->tqh_circ;                             \
    } while (0)
#define ZTAILQ_INSERT_HEAD(head, elm, field)                                       \
    do {                                                                           \
        if (((elm)->field.tqe_next = (head)->tqh_first) != NULL)                   \
            (head)->tqh_first->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ;   \
        else                                                                       \
            (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ;                    \
        (head)->tqh_first = (elm);                                                 \
        (elm)->field.tqe_circ.tql_prev = &(head)->tqh_circ;                        \
    } while (0)
#define ZTAILQ_INSERT_TAIL(head, elm, field)                                       \
    do {                                                                           \
        (elm)->field.tqe_next = NULL;                                              \
        (elm)->field.tqe_circ.tql_prev = (head)->tqh_circ.tql_prev;                \
        (head)->tqh_circ.tql_prev->tql_next = (elm);                               \
        (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ;                        \
    } while (0)
#define ZTAILQ_INSERT_AFTER(head, listelm, elm, field)                             \
    do {                                                                           \
        if (((elm)->field.tqe_next = (listelm)->field.tqe_next) != NULL)           \
            (elm)->field.tqe_next->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ; \
        else                                                                       \
            (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ;                    \
        (listelm)->field.tqe_next = (elm);                                         \
        (elm)->field.tqe_circ.tql_prev = &(listelm)->field.tqe_circ;               \
    } while (0)
#define ZTAILQ_INSERT_BEFORE(listelm, elm, field)                                  \
    do {                                                                           \
        (elm)->field.tqe_circ.tql_prev = (listelm)->field.tqe_circ.tql_prev;       \
        (elm)->field.tqe_next = (listelm);                                         \
        (listelm)->field.tqe_circ.tql_prev->tql_next = (elm);                      \
        (listelm)->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ;               \
    } while (0)
#define ZTAILQ_REMOVE(head, elm, field)                                            \
    do {                                                                           \
        if (((elm)->field.tqe_next) != NULL)                                       \
            (elm)->field.tqe_next->field.tqe_circ.tql_prev =                       \
                (elm)->field.tqe_circ.tql_prev;                                    \
        else                                                                       \
            (head)->tqh_circ.tql_prev = (elm)->field.tqe_circ.tql_prev;            \
        (elm)->field.tqe_circ.tql_prev->tql_next = (elm)->field.tqe_next;          \
        (elm)->field.tqe_circ.tql_prev = NULL;                                     \
        (elm)->field.tqe_circ.tql_next = NULL;                                     \
        (elm)->field.tqe_next = NULL;                                              \
    } while (0)
// Unlink the run LEFT..RIGHT from HEAD.
#define ZTAILQ_REMOVE_SEVERAL(head, left, right, field)                            \
    do {                                                                           \
        if (((right)->field.tqe_next) != NULL)                                     \
            (right)->field.tqe_next->field.tqe_circ.tql_prev =                     \
                (left)->field.tqe_circ.tql_prev;                                   \
        else                                                                       \
            (head)->tqh_circ.tql_prev = (left)->field.tqe_circ.tql_prev;           \
        (left)->field.tqe_circ.tql_prev->tql_next = (right)->field.tqe_next;       \
    } while (0)
#define ZTAILQ_FOREACH(var, head, field)                                           \
    for ((var) = ((head)->tqh_first); (var); (var) = ((var)->field.tqe_next))
#define ZTAILQ_FOREACH_SAFE(var, head, field, next_var)                            \
    for ((var) = ((head)->tqh_first);                                              \
         (var) && ((next_var) = ((var)->field.tqe_next), 1); (var) = (next_var))
#define ZTAILQ_FOREACH_REVERSE(var, head, field)                                   \
    for ((var) = ZTAILQ_LAST(head); (var); (var) = ZTAILQ_PREV(var, field))
#define ZTAILQ_FOREACH_REVERSE_SAFE(var, head, field, prev_var)                    \
    for ((var) = ZTAILQ_LAST(head);                                                \
         (var) && ((prev_var) = ZTAILQ_PREV(var, field), 1); (var) = (prev_var))
#define ZTAILQ_EMPTY(head) ((head)->tqh_first == NULL)
#define ZTAILQ_FIRST(head) ((head)->tqh_first)
#define ZTAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
#define ZTAILQ_IN_USE(elm, field) ((elm)->field.tqe_circ.tql_prev != NULL)
#define ZTAILQ_LINK_PREV(link) ((link).tql_prev->tql_prev->tql_next)
#define ZTAILQ_LAST(head) ((__typeof__((head)->tqh_first))ZTAILQ_LINK_PREV((head)->tqh_circ))
#define ZTAILQ_PREV(elm, field)                                                    \
    ((__typeof__((elm)->field.tqe_next))ZTAILQ_LINK_PREV((elm)->field.tqe_circ))
#define ZTAILQ_SPLICE(head1, head2, field)                                         \
    do {                                                                           \
        if (!ZTAILQ_EMPTY(head2)) {                                                \
            (head2)->tqh_first->field.tqe_circ.tql_prev = (head1)->tqh_circ.tql_prev; \
            (head1)->tqh_circ.tql_prev->tql_next = (head2)->tqh_first;             \
            (head1)->tqh_circ.tql_prev = (head2)->tqh_circ.tql_prev;               \
            ZTAILQ_INIT((head2));                                                  \
        }                                                                          \
    } while (0)
// Move every element of HEAD2 to the end of HEAD1.
#define ZTAILQ_CONCAT(head1, head2, field) ZTAILQ_SPLICE(head1, head2, field)
