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

// Near calls and returns around random stretches, in the shapes a host
// frame sees: each call opens a frame and each return compares its key,
// the eip that the block has just computed (a call's target, a return's
// popped address) in whatever host register it landed in.  A stretch may
// fault inside the callee with the frame open, or after the return.  A
// callee that moves its return address past the instruction after the
// call returns elsewhere than its frame's key.
enum class CallForm { Forward, ForwardRetImm16, Backward, Nested, SkipsReturn };

struct CallCode {
    std::vector<uint8_t> bytes;
    std::vector<Insn> insns;
    void add(const std::vector<uint8_t> &b, const std::string &what)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        insns.push_back(Insn{.bytes = b, .what = what});
    }
    void piece(const std::vector<Insn> &p)
    {
        for (const Insn &in : p) {
            bytes.insert(bytes.end(), in.bytes.begin(), in.bytes.end());
            insns.push_back(in);
        }
    }
    // A CALL or JMP rel32 whose target is patched in later; its offset.
    size_t rel32(uint8_t opcode, const std::string &what)
    {
        add({opcode, 0, 0, 0, 0}, what);
        return bytes.size() - 4;
    }
    void patch(size_t at, size_t target)
    {
        int32_t d = int32_t(target - (at + 4));
        memcpy(&bytes[at], &d, 4);
    }
};

Case make_call_case(Gen &g, CallForm form)
{
    Case c = make_case(g, 3 + (int)g.r(8), &Gen::any);
    // The case's instructions cut into stretches, in the order they run.
    int npieces = form == CallForm::Nested ? 5 : 3;
    std::vector<size_t> sizes(npieces);
    for (size_t i = 0; i < c.insns.size(); i++) {
        sizes[g.r(npieces)]++;
    }
    std::vector<std::vector<Insn>> run;
    auto from = c.insns.begin();
    for (size_t n : sizes) {
        run.emplace_back(from, from + n);
        from += n;
    }
    CallCode k;
    const std::vector<uint8_t> ret = {0xc3}, ret4 = {0xc2, 0x04, 0x00};
    switch (form) {
    case CallForm::Forward:
    case CallForm::ForwardRetImm16: {
        bool imm = form == CallForm::ForwardRetImm16;
        k.piece(run[0]);
        if (imm) {
            k.add({0x6a, 0x5a}, "push 0x5a");
        }
        size_t call = k.rel32(0xe8, "call f");
        k.piece(run[2]);
        size_t jmp = k.rel32(0xe9, "jmp end");
        k.patch(call, k.bytes.size());
        k.piece(run[1]);
        k.add(imm ? ret4 : ret, imm ? "ret 4" : "ret");
        k.patch(jmp, k.bytes.size());
        break;
    }
    case CallForm::SkipsReturn: {
        // Three passes through one call: the first translates the callee,
        // the second returns through the frame to where it was called from
        // (the frame's continuation then chains to the block there), the
        // last returns past the ADD after the call, which a frame taken for
        // that return would run.
        k.piece(run[0]);
        k.add({0x6a, 0x03}, "push 3 (passes)");
        size_t loop = k.bytes.size();
        size_t call = k.rel32(0xe8, "call f");
        k.add({0x05, 0x11, 0x11, 0x11, 0x11}, "add eax, 0x11111111 (skipped on the last pass)");
        k.add({0xff, 0x0c, 0x24}, "dec dword [esp]");
        k.add({0x75, uint8_t(loop - (k.bytes.size() + 2))}, "jnz loop");
        k.add({0x8d, 0x64, 0x24, 0x04}, "lea esp, [esp + 4]");
        k.piece(run[2]);
        size_t jmp = k.rel32(0xe9, "jmp end");
        k.patch(call, k.bytes.size());
        k.piece(run[1]);
        k.add({0x83, 0x7c, 0x24, 0x04, 0x01}, "cmp dword [esp + 4], 1");
        k.add({0x75, 0x04}, "jne ret");
        k.add({0x83, 0x04, 0x24, 0x05}, "add dword [esp], 5");
        k.add(ret, "ret");
        k.patch(jmp, k.bytes.size());
        break;
    }
    case CallForm::Backward: {
        size_t jmp = k.rel32(0xe9, "jmp start");
        size_t f = k.bytes.size();
        k.piece(run[1]);
        k.add(ret, "ret");
        k.patch(jmp, k.bytes.size());
        k.piece(run[0]);
        size_t call = k.rel32(0xe8, "call f (backward)");
        k.patch(call, f);
        k.piece(run[2]);
        break;
    }
    case CallForm::Nested: {
        k.piece(run[0]);
        size_t call_f = k.rel32(0xe8, "call f");
        k.piece(run[4]);
        size_t jmp = k.rel32(0xe9, "jmp end");
        k.patch(call_f, k.bytes.size());
        k.piece(run[1]);
        size_t call_g = k.rel32(0xe8, "call g");
        k.piece(run[3]);
        k.add(ret, "ret (f)");
        k.patch(call_g, k.bytes.size());
        k.piece(run[2]);
        k.add(ret, "ret (g)");
        k.patch(jmp, k.bytes.size());
        break;
    }
    }
    c.code = k.bytes;
    c.insns = k.insns;
    return c;
}

TEST_F(X86RunOracle, CallsAndReturnsAroundRandomSequencesMatchTheHostCpuInBothShapes)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    const CallForm forms[] = {CallForm::Forward, CallForm::ForwardRetImm16, CallForm::Backward,
                              CallForm::Nested, CallForm::SkipsReturn};
    std::vector<Case> cases = seeded_cases(
        seed, 1200, [&](Gen &g) { return make_call_case(g, forms[g.r(std::size(forms))]); });
    std::vector<HostResult> host = run_host(INSN32_RUNNER, cases);
    for (bool reference : {false, true}) {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        check(std::string(reference ? "reference shape" : "faster shape") + ", seed " +
                  std::to_string(seed),
              cases, host);
    }
    tcg_reference_shape = false;
}

// A rotate by a count from CL that masks to 0 after any flag setter.
TEST_F(X86RunOracle, RotatesByAZeroCountKeepTheFlags)
{
    run_oracle(&Gen::rotate_by_zero_count, 300);
}

} // namespace
