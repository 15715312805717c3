// An undo log: actions recorded newest first, then committed or aborted as
// a whole, with a clean step for each action after all commits or aborts.
#pragma once

#include "util/osdep.h"

typedef struct TransactionActionDrv {
    void (*abort)(void *opaque) = nullptr;
    void (*commit)(void *opaque) = nullptr;
    void (*clean)(void *opaque) = nullptr;
} TransactionActionDrv;

typedef struct Transaction Transaction;

Transaction *tran_new(void);
void tran_add(Transaction *tran, TransactionActionDrv *drv, void *opaque);
void tran_commit(Transaction *tran);
void tran_abort(Transaction *tran);
