// The object-model schema types as the output visitor writes them: absent
// optional members leave no key, and the unstable "zapi-type" member follows
// the output policy.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/error.h"
#include "zapi/compat-policy.h"
#include "zapi/visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zapi/zapi-visit-zom.h"
#include "zobject/json-writer.h"
#include "zobject/znum.h"

namespace {

std::string info_json(ObjectPropertyInfo *info)
{
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new_zmp(&out);
    EXPECT_TRUE(visit_type_ObjectPropertyInfo(v, NULL, &info, &error_abort));
    visit_complete(v, &out);
    visit_free(v);
    GString *s = zobject_to_json(out);
    std::string text = s->str;
    g_string_free(s, true);
    zobject_unref(out);
    return text;
}

class SchemaTypesTest : public testing::Test {
protected:
    void TearDown() override { compat_policy = {}; }
};

TEST_F(SchemaTypesTest, PropertyInfoKeysAndUnstablePolicy)
{
    ObjectPropertyInfo bare = {};
    bare.name = const_cast<char *>("level");
    bare.type = const_cast<char *>("uint32");
    EXPECT_EQ(info_json(&bare), "{\"name\": \"level\", \"type\": \"uint32\"}");

    ObjectPropertyInfo full = bare;
    full.zapi_type = const_cast<char *>("uint32");
    full.description = const_cast<char *>("how much");
    full.default_value = ZOBJECT(znum_from_int(42));
    std::string shown = info_json(&full);
    EXPECT_NE(shown.find("\"zapi-type\": \"uint32\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"default-value\": 42"), std::string::npos) << shown;

    compat_policy.has_unstable_output = true;
    compat_policy.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    std::string hidden = info_json(&full);
    EXPECT_EQ(hidden.find("zapi-type"), std::string::npos) << hidden;
    EXPECT_NE(hidden.find("\"description\": \"how much\""), std::string::npos) << hidden;
    zobject_unref(full.default_value);
}

} // namespace
