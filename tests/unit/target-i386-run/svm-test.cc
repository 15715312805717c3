// Nested guests under the real engine: a small hypervisor in guest code
// enables EFER.SVME, names its host save area and runs nested guests with
// VMRUN; each nested guest is a few instructions that end in a #VMEXIT,
// and the test reads the exit code, the exit information and the state the
// world switch saved in the VMCB.
#include "util/osdep.h"
#include "run-fixture.h"

#include <cstring>
#include <functional>

#include <zlib.h>

namespace
{

// Guest-physical layout.
constexpr uint32_t HSAVE = 0x40000;
constexpr uint32_t IOPM = 0x50000;      // 12 KiB
constexpr uint32_t MSRPM = 0x54000;     // 8 KiB
constexpr uint32_t VMCB_TABLE = 0x6000; // the VMCB address of each run, 0-ended
constexpr uint32_t GUEST_STACK = 0x28000;
constexpr uint32_t VMCB_BASE = 0x100000;  // run i: VMCB at VMCB_BASE + i * 4 KiB
constexpr uint32_t GUEST_BASE = 0x200000; // run i: code at GUEST_BASE + i * 4 KiB
constexpr uint32_t DONE = 0x6ff0;

// VMCB offsets.
enum : uint32_t {
    CR_READ = 0x000,
    CR_WRITE = 0x002,
    EXCEPTIONS = 0x008,
    INTERCEPT = 0x00c,
    IOPM_PA = 0x040,
    MSRPM_PA = 0x048,
    ASID = 0x058,
    INT_CTL = 0x060,
    EXIT_CODE = 0x070,
    EXIT_INFO_1 = 0x078,
    EXIT_INFO_2 = 0x080,
    EXIT_INT_INFO = 0x088,
    NESTED_CTL = 0x090,
    EVENT_INJ = 0x0a8,
    EVENT_INJ_ERR = 0x0ac,
    NESTED_CR3 = 0x0b0,
    S_ES = 0x400,
    S_CS = 0x410,
    S_SS = 0x420,
    S_DS = 0x430,
    S_GDTR = 0x460,
    S_IDTR = 0x480,
    S_EFER = 0x4d0,
    S_CR4 = 0x548,
    S_CR3 = 0x550,
    S_CR0 = 0x558,
    S_RFLAGS = 0x570,
    S_RIP = 0x578,
    S_RSP = 0x5d8,
    S_RAX = 0x5f8,
};

// Intercept word bits: exit code - 0x60.
constexpr uint64_t icpt(uint32_t exit_code)
{
    return uint64_t(1) << (exit_code - 0x60);
}

constexpr uint64_t VMRUN_BIT = icpt(0x80);
constexpr uint32_t ANY = ~uint32_t(0); // "not checked"

// The hypervisor: EFER.SVME on, the host save area named, then one VMRUN
// of each VMCB of the table (the nested guests share its GDT and IDT
// unless a VMCB names its own), and a mark with its registers at the end.
const char *const hypervisor = R"(
    mov ecx, 0xc0000080
    rdmsr
    or eax, 0x1000
    wrmsr
    mov ecx, 0xc0010117
    mov eax, 0x40000
    xor edx, edx
    wrmsr
    sgdt [0x6fe0]
    sidt [0x6fe8]
    mov ebx, 0x11223344
    mov ebp, 0x55667788
    mov edi, 0x6000
next:
    mov eax, [edi]
    test eax, eax
    jz done
    cmp dword [eax + 0x464], 0
    jne .tables_set
    movzx edx, word [0x6fe0]
    mov [eax + 0x464], edx
    mov edx, [0x6fe2]
    mov [eax + 0x468], edx
.tables_set:
    cmp dword [eax + 0x484], 0
    jne .idt_set
    movzx edx, word [0x6fe8]
    mov [eax + 0x484], edx
    mov edx, [0x6fea]
    mov [eax + 0x488], edx
.idt_set:
    vmrun
    add edi, 4
    jmp next
done:
    mov [0x6ff4], ebx
    mov [0x6ff8], ebp
    mov [0x6ffc], esp
    mov dword [0x6ff0], 0x600d
    hlt
)";

class SvmTest : public X86BootTest
{
  public:
    // The cases' set-up and checks reach guest memory too.
    using X86RunTest::read_phys;

  protected:
    void SetUp() override
    {
        cpu_features = {"svm", "npt", "vgif"};
        X86BootTest::SetUp();
    }
    void TearDown() override
    {
        X86BootTest::TearDown();
        cpu_features.clear();
    }

  public:
    void put8(hwaddr a, uint8_t v) { write_phys(a, &v, 1); }
    void put16(hwaddr a, uint16_t v) { write_phys(a, &v, 2); }
    void put32(hwaddr a, uint32_t v) { write_phys(a, &v, 4); }
    void put64(hwaddr a, uint64_t v) { write_phys(a, &v, 8); }
    void seg(hwaddr vmcb, uint32_t off, uint16_t sel, uint16_t attrib)
    {
        put16(vmcb + off, sel);
        put16(vmcb + off + 2, attrib);
        put32(vmcb + off + 4, 0xffffffff);
        put64(vmcb + off + 8, 0);
    }

    // A VMCB for a flat 32-bit ring-0 nested guest without paging at
    // CODE, every intercept word but INTERCEPT (and VMRUN's bit) clear.
    void prepare_vmcb(hwaddr vmcb, uint32_t code, uint64_t intercept)
    {
        std::vector<uint8_t> zero(4096, 0);
        write_phys(vmcb, zero);
        put64(vmcb + INTERCEPT, intercept | VMRUN_BIT);
        put64(vmcb + IOPM_PA, IOPM);
        put64(vmcb + MSRPM_PA, MSRPM);
        put32(vmcb + ASID, 1);
        seg(vmcb, S_ES, 0x10, 0xc93);
        seg(vmcb, S_CS, 0x08, 0xc9b);
        seg(vmcb, S_SS, 0x10, 0xc93);
        seg(vmcb, S_DS, 0x10, 0xc93);
        put64(vmcb + S_EFER, 0x1000);
        put64(vmcb + S_CR0, 0x11);
        put64(vmcb + S_RFLAGS, 0x2);
        put64(vmcb + S_RIP, code);
        put64(vmcb + S_RSP, GUEST_STACK);
    }
    // A nested guest IDT of its own at TABLE (32 gates) with gate VECTOR to
    // HANDLER.
    void guest_gate(hwaddr vmcb, uint32_t table, int vector, uint32_t handler)
    {
        put32(table + vector * 8, (0x08u << 16) | (handler & 0xffff));
        put32(table + vector * 8 + 4, (handler & 0xffff0000) | 0x8e00);
        put32(vmcb + S_IDTR + 4, 0x1ff);
        put64(vmcb + S_IDTR + 8, table);
    }
    // The permission maps every run shares: port 0x3f8; EFER writes, TSC
    // (0x10) reads, VM_HSAVE_PA writes.
    void prepare_maps()
    {
        put8(IOPM + 0x3f8 / 8, 1);
        put8(MSRPM + 0x820, 0x02);
        put8(MSRPM + 0x10 * 2 / 8, 0x01);
        put8(MSRPM + (0x8000 + 0x117 * 2) / 8, 0x80);
    }
    // Runs the hypervisor over the VMCBs at ADDRS; true when it finished.
    bool run_hypervisor(const std::vector<uint32_t> &addrs, const std::string &hv = hypervisor)
    {
        for (size_t i = 0; i < addrs.size(); i++) {
            put32(VMCB_TABLE + 4 * i, addrs[i]);
        }
        put32(VMCB_TABLE + 4 * addrs.size(), 0);
        prepare_maps();
        return boot(hv) && read_phys<uint32_t>(DONE) == 0x600d;
    }
};

struct InterceptCase {
    const char *name;
    const char *guest;
    uint64_t intercept;
    uint64_t exit_code, info1, info2;
    uint32_t rip; // offset of the saved RIP in the guest's code (ANY: not checked)
    std::function<void(SvmTest *, hwaddr vmcb)> edit = nullptr;
    std::function<void(SvmTest *, hwaddr vmcb)> check = nullptr;
};

const std::vector<InterceptCase> &intercept_cases()
{
    static const std::vector<InterceptCase> cases = {
        {"VMMCALL", "mov eax, 0x1234\n vmmcall", icpt(0x81), 0x81, 0, 0, 5, nullptr,
         [](SvmTest *t, hwaddr v) { EXPECT_EQ(t->read_phys<uint64_t>(v + S_RAX), 0x1234u); }},
        {"CPUID", "xor eax, eax\n cpuid", icpt(0x72), 0x72, 0, 0, 2},
        {"HLT", "hlt", icpt(0x78), 0x78, 0, 0, 0},
        {"RDTSC", "rdtsc", icpt(0x6e), 0x6e, 0, 0, 0},
        {"PAUSE", "pause", icpt(0x77), 0x77, 0, 0, 0},
        {"INTn", "int 0x30", icpt(0x75), 0x75, 0, 0, 0},
        {"SGDT", "sgdt [0x900]", icpt(0x67), 0x67, 0, 0, 0},
        {"OUT to 0x3f8 in the map", "mov dx, 0x3f8\n mov al, 0x41\n out dx, al", icpt(0x7b), 0x7b,
         (0x3f8ull << 16) | 0x10, 7, 6},
        {"IN word at 0x3f7 reaching 0x3f8", "mov dx, 0x3f7\n in ax, dx", icpt(0x7b), 0x7b,
         (0x3f7ull << 16) | 0x20 | 1, 6, 4},
        {"REP OUTSB to 0x3f8", "mov dx, 0x3f8\n mov esi, 0x800\n mov ecx, 1\n rep outsb",
         icpt(0x7b), 0x7b, (0x3f8ull << 16) | 0x10 | 0x8 | 0x4, 16, 14},
        {"OUT to a port outside the map", "mov al, 1\n out 0x80, al\n vmmcall",
         icpt(0x7b) | icpt(0x81), 0x81, 0, 0, 4},
        {"WRMSR EFER in the map", "mov ecx, 0xc0000080\n mov eax, 0x1000\n xor edx, edx\n wrmsr",
         icpt(0x7c), 0x7c, 1, 0, 12},
        {"RDMSR EFER, only its write bit set", "mov ecx, 0xc0000080\n rdmsr\n vmmcall",
         icpt(0x7c) | icpt(0x81), 0x81, 0, 0, 7, nullptr,
         [](SvmTest *t, hwaddr v) { EXPECT_EQ(t->read_phys<uint64_t>(v + S_RAX), 0x1000u); }},
        {"RDMSR of the low range", "mov ecx, 0x10\n rdmsr", icpt(0x7c), 0x7c, 0, 0, 5},
        {"WRMSR of the third range", "mov ecx, 0xc0010117\n wrmsr", icpt(0x7c), 0x7c, 1, 0, 5},
        {"RDMSR outside every range", "mov ecx, 0x40000000\n rdmsr", icpt(0x7c), 0x7c, 0, 0, 5},
        {"CR0 write", "mov eax, cr0\n mov cr0, eax", VMRUN_BIT, 0x10, 0, 0, 3,
         [](SvmTest *t, hwaddr v) { t->put16(v + CR_WRITE, 1); }},
        {"CR3 read", "mov eax, cr3", VMRUN_BIT, 0x03, 0, 0, 0,
         [](SvmTest *t, hwaddr v) { t->put16(v + CR_READ, 1 << 3); }},
        {"#UD", "ud2", VMRUN_BIT, 0x46, 0, 0, 0,
         [](SvmTest *t, hwaddr v) { t->put32(v + EXCEPTIONS, 1 << 6); }},
        {"#DE", "xor ecx, ecx\n div ecx", VMRUN_BIT, 0x40, 0, 0, 2,
         [](SvmTest *t, hwaddr v) { t->put32(v + EXCEPTIONS, 1 << 0); }},
        {"#GP with its error code", "mov ax, 0x1234\n mov ds, ax", VMRUN_BIT, 0x4d, 0x1234, 0, 4,
         [](SvmTest *t, hwaddr v) { t->put32(v + EXCEPTIONS, 1 << 13); }},
        {"triple fault", "lidt [0x900]\n ud2", icpt(0x7f), 0x7f, 0, 0, ANY},
        {"nested VMRUN", "mov eax, 0x1000\n vmrun", VMRUN_BIT, 0x80, 0, 0, 5},
        {"VMLOAD exits without its intercept", "mov eax, 0x1000\n vmload", VMRUN_BIT, 0x82, 0, 0,
         5},
        {"VMSAVE", "mov eax, 0x1000\n vmsave", icpt(0x83), 0x83, 0, 0, 5},
        {"STGI", "stgi", icpt(0x84), 0x84, 0, 0, 0},
        {"CLGI", "clgi", icpt(0x85), 0x85, 0, 0, 0},
        {"SKINIT", "db 0x0f, 0x01, 0xde", icpt(0x86), 0x86, 0, 0, 0},
        {"INVLPGA", "invlpga", icpt(0x7a), 0x7a, 0, 0, 0},
        {"CLGI under virtual GIF", "clgi\n vmmcall", icpt(0x81), 0x81, 0, 0, 3,
         [](SvmTest *t, hwaddr v) { t->put32(v + INT_CTL, (1u << 25) | (1u << 9)); },
         [](SvmTest *t, hwaddr v) {
             // V_GIF went, V_GIF_ENABLED stayed.
             EXPECT_EQ(t->read_phys<uint32_t>(v + INT_CTL), 1u << 25);
         }},
        // A virtual interrupt request (V_IRQ, priority ignored) with the
        // nested guest's IF on: intercepted, and else taken by its IDT.
        {"VINTR", "jmp $", icpt(0x64), 0x64, 0, 0, 0,
         [](SvmTest *t, hwaddr v) {
             t->put32(v + INT_CTL, (1u << 8) | (1u << 20));
             t->put32(v + 0x064, 0x30);
             t->put64(v + S_RFLAGS, 0x202);
         }},
        {"virtual interrupt delivered", "jmp $\n times 0x40 - ($ - $$) db 0\n vmmcall", icpt(0x81),
         0x81, 0, 0, 0x40,
         [](SvmTest *t, hwaddr v) {
             uint32_t code = uint32_t(t->read_phys<uint64_t>(v + S_RIP));
             t->guest_gate(v, code + 0x400, 0x30, code + 0x40);
             t->put32(v + INT_CTL, (1u << 8) | (1u << 20));
             t->put32(v + 0x064, 0x30);
             t->put64(v + S_RFLAGS, 0x202);
         },
         [](SvmTest *t, hwaddr v) {
             // Taken: V_IRQ went; the handler runs with IF off.
             EXPECT_EQ(t->read_phys<uint32_t>(v + INT_CTL) & (1u << 8), 0u);
             EXPECT_EQ(t->read_phys<uint64_t>(v + S_RFLAGS) & 0x200, 0u);
         }},
        {"injected external interrupt", "hlt\n times 0x40 - ($ - $$) db 0\n vmmcall", icpt(0x81),
         0x81, 0, 0, 0x40,
         [](SvmTest *t, hwaddr v) {
             uint32_t code = uint32_t(t->read_phys<uint64_t>(v + S_RIP));
             t->guest_gate(v, code + 0x400, 0x31, code + 0x40);
             t->put32(v + EVENT_INJ, (1u << 31) | (0u << 8) | 0x31);
         }},
        // Event injection: a page fault with error code 6 at guest entry,
        // taken by a guest IDT whose handler passes the error code out.
        {"injected #PF", "vmmcall\n times 0x40 - ($ - $$) db 0\n pop eax\n vmmcall", icpt(0x81),
         0x81, 0, 0, 0x41,
         [](SvmTest *t, hwaddr v) {
             uint32_t code = uint32_t(t->read_phys<uint64_t>(v + S_RIP));
             t->guest_gate(v, code + 0x400, 14, code + 0x40);
             t->put32(v + EVENT_INJ, (1u << 31) | (1u << 11) | (3u << 8) | 14);
             t->put32(v + EVENT_INJ_ERR, 6);
         },
         [](SvmTest *t, hwaddr v) {
             EXPECT_EQ(t->read_phys<uint64_t>(v + S_RAX), 6u);
             // Delivered: the valid bit went before the exit copied it.
             EXPECT_EQ(t->read_phys<uint32_t>(v + EXIT_INT_INFO), 0x0b0eu);
             EXPECT_EQ(t->read_phys<uint32_t>(v + EVENT_INJ), 0u);
         }},
    };
    return cases;
}

// Every intercept class, each a VMRUN of its own in one hypervisor run.
TEST_F(SvmTest, EveryInterceptClassExitsWithItsCodeAndInformation)
{
    const std::vector<InterceptCase> &cases = intercept_cases();
    std::vector<uint32_t> vmcbs;
    for (size_t i = 0; i < cases.size(); i++) {
        uint32_t vmcb = VMCB_BASE + uint32_t(i) * 0x1000;
        uint32_t code = GUEST_BASE + uint32_t(i) * 0x1000;
        load(code, "bits 32\norg " + std::to_string(code) + "\n" + cases[i].guest + "\n");
        prepare_vmcb(vmcb, code, cases[i].intercept);
        if (cases[i].edit) {
            cases[i].edit(this, vmcb);
        }
        vmcbs.push_back(vmcb);
    }
    ASSERT_TRUE(run_hypervisor(vmcbs))
        << "stub vectors: " << testing::PrintToString(stub_vectors());
    EXPECT_TRUE(stub_vectors().empty());
    for (size_t i = 0; i < cases.size(); i++) {
        const InterceptCase &c = cases[i];
        SCOPED_TRACE(c.name);
        uint32_t vmcb = vmcbs[i];
        uint32_t code = GUEST_BASE + uint32_t(i) * 0x1000;
        EXPECT_EQ(read_phys<uint64_t>(vmcb + EXIT_CODE), c.exit_code);
        EXPECT_EQ(read_phys<uint64_t>(vmcb + EXIT_INFO_1), c.info1);
        EXPECT_EQ(read_phys<uint64_t>(vmcb + EXIT_INFO_2), c.info2 ? code + c.info2 : 0);
        if (c.rip != ANY) {
            EXPECT_EQ(read_phys<uint64_t>(vmcb + S_RIP), code + c.rip);
        }
        if (c.check) {
            c.check(this, vmcb);
        }
    }
    // The host's registers came through every switch.
    EXPECT_EQ(read_phys<uint32_t>(0x6ff4), 0x11223344u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ff8), 0x55667788u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ffc), 0x7000u);
    EXPECT_FALSE(env->hflags & HF_GUEST_MASK);
}

// VMCBs that VMRUN must refuse: each exits with -1 at once and the host
// goes on after its VMRUN.
TEST_F(SvmTest, InconsistentVmcbsExitWithMinusOne)
{
    struct Bad {
        const char *name;
        std::function<void(SvmTest *, hwaddr)> edit;
    };
    const Bad bad[] = {
        {"no VMRUN intercept", [](SvmTest *t, hwaddr v) { t->put64(v + INTERCEPT, 0); }},
        {"ASID 0", [](SvmTest *t, hwaddr v) { t->put32(v + ASID, 0); }},
        {"MSR map at the top",
         [](SvmTest *t, hwaddr v) {
             t->put64(v + MSRPM_PA, (uint64_t(1) << t->cpu->phys_bits) - 0x2000);
         }},
        {"I/O map at the top",
         [](SvmTest *t, hwaddr v) {
             t->put64(v + IOPM_PA, (uint64_t(1) << t->cpu->phys_bits) - 0x2000);
         }},
        {"CR0 above 32 bits", [](SvmTest *t, hwaddr v) { t->put64(v + S_CR0, 0x100000011ull); }},
        {"CR0 NW without CD", [](SvmTest *t, hwaddr v) { t->put64(v + S_CR0, 0x20000011); }},
        {"CR4 reserved bit", [](SvmTest *t, hwaddr v) { t->put64(v + S_CR4, 1u << 31); }},
        {"EFER without SVME", [](SvmTest *t, hwaddr v) { t->put64(v + S_EFER, 0); }},
        {"EFER reserved bit", [](SvmTest *t, hwaddr v) { t->put64(v + S_EFER, 0x1000 | 2); }},
        {"EFER.LME without long mode",
         [](SvmTest *t, hwaddr v) { t->put64(v + S_EFER, 0x1000 | 0x100); }},
        {"injected exception with vector 2",
         [](SvmTest *t, hwaddr v) { t->put32(v + EVENT_INJ, (1u << 31) | (3u << 8) | 2); }},
        {"injected exception with vector 31",
         [](SvmTest *t, hwaddr v) { t->put32(v + EVENT_INJ, (1u << 31) | (3u << 8) | 31); }},
        {"injection of type 1",
         [](SvmTest *t, hwaddr v) { t->put32(v + EVENT_INJ, (1u << 31) | (1u << 8) | 0x30); }},
    };
    std::vector<uint32_t> vmcbs;
    for (size_t i = 0; i < std::size(bad); i++) {
        uint32_t vmcb = VMCB_BASE + uint32_t(i) * 0x1000;
        uint32_t code = GUEST_BASE + uint32_t(i) * 0x1000;
        load(code, "bits 32\norg " + std::to_string(code) + "\nvmmcall\n");
        prepare_vmcb(vmcb, code, VMRUN_BIT | icpt(0x81));
        bad[i].edit(this, vmcb);
        vmcbs.push_back(vmcb);
    }
    ASSERT_TRUE(run_hypervisor(vmcbs)) << testing::PrintToString(stub_vectors());
    for (size_t i = 0; i < std::size(bad); i++) {
        SCOPED_TRACE(bad[i].name);
        EXPECT_EQ(read_phys<uint64_t>(vmcbs[i] + EXIT_CODE), 0xffffffffffffffffull);
        EXPECT_EQ(read_phys<uint64_t>(vmcbs[i] + EXIT_INFO_1), 0u);
    }
    EXPECT_EQ(read_phys<uint32_t>(0x6ff4), 0x11223344u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ffc), 0x7000u);
}

// A VMCB past the end of RAM reads as the bus answers there: VMRUN finds
// it inconsistent and the host goes on; nothing faults.
TEST_F(SvmTest, VmcbPastTheEndOfRam)
{
    prepare_vmcb(VMCB_BASE, GUEST_BASE, VMRUN_BIT | icpt(0x81));
    load(GUEST_BASE, "bits 32\norg " + std::to_string(GUEST_BASE) + "\nvmmcall\n");
    ASSERT_TRUE(run_hypervisor({0xf0000000u, VMCB_BASE}));
    EXPECT_TRUE(stub_vectors().empty());
    // The run after it is whole.
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x81u);
}

// VMRUN of an unaligned address: #GP(0) before anything is saved.
TEST_F(SvmTest, VmrunOfAnUnalignedAddressIsGeneralProtection)
{
    ASSERT_TRUE(boot(R"(
    mov ecx, 0xc0000080
    rdmsr
    or eax, 0x1000
    wrmsr
    mov ecx, 0xc0010117
    mov eax, 0x40000
    xor edx, edx
    wrmsr
    mov eax, 0x1234
    vmrun
    hlt
)"));
    EXPECT_EQ(stub_vectors(), std::vector<uint32_t>{13});
    EXPECT_EQ(read_phys<uint64_t>(HSAVE + S_RIP), 0u);
    EXPECT_FALSE(env->hflags & HF_GUEST_MASK);
}

// Without EFER.SVME the SVM instructions are invalid opcodes.
TEST_F(SvmTest, VmrunWithoutSvmeIsInvalidOpcode)
{
    ASSERT_TRUE(boot("mov eax, 0x30000\n vmrun\n hlt\n"));
    EXPECT_EQ(stub_vectors(), std::vector<uint32_t>{6});
}

// The host's TF at VMRUN: the single step comes after its #VMEXIT, with
// DR6.BS, at the instruction after VMRUN.
TEST_F(SvmTest, HostTrapFlagGivesADebugExceptionAfterTheExit)
{
    prepare_vmcb(VMCB_BASE, GUEST_BASE, VMRUN_BIT | icpt(0x81));
    load(GUEST_BASE, "bits 32\norg " + std::to_string(GUEST_BASE) + "\nnop\n nop\n vmmcall\n");
    ASSERT_TRUE(boot(R"(
    SETGATE 1, db_handler
    mov ecx, 0xc0000080
    rdmsr
    or eax, 0x1000
    wrmsr
    mov ecx, 0xc0010117
    mov eax, 0x40000
    xor edx, edx
    wrmsr
    sgdt [0x6fe0]
    movzx edx, word [0x6fe0]
    mov [0x100464], edx
    mov edx, [0x6fe2]
    mov [0x100468], edx
    sidt [0x6fe8]
    movzx edx, word [0x6fe8]
    mov [0x100484], edx
    mov edx, [0x6fea]
    mov [0x100488], edx
    mov eax, 0x100000
    pushfd
    or dword [esp], 0x100
    popfd
    vmrun
after_vmrun:
    nop
    hlt
db_handler:
    mov eax, [esp]
    mov [0x6f00], eax
    mov eax, dr6
    mov [0x6f04], eax
    and dword [esp + 8], ~0x100
    mov dword [0x6f08], after_vmrun
    hlt
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x81u);
    // One debug exception only, at the host's next instruction.
    EXPECT_EQ(read_phys<uint32_t>(0x6f00), read_phys<uint32_t>(0x6f08));
    EXPECT_TRUE(read_phys<uint32_t>(0x6f04) & (1u << 14));
}

// Nested paging on: the nested guest's read of an unmapped guest-physical
// page exits 0x400 with the address and the walk's error code; the
// hypervisor maps the page elsewhere and resumes the guest, which then
// reads the host page.
TEST_F(SvmTest, NestedPageFaultAndResume)
{
    // Nested tables (the host runs without paging: 32-bit tables): the
    // first 4 MiB identity-mapped, but guest-physical 0x180000 absent.
    constexpr uint32_t npt_pd = 0x400000, npt_pt = 0x401000;
    put32(npt_pd, npt_pt | 7);
    for (uint32_t i = 0; i < 1024; i++) {
        put32(npt_pt + 4 * i, i == 0x180 ? 0 : (i << 12) | 7);
    }
    put32(0x380000, 0xcafebabe);
    prepare_vmcb(VMCB_BASE, GUEST_BASE, VMRUN_BIT | icpt(0x81));
    put64(VMCB_BASE + NESTED_CTL, 1);
    put64(VMCB_BASE + NESTED_CR3, npt_pd);
    load(GUEST_BASE,
         "bits 32\norg " + std::to_string(GUEST_BASE) + "\nmov eax, [0x180000]\n vmmcall\n");
    std::string hv = std::string(hypervisor);
    // After each exit: a nested page fault maps the page at 0x380000 and
    // runs the same VMCB again.
    std::string fix = R"(
    vmrun
    mov eax, [edi]
    cmp dword [eax + 0x70], 0x400
    jne .not_npf
    mov edx, [eax + 0x78]
    mov [0x6f00], edx
    mov edx, [eax + 0x7c]
    mov [0x6f04], edx
    mov edx, [eax + 0x80]
    mov [0x6f08], edx
    mov dword [0x401000 + 0x180 * 4], 0x380007
    jmp next
.not_npf:
)";
    hv.replace(hv.find("    vmrun\n"), strlen("    vmrun\n"), fix);
    ASSERT_TRUE(run_hypervisor({VMCB_BASE}, hv)) << testing::PrintToString(stub_vectors());
    // Not present, user (nested accesses are user accesses), read; the
    // final address failed.
    EXPECT_EQ(read_phys<uint32_t>(0x6f00), 0x4u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f04), 0x1u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f08), 0x180000u);
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x81u);
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + S_RAX), 0xcafebabeu);
}

// The nested guest's own page tables under nested paging: a table entry
// whose page the nested tables lack exits 0x400 with the table bit (33).
TEST_F(SvmTest, NestedPageFaultOnAGuestPageTable)
{
    constexpr uint32_t npt_pd = 0x400000, npt_pt = 0x401000;
    put32(npt_pd, npt_pt | 7);
    for (uint32_t i = 0; i < 1024; i++) {
        put32(npt_pt + 4 * i, i == 0x190 ? 0 : (i << 12) | 7);
    }
    // Guest tables: PD at 0x180000 maps 0-4 MiB through the PT at
    // guest-physical 0x190000, which the nested tables lack.
    put32(0x180000, 0x190000 | 3);
    prepare_vmcb(VMCB_BASE, GUEST_BASE, VMRUN_BIT | icpt(0x81));
    put64(VMCB_BASE + NESTED_CTL, 1);
    put64(VMCB_BASE + NESTED_CR3, npt_pd);
    put64(VMCB_BASE + S_CR3, 0x180000);
    put64(VMCB_BASE + S_CR0, 0x80000011);
    load(GUEST_BASE, "bits 32\norg " + std::to_string(GUEST_BASE) + "\nvmmcall\n");
    ASSERT_TRUE(run_hypervisor({VMCB_BASE})) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x400u);
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_INFO_1) >> 32, 2u);
    // The table entry of 0x200000, where the guest's first fetch looked.
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_INFO_2), 0x190000u + (0x200000 >> 10));
}

// A thousand VMRUN/#VMEXIT round trips keep every register of the
// hypervisor.
TEST_F(SvmTest, AThousandRoundTripsKeepTheHostRegisters)
{
    prepare_vmcb(VMCB_BASE, GUEST_BASE, VMRUN_BIT | icpt(0x81));
    load(GUEST_BASE,
         "bits 32\norg " + std::to_string(GUEST_BASE) + "\ninc dword [0x800]\n vmmcall\n");
    std::string hv = std::string(hypervisor);
    std::string loop = R"(
    mov esi, 1000
    mov ecx, 0x0badcafe
    mov edx, 0x12345678
.again:
    mov dword [eax + 0x578], 0x200000
    vmrun
    mov eax, [edi]
    dec esi
    jnz .again
    mov [0x6f00], ecx
    mov [0x6f04], edx
    mov [0x6f08], esi
    mov [0x6f0c], eax
    pushfd
    pop dword [0x6f10]
)";
    hv.replace(hv.find("    vmrun\n"), strlen("    vmrun\n"), loop);
    ASSERT_TRUE(run_hypervisor({VMCB_BASE}, hv)) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(read_phys<uint32_t>(0x800), 1000u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f00), 0x0badcafeu);
    EXPECT_EQ(read_phys<uint32_t>(0x6f04), 0x12345678u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f0c), VMCB_BASE);
    // EAX came back as the host's (the VMCB address), not the guest's.
    EXPECT_EQ(read_phys<uint32_t>(0x6f10) & 0x200, 0u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ff4), 0x11223344u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ff8), 0x55667788u);
    EXPECT_EQ(read_phys<uint32_t>(0x6ffc), 0x7000u);
}

// Code on the VMCB's own page, in the RAX slot the #VMEXIT writes: the
// world switch writes the page in place, and what it wrote is what runs
// next (no translation of the old bytes survives).  A second VMCB page
// holds code only beyond what the switches write, and runs unchanged.
TEST_F(SvmTest, CodeOnTheVmcbPageSeesWhatTheWorldSwitchWrote)
{
    prepare_vmcb(VMCB_BASE, GUEST_BASE, VMRUN_BIT | icpt(0x81));
    // mov al, 1; ret
    put32(VMCB_BASE + S_RAX, 0x00c301b0);
    put32(VMCB_BASE + 0xf00, 0x00c307b0); // mov al, 7; ret
    // mov eax, 0x00c302b0 (mov al, 2; ret); vmmcall
    load(GUEST_BASE,
         "bits 32\norg " + std::to_string(GUEST_BASE) + "\nmov eax, 0x00c302b0\n vmmcall\n");
    std::string hv = std::string(hypervisor);
    std::string around = R"(
    push eax
    add eax, 0x5f8
    call eax
    mov [0x6f00], al
    mov eax, [esp]
    add eax, 0xf00
    call eax
    mov [0x6f01], al
    pop eax
    vmrun
    push eax
    add eax, 0x5f8
    call eax
    mov [0x6f02], al
    mov eax, [esp]
    add eax, 0xf00
    call eax
    mov [0x6f03], al
    pop eax
)";
    hv.replace(hv.find("    vmrun\n"), strlen("    vmrun\n"), around);
    ASSERT_TRUE(run_hypervisor({VMCB_BASE}, hv)) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x81u);
    EXPECT_EQ(read_phys<uint8_t>(0x6f00), 1u);
    EXPECT_EQ(read_phys<uint8_t>(0x6f01), 7u);
    EXPECT_EQ(read_phys<uint8_t>(0x6f02), 2u) << "the old bytes of the RAX slot ran";
    EXPECT_EQ(read_phys<uint8_t>(0x6f03), 7u);
}

// VMLOAD and VMSAVE outside a nested guest: FS, GS, TR, LDTR and the four
// MSRs from one record, and back into another, byte for byte.
TEST_F(SvmTest, VmloadVmsaveRoundTrip)
{
    constexpr uint32_t a = 0x60000, b = 0x61000;
    auto seg_at = [&](uint32_t off, uint16_t sel, uint16_t attrib, uint32_t limit, uint64_t base) {
        put16(a + off, sel);
        put16(a + off + 2, attrib);
        put32(a + off + 4, limit);
        put64(a + off + 8, base);
    };
    seg_at(0x440, 0x10, 0xc93, 0xfffff, 0x11110000);
    seg_at(0x450, 0x23, 0xcf3, 0xffff, 0x22220000);
    seg_at(0x470, 0x50, 0x082, 0x1f, 0x5000);
    seg_at(0x490, 0x38, 0x08b, 0x67, 0x3000);
    put64(a + 0x600, 0x1122334455667788ull);
    put64(a + 0x628, 0x8);
    put64(a + 0x630, 0x9000);
    put64(a + 0x638, 0xa000);
    ASSERT_TRUE(boot(R"(
    mov ecx, 0xc0000080
    rdmsr
    or eax, 0x1000
    wrmsr
    mov eax, 0x60000
    vmload
    mov eax, 0x61000
    vmsave
    mov ecx, 0x174
    rdmsr
    mov [0x6f00], eax
    mov ecx, 0xc0000081
    rdmsr
    mov [0x6f04], eax
    mov [0x6f08], edx
    mov eax, [fs:0]
    hlt
)"));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(env->segs[R_FS].base, 0x11110000u);
    EXPECT_EQ(env->segs[R_GS].base, 0x22220000u);
    EXPECT_EQ(env->segs[R_GS].selector, 0x23u);
    EXPECT_EQ(env->tr.base, 0x3000u);
    EXPECT_EQ(env->ldt.selector, 0x50u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f00), 0x8u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f04), 0x55667788u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f08), 0x11223344u);
    for (uint32_t off : {0x440u, 0x450u, 0x470u, 0x490u, 0x600u, 0x628u, 0x630u, 0x638u}) {
        SCOPED_TRACE(off);
        EXPECT_EQ(read_phys<uint64_t>(b + off), read_phys<uint64_t>(a + off));
        EXPECT_EQ(read_phys<uint64_t>(b + off + 8), read_phys<uint64_t>(a + off + 8));
    }
}

// An external interrupt raised while the nested guest runs with IF on:
// the INTR intercept ends it (the interrupt stays pending for the host,
// whose GIF the exit cleared).
TEST_F(SvmTest, ExternalInterruptWhileTheNestedGuestRuns)
{
    prepare_vmcb(VMCB_BASE, GUEST_BASE, icpt(0x60));
    put64(VMCB_BASE + S_RFLAGS, 0x202);
    load(GUEST_BASE, "bits 32\norg " + std::to_string(GUEST_BASE) + R"(
    mov al, 1
    out 0x90, al
spin:
    inc dword [0x800]
    jmp spin
)");
    run_ports().on_write = [this](uint16_t port, uint32_t, unsigned) {
        if (port == 0x90) {
            cpu_interrupt(cs, CPU_INTERRUPT_HARD);
        }
    };
    ASSERT_TRUE(run_hypervisor({VMCB_BASE})) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x60u);
    uint64_t rip = read_phys<uint64_t>(VMCB_BASE + S_RIP);
    EXPECT_GE(rip, GUEST_BASE + 4u);
    EXPECT_LE(rip, GUEST_BASE + 16u);
    EXPECT_TRUE(zatomic_read(&cs->interrupt_request) & CPU_INTERRUPT_HARD);
    cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD);
}

// Translations the nested guest made through the nested tables end with
// it: the host, running without paging, reads its own page at the address
// where the nested guest saw another.
TEST_F(SvmTest, NestedTranslationsDoNotOutliveTheNestedGuest)
{
    constexpr uint32_t npt_pd = 0x400000, npt_pt = 0x401000;
    put32(npt_pd, npt_pt | 7);
    for (uint32_t i = 0; i < 1024; i++) {
        put32(npt_pt + 4 * i, i == 0x180 ? 0x380007 : (i << 12) | 7);
    }
    put32(0x180000, 0x11111111);
    put32(0x380000, 0x22222222);
    prepare_vmcb(VMCB_BASE, GUEST_BASE, icpt(0x81));
    put64(VMCB_BASE + NESTED_CTL, 1);
    put64(VMCB_BASE + NESTED_CR3, npt_pd);
    load(GUEST_BASE,
         "bits 32\norg " + std::to_string(GUEST_BASE) + "\nmov eax, [0x180000]\n vmmcall\n");
    std::string hv = std::string(hypervisor);
    hv.replace(hv.find("    vmrun\n"), strlen("    vmrun\n"),
               "    vmrun\n    mov edx, [0x180000]\n    mov [0x6f00], edx\n");
    ASSERT_TRUE(run_hypervisor({VMCB_BASE}, hv)) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + S_RAX), 0x22222222u);
    EXPECT_EQ(read_phys<uint32_t>(0x6f00), 0x11111111u);
}

// A nested guest in real mode prints through port writes that the
// hypervisor intercepts, prints itself on COM1 and steps over.
TEST_F(SvmTest, RealModeNestedGuestPrintsThroughInterceptedPorts)
{
    prepare_vmcb(VMCB_BASE, GUEST_BASE, icpt(0x7b) | icpt(0x81));
    // CS:IP 0x2000:0 (base 0x20000), data and stack in the same segment.
    for (uint32_t off : {S_ES, S_CS, S_SS, S_DS}) {
        put16(VMCB_BASE + off, 0x2000);
        put16(VMCB_BASE + off + 2, off == S_CS ? 0x9b : 0x93);
        put32(VMCB_BASE + off + 4, 0xffff);
        put64(VMCB_BASE + off + 8, 0x20000);
    }
    put64(VMCB_BASE + S_CR0, 0x10);
    put64(VMCB_BASE + S_RIP, 0);
    put64(VMCB_BASE + S_RSP, 0xfffe);
    load(0x20000, R"(
bits 16
org 0
    mov si, msg
.next:
    lodsb
    test al, al
    jz .done
    mov dx, 0x3f8
    out dx, al
    jmp .next
.done:
    vmmcall
msg:
    db "hello from real mode", 10, 0
)");
    std::string hv = std::string(hypervisor);
    std::string io = R"(
    vmrun
    mov eax, [edi]
    cmp dword [eax + 0x70], 0x7b
    jne .not_io
    mov ecx, eax
    mov al, [ecx + 0x5f8]
    mov dx, [ecx + 0x7a]
    out dx, al
    mov edx, [ecx + 0x80]
    mov [ecx + 0x578], edx
    jmp next
.not_io:
)";
    hv.replace(hv.find("    vmrun\n"), strlen("    vmrun\n"), io);
    ASSERT_TRUE(run_hypervisor({VMCB_BASE}, hv)) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(run_ports().text(0x3f8), "hello from real mode\n");
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x81u);
}

// A protected-mode nested guest with paging of its own (4 MiB pages)
// computes the CRC-32 of 1 MiB; zlib gives the same.
TEST_F(SvmTest, PagedNestedGuestComputesCrc32)
{
    constexpr uint32_t data = 0x400000, size = 1 << 20, pd = 0x180000;
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678;
    for (uint8_t &b : bytes) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    write_phys(data, bytes);
    for (uint32_t i = 0; i < 4; i++) {
        put32(pd + 4 * i, (i << 22) | 0x83);
    }
    prepare_vmcb(VMCB_BASE, GUEST_BASE, icpt(0x81));
    put64(VMCB_BASE + S_CR4, 0x10);
    put64(VMCB_BASE + S_CR3, pd);
    put64(VMCB_BASE + S_CR0, 0x80000011);
    load(GUEST_BASE, "bits 32\norg " + std::to_string(GUEST_BASE) + R"(
    mov esi, 0x400000
    mov ecx, 0x100000
    mov eax, 0xffffffff
.byte:
    xor al, [esi]
    inc esi
    mov edx, 8
.bit:
    shr eax, 1
    jnc .nox
    xor eax, 0xedb88320
.nox:
    dec edx
    jnz .bit
    dec ecx
    jnz .byte
    not eax
    vmmcall
)");
    ASSERT_TRUE(run_hypervisor({VMCB_BASE})) << testing::PrintToString(stub_vectors());
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + EXIT_CODE), 0x81u);
    uint32_t want = uint32_t(crc32(0, bytes.data(), size));
    EXPECT_EQ(read_phys<uint64_t>(VMCB_BASE + S_RAX), want);
    // The walk set the accessed bit of the nested guest's directory entry.
    EXPECT_TRUE(read_phys<uint32_t>(pd + 4) & 0x20);
}

} // namespace
