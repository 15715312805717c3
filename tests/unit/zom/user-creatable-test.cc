// User-creatable objects from key-value and JSON text, their errors, help
// output and deletion.
#include <gtest/gtest.h>

#include "zom-test-util.h"
#include "system/bzl.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "zapi/zapi-types-zom.h"
#include "util/option.h"
#include "util/config-file.h"
#include "zobject/zstring.h"
#include "zobject/znum.h"
#include "zobject/zbool.h"

namespace {

// "iothread" is one of the creatable type names; the test supplies a stand-in
// unless the real type is linked in.
void register_types()
{
    // The lookup has to come before the registration, because registering an existing name aborts.
    if (object_class_by_name("iothread")) {
        return;
    }
    static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {.name = "iothread", .parent = TYPE_OBJECT, .interfaces = uc};
    type_register_static(&info);
}

// The fixture registers just the iothread type. Tests that create can-bus objects also register
// that type themselves, through the same once helper.
class UserCreatableTest : public testing::Test {
protected:
    void SetUp() override { zom_test_register_once<register_types>(); }
};

TEST_F(UserCreatableTest, JsonAndKeyvalGiveTheSameOptions)
{
    // Text that starts with a brace is read as JSON, other text as key=value pairs whose first
    // bare word is the type. Parsing needs the schema alone, so this test does not register
    // can-bus. With error_abort, an unexpected error ends the process on the spot.
    ObjectOptions *a = user_creatable_parse_str("can-bus,id=bus0", &error_abort);
    ObjectOptions *b =
        user_creatable_parse_str("{\"zom-type\": \"can-bus\", \"id\": \"bus0\"}", &error_abort);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->zom_type, OBJECT_TYPE_CAN_BUS);
    EXPECT_EQ(a->zom_type, b->zom_type);
    EXPECT_STREQ(a->id, b->id);
    // The parsed options belong to the caller, including the id string inside them.
    zapi_free_ObjectOptions(a);
    zapi_free_ObjectOptions(b);

    Error *err = nullptr;
    // can-bus has no member "foo", and an unknown member is refused rather than ignored. The error
    // has to name it.
    EXPECT_EQ(user_creatable_parse_str("{\"zom-type\": \"can-bus\", \"id\": \"b\", \"foo\": 1}",
                                       &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("foo"), std::string::npos);
    error_free(err);
    // error_free takes the pointer by value, so err still holds the old address. It must be null
    // again before the next call may store an error in it.
    err = nullptr;
    EXPECT_EQ(user_creatable_parse_str("no-such-kind,id=b", &err), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

TEST_F(UserCreatableTest, CreateDuplicateDeleteAndRecreate)
{
    EXPECT_TRUE(user_creatable_add_from_str("iothread,id=uc1", &error_abort));
    Object *first = object_resolve_path("/objects/uc1", NULL);
    ASSERT_NE(first, nullptr);

    Error *err = nullptr;
    // The same id is tried through the other spelling, to show that both end up in the same
    // container.
    EXPECT_FALSE(
        user_creatable_add_from_str("{\"zom-type\": \"iothread\", \"id\": \"uc1\"}", &err));
    // A child object is a property of its container, so a repeated id is reported as a duplicate
    // property of the container.
    EXPECT_STREQ(error_get_pretty(err),
                 "attempt to add duplicate property 'uc1' to object (type 'container')");
    error_free(err);
    EXPECT_EQ(object_resolve_path("/objects/uc1", NULL), first);

    EXPECT_TRUE(user_creatable_del("uc1", &error_abort));
    // Creating the object again shows that deletion released the id. The second deletion leaves
    // the container without uc1 for the tests that follow.
    EXPECT_TRUE(user_creatable_add_from_str("iothread,id=uc1", &error_abort));
    EXPECT_TRUE(user_creatable_del("uc1", &error_abort));

    err = nullptr;
    // An id may not begin with a digit, so "9bad" is refused.
    EXPECT_FALSE(user_creatable_add_from_str("iothread,id=9bad", &err));
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'id' expects an identifier");
    error_free(err);
}

TEST_F(UserCreatableTest, HelpRequestsPrintAndReturnFalse)
{
    testing::internal::CaptureStdout();
    Error *err = nullptr;
    // A help request returns false although nothing went wrong. Callers tell the two cases apart
    // by err, which stays null when help was printed.
    EXPECT_FALSE(user_creatable_add_from_str("help", &err));
    EXPECT_EQ(err, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match at the start alone, so this is a "starts with" test.
    EXPECT_EQ(out.rfind("List of user creatable objects:\n", 0), 0u) << out;
    EXPECT_NE(out.find("  iothread\n"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(user_creatable_add_from_str("container,help", &err));
    EXPECT_EQ(err, nullptr);
    out = testing::internal::GetCapturedStdout();
    // A type without settable options gets this one line in place of a heading with an empty list.
    EXPECT_EQ(out, "There are no options for container.\n");
}

// A creatable type with a refusing deletion, a failing completion on demand
// and options to list.
struct HelpTest {
    // Must stay first: the accessors cast the Object pointer straight to HelpTest.
    Object parent;
    bool verbose;
    bool fail;
};

// The completion test expects totals of exactly 1 and 2, so no test that runs before it in the
// same process may finalise a can-bus object.
int help_test_finalized;

// Fails for the id "refuse" and accepts any other. The id is read from the object's place in the
// tree, so the object must already be in its container when completion runs.
void help_test_complete(UserCreatable *uc, Error **errp)
{
    if (!strcmp(object_get_canonical_path_component(OBJECT(uc)), "refuse")) {
        error_setg(errp, "cannot complete");
    }
}

void help_test_finalize(Object *)
{
    help_test_finalized++;
}

// Refuses without condition. An object of this type therefore stays until user_creatable_cleanup,
// which does not let the refusal stop it.
bool help_test_prepare_delete(UserCreatable *, Error **errp)
{
    error_setg(errp, "still in use");
    return false;
}

bool get_verbose(Object *obj, Error **) { return reinterpret_cast<HelpTest *>(obj)->verbose; }
void set_verbose(Object *obj, bool v, Error **) { reinterpret_cast<HelpTest *>(obj)->verbose = v; }
void set_fail(Object *obj, bool v, Error **) { reinterpret_cast<HelpTest *>(obj)->fail = v; }
// Returns a heap copy, which a receiver can free; a string literal could not be freed.
char *get_label(Object *, Error **) { return g_strdup("x"); }
void set_label(Object *, const char *, Error **) {}

// Each property covers a case of the help text: verbose has a default and a description, fail has
// no getter, label has neither default nor description, and read-only has no setter.
void help_test_class_init(ObjectClass *oc, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = help_test_complete;
    ucc->prepare_delete = help_test_prepare_delete;
    ObjectProperty *p = object_class_property_add_bool(oc, "verbose", get_verbose, set_verbose);
    // The default is what the help line prints as "(default: on)".
    object_property_set_default_bool(p, true);
    object_class_property_set_description(oc, "verbose", "talk a lot");
    object_class_property_add_bool(oc, "fail", NULL, set_fail);
    object_class_property_add_str(oc, "label", get_label, set_label);
    object_class_property_add_str(oc, "read-only", get_label, NULL);
}

void register_help_type()
{
    // The type takes a name that the option parser already knows, so that objects of it can be
    // created from text.
    static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = "can-bus",
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(HelpTest),
        .instance_finalize = help_test_finalize,
        .class_init = help_test_class_init,
        .interfaces = uc,
    };
    if (!object_class_by_name("can-bus")) {
        type_register_static(&info);
    }
}

TEST(ObjectPropertyHelp, LineLayout)
{
    ZObject *on = ZOBJECT(zbool_from_bool(true));
    ZObject *str = ZOBJECT(zstring_from_str("abc"));
    ZObject *num = ZOBJECT(znum_from_int(42));
    // A null defval drops the "(default: ...)" part, and a null description leaves nothing after
    // the dash. With both null, as for "x", the line ends after the type, without padding or dash.
    struct Case {
        const char *name, *type;
        ZObject *defval;
        const char *description;
        const char *line;
    } cases[] = {
        {"verbose", "bool", on, "talk a lot", "  verbose=<bool>         - talk a lot (default: on)"},
        {"x", "int", nullptr, nullptr, "  x=<int>"},
        {"label", "str", str, nullptr, "  label=<str>            -  (default: abc)"},
        {"n", "int", num, "count", "  n=<int>                - count (default: 42)"},
        {"a-very-long-property-name", "uint64", nullptr, "d",
         "  a-very-long-property-name=<uint64> - d"},
    };
    // Name and type are padded to 24 columns before the dash: "  verbose=<bool>" has 16 characters
    // and gets 8 more spaces. The long name takes 36, is not cut, and is followed by the dash
    // directly.
    for (const Case &c : cases) {
        char *line = object_property_help(c.name, c.type, c.defval, c.description);
        EXPECT_STREQ(line, c.line);
        g_free(line);
    }
    zobject_unref(on);
    zobject_unref(str);
    zobject_unref(num);
}

TEST_F(UserCreatableTest, ClassOptionsSortedAndHelpRequests)
{
    zom_test_register_once<register_help_type>();
    testing::internal::CaptureStdout();
    // Passing error_abort proves that the false result carries no error, since an error would have
    // ended the process here.
    EXPECT_FALSE(user_creatable_add_from_str("can-bus,help", &error_abort));
    // The options come sorted by name, although the class adds verbose first. "read-only" is
    // missing because it cannot be set, while the write-only "fail" is listed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "can-bus options:\n"
              "  fail=<bool>\n"
              "  label=<string>\n"
              "  verbose=<bool>         - talk a lot (default: on)\n");
    EXPECT_FALSE(type_print_class_properties("no-such-type"));

    // The list head's initialiser refers to the list itself, and the empty desc entry means that
    // no option names are declared up front.
    static ZuvoOptsList object_opts = {
        .name = "uc-help",
        .implied_opt_name = "zom-type",
        .head = ZTAILQ_HEAD_INITIALIZER(object_opts.head),
        .desc = {{}},
    };
    // These two words ask for the list of types, so no option set is needed and null is passed.
    for (const char *type : {"help", "?"}) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(user_creatable_print_help(type, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("List of user creatable objects:\n", 0), 0u);
    }
    // The bare word "help" among the options turns the call into a help request for that type. The
    // same text without it returns false further down, which tells the caller to go on and create
    // the object.
    ZuvoOpts *opts = zuvo_opts_parse(&object_opts, "can-bus,id=b,help", false, &error_abort);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(user_creatable_print_help("can-bus", opts));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("can-bus options:"), std::string::npos);
    // Deleted before the next parse, which uses the same id "b" and must not see the help flag of
    // this one.
    zuvo_opts_del(opts);
    opts = zuvo_opts_parse(&object_opts, "can-bus,id=b", false, &error_abort);
    EXPECT_FALSE(user_creatable_print_help("can-bus", opts));
    zuvo_opts_del(opts);

    // This entry point ends the process itself, with status 0 after printing help and 1 after an
    // error, so both calls have to run in a child process.
    EXPECT_EXIT(user_creatable_process_cmdline("?"), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(user_creatable_process_cmdline("can-bus,id=9x"), testing::ExitedWithCode(1),
                "Parameter 'id' expects an identifier");
}

TEST_F(UserCreatableTest, CompletionFailureAndRefusedDeletion)
{
    zom_test_register_once<register_help_type>();
    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("can-bus,id=refuse", &err));
    EXPECT_STREQ(error_get_pretty(err), "cannot complete");
    error_free(err);
    // The object was already in the container when its completion failed. It must be taken out
    // again and destroyed, which the finaliser count of 1 confirms.
    EXPECT_EQ(object_resolve_path("/objects/refuse", NULL), nullptr);
    EXPECT_EQ(help_test_finalized, 1);

    EXPECT_TRUE(user_creatable_add_from_str("can-bus,id=cb", &error_abort));
    err = nullptr;
    // prepare_delete has a veto: when it returns false the object stays in the tree and its error
    // reaches the caller unchanged.
    EXPECT_FALSE(user_creatable_del("cb", &err));
    EXPECT_STREQ(error_get_pretty(err), "still in use");
    error_free(err);
    EXPECT_NE(object_resolve_path("/objects/cb", NULL), nullptr);

    err = nullptr;
    EXPECT_FALSE(user_creatable_del("missing", &err));
    EXPECT_STREQ(error_get_pretty(err), "object 'missing' not found");
    error_free(err);

    user_creatable_cleanup();
    // One for "refuse" and one for "cb", which the cleanup removes even though its ordinary
    // deletion was refused. The container itself goes as well.
    EXPECT_EQ(help_test_finalized, 2);
    EXPECT_EQ(object_resolve_path_component(object_get_root(), "objects"), nullptr);
    // The cleanup is the program's last act: give the rows after this one in
    // the same process their objects container back.
    object_property_add_new_container(object_get_root(), "objects");
}

// Later slots win: accelerator, then machine type, then shorthands.
TEST_F(UserCreatableTest, CompatPropertySlots)
{
    zom_test_register_once<register_help_type>();
    // The accelerator entry sets verbose to off and the later shorthand sets it to on, so the
    // value read back shows which slot was applied last.
    static GlobalProperty accel[] = {{.driver = "can-bus", .property = "verbose", .value = "off"}};
    static GlobalProperty machine[] = {{.driver = "can-bus", .property = "label", .value = "m"}};
    GPtrArray *a = g_ptr_array_new();
    // The arrays hold bare pointers to static entries. They were made without a free function, so
    // the entries are not released through them.
    g_ptr_array_add(a, (void *)&accel[0]);
    GPtrArray *m = g_ptr_array_new();
    g_ptr_array_add(m, (void *)&machine[0]);
    // Each of these two slots can be filled once per process. The death checks below confirm that
    // a second call fails an assertion, with slot 0 for the accelerator and slot 1 for the
    // machine.
    object_set_accelerator_compat_props(a);
    object_set_machine_compat_props(m);
    EXPECT_DEATH(object_set_machine_compat_props(m), "!object_compat_props\\[1\\]");
    EXPECT_DEATH(object_set_accelerator_compat_props(a), "!object_compat_props\\[0\\]");

    Object *obj = object_new("can-bus");
    object_apply_compat_props(obj);
    EXPECT_FALSE(object_property_get_bool(obj, "verbose", &error_abort));
    object_register_sugar_prop("can-bus", "verbose", "on", false);
    object_apply_compat_props(obj);
    // All slots are applied again in order: off from slot 0, then on from the shorthand, so the
    // property ends up true.
    EXPECT_TRUE(object_property_get_bool(obj, "verbose", &error_abort));

    // A bad shorthand ends the process at the first matching object.
    object_register_sugar_prop("can-bus", "verbose", "maybe", false);
    // The bad entry is registered in this process, not just in the child. From here on, applying
    // the compat properties to any can-bus object ends the process.
    EXPECT_EXIT(object_apply_compat_props(obj), testing::ExitedWithCode(1), "can-bus.verbose");
    object_unref(obj);
}

// Type names the schema describes but this build does not implement: the
// options are read as their branch says, then creation fails with a plain
// error, never a crash.
TEST_F(UserCreatableTest, KnownTypesWithoutAnImplementation)
{
    if (object_class_by_name("tdx-guest")) {
        GTEST_SKIP() << "tdx-guest is registered in this build";
    }
    // The messages show which stage failed. attributes=1 passes the parser and fails at creation,
    // while attributes=x, an unknown option and a scalar node-affinity fail in the parser. In
    // key=value text a list element is written with its index, as in node-affinity.0=0.
    struct Case {
        const char *text;
        const char *msg;
    } cases[] = {
        {"tdx-guest,id=t0", "invalid object type: tdx-guest"},
        {"{\"zom-type\": \"tdx-guest\", \"id\": \"t0\"}", "invalid object type: tdx-guest"},
        {"tdx-guest,id=t0,attributes=1", "invalid object type: tdx-guest"},
        {"tdx-guest,id=t0,attributes=x", "Parameter 'attributes' expects integer"},
        {"tdx-guest,id=t0,nosuch=1", "Parameter 'nosuch' is unexpected"},
        {"thread-context,id=c0,node-affinity.0=0", "invalid object type: thread-context"},
        {"thread-context,id=c0,node-affinity=0",
         "Invalid parameter type for 'node-affinity', expected: array"},
        {"{\"zom-type\": \"thread-context\", \"id\": \"c0\", \"node-affinity\": [0]}",
         "invalid object type: thread-context"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(user_creatable_add_from_str(c.text, &err)) << c.text;
        ASSERT_NE(err, nullptr) << c.text;
        EXPECT_STREQ(error_get_pretty(err), c.msg) << c.text;
        error_free(err);
    }

    // The schema value straight from object-add.
    ObjectOptions opts = {};
    opts.zom_type = OBJECT_TYPE_TDX_GUEST;
    // The cast is needed because the member is a plain char pointer. The literal is not freed,
    // since opts is a local that is not passed to zapi_free_ObjectOptions.
    opts.id = const_cast<char *>("t1");
    Error *err = nullptr;
    user_creatable_add_zapi(&opts, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "invalid object type: tdx-guest");
    error_free(err);
    // The failure must leave no half-made object behind under the id.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "t1"), nullptr);
}

// Deletion drops the "-object" option set of the id, so that the id can be
// given again.
TEST_F(UserCreatableTest, DeletionDropsTheOptionSet)
{
    static ZuvoOptsList object_group = {
        .name = "object",
        .implied_opt_name = "zom-type",
        .head = ZTAILQ_HEAD_INITIALIZER(object_group.head),
        .desc = {{}},
    };
    // A missing group is an expected outcome here, so the error is ignored with NULL and the test
    // supplies its own group.
    ZuvoOptsList *list = zuvo_find_opts_err("object", NULL);
    if (!list) {
        // The group stays registered after the test returns, which is why it is static.
        zuvo_add_opts(&object_group);
        list = &object_group;
    }
    zuvo_opts_create(list, "os1", true, &error_abort);
    // os2 has an option set but no object. It must survive, which shows that deletion picks the
    // set by id and does not empty the group.
    zuvo_opts_create(list, "os2", true, &error_abort);
    EXPECT_TRUE(user_creatable_add_from_str("iothread,id=os1", &error_abort));
    EXPECT_TRUE(user_creatable_del("os1", &error_abort));
    EXPECT_EQ(zuvo_opts_find(list, "os1"), nullptr);
    EXPECT_NE(zuvo_opts_find(list, "os2"), nullptr);
    EXPECT_NE(zuvo_opts_create(list, "os1", true, &error_abort), nullptr);
}

} // namespace

// The lock is held from the first creation to the last deletion, because the memory back ends are
// created, read and removed under it.
TEST_F(UserCreatableTest, MemoryBackendOptionsReachTheBackend)
{
    // Both spellings carry the back end's own members; "size" is required.
    bzl_lock();
    ASSERT_TRUE(user_creatable_add_from_str("memory-backend-ram,id=m0,size=1M,prealloc=on",
                                            &error_abort));
    Object *m0 = object_resolve_path_component(object_get_objects_root(), "m0");
    ASSERT_NE(m0, nullptr);
    // The suffix in 1M is binary: 1 << 20 is 1048576 bytes. The JSON form below gives the size as
    // a plain number instead.
    EXPECT_EQ(object_property_get_uint(m0, "size", &error_abort), 1u << 20);
    EXPECT_TRUE(object_property_get_bool(m0, "prealloc", &error_abort));
    ASSERT_TRUE(user_creatable_add_from_str(
        "{\"zom-type\": \"memory-backend-ram\", \"id\": \"m1\", \"size\": 8192}", &error_abort));
    Object *m1 = object_resolve_path_component(object_get_objects_root(), "m1");
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(object_property_get_uint(m1, "size", &error_abort), 8192u);

    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("memory-backend-ram,id=m2", &err));
    ASSERT_NE(err, nullptr);
    // The missing member is reported by name, and m2 needs no deletion because it was not created.
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'size' is missing");
    error_free(err);
    EXPECT_TRUE(user_creatable_del("m0", &error_abort));
    EXPECT_TRUE(user_creatable_del("m1", &error_abort));
    bzl_unlock();
}
