// The faster code shape against the reference: translated guest memory
// accesses that leave changed guest registers and flags in host registers
// (their slow path stores them before it calls out) and can_do_io written
// only around what reads it, against every changed global stored before
// each access and can_do_io stored in every block.  The same seeded blocks
// run in both shapes, and every case's end or fault shows the same vector,
// registers, flags (defined or not) and memory.  The cases fault in the
// middle of their blocks, so the state the fault handler sees comes from
// the slow path's stores; both shapes also match the host CPU.
#include "accel/tcg/cpu-exec.h"
#include "run-oracle.h"
#include "tcg/tcg.h"

namespace
{

class X86MemopShape : public X86RunOracle
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86RunOracle::TearDown();
    }
    // The records of CASES run with every block translated afresh in one
    // shape.
    std::vector<uint8_t> run_shape(const std::string &context, const std::vector<Case> &cases,
                                   bool reference)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        std::vector<uint8_t> all;
        for (size_t first = 0; first < cases.size(); first += BATCH) {
            size_t n = std::min<size_t>(BATCH, cases.size() - first);
            std::vector<uint8_t> records;
            run_batch(context, cases, first, n, records);
            if (HasFatalFailure()) {
                return {};
            }
            all.insert(all.end(), records.begin(), records.begin() + RECORD_SIZE * n);
        }
        return all;
    }
    // Runs the cases of NEXT in both shapes and compares them with each
    // other and with the host; returns how many cases faulted.
    int compare_shapes(Insn (Gen::*next)(), int default_cases)
    {
        unsigned seed = testing::UnitTest::GetInstance()->random_seed();
        std::string context = "seed " + std::to_string(seed);
        std::vector<Case> cases = oracle_cases(seed, next, default_cases);
        std::vector<uint8_t> ref = run_shape(context + ", reference shape", cases, true);
        std::vector<uint8_t> fast = run_shape(context + ", registers kept", cases, false);
        if (HasFatalFailure()) {
            return 0;
        }
        int failures = 0, faults = 0;
        for (size_t i = 0; i < cases.size() && failures < 10; i++) {
            const uint8_t *a = ref.data() + RECORD_SIZE * i + 1024;
            const uint8_t *b = fast.data() + RECORD_SIZE * i + 1024;
            uint32_t vector;
            memcpy(&vector, a, 4);
            faults += vector != END_VECTOR;
            // Vector and registers with EFLAGS, then the data buffer.
            size_t out = 64 + GUEST_DATA_SIZE;
            if (memcmp(a, b, out) != 0) {
                failures++;
                GuestRegs ra, rb;
                memcpy(&ra, a + 4, sizeof(ra));
                memcpy(&rb, b + 4, sizeof(rb));
                std::ostringstream why;
                why << std::hex << "vector " << vector << " vs " << *(const uint32_t *)b;
                for (int r = 0; r < 8; r++) {
                    if (ra.r[r] != rb.r[r]) {
                        why << " reg" << r << " " << ra.r[r] << " vs " << rb.r[r];
                    }
                }
                if (ra.eflags != rb.eflags) {
                    why << " eflags " << ra.eflags << " vs " << rb.eflags;
                }
                if (memcmp(a + 64, b + 64, GUEST_DATA_SIZE) != 0) {
                    why << " memory differs";
                }
                ADD_FAILURE() << context << " case " << i << ": " << describe(cases[i])
                              << ": reference shape vs registers kept: " << why.str();
            }
        }
        check(context, cases, run_host(INSN32_RUNNER, cases));
        return faults;
    }
};

// Blocks of flag setters and register writes around loads, stores,
// read-modify-writes and pushes, a quarter of them faulting mid-block.
TEST_F(X86MemopShape, AccessesAndTheirFaultsShowTheSameState)
{
    int faults = compare_shapes(&Gen::memory_access, 3000);
    // Each case has up to six accesses; most cases fault somewhere.
    EXPECT_GT(faults, 1000);
}

// The general random sequences, with their own memory forms and faults.
TEST_F(X86MemopShape, RandomSequencesShowTheSameState)
{
    compare_shapes(&Gen::any, 1500);
}

} // namespace
