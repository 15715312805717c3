// Cases of the host-CPU oracle run in the IR interpreter: each case's code,
// data and registers in a fresh run of the translator, compared with what
// the host CPU left.
#pragma once

#include "oracle-gen.h"
#include "run-fixture.h"

namespace
{

// Runs CASES in RUN and compares each with HOST; at most ten failures are
// reported, each under CONTEXT.
inline void check_in_interpreter(GuestRun &run, const std::vector<Case> &cases,
                                 const std::vector<HostResult> &host, const std::string &context)
{
    ASSERT_EQ(host.size(), cases.size());
    int failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 10; i++) {
        const Case &c = cases[i];
        run.code = c.code;
        memcpy(run.data, c.data, GUEST_DATA_SIZE);
        run.set_regs(c.regs);
        run.run();
        ASSERT_EQ("", run.bad_access) << context;
        std::string why =
            oracle_mismatch(c, host[i], run.vector, run.regs(), hex(run.data, GUEST_DATA_SIZE));
        if (!why.empty()) {
            failures++;
            ADD_FAILURE() << context << " case " << i << ": " << describe(c) << ": " << why;
        }
    }
}

} // namespace
