// Translated MMX, SSE and SSE2 integer code and moves against the host CPU:
// each case runs natively in the 32-bit runner and through the translator;
// XMM0-7, the MMX registers, MXCSR, the data page and EAX must agree.
#include "sse-cases.h"
#include "target-i386-fpu/x87-run.h"

#include <string>
#include <vector>

namespace
{

class SseOracle : public X87OracleTest
{
};

TEST_F(SseOracle, TranslatedSse2IntegerCodeMatchesTheHostCpu)
{
    compare_with_host(sse_oracle_cases());
}

} // namespace
