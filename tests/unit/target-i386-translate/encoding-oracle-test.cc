// The host CPU as the oracle for every register and memory encoding of the
// integer instructions with byte, word and doubleword r/m operands, run in
// the IR interpreter: one test per instruction family and operand size.
#include "encoding-table.h"
#include "interp-oracle.h"

namespace
{

class EncodingOracle : public testing::TestWithParam<EncodingParam>
{
};

TEST_P(EncodingOracle, EveryEncodingMatchesTheHostCpu)
{
    std::vector<Case> cases = encoding_cases(GetParam().family, GetParam().bits);
    GuestRun run;
    encoding_cpu_features(run.env);
    check_in_interpreter(run, cases, run_host(INSN32_RUNNER, cases), "");
}

INSTANTIATE_TEST_SUITE_P(Forms, EncodingOracle, testing::ValuesIn(encoding_params()),
                         encoding_param_name);

} // namespace
