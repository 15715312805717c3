// Instances and properties: defaults before instance initialisation, numbered
// names, duplicates, typed access errors, finalisation and global properties.
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zom-test-util.h"
#include "zom/object.h"
#include "util/error.h"
#include "zobject/zbool.h"
#include "zapi/zapi-types-misc.h"
#include "zapi/zapi-types-zom.h"

namespace {

struct PtDummy {
    Object parent = {};
    uint32_t level = 0;
    uint32_t level_seen_by_init = 0;
    bool flag = false;
    char *text = nullptr;
    int kind = 0;
};

// An instance whose alignment exceeds what the ordinary heap gives.
struct alignas(64) PtAligned {
    Object parent = {};
    char payload[8] = {};
};

int g_finalized;

void pt_dummy_init(Object *obj)
{
    PtDummy *d = reinterpret_cast<PtDummy *>(obj);
    d->level_seen_by_init = d->level;
}

void pt_dummy_finalize(Object *obj)
{
    g_finalized++;
    g_free(reinterpret_cast<PtDummy *>(obj)->text);
}

void pt_dummy_finalize_aligned(Object *)
{
    g_finalized++;
}

char *pt_get_text(Object *obj, Error **) { return g_strdup(reinterpret_cast<PtDummy *>(obj)->text); }
void pt_set_text(Object *obj, const char *v, Error **errp)
{
    if (!strcmp(v, "bad")) {
        error_setg(errp, "text refuses bad");
        return;
    }
    PtDummy *d = reinterpret_cast<PtDummy *>(obj);
    g_free(d->text);
    d->text = g_strdup(v);
}

void pt_dummy_class_init(ObjectClass *klass, const void *)
{
    ObjectProperty *p = object_class_property_add_uint32_ptr(klass, "level", offsetof(PtDummy, level),
                                                             OBJ_PROP_FLAG_READWRITE);
    object_property_set_default_uint(p, 42);
    object_class_property_add_bool_ptr(klass, "flag", offsetof(PtDummy, flag),
                                       OBJ_PROP_FLAG_READWRITE);
    object_class_property_add_str(klass, "text", pt_get_text, pt_set_text);
    object_class_property_add_str(klass, "secret", NULL, pt_set_text);
    object_class_property_add_enum(
        klass, "kind", "ObjectType", &ObjectType_type_info,
        [](Object *o, Error **) { return reinterpret_cast<PtDummy *>(o)->kind; },
        [](Object *o, int v, Error **) { reinterpret_cast<PtDummy *>(o)->kind = v; });
}

void register_types()
{
    static const TypeInfo info = {
        .name = "pt-dummy",
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(PtDummy),
        .instance_init = pt_dummy_init,
        .instance_finalize = pt_dummy_finalize,
        .class_init = pt_dummy_class_init,
    };
    type_register_static(&info);
    static const TypeInfo aligned = {
        .name = "pt-aligned",
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(PtAligned),
        .instance_align = alignof(PtAligned),
        .instance_finalize = pt_dummy_finalize_aligned,
    };
    type_register_static(&aligned);
}

class PropertyTest : public testing::Test {
protected:
    void SetUp() override
    {
        zom_test_register_once<register_types>();
        obj = object_new("pt-dummy");
        g_finalized = 0;
    }
    void TearDown() override { object_unref(obj); }
    PtDummy *dummy() { return reinterpret_cast<PtDummy *>(obj); }
    Object *obj = nullptr;
};

void expect_error(Error *err, const char *msg)
{
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), msg);
    error_free(err);
}

TEST_F(PropertyTest, ClassDefaultIsInPlaceBeforeInstanceInit)
{
    EXPECT_EQ(dummy()->level_seen_by_init, 42u);
    EXPECT_EQ(object_property_get_uint(obj, "level", &error_abort), 42u);
    EXPECT_TRUE(object_property_set_uint(obj, "level", 7, &error_abort));
    EXPECT_EQ(dummy()->level, 7u);
    EXPECT_TRUE(object_property_parse(obj, "flag", "on", &error_abort));
    EXPECT_TRUE(dummy()->flag);
    char *s = object_property_print(obj, "level", false, &error_abort);
    EXPECT_STREQ(s, "7");
    g_free(s);
    s = object_property_get_str(obj, "type", &error_abort);
    EXPECT_STREQ(s, "pt-dummy");
    g_free(s);
}

TEST_F(PropertyTest, NumberedNamesReuseTheFirstFreeIndex)
{
    for (int i = 0; i < 3; i++) {
        ObjectProperty *p = object_property_add_bool(obj, "slot[*]", NULL, NULL);
        EXPECT_EQ(std::string(p->name), "slot[" + std::to_string(i) + "]");
    }
    object_property_del(obj, "slot[1]");
    EXPECT_STREQ(object_property_add_bool(obj, "slot[*]", NULL, NULL)->name, "slot[1]");
    EXPECT_STREQ(object_property_add_bool(obj, "slot[*]", NULL, NULL)->name, "slot[3]");
}

TEST_F(PropertyTest, DuplicatesOfOwnAndClassPropertiesFail)
{
    Error *err = nullptr;
    EXPECT_EQ(object_property_try_add(obj, "type", "string", NULL, NULL, NULL, NULL, NULL, &err),
              nullptr);
    expect_error(err, "attempt to add duplicate property 'type' to object (type 'pt-dummy')");
    object_property_add_bool(obj, "own", NULL, NULL);
    err = nullptr;
    EXPECT_EQ(object_property_try_add(obj, "own", "bool", NULL, NULL, NULL, NULL, NULL, &err),
              nullptr);
    expect_error(err, "attempt to add duplicate property 'own' to object (type 'pt-dummy')");
}

TEST_F(PropertyTest, TypedAccessErrors)
{
    struct Case {
        std::function<void(Error **)> call;
        const char *msg;
    } cases[] = {
        {[&](Error **e) { EXPECT_EQ(object_property_get_int(obj, "type", e), -1); },
         "Invalid parameter type for 'type', expected: int"},
        {[&](Error **e) { EXPECT_EQ(object_property_get_uint(obj, "nope", e), 0u); },
         "Property 'pt-dummy.nope' not found"},
        {[&](Error **e) { EXPECT_FALSE(object_property_get_bool(obj, "level", e)); },
         "Invalid parameter type for 'level', expected: boolean"},
        {[&](Error **e) { EXPECT_EQ(object_property_get_str(obj, "secret", e), nullptr); },
         "Property 'pt-dummy.secret' is not readable"},
        {[&](Error **e) { EXPECT_FALSE(object_property_set_str(obj, "type", "x", e)); },
         "Property 'pt-dummy.type' is not writable"},
        {[&](Error **e) { EXPECT_FALSE(object_property_set_str(obj, "text", "bad", e)); },
         "text refuses bad"},
        {[&](Error **e) {
             EXPECT_EQ(object_class_property_find_err(object_get_class(obj), "nope", e), nullptr);
         },
         "Property '.nope' not found"},
    };
    for (auto &c : cases) {
        Error *err = nullptr;
        c.call(&err);
        expect_error(err, c.msg);
    }
}

TEST_F(PropertyTest, LastUnrefFinalisesOnceAndReleasesSurviveDeletion)
{
    Object *o = object_new("pt-dummy");
    // One release deletes another property; the walk must still release it.
    static int releases;
    releases = 0;
    object_property_add(o, "a", "x", NULL, NULL, NULL,
                        [](Object *owner, const char *, void *) {
                            releases++;
                            if (object_property_find(owner, "c")) {
                                object_property_del(owner, "c");
                            }
                        },
                        NULL);
    object_property_add(o, "b", "x", NULL, NULL, NULL,
                        [](Object *, const char *, void *) { releases++; }, NULL);
    object_property_add(o, "c", "x", NULL, NULL, NULL, NULL, NULL);
    object_ref(o);
    object_unref(o);
    EXPECT_EQ(g_finalized, 0);
    object_unref(o);
    EXPECT_EQ(g_finalized, 1);
    EXPECT_EQ(releases, 2);
}

// Counted references follow the rules of as many single ones: the count
// moves by N (none for 0 or a null object), a counted drop that leaves
// references finalizes nothing, and whichever drop, counted or single,
// takes the count to zero finalizes once.
TEST_F(PropertyTest, CountedReferencesFinaliseOnceAtZero)
{
    // Steps: 'r' N counted references, 'd' a counted drop of N, 'u' one
    // single drop.
    struct Step {
        char op;
        uint32_t n;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"counted pair, then the last single drop", {{'r', 3}, {'d', 3}, {'u', 1}}},
        {"none counted", {{'r', 0}, {'d', 0}, {'u', 1}}},
        {"counted drop takes the last", {{'r', 4}, {'d', 5}}},
        {"single drops between counted ones", {{'r', 2}, {'u', 1}, {'r', 1}, {'u', 1}, {'d', 2}}},
        {"counted drop of the only reference", {{'d', 1}}},
        {"counted drops down to one, then to none", {{'r', 7}, {'d', 6}, {'d', 1}, {'d', 1}}},
        {"large counts", {{'r', 100000}, {'d', 50000}, {'d', 50001}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_finalized = 0;
        Object *o = object_new("pt-dummy");
        uint32_t want = 1;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &step = c.steps[i];
            if (step.op == 'r') {
                EXPECT_EQ(object_ref_n(o, step.n), o);
                want += step.n;
            } else if (step.op == 'd') {
                object_unref_n(o, step.n);
                want -= step.n;
            } else {
                object_unref(o);
                want -= 1;
            }
            if (want == 0) {
                EXPECT_EQ(i + 1, c.steps.size());
                break;
            }
            EXPECT_EQ(o->ref, want) << "after step " << i;
            EXPECT_EQ(g_finalized, 0) << "after step " << i;
        }
        EXPECT_EQ(want, 0u);
        EXPECT_EQ(g_finalized, 1);
    }
    EXPECT_EQ(object_ref_n(nullptr, 3), nullptr);
    object_unref_n(nullptr, 3);
    // A count of 0 on the object's last reference leaves it.
    g_finalized = 0;
    Object *o = object_new("pt-dummy");
    object_ref_n(o, 0);
    object_unref_n(o, 0);
    EXPECT_EQ(o->ref, 1u);
    EXPECT_EQ(g_finalized, 0);
    object_unref(o);
    EXPECT_EQ(g_finalized, 1);
}

// Counted and single references taken and dropped at once on two threads
// (an I/O thread's pieces against the main loop's), each thread dropping
// one reference of its own at the end: the count never goes astray, and
// the object goes once, on whichever thread dropped last.
TEST_F(PropertyTest, CountedAndSingleReferencesRaceOnTwoThreads)
{
    for (int round = 0; round < 20; round++) {
        g_finalized = 0;
        Object *o = object_new("pt-dummy");
        object_ref_n(o, 1);
        std::thread io([o] {
            for (uint32_t i = 0; i < 2000; i++) {
                object_ref_n(o, 1 + i % 64);
                object_unref_n(o, 1 + i % 64);
            }
            object_unref_n(o, 1);
        });
        for (int i = 0; i < 2000; i++) {
            object_ref(o);
            object_unref(o);
        }
        object_unref(o);
        io.join();
        ASSERT_EQ(g_finalized, 1) << "round " << round;
    }
}

TEST_F(PropertyTest, GlobalPropertiesWarnAndContinueWithoutErrp)
{
    GlobalProperty bad = {.driver = "pt-dummy", .property = "level", .value = "many"};
    GlobalProperty good = {.driver = TYPE_OBJECT, .property = "level", .value = "9"};
    GlobalProperty optional = {.driver = "pt-dummy", .property = "absent", .value = "1",
                               .optional = true};
    GlobalProperty other = {.driver = TYPE_CONTAINER, .property = "level", .value = "1"};
    GPtrArray *props = g_ptr_array_new();
    for (GlobalProperty *p : {&bad, &good, &optional, &other}) {
        g_ptr_array_add(props, p);
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(object_apply_global_props(obj, props, NULL));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("warning: can't apply global pt-dummy.level=many: "), std::string::npos)
        << out;
    EXPECT_EQ(dummy()->level, 9u);
    EXPECT_TRUE(bad.used);
    EXPECT_TRUE(good.used);
    EXPECT_FALSE(optional.used);
    EXPECT_FALSE(other.used);

    Error *err = nullptr;
    EXPECT_FALSE(object_apply_global_props(obj, props, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("can't apply global pt-dummy.level=many: ", 0),
              0u);
    error_free(err);
    g_ptr_array_free(props, true);
}

TEST_F(PropertyTest, BulkSettingStopsAtFirstFailure)
{
    Error *err = nullptr;
    EXPECT_FALSE(object_set_props(obj, &err, "level", "3", "text", "bad", "flag", "on", NULL));
    expect_error(err, "text refuses bad");
    EXPECT_EQ(dummy()->level, 3u);
    EXPECT_FALSE(dummy()->flag);
}

TEST_F(PropertyTest, EnumPropertiesCheckTheirDescriptor)
{
    EXPECT_TRUE(object_property_set_str(obj, "kind", "iothread", &error_abort));
    EXPECT_EQ(dummy()->kind, OBJECT_TYPE_IOTHREAD);
    EXPECT_EQ(object_property_get_enum(obj, "kind", &ObjectType_type_info, &error_abort),
              OBJECT_TYPE_IOTHREAD);
    EXPECT_STREQ(object_property_get_type(obj, "kind", &error_abort), "ObjectType");

    Error *err = nullptr;
    EXPECT_EQ(object_property_get_enum(obj, "kind", &IOThreadInfo_type_info, &err), -1);
    expect_error(err, "Property kind on pt-dummy is not 'IOThreadInfo' enum type");
    err = nullptr;
    EXPECT_FALSE(object_property_set_str(obj, "kind", "no-such-kind", &err));
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(dummy()->kind, OBJECT_TYPE_IOTHREAD);
}

// Stricter alignment comes from the aligned allocator and goes back to its
// own release (a mismatch is a heap error under the address sanitizer).
TEST_F(PropertyTest, StrictlyAlignedInstances)
{
    for (int i = 0; i < 4; i++) {
        Object *o = object_new("pt-aligned");
        EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % alignof(PtAligned), 0u);
        EXPECT_EQ(o->ref, 1u);
        object_unref(o);
    }
    EXPECT_EQ(g_finalized, 4);
}

} // namespace
