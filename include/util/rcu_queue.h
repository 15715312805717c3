// RCU forms of the list macros: writers (serialised by their own lock)
// publish links with release stores so that readers inside a read section
// can walk the lists without locks.  Removed nodes must be freed only after a
// grace period; removal leaves their forward link intact for readers still on
// them.
#pragma once

#include "util/queue.h"
#include "util/atomic.h"

// ---- ZLIST ----
#define ZLIST_EMPTY_RCU(head) (zatomic_read(&(head)->lh_first) == NULL)
#define ZLIST_FIRST_RCU(head) (zatomic_rcu_read(&(head)->lh_first))
#define ZLIST_NEXT_RCU(elm, field) (zatomic_rcu_read(&(elm)->field.le_next))

#define ZLIST_INSERT_AFTER_RCU(listelm, elm, field)                                \
    do {                                                                           \
        (elm)->field.le_next = (listelm)->field.le_next;                           \
        (elm)->field.le_prev = &(listelm)->field.le_next;                          \
        zatomic_rcu_set(&(listelm)->field.le_next, (elm));                         \
        if ((elm)->field.le_next != NULL) {                                        \
            (elm)->field.le_next->field.le_prev = &(elm)->field.le_next;           \
        }                                                                          \
    } while (0)

#define ZLIST_INSERT_BEFORE_RCU(listelm, elm, field)                               \
    do {                                                                           \
        (elm)->field.le_prev = (listelm)->field.le_prev;                           \
        (elm)->field.le_next = (listelm);                                          \
        zatomic_rcu_set((listelm)->field.le_prev, (elm));                          \
        (listelm)->field.le_prev = &(elm)->field.le_next;                          \
    } while (0)

#define ZLIST_INSERT_HEAD_RCU(head, elm, field)                                    \
    do {                                                                           \
        (elm)->field.le_prev = &(head)->lh_first;                                  \
        (elm)->field.le_next = (head)->lh_first;                                   \
        zatomic_rcu_set(&(head)->lh_first, (elm));                                 \
        if ((elm)->field.le_next != NULL) {                                        \
            (elm)->field.le_next->field.le_prev = &(elm)->field.le_next;           \
        }                                                                          \
    } while (0)

#define ZLIST_REMOVE_RCU(elm, field)                                               \
    do {                                                                           \
        if ((elm)->field.le_next != NULL) {                                        \
            (elm)->field.le_next->field.le_prev = (elm)->field.le_prev;            \
        }                                                                          \
        zatomic_rcu_set((elm)->field.le_prev, (elm)->field.le_next);               \
    } while (0)

#define ZLIST_FOREACH_RCU(var, head, field)                                        \
    for ((var) = zatomic_rcu_read(&(head)->lh_first); (var);                       \
         (var) = zatomic_rcu_read(&(var)->field.le_next))

#define ZLIST_FOREACH_SAFE_RCU(var, head, field, next_var)                         \
    for ((var) = zatomic_rcu_read(&(head)->lh_first);                              \
         (var) && ((next_var) = zatomic_rcu_read(&(var)->field.le_next), 1);       \
         (var) = (next_var))

// ---- ZSIMPLEQ ----
#define ZSIMPLEQ_EMPTY_RCU(head) (zatomic_read(&(head)->sqh_first) == NULL)
#define ZSIMPLEQ_FIRST_RCU(head) zatomic_rcu_read(&(head)->sqh_first)
#define ZSIMPLEQ_NEXT_RCU(elm, field) zatomic_rcu_read(&(elm)->field.sqe_next)

#define ZSIMPLEQ_INSERT_HEAD_RCU(head, elm, field)                                 \
    do {                                                                           \
        (elm)->field.sqe_next = (head)->sqh_first;                                 \
        if ((elm)->field.sqe_next == NULL) {                                       \
            (head)->sqh_last = &(elm)->field.sqe_next;                             \
        }                                                                          \
        zatomic_rcu_set(&(head)->sqh_first, (elm));                                \
    } while (0)

#define ZSIMPLEQ_INSERT_TAIL_RCU(head, elm, field)                                 \
    do {                                                                           \
        (elm)->field.sqe_next = NULL;                                              \
        zatomic_rcu_set((head)->sqh_last, (elm));                                  \
        (head)->sqh_last = &(elm)->field.sqe_next;                                 \
    } while (0)

#define ZSIMPLEQ_INSERT_AFTER_RCU(head, listelm, elm, field)                       \
    do {                                                                           \
        (elm)->field.sqe_next = (listelm)->field.sqe_next;                         \
        if ((elm)->field.sqe_next == NULL) {                                       \
            (head)->sqh_last = &(elm)->field.sqe_next;                             \
        }                                                                          \
        zatomic_rcu_set(&(listelm)->field.sqe_next, (elm));                        \
    } while (0)

#define ZSIMPLEQ_REMOVE_HEAD_RCU(head, field)                                      \
    do {                                                                           \
        zatomic_rcu_set(&(head)->sqh_first, (head)->sqh_first->field.sqe_next);    \
        if ((head)->sqh_first == NULL) {                                           \
            (head)->sqh_last = &(head)->sqh_first;                                 \
        }                                                                          \
    } while (0)

#define ZSIMPLEQ_REMOVE_RCU(head, elm, type, field)                                \
    do {                                                                           \
        if ((head)->sqh_first == (elm)) {                                          \
            ZSIMPLEQ_REMOVE_HEAD_RCU((head), field);                               \
        } else {                                                                   \
            struct type *curr_ = (head)->sqh_first;                                \
            while (curr_->field.sqe_next != (elm)) {                               \
                curr_ = curr_->field.sqe_next;                                     \
            }                                                                      \
            zatomic_rcu_set(&curr_->field.sqe_next,                                \
                            curr_->field.sqe_next->field.sqe_next);                \
            if (curr_->field.sqe_next == NULL) {                                   \
                (head)->sqh_last = &(curr_)->field.sqe_next;                       \
            }                                                                      \
        }                                                                          \
    } while (0)

#define ZSIMPLEQ_FOREACH_RCU(var, head, field)                                     \
    for ((var) = zatomic_rcu_read(&(head)->sqh_first); (var);                      \
         (var) = zatomic_rcu_read(&(var)->field.sqe_next))

#define ZSIMPLEQ_FOREACH_SAFE_RCU(var, head, field, next)                          \
    for ((var) = zatomic_rcu_read(&(head)->sqh_first);                             \
         (var) && ((next) = zatomic_rcu_read(&(var)->field.sqe_next), 1);          \
         (var) = (next))

// ---- ZTAILQ ----
#define ZTAILQ_EMPTY_RCU(head) (zatomic_read(&(head)->tqh_first) == NULL)
#define ZTAILQ_FIRST_RCU(head) zatomic_rcu_read(&(head)->tqh_first)
#define ZTAILQ_NEXT_RCU(elm, field) zatomic_rcu_read(&(elm)->field.tqe_next)

#define ZTAILQ_INSERT_HEAD_RCU(head, elm, field)                                   \
    do {                                                                           \
        (elm)->field.tqe_next = (head)->tqh_first;                                 \
        if ((elm)->field.tqe_next != NULL) {                                       \
            (head)->tqh_first->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ;   \
        } else {                                                                   \
            (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ;                    \
        }                                                                          \
        (elm)->field.tqe_circ.tql_prev = &(head)->tqh_circ;                        \
        zatomic_rcu_set(&(head)->tqh_first, (elm));                                \
    } while (0)

#define ZTAILQ_INSERT_TAIL_RCU(head, elm, field)                                   \
    do {                                                                           \
        (elm)->field.tqe_next = NULL;                                              \
        (elm)->field.tqe_circ.tql_prev = (head)->tqh_circ.tql_prev;                \
        zatomic_rcu_set(&(head)->tqh_circ.tql_prev->tql_next, (void *)(elm));      \
        (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ;                        \
    } while (0)

#define ZTAILQ_INSERT_AFTER_RCU(head, listelm, elm, field)                         \
    do {                                                                           \
        (elm)->field.tqe_next = (listelm)->field.tqe_next;                         \
        if ((elm)->field.tqe_next != NULL) {                                       \
            (elm)->field.tqe_next->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ; \
        } else {                                                                   \
            (head)->tqh_circ.tql_prev = &(elm)->field.tqe_circ;                    \
        }                                                                          \
        zatomic_rcu_set(&(listelm)->field.tqe_next, (elm));                        \
        (elm)->field.tqe_circ.tql_prev = &(listelm)->field.tqe_circ;               \
    } while (0)

#define ZTAILQ_INSERT_BEFORE_RCU(listelm, elm, field)                              \
    do {                                                                           \
        (elm)->field.tqe_circ.tql_prev = (listelm)->field.tqe_circ.tql_prev;       \
        (elm)->field.tqe_next = (listelm);                                         \
        zatomic_rcu_set(&(listelm)->field.tqe_circ.tql_prev->tql_next, (void *)(elm)); \
        (listelm)->field.tqe_circ.tql_prev = &(elm)->field.tqe_circ;               \
    } while (0)

#define ZTAILQ_REMOVE_RCU(head, elm, field)                                        \
    do {                                                                           \
        if (((elm)->field.tqe_next) != NULL) {                                     \
            (elm)->field.tqe_next->field.tqe_circ.tql_prev =                       \
                (elm)->field.tqe_circ.tql_prev;                                    \
        } else {                                                                   \
            (head)->tqh_circ.tql_prev = (elm)->field.tqe_circ.tql_prev;            \
        }                                                                          \
        zatomic_rcu_set(&(elm)->field.tqe_circ.tql_prev->tql_next,                 \
                        (void *)(elm)->field.tqe_next);                            \
        (elm)->field.tqe_circ.tql_prev = NULL;                                     \
    } while (0)

#define ZTAILQ_FOREACH_RCU(var, head, field)                                       \
    for ((var) = zatomic_rcu_read(&(head)->tqh_first); (var);                      \
         (var) = zatomic_rcu_read(&(var)->field.tqe_next))

#define ZTAILQ_FOREACH_SAFE_RCU(var, head, field, next)                            \
    for ((var) = zatomic_rcu_read(&(head)->tqh_first);                             \
         (var) && ((next) = zatomic_rcu_read(&(var)->field.tqe_next), 1);          \
         (var) = (next))

// ---- ZSLIST ----
#define ZSLIST_FIRST_RCU(head) zatomic_rcu_read(&(head)->slh_first)
#define ZSLIST_NEXT_RCU(elm, field) zatomic_rcu_read(&(elm)->field.sle_next)

#define ZSLIST_INSERT_HEAD_RCU(head, elm, field)                                   \
    do {                                                                           \
        (elm)->field.sle_next = (head)->slh_first;                                 \
        zatomic_rcu_set(&(head)->slh_first, (elm));                                \
    } while (0)

#define ZSLIST_INSERT_AFTER_RCU(head, listelm, elm, field)                         \
    do {                                                                           \
        (elm)->field.sle_next = (listelm)->field.sle_next;                         \
        zatomic_rcu_set(&(listelm)->field.sle_next, (elm));                        \
    } while (0)

#define ZSLIST_REMOVE_HEAD_RCU(head, field)                                        \
    do {                                                                           \
        zatomic_rcu_set(&(head)->slh_first, (head)->slh_first->field.sle_next);    \
    } while (0)

#define ZSLIST_REMOVE_RCU(head, elm, type, field)                                  \
    do {                                                                           \
        if ((head)->slh_first == (elm)) {                                          \
            ZSLIST_REMOVE_HEAD_RCU((head), field);                                 \
        } else {                                                                   \
            struct type *curr_ = (head)->slh_first;                                \
            while (curr_->field.sle_next != (elm)) {                               \
                curr_ = curr_->field.sle_next;                                     \
            }                                                                      \
            ZSLIST_REMOVE_AFTER_RCU(curr_, field);                                 \
        }                                                                          \
    } while (0)

#define ZSLIST_REMOVE_AFTER_RCU(elm, field)                                        \
    do {                                                                           \
        zatomic_rcu_set(&(elm)->field.sle_next,                                    \
                        (elm)->field.sle_next->field.sle_next);                    \
    } while (0)

#define ZSLIST_FOREACH_RCU(var, head, field)                                       \
    for ((var) = zatomic_rcu_read(&(head)->slh_first); (var);                      \
         (var) = zatomic_rcu_read(&(var)->field.sle_next))

#define ZSLIST_FOREACH_SAFE_RCU(var, head, field, next)                            \
    for ((var) = zatomic_rcu_read(&(head)->slh_first);                             \
         (var) && ((next) = zatomic_rcu_read(&(var)->field.sle_next), 1);          \
         (var) = (next))
