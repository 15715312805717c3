// The host CPU as the oracle for every register and memory encoding of the
// integer instructions with byte, word and doubleword r/m operands, on the
// real engine: one test per operand size, each on one machine.
#include "run-oracle.h"
#include "target-i386-translate/encoding-table.h"

namespace
{

class X86RunEncodingOracle : public X86RunOracle, public testing::WithParamInterface<int>
{
};

TEST_P(X86RunEncodingOracle, EveryEncodingMatchesTheHostCpu)
{
    std::vector<Case> cases = encoding_cases(GetParam());
    encoding_cpu_features(env);
    check("", cases, run_host(INSN32_RUNNER, cases));
}

INSTANTIATE_TEST_SUITE_P(Sizes, X86RunEncodingOracle, testing::Values(8, 16, 32),
                         [](const testing::TestParamInfo<int> &info) {
                             return "Bits" + std::to_string(info.param);
                         });

} // namespace
