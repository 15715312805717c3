// Flat dictionaries with typed scalars read through the keyval visitor.
#include "util/osdep.h"

#include "block/zdict.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zobject/zdict.h"

#include <gtest/gtest.h>

TEST(FlatConfusedTest, TypedScalarsAndDottedKeysReadAsKeyval)
{
    ZDict *d = zdict_new();
    zdict_put_int(d, "size", 4096);
    zdict_put_bool(d, "ro", true);
    zdict_put_str(d, "file.name", "disk.img");

    Visitor *v = zobject_input_visitor_new_flat_confused(d, &error_abort);
    ASSERT_NE(v, nullptr);
    int64_t size = 0;
    bool ro = false;
    char *name = nullptr;
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_int(v, "size", &size, &error_abort));
    EXPECT_TRUE(visit_type_bool(v, "ro", &ro, &error_abort));
    ASSERT_TRUE(visit_start_struct(v, "file", nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_str(v, "name", &name, &error_abort));
    EXPECT_TRUE(visit_check_struct(v, &error_abort));
    visit_end_struct(v, nullptr);
    EXPECT_TRUE(visit_check_struct(v, &error_abort));
    visit_end_struct(v, nullptr);
    visit_free(v);

    EXPECT_EQ(size, 4096);
    EXPECT_TRUE(ro);
    EXPECT_STREQ(name, "disk.img");
    g_free(name);
    // The caller's dictionary keeps its typed values.
    EXPECT_EQ(zdict_get_int(d, "size"), 4096);
    zobject_unref(d);
}

TEST(FlatConfusedTest, MixedScalarAndNestedKeysFail)
{
    ZDict *d = zdict_new();
    zdict_put_int(d, "a", 1);
    zdict_put_int(d, "a.b", 2);
    Error *err = nullptr;
    EXPECT_EQ(zobject_input_visitor_new_flat_confused(d, &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
    zobject_unref(d);
}
