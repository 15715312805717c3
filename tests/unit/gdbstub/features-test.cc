// Register features: the built-in core description, a generated feature
// registered as a coprocessor after a gap, routing of register numbers and
// the register list.
#include "gdb-fixture.h"

static int copro_get(CPUState *, GByteArray *buf, int reg)
{
    uint8_t v[2] = {(uint8_t)reg, 0xcc};
    g_byte_array_append(buf, v, 2);
    return 2;
}

static int last_set = -1;
static int copro_set(CPUState *, uint8_t *, int reg)
{
    last_set = reg;
    return 2;
}

TEST_F(GdbTest, BuilderAndCoprocessorRegisters)
{
    const GDBFeature *core = gdb_find_static_feature("i386-32bit.xml");
    EXPECT_EQ(core->num_regs, 50);
    EXPECT_STREQ(core->regs[49], "mxcsr");
    EXPECT_EQ(cpu1->parent_obj.gdb_num_regs, 50);
    EXPECT_EQ(cpu1->parent_obj.gdb_num_g_regs, 50);

    static GDBFeature feature;
    GDBFeatureBuilder builder;
    gdb_feature_builder_init(&builder, &feature, "org.test.copro", "test-copro.xml", 60);
    gdb_feature_builder_append_tag(&builder, "<vector id=\"%s\" type=\"int8\" count=\"2\"/>",
                                   "v2<8>");
    gdb_feature_builder_append_reg(&builder, "c0", 16, 0, "int", nullptr);
    gdb_feature_builder_append_reg(&builder, "c1", 16, 1, "int", "copro");
    gdb_feature_builder_end(&builder);
    feature.base_reg = 60;
    EXPECT_STREQ(feature.xml, "<?xml version=\"1.0\"?><!DOCTYPE feature SYSTEM "
                              "\"gdb-target.dtd\"><feature name=\"org.test.copro\">"
                              "<vector id=\"v2&lt;8&gt;\" type=\"int8\" count=\"2\"/>"
                              "<reg name=\"c0\" bitsize=\"16\" regnum=\"60\" type=\"int\"/>"
                              "<reg name=\"c1\" bitsize=\"16\" regnum=\"61\" type=\"int\" "
                              "group=\"copro\"/></feature>");
    EXPECT_EQ(feature.num_regs, 2);

    CPUState *cpu = &cpu1->parent_obj;
    gdb_register_coprocessor(cpu, copro_get, copro_set, &feature);
    gdb_register_coprocessor(cpu, copro_get, copro_set, &feature); // once only
    // Placed at its base register, past the gap; "g" still carries the core.
    EXPECT_EQ(cpu->gdb_num_regs, 62);
    EXPECT_EQ(cpu->gdb_num_g_regs, 50);
    EXPECT_EQ(reply("Hg2"), "OK");
    EXPECT_EQ(reply("p3d"), "01cc");
    EXPECT_EQ(reply("p37"), "E14"); // in the gap
    EXPECT_EQ(reply("P3c=0000"), "OK");
    EXPECT_EQ(last_set, 0);

    g_autoptr(GArray) list = gdb_get_register_list(cpu);
    ASSERT_EQ(list->len, 52u);
    GDBRegDesc *last = &g_array_index(list, GDBRegDesc, 51);
    EXPECT_EQ(last->gdb_reg, 61);
    EXPECT_STREQ(last->name, "c1");
    EXPECT_STREQ(last->feature_name, "org.test.copro");

    // Documents come from the process's first CPU, which lacks this feature.
    EXPECT_EQ(reply("qXfer:features:read:test-copro.xml:0,ffff"), "E00");
    EXPECT_EQ(reply("qXfer:features:read:i386-32bit.xml:0,10"),
              "m" + std::string(core->xml).substr(0, 16));
    EXPECT_EQ(reply("Hg1"), "OK");
}
