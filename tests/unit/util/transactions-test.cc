// Transactions run every commit (or abort) newest first, then every clean.
#include "util/osdep.h"
#include "util/transactions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Three callbacks append their phase and the step's letter to one shared string, so a single
// comparison shows both which callbacks ran and in what order. Each case builds a new transaction
// from four steps whose drivers set all, one or none of the callbacks, then commits or aborts it.
struct Step {
    std::string *log;
    char name;
};

void log_commit(void *opaque)
{
    Step *s = static_cast<Step *>(opaque);
    *s->log += std::string("commit ") + s->name + ";";
}
void log_abort(void *opaque)
{
    Step *s = static_cast<Step *>(opaque);
    *s->log += std::string("abort ") + s->name + ";";
}
void log_clean(void *opaque)
{
    Step *s = static_cast<Step *>(opaque);
    *s->log += std::string("clean ") + s->name + ";";
}

TEST(TransactionTest, OrderAndMissingCallbacks)
{
    TransactionActionDrv full = {.abort = log_abort, .commit = log_commit, .clean = log_clean};
    TransactionActionDrv commit_only = {.abort = nullptr, .commit = log_commit, .clean = nullptr};
    TransactionActionDrv none = {};

    struct Case {
        bool commit;
        const char *want;
    };
    // Steps go in as A, B, N, C and come out reversed. B has only a commit, so it appears in the
    // first row alone, and N has no callbacks, so neither row mentions it.
    const Case cases[] = {
        {true, "commit C;commit B;commit A;clean C;clean A;"},
        {false, "abort C;abort A;clean C;clean A;"},
    };
    for (const Case &c : cases) {
        std::string log;
        Step a = {&log, 'A'}, b = {&log, 'B'}, n = {&log, 'N'}, cc = {&log, 'C'};
        Transaction *tran = tran_new();
        tran_add(tran, &full, &a);
        tran_add(tran, &commit_only, &b);
        tran_add(tran, &none, &n);
        tran_add(tran, &full, &cc);
        if (c.commit) {
            tran_commit(tran);
        } else {
            tran_abort(tran);
        }
        EXPECT_EQ(log, c.want);
    }
    tran_commit(tran_new());  // empty transaction
}

} // namespace
