// Raising exceptions at the current instruction and the log line of an
// instruction this translator does not build.
#include <gtest/gtest.h>

#include "test-util.h"
#include "translate-fixture.h"
#include "util/error.h"
#include "util/log.h"

namespace
{

TEST(Translate, ExceptionStoresTheKindAndEipFirst)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.base.pc_next = 0x1234;
    f.s.cs_base = 0x1000;
    f.s.cc_op = CC_OP_ADDL;
    f.s.cc_op_dirty = true;
    gen_exception(&f.s, 6);
    std::string ops = tcg_test_dump_ops();
    EXPECT_NE(std::string::npos, ops.find("mov_i32 cc_op,$0xa")) << ops;
    EXPECT_NE(std::string::npos, ops.find("mov_i32 eip,$0x234")) << ops;
    EXPECT_NE(std::string::npos, ops.find("call raise_exception,$0xa,$0,env,$0x6")) << ops;
    EXPECT_LT(ops.find("cc_op,"), ops.find("call raise_exception")) << ops;
    EXPECT_EQ(DISAS_NORETURN, f.s.base.is_jmp);
    EXPECT_FALSE(f.s.cc_op_dirty);
    EXPECT_EQ(0x1234u, f.s.pc_save);
}

TEST(Translate, UnbuiltInstructionLogsIllopcAndRaisesUD)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.env = nullptr;
    X86DecodedInsn d;
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x0f, 0x38, 0xcc, 0xc1}, &d)); // SHA256MSG1, not built
    ASSERT_EQ(gen_unbuilt, d.e.gen);
    int saved = zuvo_loglevel;
    std::string log = zuvo_test_tmpdir() + "/illopc.log";
    ASSERT_TRUE(zuvo_set_log_filename(log.c_str(), &error_abort));
    ASSERT_TRUE(zuvo_set_log(LOG_UNIMP, &error_abort));
    d.e.gen(&f.s, &d);
    ASSERT_TRUE(zuvo_set_log(saved, &error_abort));
    ASSERT_TRUE(zuvo_set_log_filename(nullptr, &error_abort));
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(log.c_str(), &text, nullptr, nullptr));
    EXPECT_STREQ("ILLOPC: 00001000: 0f 38 cc c1\n", text);
    g_free(text);
    EXPECT_EQ(1, count_calls(&target_i386_helper_info_raise_exception));
    EXPECT_EQ(DISAS_NORETURN, f.s.base.is_jmp);
}

} // namespace
