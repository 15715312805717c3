// The host CPU as the oracle for translated code running on the real
// engine: the seeded cases of the translator's oracle, run natively by the
// static 32-bit runner and here.
#include "run-oracle.h"

namespace
{

TEST_F(X86RunOracle, RandomSequencesMatchTheHostCpu)
{
    run_oracle(&Gen::any, 1500);
}

// The host has these features (the x86-64-v3 level and ADX); the CPU here
// is given them too.
TEST_F(X86RunOracle, BitManipulationFormsMatchTheHostCpu)
{
    env->features[FEAT_7_0_EBX] |= (1u << 3) | (1u << 8) | (1u << 19); // BMI1 BMI2 ADX
    env->features[FEAT_1_ECX] |= (1u << 22) | (1u << 23);              // MOVBE POPCNT
    env->features[FEAT_8000_0001_ECX] |= 1u << 5;                      // ABM
    run_oracle(&Gen::bmi, 500);
}

// Flag readers at a block start, where the kind is known only at run time;
// the reader's block runs first with the kind it was translated after and
// then with another.
TEST_F(X86RunOracle, FlagReadersAtBlockStartsMatchTheHostCpu)
{
    run_oracle(&Gen::block_entry, 800);
}

// Forward conditional jumps of every encoding over random stretches, which
// the faster shape keeps inside the block: both edges of each join, faults
// in the skipped and the taken stretches, targets the block ends before.
TEST_F(X86RunOracle, ForwardJumpsOverRandomSequencesMatchTheHostCpu)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::vector<Case> cases = forward_jump_cases(seed, &Gen::any, 1500);
    check("seed " + std::to_string(seed), cases, run_host(INSN32_RUNNER, cases));
}

// If/else shapes over random stretches: the JMP that closes a then arm
// (rel8, rel32 and rel16) and the jump to the else arm, nested.
TEST_F(X86RunOracle, IfElseOverRandomSequencesMatchTheHostCpu)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::vector<Case> cases = forward_jump_cases(seed, &Gen::any, 1500, true);
    check("seed " + std::to_string(seed), cases, run_host(INSN32_RUNNER, cases));
}

// A rotate by a count from CL that masks to 0 after any flag setter.
TEST_F(X86RunOracle, RotatesByAZeroCountKeepTheFlags)
{
    run_oracle(&Gen::rotate_by_zero_count, 300);
}

} // namespace
