// Command tables and handlers: registers, memory, threads, features,
// target descriptions, resuming and detaching.
#include "gdb-fixture.h"
#include "system/cpus.h"
#include "gdbstub/run-control.h"
#include "replay/replay.h"

#include <vector>

static uint32_t reg32(TestCPU *cpu, int n)
{
    uint32_t v;
    memcpy(&v, cpu->regs + test_cpu_reg_offset(n), 4);
    return v;
}

TEST_F(GdbTest, RegistersReadAndWrite)
{
    cpu0->regs[0] = 0x78; // eax, little-endian
    cpu0->regs[1] = 0x56;
    EXPECT_EQ(reply("g").substr(0, 8), "78560000");
    EXPECT_EQ(reply("p0"), "78560000");
    EXPECT_EQ(reply("p19").size(), 20u); // st0: 10 bytes
    EXPECT_EQ(reply("p32"), "E14");      // 0x32 = 50: no such register
    EXPECT_EQ(reply("P8=efbeadde"), "OK");
    EXPECT_EQ(reg32(cpu0, 8), 0xdeadbeefu);
    EXPECT_EQ(reply("P8"), "E22");

    std::string all = reply("g");
    all.replace(8, 8, "11223344"); // ecx
    EXPECT_EQ(reply("G" + all), "OK");
    EXPECT_EQ(reg32(cpu0, 1), 0x44332211u);
    EXPECT_EQ(reg32(cpu0, 8), 0xdeadbeefu);
}

TEST_F(GdbTest, MemoryReadLimitAndWriteChecks)
{
    memcpy(cpu0->ram + 0x100, "\x01\x02\x03\x04", 4);
    EXPECT_EQ(reply("m100,4"), "01020304");
    EXPECT_EQ(reply("m100"), "E22");
    EXPECT_EQ(reply("m3fffe,4"), "E14"); // past the end of RAM

    // Half the packet size is served; one byte more is refused.
    EXPECT_EQ(reply("m0,10010").size(), 2u * 65552);
    EXPECT_EQ(reply("m0,10011"), "E22");

    EXPECT_EQ(reply("M200,4:a1b2c3d4"), "OK");
    EXPECT_EQ(memcmp(cpu0->ram + 0x200, "\xa1\xb2\xc3\xd4", 4), 0);
    // Fewer hex digits than the length claims: refused, nothing written.
    EXPECT_EQ(reply("M300,4:aabbcc"), "E22");
    EXPECT_EQ(reply("M300,4:aabbccd"), "E22");
    EXPECT_EQ(reply("M300,ffffffffffffffff:aa"), "E22");
    EXPECT_EQ(reply("M300,8000000000000001:aa"), "E22");
    EXPECT_EQ(cpu0->ram[0x300], 0);
    EXPECT_EQ(reply("M300,1"), "E22");
    EXPECT_EQ(reply("M3ffff,2:aabb"), "E14");
}

TEST_F(GdbTest, SupportedThreadsAndMultiprocessIds)
{
    EXPECT_EQ(reply("qfThreadInfo"), "m01");
    EXPECT_EQ(reply("qsThreadInfo"), "m02");
    EXPECT_EQ(reply("qsThreadInfo"), "l");
    EXPECT_EQ(reply("qC"), "QC01");
    EXPECT_EQ(reply("qSupported:multiprocess+;swbreak+"),
              "PacketSize=20020;qXfer:features:read+;vContSupported+;multiprocess+");
    EXPECT_EQ(reply("qfThreadInfo"), "mp01.01");
    EXPECT_EQ(reply("qThreadExtraInfo,p1.2"), hex("CPU#1 [running]"));
    EXPECT_EQ(reply("qThreadExtraInfo,p1.9"), "E22");
    EXPECT_EQ(reply("qGDBServerVersion"), "name:zuvo-system-i386;version:11.1.90;");
    EXPECT_EQ(reply("qzuvo.Supported"), "sstepbits;sstep;PhyMemMode");
    EXPECT_EQ(reply("qzuvo.sstepbits"), "ENABLE=1,NOIRQ=2,NOTIMER=4");
    EXPECT_EQ(reply("Qzuvo.sstep=8"), "E22");
    EXPECT_EQ(reply("Qzuvo.sstep=1"), "OK");
    EXPECT_EQ(reply("qzuvo.sstep"), "0x1");
    EXPECT_EQ(reply("Qzuvo.sstep=7"), "OK");
    EXPECT_EQ(reply("qNoSuchQuery"), "");
    EXPECT_EQ(reply("!"), "OK");
    EXPECT_EQ(reply("X"), "");
}

namespace
{
std::vector<std::string> extension_calls;

void ext_query(GArray *, void *)
{
    extension_calls.push_back("query");
    gdb_put_packet("ext-answer");
}

void ext_set(GArray *params, void *)
{
    extension_calls.push_back("set " +
                              std::to_string(g_array_index(params, GdbCmdVariant, 0).val_ul));
    gdb_put_packet("OK");
}

void ext_shadow(GArray *, void *)
{
    extension_calls.push_back("shadow");
    gdb_put_packet("shadowed");
}

const GdbCmdParseEntry ext_query_entry = {.handler = ext_query, .cmd = "zuvo.ext"};
const GdbCmdParseEntry ext_set_entry = {
    .handler = ext_set, .cmd = "zuvo.ext:", .cmd_startswith = true, .schema = "l0"};
// Added entries come after the built-in tables, so they cannot take a
// built-in packet.
const GdbCmdParseEntry ext_shadow_entry = {.handler = ext_shadow, .cmd = "C"};
} // namespace

// The extension tables: nothing of this machine adds to them; what is added
// answers after the built-in tables, and each text or entry counts once.
TEST_F(GdbTest, ExtensionTablesAnswerAfterTheBuiltInOnes)
{
    const std::string plain = "PacketSize=20020;qXfer:features:read+;vContSupported+;multiprocess+";
    EXPECT_EQ(reply("qSupported"), plain);
    EXPECT_EQ(reply("qzuvo.ext"), "");
    EXPECT_EQ(reply("Qzuvo.ext:7"), "");

    gdb_extend_qsupported_features(";ext1+");
    gdb_extend_qsupported_features(";ext2+");
    gdb_extend_qsupported_features(";ext1+");
    EXPECT_EQ(reply("qSupported"), plain + ";ext1+;ext2+");

    g_autoptr(GPtrArray) queries = g_ptr_array_new();
    g_ptr_array_add(queries, const_cast<GdbCmdParseEntry *>(&ext_query_entry));
    g_ptr_array_add(queries, const_cast<GdbCmdParseEntry *>(&ext_shadow_entry));
    gdb_extend_query_table(queries);
    gdb_extend_query_table(queries);
    g_autoptr(GPtrArray) sets = g_ptr_array_new();
    g_ptr_array_add(sets, const_cast<GdbCmdParseEntry *>(&ext_set_entry));
    gdb_extend_set_table(sets);
    extension_calls.clear();
    EXPECT_EQ(reply("qzuvo.ext"), "ext-answer");
    EXPECT_EQ(reply("Qzuvo.ext:7"), "OK");
    // A query entry is not a set entry, and the reverse.
    EXPECT_EQ(reply("Qzuvo.ext"), "");
    EXPECT_EQ(reply("qzuvo.ext:7"), "");
    EXPECT_EQ(reply("qC"), "QC01");
    EXPECT_EQ(extension_calls, (std::vector<std::string>{"query", "set 7"}));
}

TEST_F(GdbTest, TargetDescriptionInChunks)
{
    std::string whole = reply("qXfer:features:read:target.xml:0,ffff");
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole[0], 'l');
    EXPECT_NE(whole.find("<architecture>i386</architecture>"), std::string::npos);
    EXPECT_NE(whole.find("<xi:include href=\"i386-32bit.xml\"/>"), std::string::npos);
    std::string doc = whole.substr(1);

    std::string first = reply("qXfer:features:read:target.xml:0,10");
    EXPECT_EQ(first, "m" + doc.substr(0, 16));
    std::string rest = reply("qXfer:features:read:target.xml:10,ffff");
    EXPECT_EQ(rest, "l" + doc.substr(16));
    char past[64];
    snprintf(past, sizeof(past), "qXfer:features:read:target.xml:%zx,10", doc.size() + 1);
    EXPECT_EQ(reply(past), "E00");
    EXPECT_EQ(reply("qXfer:features:read:nosuch.xml:0,10"), "E00");
    EXPECT_EQ(reply("qXfer:features:read:target.xml:0"), "E22");

    std::string core = reply("qXfer:features:read:i386-32bit.xml:0,ffff");
    EXPECT_NE(core.find("<feature name=\"org.gnu.gdb.i386.core\">"), std::string::npos);
    EXPECT_NE(core.find("name=\"mxcsr\""), std::string::npos);
}

TEST_F(GdbTest, SetThreadAndThreadAlive)
{
    EXPECT_EQ(reply("Hg2"), "OK");
    EXPECT_EQ(gdbserver_state.g_cpu, &cpu1->parent_obj);
    EXPECT_EQ(reply("Hg0"), "OK");
    EXPECT_EQ(gdbserver_state.g_cpu, &cpu0->parent_obj);
    CPUState *c = gdbserver_state.c_cpu;
    EXPECT_EQ(reply("Hc-1"), "OK");
    EXPECT_EQ(gdbserver_state.c_cpu, c);
    EXPECT_EQ(reply("Hg3"), "E22");
    EXPECT_EQ(reply("Hx1"), "E22");
    EXPECT_EQ(reply("Hgzz"), "E22");
    EXPECT_EQ(reply("T1"), "OK");
    EXPECT_EQ(reply("T2"), "OK");
    EXPECT_EQ(reply("T3"), "E22");
}

TEST_F(GdbTest, VContFirstActionWins)
{
    EXPECT_EQ(reply("vCont?"), "vCont;c;C;s;S");
    out.clear();
    feed(frame("vCont;s:1;c"));
    // Resumed: no reply but the acknowledgement.
    EXPECT_EQ(out, "+");
    EXPECT_NE(cpu0->parent_obj.singlestep_flags, 0);
    EXPECT_EQ(cpu1->parent_obj.singlestep_flags, 0);
    EXPECT_TRUE(gdb_machine_running());
    gdb_stop_machine_paused();
    feed("+");

    cpu0->parent_obj.singlestep_flags = 0;
    out.clear();
    feed(frame("vCont;c;s:1"));
    EXPECT_EQ(cpu0->parent_obj.singlestep_flags, 0);
    gdb_stop_machine_paused();
    feed("+");

    EXPECT_EQ(reply("vCont;x"), "");
    EXPECT_EQ(reply("vCont;s:9"), "E22");
    EXPECT_EQ(reply("vCont;C"), "E22");
    EXPECT_EQ(reply("vCont;c:1x"), "");
}

TEST_F(GdbTest, BreakpointsWithoutAcceleratorHooksAreNotSupported)
{
    EXPECT_EQ(reply("Z0,1000,1"), "");
    EXPECT_EQ(reply("z2,1000,4"), "");
    EXPECT_EQ(reply("Z0,1000"), "E22");
    EXPECT_EQ(reply("bc"), "E22"); // no reverse execution
}

TEST_F(GdbTest, ReverseStepAndContinueOfAReplayThatCannotStartAnswerAnError)
{
    // A replay at count 0: the stub offers reverse execution, but there is
    // nothing behind the current position to go back to.
    replay_mode = REPLAY_MODE_PLAY;
    gdbserver_state.accel_config.can_reverse = gdb_can_reverse();
    EXPECT_NE(reply("qSupported:multiprocess+").find(";ReverseStep+;ReverseContinue+"),
              std::string::npos);
    EXPECT_EQ(reply("bs"), "E14");
    EXPECT_EQ(reply("bc"), "E14");
    EXPECT_EQ(reply("bx"), "");
    EXPECT_FALSE(gdb_machine_running());
    EXPECT_FALSE(replay_running_debug());
    replay_mode = REPLAY_MODE_NONE;
    gdbserver_state.accel_config.can_reverse = gdb_can_reverse();
    EXPECT_EQ(reply("qSupported:multiprocess+").find("Reverse"), std::string::npos);
    EXPECT_EQ(reply("bs"), "E22");
}

namespace
{
struct BpCall {
    char op; // 'i'nsert, 'r'emove, 'a'll
    CPUState *cpu;
    int type;
    uint64_t addr, len;
};
std::vector<BpCall> bp_calls;
int bp_result;
int record_insert(CPUState *cpu, int type, uint64_t addr, uint64_t len)
{
    bp_calls.push_back({'i', cpu, type, addr, len});
    return bp_result;
}
int record_remove(CPUState *cpu, int type, uint64_t addr, uint64_t len)
{
    bp_calls.push_back({'r', cpu, type, addr, len});
    return bp_result;
}
void record_remove_all(CPUState *cpu)
{
    bp_calls.push_back({'a', cpu, 0, 0, 0});
}
} // namespace

// The stub hands "Z"/"z" to the accelerator's hooks with the packet's type,
// address and length, and maps the hook's answer onto the reply.
TEST_F(GdbTest, BreakpointsGoToTheAcceleratorsHooks)
{
    const AccelOpsClass *saved = cpus_get_accel();
    AccelOpsClass ops = saved ? *saved : AccelOpsClass{};
    ops.insert_gdbstub_breakpoint = record_insert;
    ops.remove_gdbstub_breakpoint = record_remove;
    ops.remove_all_gdbstub_breakpoints = record_remove_all;
    cpus_unregister_accel_for_test();
    cpus_register_accel(&ops);
    bp_calls.clear();

    bp_result = 0;
    EXPECT_EQ(reply("Z0,fff0,1"), "OK");
    EXPECT_EQ(reply("Z2,20000,4"), "OK");
    EXPECT_EQ(reply("z0,fff0,1"), "OK");
    bp_result = -ENOSYS; // e.g. a watchpoint kind the target lacks
    EXPECT_EQ(reply("Z4,20000,4"), "");
    bp_result = -EINVAL;
    EXPECT_EQ(reply("z1,1,1"), "E22");
    ASSERT_EQ(bp_calls.size(), 5u);
    const BpCall want[] = {{'i', nullptr, 0, 0xfff0, 1},
                           {'i', nullptr, 2, 0x20000, 4},
                           {'r', nullptr, 0, 0xfff0, 1},
                           {'i', nullptr, 4, 0x20000, 4},
                           {'r', nullptr, 1, 1, 1}};
    for (size_t i = 0; i < bp_calls.size(); i++) {
        EXPECT_EQ(bp_calls[i].op, want[i].op) << i;
        EXPECT_EQ(bp_calls[i].type, want[i].type) << i;
        EXPECT_EQ(bp_calls[i].addr, want[i].addr) << i;
        EXPECT_EQ(bp_calls[i].len, want[i].len) << i;
        EXPECT_NE(bp_calls[i].cpu, nullptr) << i;
    }
    // "?" starts the client from a clean slate.
    bp_calls.clear();
    reply("?");
    ASSERT_FALSE(bp_calls.empty());
    EXPECT_EQ(bp_calls.back().op, 'a');

    cpus_unregister_accel_for_test();
    if (saved) {
        cpus_register_accel(saved);
    }
}

TEST_F(GdbTest, StopReasonAndDetach)
{
    EXPECT_EQ(reply("?"), "T05core:01;");
    EXPECT_EQ(reply("D"), "OK");
    // With no CPU left the machine was resumed; stop it to talk on.
    EXPECT_TRUE(gdb_machine_running());
    gdb_stop_machine_paused();
    EXPECT_EQ(gdbserver_state.c_cpu, nullptr);
    EXPECT_EQ(gdbserver_state.g_cpu, nullptr);
    EXPECT_FALSE(use_gdb_syscalls());
    EXPECT_EQ(reply("T1"), "E22");
    // No CPU is selected: refused, not a failure.
    EXPECT_EQ(reply("?"), "E22");

    gdbserver_state.multiprocess = true;
    EXPECT_EQ(reply("D"), "E22");
    EXPECT_EQ(reply("D;5"), "E22");
    EXPECT_EQ(reply("vAttach;1"), "T05core:01;");
    EXPECT_EQ(gdbserver_state.c_cpu, &cpu0->parent_obj);
    EXPECT_EQ(reply("vAttach;7"), "E22");
    EXPECT_EQ(reply("D;1"), "OK");
}
