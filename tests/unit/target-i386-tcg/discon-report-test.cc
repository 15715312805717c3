// The reports of interrupts and exceptions to plug-ins: raising reports an
// exception from the faulting instruction's address once the event is
// recorded, delivery reports an interrupt from the interrupted address once
// the handler's state is set up, and a delivery that faults reports only
// the new exception.
#include "util/osdep.h"
#include "plugin-fixture.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"
#include "target-i386-tcg/real-mode.h"

#include <string>
#include <vector>

namespace
{

// One report with the state the CPU had when it was made.
struct Report {
    std::string kind;
    uint64_t from;
    int exception_index;
    uint32_t cs, eip;
};

std::vector<Report> reports;

void record(const char *kind, CPUState *cs, uint64_t from)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    reports.push_back({kind, from, cs->exception_index, env->segs[R_CS].selector, env->eip});
}

// A plug-in's discontinuity callback, run by the plug-in core; the state
// it sees is the CPU's when the report is made.
void record_discon(unsigned int, enum zuvo_plugin_discon_type type, uint64_t from, uint64_t,
                   void *opaque)
{
    record(type == ZUVO_PLUGIN_DISCON_INTERRUPT ? "interrupt" : "exception",
           static_cast<CPUState *>(opaque), from);
}

class DisconReport : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        CPUState *cs = &cpu->parent_obj;
        test_plugin_start_vcpu(cs);
        id = test_plugin_load("empty");
        zuvo_plugin_register_vcpu_discon_cb(id, ZUVO_PLUGIN_DISCON_ALL, record_discon, cs);
        test_plugin_run_cpu_work(cs);
        reset();
    }
    void TearDown() override
    {
        zuvo_plugin_register_vcpu_discon_cb(id, ZUVO_PLUGIN_DISCON_ALL, nullptr, nullptr);
        test_plugin_stop_vcpu(&cpu->parent_obj);
        X86RamTest::TearDown();
    }
    zuvo_plugin_id_t id = 0;
    void reset()
    {
        env->a20_mask = -1;
        x86_test_real_mode_ivt(cpu.get(), 0x40);
        env->old_exception = -1;
        cpu->parent_obj.exception_index = -1;
        reports.clear();
    }
};

TEST_F(DisconReport, RaisingReportsTheExceptionOnceRecorded)
{
    EXPECT_TRUE(run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0D_GPF, 0x18); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "exception");
    EXPECT_EQ(reports[0].from, 0x10010u) << "CS base + EIP";
    EXPECT_EQ(reports[0].exception_index, EXCP0D_GPF);

    reports.clear();
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_raise_interrupt(env, 0x21, 2); }));
    ASSERT_EQ(reports.size(), 1u) << "software interrupts too";
    EXPECT_EQ(reports[0].kind, "exception");
    EXPECT_EQ(reports[0].exception_index, 0x21);
}

TEST_F(DisconReport, DeliveryReportsFromTheInterruptedAddressAfterTheSwitch)
{
    struct Case {
        const char *what;
        int intno, is_int, is_hw;
    };
    for (const Case &c :
         {Case{"a recorded exception", EXCP0D_GPF, 0, 0}, Case{"a software interrupt", 0x21, 1, 0},
          Case{"an external interrupt", 0x30, 0, 1}}) {
        SCOPED_TRACE(c.what);
        reset();
        EXPECT_FALSE(run_helper(
            cpu.get(), [&] { do_interrupt_all(cpu.get(), c.intno, c.is_int, 0, 0x12, c.is_hw); }));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, "interrupt");
        EXPECT_EQ(reports[0].from, 0x10010u);
        EXPECT_EQ(reports[0].cs, 0xf000u) << "reported after the handler's state was set up";
        EXPECT_EQ(reports[0].eip, uint32_t(0x100 + c.intno));
    }
}

TEST_F(DisconReport, FaultingDeliveryReportsOnlyTheNewException)
{
    env->idt.limit = 4 * 0x21 + 2; // vector 0x21's entry does not fit
    EXPECT_TRUE(run_helper(cpu.get(), [&] { do_interrupt_all(cpu.get(), 0x21, 1, 0, 0x12, 0); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "exception");
    EXPECT_EQ(reports[0].exception_index, EXCP0D_GPF);
    EXPECT_EQ(reports[0].from, 0x10010u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x1000u) << "nothing delivered";
}

} // namespace
