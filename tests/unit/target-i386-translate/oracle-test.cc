// The host CPU as the oracle for the translator's blocks in the IR
// interpreter: the generated cases run natively by the static 32-bit runner
// and here; registers, the defined flags, memory and the signal or
// exception must match.  ZUVO_ORACLE_CASES raises the count.
#include "interp-oracle.h"

namespace
{

void run_oracle(Insn (Gen::*next)(), bool with_bit_features, int default_cases)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::vector<Case> cases = oracle_cases(seed, next, default_cases);
    std::vector<HostResult> host = run_host(INSN32_RUNNER, cases);
    GuestRun run;
    if (with_bit_features) {
        run.env->features[FEAT_7_0_EBX] |= (1u << 3) | (1u << 8) | (1u << 19); // BMI1 BMI2 ADX
        run.env->features[FEAT_1_ECX] |= (1u << 22) | (1u << 23);              // MOVBE POPCNT
        run.env->features[FEAT_8000_0001_ECX] |= 1u << 5;                      // ABM
    }
    check_in_interpreter(run, cases, host, "seed " + std::to_string(seed));
}

TEST(HostOracle, RandomSequencesMatchTheHostCpu)
{
    run_oracle(&Gen::any, false, 1500);
}

// The host has these features (the x86-64-v3 level and ADX); the CPU here
// is given them too.
TEST(HostOracle, BitManipulationFormsMatchTheHostCpu)
{
    run_oracle(&Gen::bmi, true, 500);
}

// Flag readers at a block start, where the kind is known only at run time.
TEST(HostOracle, FlagReadersAtBlockStartsMatchTheHostCpu)
{
    run_oracle(&Gen::block_entry, false, 500);
}

// A rotate by a count from CL that masks to 0 after any flag setter.
TEST(HostOracle, RotatesByAZeroCountKeepTheFlags)
{
    run_oracle(&Gen::rotate_by_zero_count, false, 300);
}

} // namespace
