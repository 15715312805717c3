// User-creatable objects from key-value and JSON text, their errors, help
// output and deletion.
#include <gtest/gtest.h>

#include "zom-test-util.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "zapi/zapi-types-zom.h"

namespace {

// "ztest" is one of the creatable type names; the test supplies a stand-in
// unless the real type is linked in.
void register_once()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    zom_test_init();
    if (object_class_by_name("ztest")) {
        return;
    }
    static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {.name = "ztest", .parent = TYPE_OBJECT, .interfaces = uc};
    type_register_static(&info);
}

class UserCreatableTest : public testing::Test {
protected:
    void SetUp() override { register_once(); }
};

TEST_F(UserCreatableTest, JsonAndKeyvalGiveTheSameOptions)
{
    ObjectOptions *a = user_creatable_parse_str("can-bus,id=bus0", &error_abort);
    ObjectOptions *b =
        user_creatable_parse_str("{\"zom-type\": \"can-bus\", \"id\": \"bus0\"}", &error_abort);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->zom_type, OBJECT_TYPE_CAN_BUS);
    EXPECT_EQ(a->zom_type, b->zom_type);
    EXPECT_STREQ(a->id, b->id);
    zapi_free_ObjectOptions(a);
    zapi_free_ObjectOptions(b);

    Error *err = nullptr;
    EXPECT_EQ(user_creatable_parse_str("{\"zom-type\": \"can-bus\", \"id\": \"b\", \"foo\": 1}",
                                       &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("foo"), std::string::npos);
    error_free(err);
    err = nullptr;
    EXPECT_EQ(user_creatable_parse_str("no-such-kind,id=b", &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

TEST_F(UserCreatableTest, CreateDuplicateDeleteAndRecreate)
{
    EXPECT_TRUE(user_creatable_add_from_str("ztest,id=uc1", &error_abort));
    Object *first = object_resolve_path("/objects/uc1", NULL);
    ASSERT_NE(first, nullptr);

    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("{\"zom-type\": \"ztest\", \"id\": \"uc1\"}", &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "attempt to add duplicate property 'uc1' to object (type 'container')");
    error_free(err);
    EXPECT_EQ(object_resolve_path("/objects/uc1", NULL), first);

    EXPECT_TRUE(user_creatable_del("uc1", &error_abort));
    EXPECT_TRUE(user_creatable_add_from_str("ztest,id=uc1", &error_abort));
    EXPECT_TRUE(user_creatable_del("uc1", &error_abort));

    err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("ztest,id=9bad", &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'id' expects an identifier");
    error_free(err);
}

TEST_F(UserCreatableTest, HelpRequestsPrintAndReturnFalse)
{
    testing::internal::CaptureStdout();
    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("help", &err));
    EXPECT_EQ(err, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("List of user creatable objects:\n", 0), 0u) << out;
    EXPECT_NE(out.find("  ztest\n"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(user_creatable_add_from_str("container,help", &err));
    EXPECT_EQ(err, nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "There are no options for container.\n");
}

} // namespace
