// Transactions: a list of actions, newest first, each with optional
// commit, abort and clean callbacks.
#include "util/osdep.h"
#include "util/transactions.h"
#include "util/queue.h"

// Callers collect actions with tran_add, then end the transaction exactly once with tran_commit or
// tran_abort, which share tran_finish. That walks the list twice, first for the outcome callbacks
// and then for clean, and frees the actions and the transaction itself, so the pointer is dead
// afterwards.
typedef struct TransactionAction {
    TransactionActionDrv *drv = nullptr;
    void *opaque = nullptr;
    ZSLIST_ENTRY(TransactionAction) entry = {};
} TransactionAction;

struct Transaction {
    ZSLIST_HEAD(, TransactionAction) actions = {};
};

Transaction *tran_new(void)
{
    Transaction *tran = g_new(Transaction, 1);
    ZSLIST_INIT(&tran->actions);
    return tran;
}

void tran_add(Transaction *tran, TransactionActionDrv *drv, void *opaque)
{
    TransactionAction *act = g_new(TransactionAction, 1);
    *act = TransactionAction{.drv = drv, .opaque = opaque, .entry = {}};
    // Adding A, B, C leaves the list as C, B, A, so an abort undoes later steps before earlier
    // ones.
    ZSLIST_INSERT_HEAD(&tran->actions, act, entry);
}

// Every commit (or abort) first, then every clean, both newest first.
static void tran_finish(Transaction *tran, bool commit)
{
    TransactionAction *act, *next;

    ZSLIST_FOREACH(act, &tran->actions, entry) {
        void (*fn)(void *) = commit ? act->drv->commit : act->drv->abort;
        if (fn) {
            fn(act->opaque);
        }
    }
    // The SAFE form saves the successor before the body runs, since g_free(act) destroys the link.
    ZSLIST_FOREACH_SAFE(act, &tran->actions, entry, next) {
        if (act->drv->clean) {
            act->drv->clean(act->opaque);
        }
        g_free(act);
    }
    g_free(tran);
}

void tran_commit(Transaction *tran)
{
    tran_finish(tran, true);
}

void tran_abort(Transaction *tran)
{
    tran_finish(tran, false);
}
