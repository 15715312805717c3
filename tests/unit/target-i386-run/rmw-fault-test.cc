// A read-modify-write of memory is checked for writing before it reads:
// its page fault carries the write bit, on the page the host CPU faults on
// first when the operand spans two, before any byte is written.  Every
// encoding of a non-locked change of memory (and the locked ones and
// XCHG), each size, against the host CPU at ring 3 on pages not present,
// read-only or supervisor-only, both code shapes, parallel and serial blocks.  Then what the check
// must not change: a device word is read once and written once (a watchpoint of either kind on the
// operand still stops the guest, and a change of the block's own code runs the new bytes: see
// locked-serial-test.cc).
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "run-oracle.h"
#include "tcg/tcg.h"
#include "word-device.h"

namespace
{

// ---- The encodings -------------------------------------------------------------------------

// One instruction on [EBX] (ModRM mod 0, r/m 3), its operand's size.
struct RmwForm {
    std::string name;
    std::vector<uint8_t> bytes;
    int size;
};

constexpr uint8_t modrm_ebx(int reg)
{
    return uint8_t(reg << 3 | 3);
}

// The operand-size prefix for 16 bits.
std::vector<uint8_t> sized(int size, std::vector<uint8_t> rest)
{
    if (size == 2) {
        rest.insert(rest.begin(), 0x66);
    }
    return rest;
}

// The immediate of SIZE bytes (at most 4) of V.
std::vector<uint8_t> imm(int size, uint32_t v)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < size; i++) {
        b.push_back(uint8_t(v >> 8 * i));
    }
    return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every change of [EBX]: the seven ALU operations with a register (EDX,
// DX, DL) or an immediate source (80, 81, 82, 83), INC, DEC, NOT, NEG, the
// eight shifts and rotates (by 1, CL and an immediate, /6 included, and
// counts of 0 and 32), BTS, BTR and BTC (register and immediate), SHLD and
// SHRD (CL and immediate), XADD, CMPXCHG, CMPXCHG8B, ARPL and XCHG.
// LOCKABLE_ONLY keeps those that LOCK may precede.
std::vector<RmwForm> changes(bool lockable_only)
{
    static const char *const alu[7] = {"add", "or", "adc", "sbb", "and", "sub", "xor"};
    static const char *const shifts[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
    std::vector<RmwForm> f;
    auto add = [&](std::string name, int size, std::vector<uint8_t> bytes, bool lockable) {
        if (!lockable_only || lockable) {
            f.push_back({name + " " + std::to_string(8 * size), bytes, size});
        }
    };
    for (int g = 0; g < 7; g++) {
        std::string n = alu[g];
        add(n + " r", 1, {uint8_t(g * 8), modrm_ebx(2)}, true);
        add(n + " 80", 1, {0x80, modrm_ebx(g), 0x81}, true);
        add(n + " 82", 1, {0x82, modrm_ebx(g), 0x81}, true);
        for (int size : {2, 4}) {
            add(n + " r", size, sized(size, {uint8_t(g * 8 + 1), modrm_ebx(2)}), true);
            add(n + " 81", size, sized(size, cat({0x81, modrm_ebx(g)}, imm(size, 0x87654321))),
                true);
            add(n + " 83", size, sized(size, {0x83, modrm_ebx(g), 0xf1}), true);
        }
    }
    for (int size : {1, 2, 4}) {
        uint8_t w = size > 1;
        add("inc", size, sized(size, {uint8_t(0xfe + w), modrm_ebx(0)}), true);
        add("dec", size, sized(size, {uint8_t(0xfe + w), modrm_ebx(1)}), true);
        add("not", size, sized(size, {uint8_t(0xf6 + w), modrm_ebx(2)}), true);
        add("neg", size, sized(size, {uint8_t(0xf6 + w), modrm_ebx(3)}), true);
        add("xadd", size, sized(size, {0x0f, uint8_t(0xc0 + w), modrm_ebx(2)}), true);
        add("cmpxchg", size, sized(size, {0x0f, uint8_t(0xb0 + w), modrm_ebx(2)}), true);
        add("xchg", size, sized(size, {uint8_t(0x86 + w), modrm_ebx(2)}), true);
        for (int r = 0; r < 8; r++) {
            std::string n = shifts[r];
            add(n + " 1", size, sized(size, {uint8_t(0xd0 + w), modrm_ebx(r)}), false);
            add(n + " cl", size, sized(size, {uint8_t(0xd2 + w), modrm_ebx(r)}), false);
            add(n + " ib", size, sized(size, {uint8_t(0xc0 + w), modrm_ebx(r), 3}), false);
        }
        add("shl 0", size, sized(size, {uint8_t(0xc0 + w), modrm_ebx(4), 0}), false);
        add("shl 32", size, sized(size, {uint8_t(0xc0 + w), modrm_ebx(4), 32}), false);
    }
    for (int size : {2, 4}) {
        const uint8_t bt_reg[3] = {0xab, 0xb3, 0xbb};
        const char *bt_name[3] = {"bts", "btr", "btc"};
        for (int i = 0; i < 3; i++) {
            add(std::string(bt_name[i]) + " r", size, sized(size, {0x0f, bt_reg[i], modrm_ebx(2)}),
                true);
            add(std::string(bt_name[i]) + " ib", size,
                sized(size, {0x0f, 0xba, modrm_ebx(5 + i), 3}), true);
        }
        add("shld ib", size, sized(size, {0x0f, 0xa4, modrm_ebx(2), 4}), false);
        add("shld cl", size, sized(size, {0x0f, 0xa5, modrm_ebx(2)}), false);
        add("shrd ib", size, sized(size, {0x0f, 0xac, modrm_ebx(2), 4}), false);
        add("shrd cl", size, sized(size, {0x0f, 0xad, modrm_ebx(2)}), false);
    }
    add("cmpxchg8b", 8, {0x0f, 0xc7, modrm_ebx(1)}, true);
    // DX's RPL (1) is below the operand's (2): no change; AX's (3) above.
    add("arpl dx", 2, {0x63, modrm_ebx(2)}, false);
    add("arpl ax", 2, {0x63, modrm_ebx(0)}, false);
    return f;
}

// Every form: the changes, the lockable ones with LOCK, and accesses that
// read alone (MOV, CMP, TEST, BT) or write alone (MOV), whose error codes
// the changes' must not take or must share.
std::vector<RmwForm> all_forms()
{
    std::vector<RmwForm> f = changes(false);
    for (RmwForm l : changes(true)) {
        l.name = "lock " + l.name;
        l.bytes.insert(l.bytes.begin(), 0xf0);
        f.push_back(l);
    }
    for (int size : {1, 2, 4}) {
        uint8_t w = size > 1;
        std::string s = " " + std::to_string(8 * size);
        f.push_back({"mov load" + s, sized(size, {uint8_t(0x8a + w), modrm_ebx(2)}), size});
        f.push_back({"mov store" + s, sized(size, {uint8_t(0x88 + w), modrm_ebx(2)}), size});
        f.push_back({"cmp" + s, sized(size, {uint8_t(0x38 + w), modrm_ebx(2)}), size});
        f.push_back(
            {"cmp i" + s, sized(size, cat({uint8_t(0x80 + w), modrm_ebx(7)}, imm(size, 1))), size});
        f.push_back({"test" + s, sized(size, {uint8_t(0x84 + w), modrm_ebx(2)}), size});
        if (size > 1) {
            f.push_back({"bt r" + s, sized(size, {0x0f, 0xa3, modrm_ebx(2)}), size});
            f.push_back({"bt ib" + s, sized(size, {0x0f, 0xba, modrm_ebx(4), 3}), size});
        }
    }
    return f;
}

// ---- The page pairs -------------------------------------------------------------------

// What a page of the pair permits at ring 3 (the host oracle's protections
// 0, 1 and 2; the supervisor page only in the guest).
enum PageKind { WRITABLE = 0, READ_ONLY = 1, NOT_PRESENT = 2, SUPERVISOR = 3 };

// The operand at OFFSET into the first of two pages of these kinds.
struct Pair {
    PageKind first, second;
    bool split;
};

const Pair pairs[] = {
    {NOT_PRESENT, WRITABLE, false}, {READ_ONLY, WRITABLE, false},
    {SUPERVISOR, WRITABLE, false},  {WRITABLE, WRITABLE, false},
    {WRITABLE, NOT_PRESENT, true},  {WRITABLE, READ_ONLY, true},
    {READ_ONLY, WRITABLE, true},    {NOT_PRESENT, NOT_PRESENT, true},
    {READ_ONLY, NOT_PRESENT, true}, {NOT_PRESENT, READ_ONLY, true},
    {WRITABLE, SUPERVISOR, true},   {SUPERVISOR, WRITABLE, true},
    {WRITABLE, WRITABLE, true},
};

// The host has no page that ring 3 may not touch at all but that is
// present: a not-present page stands in, faulting on the same accesses in
// the same order, and the fault on a supervisor page is a protection one
// (P set).
PageKind host_kind(PageKind k)
{
    return k == SUPERVISOR ? NOT_PRESENT : k;
}

struct FaultCase {
    const RmwForm *form;
    Pair pair;
    uint32_t offset;
};

// Each form on each pair; an operand that spans the page end has half its
// bytes on each page.
std::vector<FaultCase> fault_cases(const std::vector<RmwForm> &forms)
{
    std::vector<FaultCase> c;
    for (const RmwForm &f : forms) {
        for (const Pair &p : pairs) {
            if (p.split && f.size == 1) {
                continue;
            }
            c.push_back({&f, p, p.split ? 0x1000u - f.size / 2 : 0x100u});
        }
    }
    return c;
}

// What a case ends with: the vector (0x40 for none), the error code's
// P, W, U and RSVD bits, the faulting address from the first page and
// whether a byte of the pair changed.
struct FaultOutcome {
    uint32_t vector, err, addr;
    bool changed;
    bool operator==(const FaultOutcome &) const = default;
};

std::string describe(const FaultOutcome &o)
{
    char b[80];
    snprintf(b, sizeof(b), "vector %u err %x addr %x%s", o.vector, o.err, o.addr,
             o.changed ? " changed" : "");
    return b;
}

std::vector<FaultOutcome> run_on_host(const std::vector<FaultCase> &cases)
{
    {
        FILE *in = fopen("rmw.in", "w");
        for (const FaultCase &c : cases) {
            fprintf(in, "%s %x %d %d\n", hex(c.form->bytes.data(), c.form->bytes.size()).c_str(),
                    c.offset, host_kind(c.pair.first), host_kind(c.pair.second));
        }
        fclose(in);
    }
    std::string cmd = std::string(RMW_FAULT32_RUNNER) + " < rmw.in > rmw.out";
    EXPECT_EQ(0, system(cmd.c_str())) << cmd;
    std::vector<FaultOutcome> out;
    FILE *f = fopen("rmw.out", "r");
    unsigned sig, trapno, err, addr, changed;
    while (f && fscanf(f, "%x %x %x %x %x", &sig, &trapno, &err, &addr, &changed) == 5) {
        out.push_back({sig ? trapno : 0x40u, err & 0xf, addr, changed != 0});
    }
    if (f) {
        fclose(f);
    }
    for (size_t i = 0; i < out.size() && i < cases.size(); i++) {
        const Pair &p = cases[i].pair;
        if (out[i].vector == 14 && (out[i].addr < 0x1000 ? p.first : p.second) == SUPERVISOR) {
            out[i].err |= 1;
        }
    }
    return out;
}

// ---- The guest's side -----------------------------------------------------------------------

// Case records at CASE_RECORDS: the code's length at +0, the two data pages'
// entries at +4 and +8, EBX at +12, the code at +16; the vector, error code,
// CR2 and EIP at +64.  Case I's pages are at PAIRS_PHYS + I * 0x2000.
constexpr uint32_t CASE_RECORDS = 0x400000, CASE_RECORD = 128;
constexpr uint32_t PAIRS_PHYS = 0x1000000, DATA = 0x20000000;
constexpr uint32_t MAX_CASES = (0x8000000 - PAIRS_PHYS) / 0x2000;

const std::string rmw_driver = R"(
    mov dword [0x3000 + 4], 0x6ff0
    mov dword [0x3000 + 8], 0x10
    mov ax, 0x38
    ltr ax
    FILLGATES fstubs, 32, 16
    SETGATE 0x40, end_stub
    mov word [0x1000 + 0x40 * 8 + 4], 0xee00
    ; supervisor 4 MiB pages over the 128 MiB of RAM; the code's user page
    ; at 0x10000000 (on 0x200000), the data pages at 0x20000000 per case
    mov edi, 0x100000
    xor eax, eax
    mov ecx, 3 * 1024
    rep stosd
    mov edi, 0x100000
    mov eax, 0x83
    mov ecx, 32
.pde:
    mov [edi], eax
    add eax, 0x400000
    add edi, 4
    loop .pde
    mov dword [0x100000 + (0x10000000 >> 22) * 4], 0x101007
    mov dword [0x101000], 0x200007
    mov dword [0x100000 + (0x20000000 >> 22) * 4], 0x102007
    PAGING_ON
    mov dword [0x5f0], 0x400000
next_case:
    mov ebp, [0x5f0]
    mov ecx, [ebp]
    cmp ecx, -1
    je finished
    mov eax, [ebp + 4]
    mov [0x102000], eax
    mov eax, [ebp + 8]
    mov [0x102004], eax
    invlpg [0x20000000]
    invlpg [0x20001000]
    cld
    lea esi, [ebp + 16]
    mov edi, 0x200000
    rep movsb
    mov word [edi], 0x40cd
    push 0x23
    push 0
    push 2
    push 0x1b
    push 0x10000000
    mov ax, 0x23
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ebx, [ebp + 12]
    mov eax, 3
    mov ecx, 1
    mov edx, 5
    xor esi, esi
    xor edi, edi
    xor ebp, ebp
    iretd
fault_common:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ebp, [0x5f0]
    mov eax, [esp]
    mov [ebp + 64], eax
    mov eax, [esp + 4]
    mov [ebp + 68], eax
    mov eax, cr2
    mov [ebp + 72], eax
    mov eax, [esp + 8]
    mov [ebp + 76], eax
    add dword [0x5f0], 128
    mov esp, 0x6ff0
    jmp next_case
finished:
    hlt

)" + ring3_fault_stubs;

uint32_t page_entry(PageKind k, uint32_t phys)
{
    static const uint32_t flags[4] = {7, 5, 6, 3};
    return phys | flags[k];
}

class X86RmwFault : public X86ShapeBootTest
{
  protected:
    std::vector<FaultOutcome> run_in_guest(bool reference, const std::vector<FaultCase> &cases)
    {
        std::vector<FaultOutcome> out;
        EXPECT_LE(cases.size(), MAX_CASES);
        if (cases.size() > MAX_CASES) {
            return out;
        }
        reset(reference, CASE_RECORDS, CASE_RECORD * (cases.size() + 1));
        std::vector<uint8_t> records(CASE_RECORD * (cases.size() + 1), 0);
        for (size_t i = 0; i < cases.size(); i++) {
            const FaultCase &c = cases[i];
            uint8_t *rec = records.data() + CASE_RECORD * i;
            uint32_t phys = PAIRS_PHYS + uint32_t(i) * 0x2000;
            uint32_t words[4] = {uint32_t(c.form->bytes.size()), page_entry(c.pair.first, phys),
                                 page_entry(c.pair.second, phys + 0x1000), DATA + c.offset};
            memcpy(rec, words, sizeof(words));
            memcpy(rec + 16, c.form->bytes.data(), c.form->bytes.size());
        }
        memset(records.data() + CASE_RECORD * cases.size(), 0xff, 4);
        write_phys(CASE_RECORDS, records);
        write_phys(PAIRS_PHYS, std::vector<uint8_t>(0x2000 * cases.size(), 0x5a));
        EXPECT_TRUE(boot(rmw_driver)) << (reference ? "reference shape" : "faster shape");
        EXPECT_EQ(read_phys<uint32_t>(0x5f0), CASE_RECORDS + CASE_RECORD * cases.size())
            << "the driver stopped early";
        std::vector<uint8_t> pair(0x2000);
        for (size_t i = 0; i < cases.size(); i++) {
            uint32_t o[4];
            EXPECT_TRUE(
                X86RunMachine::read_phys(CASE_RECORDS + CASE_RECORD * i + 64, o, sizeof(o)));
            EXPECT_TRUE(X86RunMachine::read_phys(PAIRS_PHYS + 0x2000 * i, pair.data(), 0x2000));
            bool changed = false;
            for (uint8_t b : pair) {
                changed |= b != 0x5a;
            }
            bool fault = o[0] != 0x40;
            out.push_back({o[0], fault ? o[1] & 0xf : 0, fault ? o[2] - DATA : 0, changed});
        }
        return out;
    }
};

TEST_F(X86RmwFault, AChangeOfMemoryFaultsAsAWriteWhereTheHostCpuDoes)
{
    std::vector<RmwForm> forms = all_forms();
    std::vector<FaultCase> cases = fault_cases(forms);
    std::vector<FaultOutcome> host = run_on_host(cases);
    ASSERT_EQ(host.size(), cases.size()) << "the host oracle's output";
    // The oracle itself: on a page not present a change faults with the
    // write bit, a read (and ARPL) without.
    for (size_t i = 0; i < cases.size(); i++) {
        if (cases[i].pair.first == NOT_PRESENT && !cases[i].pair.split) {
            bool reads = false;
            for (const char *r : {"mov load", "cmp ", "test", "bt ", "arpl"}) {
                reads |= cases[i].form->name.rfind(r, 0) == 0;
            }
            EXPECT_EQ(host[i].err & 2, reads ? 0u : 2u) << cases[i].form->name;
        }
    }
    // Parallel blocks (the unit machine's default) and serial ones (the
    // PC's one vCPU), whose locked forms are plain loads and stores.
    const uint32_t parallel = tcg_cflags(cs) & CF_MULTI_THREADED;
    for (bool serial : {false, true}) {
        zatomic_set(&cpu_neg(cs)->tcg_cflags,
                    (tcg_cflags(cs) & ~CF_MULTI_THREADED) | (serial ? 0 : parallel));
        for (bool reference : {true, false}) {
            std::vector<FaultOutcome> guest = run_in_guest(reference, cases);
            ASSERT_EQ(guest.size(), cases.size());
            int failures = 0;
            for (size_t i = 0; i < cases.size() && failures < 40; i++) {
                const FaultCase &c = cases[i];
                if (!(guest[i] == host[i])) {
                    failures++;
                    ADD_FAILURE() << (serial ? "serial, " : "")
                                  << (reference ? "reference" : "faster")
                                  << " shape: " << c.form->name << " ("
                                  << hex(c.form->bytes.data(), c.form->bytes.size()) << ") at +"
                                  << std::hex << c.offset << ", pages " << c.pair.first << "/"
                                  << c.pair.second << ": " << describe(guest[i]) << ", the host "
                                  << describe(host[i]);
                }
            }
        }
    }
}

// ---- What the check leaves as it was ------------------------------------------------------

class X86RmwDevice : public X86BootTest
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
};

// A non-locked change of the device word, the word before it, ECX, and the
// device's accesses.
struct DeviceRow {
    const char *change;
    uint32_t before, ecx;
    std::vector<std::string> accesses;
};

const DeviceRow device_rows[] = {
    {"add dword [W], 3", 0x100, 0, {"r4:100", "w4:103"}},
    {"sub word [W], cx", 5, 7, {"r2:5", "w2:fffe"}},
    {"inc byte [W]", 0xff, 0, {"r1:ff", "w1:0"}},
    {"not dword [W]", 0x0f0f0f0f, 0, {"r4:f0f0f0f", "w4:f0f0f0f0"}},
    {"shl word [W], cl", 0x8001, 1, {"r2:8001", "w2:2"}},
    {"xadd dword [W], ecx", 40, 2, {"r4:28", "w4:2a"}},
    {"cmpxchg dword [W], ecx", 77, 9, {"r4:4d", "w4:4d"}},
    {"bts dword [W], ecx", 0, 31, {"r4:0", "w4:80000000"}},
    {"shrd dword [W], ecx, 4", 0x10, 0xf, {"r4:10", "w4:f0000001"}},
};

TEST_F(X86RmwDevice, AChangeOfADeviceWordReadsItOnceAndWritesItOnce)
{
    map_test_device_once(&word_device_ops, "word-device", WORD_DEVICE_BASE, 0x1000);
    for (bool reference : {true, false}) {
        tcg_reference_shape = reference;
        for (const DeviceRow &row : device_rows) {
            SCOPED_TRACE(std::string(row.change) + (reference ? ", reference" : ", faster"));
            {
                std::lock_guard<std::mutex> g(word_device().lock);
                word_device().value = row.before;
                word_device().log.clear();
            }
            std::string change = row.change;
            change.replace(change.find("[W]"), 3, "[" + std::to_string(WORD_DEVICE_WORD) + "]");
            queue_tb_flush(cs);
            cpu_reset(cs);
            cs->halted = 0;
            ASSERT_TRUE(boot("    xor eax, eax\n    mov ecx, " + std::to_string(row.ecx) +
                             "\n    " + change + "\n    hlt\n"));
            std::lock_guard<std::mutex> g(word_device().lock);
            EXPECT_EQ(word_device().log, row.accesses);
        }
    }
}

} // namespace
