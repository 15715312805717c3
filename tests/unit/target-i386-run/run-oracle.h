// The real engine's side of the host-CPU oracle: a ring-0 driver runs
// each case at ring 3 with paging on, all cases of a batch in one run of
// the vCPU.  It copies each case's code and data to the runner's addresses
// (so every case rewrites code that ran before), enters it by IRET and
// collects registers, flags, data and the vector when the case ends with
// INT 0x40 or faults.
#pragma once

#include "run-fixture.h"
#include "target-i386-translate/oracle-gen.h"

namespace
{

// One case record in guest memory: the input at +0 (code length, the
// registers in GuestRegs order at +4, the code's offset in the runner's
// first code page at +60, code at +64, data at +512), the
// output at +1024 (vector, registers at +1028, the pushed EIP at +1064 and
// CR2 at +1068, data at +1088).
constexpr uint32_t RECORDS = 0x400000;
constexpr uint32_t RECORD_SIZE = 2048;
constexpr uint32_t BATCH = 2000;
constexpr uint32_t END_VECTOR = 0x40;

// Ring 0's entries of vectors 0-31 and of the end marker (0x40) for a
// driver that runs code at ring 3: each pushes a zero error code where the
// processor pushes none, then the vector, and jumps to the driver's
// fault_common.
inline const std::string ring3_fault_stubs = R"(
align 16
fstubs:
%assign v 0
%rep 32
%if v == 8 || (v >= 10 && v <= 14) || v == 17
    push byte v
    jmp fault_common
%else
    push byte 0
    push byte v
    jmp fault_common
%endif
    align 16
%assign v v + 1
%endrep
end_stub:
    push byte 0
    push byte 0x40
    jmp fault_common
)";

const std::string driver = R"(
    mov dword [0x3000 + 4], 0x6ff0
    mov dword [0x3000 + 8], 0x10
    mov ax, 0x38
    ltr ax
    ; vectors 0-31 and the end marker reach fault_common
    FILLGATES fstubs, 32, 16
    SETGATE 0x40, end_stub
    mov word [0x1000 + 0x40 * 8 + 4], 0xee00
    ; supervisor 4 MiB pages over the first 12 MiB; user pages for the
    ; runner's code (two pages) and data (one page)
    mov edi, 0x100000
    xor eax, eax
    mov ecx, 3 * 1024
    rep stosd
    mov dword [0x100000], 0x83
    mov dword [0x100004], 0x400083
    mov dword [0x100008], 0x800083
    mov dword [0x100000 + (0x10000000 >> 22) * 4], 0x101007
    mov dword [0x101000], 0x10000007
    mov dword [0x101004], 0x10001007
    mov dword [0x100000 + (0x20000000 >> 22) * 4], 0x102007
    mov dword [0x102000], 0x20000007
    PAGING_ON
    mov dword [0x5f0], 0x400000
next_case:
    mov ebp, [0x5f0]
    mov ecx, [ebp]
    cmp ecx, -1
    je finished
    cld
    lea esi, [ebp + 64]
    mov edi, [ebp + 60]
    add edi, 0x10000000
    rep movsb
    mov word [edi], 0x40cd
    lea esi, [ebp + 512]
    mov edi, 0x20000000
    mov ecx, 128
    rep movsd
    push 0x23
    push dword [ebp + 4 + 16]
    push dword [ebp + 4 + 32]
    push 0x1b
    mov eax, [ebp + 60]
    add eax, 0x10000000
    push eax
    mov ax, 0x23
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov eax, [ebp + 4]
    mov ecx, [ebp + 8]
    mov edx, [ebp + 12]
    mov ebx, [ebp + 16]
    mov esi, [ebp + 28]
    mov edi, [ebp + 32]
    mov ebp, [ebp + 24]
    iretd
fault_common:
    pushad
    mov ebp, [0x5f0]
    mov eax, [esp + 32]
    mov [ebp + 1024], eax
    mov eax, [esp + 28]
    mov [ebp + 1028], eax
    mov eax, [esp + 24]
    mov [ebp + 1032], eax
    mov eax, [esp + 20]
    mov [ebp + 1036], eax
    mov eax, [esp + 16]
    mov [ebp + 1040], eax
    mov eax, [esp + 52]
    mov [ebp + 1044], eax
    mov eax, [esp + 8]
    mov [ebp + 1048], eax
    mov eax, [esp + 4]
    mov [ebp + 1052], eax
    mov eax, [esp]
    mov [ebp + 1056], eax
    mov eax, [esp + 48]
    mov [ebp + 1060], eax
    mov eax, [esp + 40]
    mov [ebp + 1064], eax
    mov eax, cr2
    mov [ebp + 1068], eax
    cld
    mov esi, 0x20000000
    lea edi, [ebp + 1088]
    mov ecx, 128
    rep movsd
    add dword [0x5f0], 2048
    mov esp, 0x6ff0
    jmp next_case
finished:
    hlt

)" + ring3_fault_stubs;

class X86RunOracle : public X86RunTest
{
  protected:
    // Runs the N cases from FIRST through the driver in one run of the
    // vCPU; RECORDS gets their records, the output of each at +1024.
    void run_batch(const std::string &context, const std::vector<Case> &cases, size_t first,
                   size_t n, std::vector<uint8_t> &records)
    {
        records.assign(RECORD_SIZE * (n + 1), 0);
        for (size_t i = 0; i < n; i++) {
            const Case &c = cases[first + i];
            uint8_t *rec = records.data() + RECORD_SIZE * i;
            uint32_t len = uint32_t(c.code.size());
            ASSERT_LE(len, 448u);
            memcpy(rec, &len, 4);
            memcpy(rec + 4, &c.regs, sizeof(GuestRegs));
            static_assert(4 + sizeof(GuestRegs) <= 60);
            ASSERT_LE(c.code_offset + len + 2, 0x2000u) << "the code fits the runner's two pages";
            memcpy(rec + 60, &c.code_offset, 4);
            memcpy(rec + 64, c.code.data(), len);
            memcpy(rec + 512, c.data, GUEST_DATA_SIZE);
        }
        uint32_t end = 0xffffffff;
        memcpy(records.data() + RECORD_SIZE * n, &end, 4);
        write_phys(RECORDS, records);
        cpu_reset(cs);
        cs->halted = 0;
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + driver);
        ASSERT_TRUE(run_until_halt()) << context;
        ASSERT_EQ(read_phys<uint32_t>(0x5f0), RECORDS + RECORD_SIZE * n)
            << "the driver stopped early; " << context;
        ASSERT_TRUE(X86RunMachine::read_phys(RECORDS, records.data(), RECORD_SIZE * n));
    }
    // Runs CASES through the driver in batches and compares each with the
    // host's result; at most ten failures are reported.
    void check(const std::string &context, const std::vector<Case> &cases,
               const std::vector<HostResult> &host)
    {
        ASSERT_EQ(host.size(), cases.size());
        int failures = 0;
        for (size_t first = 0; first < cases.size() && failures < 10; first += BATCH) {
            size_t n = std::min<size_t>(BATCH, cases.size() - first);
            std::vector<uint8_t> records;
            run_batch(context, cases, first, n, records);
            if (HasFatalFailure()) {
                return;
            }
            for (size_t i = 0; i < n && failures < 10; i++) {
                const Case &c = cases[first + i];
                const uint8_t *out = records.data() + RECORD_SIZE * i + 1024;
                uint32_t vector;
                memcpy(&vector, out, 4);
                GuestRegs ours;
                memcpy(&ours, out + 4, sizeof(ours));
                const uint8_t *mem = out + 64;
                std::string why =
                    oracle_mismatch(c, host[first + i], vector == END_VECTOR ? -1 : int(vector),
                                    ours, hex(mem, GUEST_DATA_SIZE));
                if (!why.empty()) {
                    failures++;
                    ADD_FAILURE() << context << " case " << first + i << ": " << describe(c) << ": "
                                  << why;
                }
            }
        }
    }
    void run_oracle(Insn (Gen::*next)(), int default_cases)
    {
        unsigned seed = testing::UnitTest::GetInstance()->random_seed();
        std::vector<Case> cases = oracle_cases(seed, next, default_cases);
        check("seed " + std::to_string(seed), cases, run_host(INSN32_RUNNER, cases));
    }
};

} // namespace
