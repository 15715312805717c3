// The host CPU as the oracle for every register and memory encoding of the
// integer instructions with byte, word and doubleword r/m operands, on the
// real engine: one test per instruction family and operand size.
#include "run-oracle.h"
#include "target-i386-translate/encoding-table.h"

namespace
{

class X86RunEncodingOracle : public X86RunOracle, public testing::WithParamInterface<EncodingParam>
{
};

TEST_P(X86RunEncodingOracle, EveryEncodingMatchesTheHostCpu)
{
    std::vector<Case> cases = encoding_cases(GetParam().family, GetParam().bits);
    check("", cases, run_host(INSN32_RUNNER, cases));
}

INSTANTIATE_TEST_SUITE_P(Forms, X86RunEncodingOracle, testing::ValuesIn(encoding_params()),
                         encoding_param_name);

} // namespace
