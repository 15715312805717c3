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
    // Every instruction a 32-bit guest can decode is built now: the
    // unbuilt emitter itself, on a decoded SHA256MSG1.
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x0f, 0x38, 0xcc, 0xc1}, &d));
    d.e.gen = gen_unbuilt;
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

// Every encoding a 32-bit guest can decode, on a CPU with every feature
// bit: the legacy maps under each mandatory prefix and the VEX maps at both
// lengths and W values, each ModRM.reg with a register and a memory
// operand.  None reaches the unbuilt emitter (only the 64-bit-only
// CMPccXADD and RD/WRxxBASE are left unbuilt, and they never decode here).
TEST(Translate, NoDecodableEncodingIsUnbuilt)
{
    x86_test_start_block();
    DecodeFixture f;
    f.s.env = nullptr;
    int decoded = 0;
    auto check = [&](const std::vector<uint8_t> &bytes) {
        X86DecodedInsn d;
        if (f.decode(bytes, &d) != X86_DECODE_OK) {
            return;
        }
        decoded++;
        std::string hex;
        for (uint8_t b : bytes) {
            char t[4];
            snprintf(t, sizeof(t), "%02x ", b);
            hex += t;
        }
        EXPECT_NE(d.e.gen, gen_unbuilt) << hex << (d.e.name ? d.e.name : "");
    };
    const std::vector<std::vector<uint8_t>> legacy_prefixes = {{}, {0x66}, {0xf2}, {0xf3}};
    const std::vector<std::vector<uint8_t>> maps = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
    for (const auto &pfx : legacy_prefixes) {
        for (const auto &map : maps) {
            for (int op = 0; op < 256; op++) {
                for (int reg = 0; reg < 8; reg++) {
                    for (int mod : {0, 3}) {
                        std::vector<uint8_t> b = pfx;
                        b.insert(b.end(), map.begin(), map.end());
                        // disp32 form for the memory operand, then immediates.
                        b.insert(b.end(),
                                 {uint8_t(op), uint8_t(mod << 6 | reg << 3 | (mod ? 1 : 5)), 0, 0,
                                  0, 0, 0, 0});
                        check(b);
                    }
                }
            }
        }
    }
    for (int map = 1; map <= 3; map++) {
        for (int op = 0; op < 256; op++) {
            for (int pp = 0; pp < 4; pp++) {
                for (int lw = 0; lw < 4; lw++) {
                    for (int reg = 0; reg < 8; reg++) {
                        for (int mod : {0, 3}) {
                            // C4, R X B set (inverted), vvvv 0 (inverted: 15).
                            uint8_t p1 = uint8_t(0xe0 | map);
                            uint8_t p2 = uint8_t((lw & 2) << 6 | 0x78 | (lw & 1) << 2 | pp);
                            check({0xc4, p1, p2, uint8_t(op),
                                   uint8_t(mod << 6 | reg << 3 | (mod ? 1 : 5)), 0, 0, 0, 0, 0});
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(decoded, 10000);
}

} // namespace
