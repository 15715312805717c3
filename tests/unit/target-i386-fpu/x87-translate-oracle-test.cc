// Translated x87 code against the host CPU: every case runs natively in a
// 32-bit process (tests/oracle32-vec) and through the translator, from
// FNINIT with the case's control word; the control and status words, the
// tags, every valid register, the data page, EAX and the arithmetic flags
// must agree.  FIP, FDP and FOP are not compared (the host's code and data
// selectors differ from the test CPU's).
#include "x87-cases.h"
#include "x87-run.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

class X87Oracle : public X87OracleTest
{
};

TEST_F(X87Oracle, TranslatedX87CodeMatchesTheHostCpu)
{
    compare_with_host(x87_oracle_cases());
}

} // namespace
