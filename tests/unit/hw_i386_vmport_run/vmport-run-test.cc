// Guest code at ring 3 reaching the backdoor port through the execution
// engine: with IOPL 0 and no I/O bitmap, IN on 0x5658 still runs the
// command while the port exists; without the port's permission the same
// IN raises #GP.  (Its own binary: the run machine owns the port space.)
#include "target-i386-run/run-fixture.h"

#include "hw/i386/vmport.h"
#include "hw/isa/isa.h"
#include "system/system.h"

namespace
{

class VmportRunTest : public X86RunTest
{
  protected:
    void SetUp() override
    {
        X86RunTest::SetUp();
        static bool made;
        if (!made) {

            isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
            ISADevice *dev = isa_new(TYPE_VMPORT);
            EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
            // Above the run machine's all-ports recorder.
            VMPortState *s = reinterpret_cast<VMPortState *>(dev);
            memory_region_del_subregion(get_system_io(), &s->io);
            memory_region_add_subregion_overlap(get_system_io(), VMPORT_PORT, &s->io, 1);

            made = true;
        }
    }

    // Boots to ring 3 (IOPL 0, TSS without an I/O bitmap), runs the
    // backdoor's version command there, stores EAX, EBX, ECX at 0x6a0 and
    // returns to ring 0 through INT 0x41.
    bool run_user_backdoor()
    {
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + R"(
main:
    mov dword [0x3000 + 4], 0x6ff0
    mov dword [0x3000 + 8], 0x10
    mov word [0x3000 + 0x66], 0x68  ; I/O bitmap base past the limit: none
    mov ax, 0x38
    ltr ax
    SETGATE 0x41, back_in_ring0
    mov word [0x1000 + 0x41 * 8 + 4], 0xee00
    push 0x23
    push 0x5000
    push 0x002                      ; IOPL 0, interrupts off
    push 0x1b
    push user_code
    iretd
user_code:
    mov eax, 0x564d5868
    mov ebx, 0
    mov ecx, 10
    mov dx, 0x5658
    in eax, dx
    mov [0x6a0], eax
    mov [0x6a4], ebx
    mov [0x6a8], ecx
    int 0x41
back_in_ring0:
    mov eax, [esp + 4]
    mov [0x6f0], eax
    hlt
)");
        return run_until_halt();
    }
    // Vectors that reached the prologue's default stubs.
    static std::vector<uint32_t> stub_vectors() { return run_ports().written(0xe5); }
};

TEST_F(VmportRunTest, UserCodeReachesTheBackdoor)
{
    ASSERT_TRUE(vmport_tcg_backdoor_enabled);
    ASSERT_TRUE(run_user_backdoor());
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(read_phys<uint32_t>(0x6f0), 0x1bu) << "the command ran at ring 3";
    EXPECT_EQ(read_phys<uint32_t>(0x6a0), 6u);
    EXPECT_EQ(read_phys<uint32_t>(0x6a4), (uint32_t)VMPORT_MAGIC);
    EXPECT_EQ(read_phys<uint32_t>(0x6a8), 2u);
}

TEST_F(VmportRunTest, WithoutTheBackdoorPermissionUserInFaults)
{
    vmport_tcg_backdoor_enabled = false;
    bool halted = run_user_backdoor();
    vmport_tcg_backdoor_enabled = true;
    ASSERT_TRUE(halted);
    EXPECT_EQ(stub_vectors(), std::vector<uint32_t>{13});
}

} // namespace
