// The x86 vCPU's registers as plug-ins see them: the debugger's register
// list with the pc marked read-only, and reads and writes by the level
// the running callback has.
#include "util/osdep.h"
#include "plugin-fixture.h"
#include "gdbstub/gdbstub.h"
#include "target-i386/x86-ram-fixture.h"

#include <string>

namespace
{

class PluginRegs : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        cs = &cpu->parent_obj;
        // The debugger's register list, as realizing the vCPU makes it.
        gdb_init_cpu(cs);
        saved = current_cpu;
        current_cpu = cs;
    }
    void TearDown() override
    {
        current_cpu = saved;
        gdb_unregister_coprocessor_all(cs);
        X86RamTest::TearDown();
    }
    const zuvo_plugin_reg_descriptor *find(GArray *regs, const char *name)
    {
        for (guint i = 0; i < regs->len; i++) {
            auto *d = &g_array_index(regs, zuvo_plugin_reg_descriptor, i);
            if (std::string(d->name) == name) {
                return d;
            }
        }
        return nullptr;
    }
    CPUState *cs = nullptr, *saved = nullptr;
};

TEST_F(PluginRegs, ThePcIsReadOnlyWithAnOddHandleAndTheOthersFollowTheLevel)
{
    GArray *regs = zuvo_plugin_get_registers();
    const zuvo_plugin_reg_descriptor *eip = find(regs, "eip"), *eax = find(regs, "eax");
    ASSERT_NE(eip, nullptr);
    ASSERT_NE(eax, nullptr);
    EXPECT_TRUE(eip->is_readonly);
    EXPECT_EQ((uintptr_t)eip->handle & 1, 1u);
    EXPECT_FALSE(eax->is_readonly);
    EXPECT_EQ((uintptr_t)eax->handle & 1, 0u);
    // The list ends with a zeroed element.
    EXPECT_EQ(g_array_index(regs, zuvo_plugin_reg_descriptor, regs->len).name, nullptr);

    env->regs[R_EAX] = 0x12345678;
    GByteArray *buf = g_byte_array_new();
    cpu_neg(cs)->plugin_cb_flags = ZUVO_PLUGIN_CB_R_REGS;
    ASSERT_TRUE(zuvo_plugin_read_register(eax->handle, buf));
    ASSERT_EQ(buf->len, 4u);
    uint32_t v;
    memcpy(&v, buf->data, 4);
    EXPECT_EQ(v, 0x12345678u);
    // Reading may not write.
    v = 0xcafe;
    g_byte_array_set_size(buf, 0);
    g_byte_array_append(buf, (const guint8 *)&v, 4);
    EXPECT_FALSE(zuvo_plugin_write_register(eax->handle, buf));
    EXPECT_EQ(env->regs[R_EAX], 0x12345678u);
    cpu_neg(cs)->plugin_cb_flags = ZUVO_PLUGIN_CB_RW_REGS;
    EXPECT_TRUE(zuvo_plugin_write_register(eax->handle, buf));
    EXPECT_EQ(env->regs[R_EAX], 0xcafeu);
    cpu_neg(cs)->plugin_cb_flags = ZUVO_PLUGIN_CB_NO_REGS;
    EXPECT_FALSE(zuvo_plugin_read_register(eax->handle, buf));
    cpu_neg(cs)->plugin_cb_flags = 0;
    g_byte_array_free(buf, TRUE);
    g_array_free(regs, TRUE);
}

} // namespace
