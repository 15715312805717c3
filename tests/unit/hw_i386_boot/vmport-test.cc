// The backdoor port's command table at register level: the magic and
// command checks with each "x-" result bit, every built-in command, the
// capability provider, OUT behaving as IN, and the refusals that keep the
// table's bounds.
#include "backdoor-fixture.h"

#include "accel/dummy-cpus.h"
#include "hw/core/boards.h"
#include "hw/core/zdev-properties.h"
#include "hw/acpi/peer-run.h"
#include "system/system.h"
#include "util/log.h"
#include "util/rcu.h"

namespace
{

// Each test loads a guest register set into the fixture's CPU, makes one access to the backdoor
// port and compares the whole register set afterwards, so a register changed by mistake shows up
// as well as a wrong answer. Handlers take their input from the CPU's registers and answer there;
// the value the port read returns is checked separately. The tests share the fixture's port and
// globals such as port_state, current_cpu and zuvo_uuid, so a test that changes one of these
// globals puts it back before it ends.
constexpr uint32_t M = VMPORT_MAGIC;

TEST_F(BackdoorTest, MagicAndCommandChecks)
{
    struct Case {
        const char *what;
        uint32_t flags; // compat_flags for the row
        Regs before;
        Regs after;
        uint32_t result;
    };
    const uint32_t all = port->compat_flags;
    // Clears bits 0 and 1 only; the other compatibility bits, such as the one for the vmx type,
    // stay as the fixture's port has them.
    const uint32_t none = all & ~3u; // read-set-eax and signal-unsupported off
    // The version command shows the parts of an answer: 6 in EAX, the magic in EBX and 2 in ECX.
    // With bit 0 off EAX keeps the magic, yet the port read still returns 6. Command 0x10a runs as
    // 10 because only its low byte counts, and 76 is the first number past the table.
    const Case cases[] = {
        {"bad magic", all, {1, 2, 10, 4, 5, 6}, {0xffffffff, 2, 10, 4, 5, 6}, 0xffffffff},
        {"bad magic, result bits off", none, {1, 2, 10, 4, 5, 6}, {1, 2, 10, 4, 5, 6}, 1},
        {"command from CL only", all, {M, 0, 0x10a, 0, 0, 0}, {6, M, 2, 0, 0, 0}, 6},
        {"out of range", all, {M, 0, 76, 0, 0, 0}, {0xffffffff, 0, 76, 0, 0, 0}, 0xffffffff},
        {"255", all, {M, 0, 0xff, 0, 0, 0}, {0xffffffff, 0, 0xff, 0, 0, 0}, 0xffffffff},
        {"no handler", all, {M, 0, 11, 0, 0, 0}, {0xffffffff, 0, 11, 0, 0, 0}, 0xffffffff},
        {"no handler, result bits off", none, {M, 0, 11, 0, 0, 0}, {M, 0, 11, 0, 0, 0}, M},
        {"version without vmx type",
         all & ~(1u << VMPORT_COMPAT_REPORT_VMX_TYPE_BIT),
         {M, 0, 10, 0, 0, 0},
         {6, M, 10, 0, 0, 0},
         6},
        {"version, result not in EAX", all & ~1u, {M, 0, 10, 0, 0, 0}, {M, M, 2, 0, 0, 0}, 6},
        {"ram size", all, {M, 0, 20, 0, 0, 0}, {0, 0x1177, 20, 0, 0, 0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        port->compat_flags = c.flags;
        uint32_t result = 0;
        Regs after = in(c.before, &result);
        // The size depends on whether the test binary has a machine. With one, only the returned
        // value is compared; without one the row's zero size and 0x1177 in EBX apply.
        if (!strcmp(c.what, "ram size") && current_machine) {
            EXPECT_EQ(result, (uint32_t)current_machine->ram_size);
            continue;
        }
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(BackdoorTest, ByteReadAndOutRunTheCommand)
{
    load({M, 0, 10, 0, 0, 0});
    // A one-byte read returns just the low byte, but the handler still fills the full registers.
    EXPECT_EQ(cpu_inb(VMPORT_PORT), 6);
    EXPECT_EQ(regs(), (Regs{6, M, 2, 0, 0, 0}));

    load({M, 0, 10, 0, 0, 0});
    // The value written has no effect: 0x12345678 turns up in none of the registers, which hold
    // the same answer as after IN.
    cpu_outl(VMPORT_PORT, 0x12345678);
    EXPECT_EQ(regs(), (Regs{6, M, 2, 0, 0, 0}));
    load({M, 0, 99, 0, 0, 0});
    cpu_outb(VMPORT_PORT, 0);
    EXPECT_EQ(regs().eax, 0xffffffffu);
}

TEST_F(BackdoorTest, BiosUuidHzAndVcpuInfo)
{
    ZuvoUUID saved = zuvo_uuid;
    for (int i = 0; i < 16; i++) {
        // Bytes 00 11 22 33 come back as 0x33221100 in EAX, so each register takes four bytes with
        // the first in its low end.
        zuvo_uuid.data[i] = (uint8_t)(i * 0x11);
    }
    EXPECT_EQ(in({M, 0, 19, 0, 0, 0}),
              (Regs{0x33221100, 0x77665544, 0xbbaa9988, 0xffeeddcc, 0, 0}));
    zuvo_uuid = saved;

    CPUX86State *env = &cpu->env;
    int64_t khz = env->tsc_khz;
    uint64_t bus = env->apic_bus_freq;
    // Either frequency being 0 makes the command fail: EBX turns from 7 to all ones and EAX keeps
    // the magic.
    env->tsc_khz = 0;
    env->apic_bus_freq = 1000000000;
    EXPECT_EQ(in({M, 7, 45, 0, 0, 0}), (Regs{M, 0xffffffff, 45, 0, 0, 0}));
    env->tsc_khz = 5000000; // 5 GHz: the high word is 1
    // 5000000 kHz is 5000000000 Hz, or 0x12a05f200: the low word goes to EAX, the high word 1 to
    // EBX and the bus frequency to ECX.
    EXPECT_EQ(in({M, 7, 45, 0, 0, 0}), (Regs{0x2a05f200, 1, 1000000000, 0, 0, 0}));
    env->apic_bus_freq = 0;
    EXPECT_EQ(in({M, 7, 45, 0, 0, 0}), (Regs{M, 0xffffffff, 45, 0, 0, 0}));
    env->tsc_khz = khz;
    env->apic_bus_freq = bus;

    uint32_t ecx = env->features[FEAT_1_ECX];
    env->features[FEAT_1_ECX] = ecx | CPUID_EXT_X2APIC;
    // The answer has bit 3 set exactly when the CPU model offers x2APIC.
    EXPECT_EQ(in({M, 0, 68, 0, 0, 0}).eax, 8u);
    env->features[FEAT_1_ECX] = ecx & ~CPUID_EXT_X2APIC;
    EXPECT_EQ(in({M, 0, 68, 0, 0, 0}).eax, 0u);
    env->features[FEAT_1_ECX] = ecx;
}

TEST_F(BackdoorTest, WithoutCmdsV2TheirCommandsAreUnknown)
{
    ISADevice *dev = isa_new(TYPE_VMPORT);
    // The property has to be set before realize, which is when the command table is filled.
    zdev_prop_set_bit(DEVICE(dev), "x-cmds-v2", false);
    ASSERT_TRUE(isa_realize(dev, isabus, &error_abort));
    VMPortState *v1 = reinterpret_cast<VMPortState *>(dev);
    // The fixture's port keeps 0x5658; this one is called directly.
    memory_region_del_subregion(get_system_io(), &v1->io);
    for (uint32_t cmd : {19u, 45u, 68u}) {
        SCOPED_TRACE(cmd);
        // The registers are loaded again for each command because the previous refusal left all
        // ones in EAX.
        load({M, 0, cmd, 0, 0, 0});
        EXPECT_EQ(v1->io.ops->read(v1, 0, 4), 0xffffffffu);
        EXPECT_EQ(v1->func[cmd], nullptr);
    }
    load({M, 0, 10, 0, 0, 0});
    EXPECT_EQ(v1->io.ops->read(v1, 0, 4), 6u);
    // The global goes back to the fixture's port, since later registrations go through it.
    port_state = port;
}

bool caps_provider(void *opaque, uint32_t type, uint32_t *value)
{
    // Counts refused types too, so the test can tell a provider that said no from one that was not
    // asked.
    ++*static_cast<int *>(opaque);
    if (type == 1) {
        *value = 0x00f00ba4;
        return true;
    }
    return false;
}

TEST_F(BackdoorTest, SvgaCapabilityProvider)
{
    port->svga_capability_func = nullptr;
    // The capability type is the upper half of ECX: 0x1004b is command 75 with type 1. Without a
    // provider EAX is all ones and EBX stays 0; a successful answer puts the magic in EBX.
    EXPECT_EQ(in({M, 0, 0x1004b, 0, 0, 0}), (Regs{0xffffffff, 0, 0x1004b, 0, 0, 0}));

    int calls = 0;
    port_state = nullptr;
    EXPECT_FALSE(vmport_register_svga_capability_provider(caps_provider, &calls));
    EXPECT_EQ(port->svga_capability_func, nullptr);
    port_state = port;
    EXPECT_TRUE(vmport_register_svga_capability_provider(caps_provider, &calls));
    EXPECT_EQ(in({M, 0, 0x1004b, 0, 0, 0}), (Regs{0x00f00ba4, M, 0x1004b, 0, 0, 0}));
    EXPECT_EQ(in({M, 0, 0x5004b, 0, 0, 0}), (Regs{0xffffffff, 0, 0x5004b, 0, 0, 0}));
    EXPECT_EQ(calls, 2);
    // The registered context points at a local variable, so the provider must be gone before the
    // test returns.
    port->svga_capability_func = nullptr;
}

TEST_F(BackdoorTest, NoCpuOrTestAcceleratorTouchesNothing)
{
    load({M, 0, 10, 0, 0, 0});
    ztest_allowed = true;
    EXPECT_EQ(cpu_inl(VMPORT_PORT), 0xffffffffu);
    cpu_outl(VMPORT_PORT, 0);
    ztest_allowed = false;
    // The loaded values are all still there, so neither the read nor the write reached a handler.
    EXPECT_EQ(regs(), (Regs{M, 0, 10, 0, 0, 0}));

    // A port access that no CPU makes (the monitor, a device) has no
    // registers to answer in.
    current_cpu = nullptr;
    EXPECT_EQ(cpu_inl(VMPORT_PORT), 0xffffffffu);
    cpu_outl(VMPORT_PORT, 0);
    current_cpu = &cpu->parent_obj;
    EXPECT_EQ(regs(), (Regs{M, 0, 10, 0, 0, 0}));
}

TEST_F(BackdoorTest, RealizeOpensTheUserModePorts)
{
    EXPECT_TRUE(vmport_tcg_backdoor_enabled);
}

using BackdoorDeathTest = BackdoorTest;

TEST_F(BackdoorDeathTest, RegisterBeyondTheTableStops)
{
    // 76 is one past the last valid index. The pattern matches the assertion's text, hence the
    // escaped parentheses.
    EXPECT_DEATH(vmport_register(static_cast<VMPortCommand>(76), nullptr, nullptr),
                 "command < \\(75 \\+ 1\\)");
    // The death statement runs in a child process, so the parent clears port_state beforehand and
    // restores it itself.
    port_state = nullptr;
    EXPECT_DEATH(vmport_register(VMPORT_CMD_GETVERSION, nullptr, nullptr), "port_state");
    port_state = port;
}

} // namespace

namespace
{

// Unknown commands are logged with the "unimp" item, nothing else; without
// an SVGA adapter asking for them there are no debug lines.
TEST_F(BackdoorTest, UnknownCommandsAreLoggedAsUnimplemented)
{
    EXPECT_FALSE(vmport_guestrpc_debug_enabled());
    ASSERT_TRUE(zuvo_set_log_filename_flags("unimp.log", LOG_UNIMP, &error_abort));
    testing::internal::CaptureStderr();
    in({M, 0, 11, 0, 0, 0});
    in({M, 0, 0xc8, 0, 0, 0});
    in({1, 0, 11, 0, 0, 0}); // a bad magic is not logged
    std::string err = testing::internal::GetCapturedStderr();
    zuvo_set_log_filename_flags(nullptr, 0, &error_abort);
    // Runs deferred RCU callbacks before the log file is read back.
    drain_call_rcu();
    EXPECT_EQ(err, "");
    std::vector<uint8_t> log = peer_read_file("unimp.log");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "vmport: unknown command b\nvmport: unknown command c8\n");
}

} // namespace
