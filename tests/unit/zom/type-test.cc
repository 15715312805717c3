// Type registry: name rules, duplicates, missing parents, availability,
// class initialisation order, interfaces and the cast caches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zom-test-util.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

namespace {

// Shared log that the note_* hooks append to. SetUp empties it before each test, and the order
// test empties it again halfway so that construction and destruction are compared separately.
std::vector<std::string> g_events;

// The data pointer is read as a C string, so a type whose build runs this hook must set
// class_data. That includes tt-b, which inherits the hook from tt-a and supplies "b-data".
void note_base_init(ObjectClass *klass, const void *data)
{
    g_events.push_back(std::string("base_init:") + object_class_get_name(klass) + ":" +
                       static_cast<const char *>(data));
}
void note_class_init(ObjectClass *klass, const void *)
{
    g_events.push_back(std::string("class_init:") + object_class_get_name(klass));
}
void note_init_a(Object *) { g_events.push_back("init:a"); }
void note_init_b(Object *) { g_events.push_back("init:b"); }
void note_post_a(Object *) { g_events.push_back("post:a"); }
void note_post_b(Object *) { g_events.push_back("post:b"); }
void note_fini_a(Object *) { g_events.push_back("fini:a"); }
void note_fini_b(Object *) { g_events.push_back("fini:b"); }

// The ObjectClass must stay the first member, because a pointer to this struct is also used as an
// ObjectClass pointer. tt-a passes this struct's size as its class_size.
struct ComplexClass {
    ObjectClass parent = {};
    int marker = 0;
};

void register_types()
{

    // Interface arrays are handed over without a length, so the empty entry at the end marks where
    // they stop.
    static const InterfaceInfo ab[] = {{"tt-iface-a"}, {"tt-iface-b"}, {}};
    static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
    // tt-uc-sub lists no interfaces, so its interface class can come from tt-uc alone. The chain
    // tt-c0 to tt-c4 gives one object enough ancestor names to overflow a cast cache.
    static const TypeInfo infos[] = {
        {.name = "tt-iface-base", .parent = TYPE_INTERFACE},
        {.name = "tt-iface-a", .parent = "tt-iface-base"},
        {.name = "tt-iface-b", .parent = "tt-iface-base"},
        {.name = "tt-both", .parent = TYPE_OBJECT, .interfaces = ab},
        {.name = "tt-a",
         .parent = TYPE_OBJECT,
         .instance_init = note_init_a,
         .instance_post_init = note_post_a,
         .instance_finalize = note_fini_a,
         .class_size = sizeof(ComplexClass),
         .class_init = note_class_init,
         .class_base_init = note_base_init,
         .class_data = "a-data"},
        {.name = "tt-b",
         .parent = "tt-a",
         .instance_init = note_init_b,
         .instance_post_init = note_post_b,
         .instance_finalize = note_fini_b,
         .class_init = note_class_init,
         .class_data = "b-data"},
        {.name = "tt-uc", .parent = TYPE_OBJECT, .interfaces = uc},
        {.name = "tt-uc-sub", .parent = "tt-uc"},
        {.name = "tt-c0", .parent = TYPE_OBJECT},
        {.name = "tt-c1", .parent = "tt-c0"},
        {.name = "tt-c2", .parent = "tt-c1"},
        {.name = "tt-c3", .parent = "tt-c2"},
        {.name = "tt-c4", .parent = "tt-c3"},
        {.name = "1tt-digit", .parent = TYPE_OBJECT},
        {.name = "tt-Upper", .parent = TYPE_OBJECT},
        {.name = "tt-unavailable", .parent = TYPE_OBJECT, .is_available = [] { return false; }},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

class TypeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The once helper is needed because registering a name a second time aborts the process.
        // The log is cleared afterwards, so a test starts without events left by earlier ones.
        zom_test_register_once<register_types>();
        g_events.clear();
    }
};

TEST_F(TypeTest, IllegalNamesAbort)
{
    // A leading 0 is refused here, while "1tt-digit" from the shared table is accepted. The others
    // fail on a leading dash, a space and a plus sign.
    for (const char *name : {"0abc", "-abc", "a b", "a+b"}) {
        TypeInfo info = {.name = name, .parent = TYPE_OBJECT};
        std::string msg = std::string("Registering '") + name + "' with illegal type name";
        // HasSubstr compares literally. A plain string given to EXPECT_DEATH would be read as a
        // regular expression, in which the plus of "a+b" is a repeat operator.
        EXPECT_DEATH(type_register_static(&info), testing::HasSubstr(msg)) << name;
    }
    TypeInfo short_name = {.name = "x", .parent = TYPE_OBJECT};
    // A one-letter name meets a different check: its length 1 fails "slen > 1", so the message is
    // that assertion's text and not the illegal-name text.
    EXPECT_DEATH(type_register_static(&short_name), "slen > 1");
}

TEST_F(TypeTest, AcceptedNamesAndAvailability)
{
    EXPECT_NE(object_class_by_name("1tt-digit"), nullptr);
    // An unavailable type can sit in the registered array without an error, but looking it up
    // gives null, as for an unknown name.
    EXPECT_EQ(object_class_by_name("tt-unavailable"), nullptr);
    EXPECT_EQ(object_class_by_name(nullptr), nullptr);
    EXPECT_EQ(module_object_class_by_name("tt-never-registered"), nullptr);
}

TEST_F(TypeTest, DuplicateAndParentlessAbort)
{
    TypeInfo dup = {.name = "tt-a", .parent = TYPE_OBJECT};
    // Death tests run their statement in a child process, so whatever gets registered there does
    // not reach the registry that later tests use.
    EXPECT_DEATH(type_register_static(&dup), "Registering `tt-a' which already exists");
    TypeInfo no_parent = {.name = "tt-no-parent"};
    EXPECT_DEATH(type_register_static(&no_parent), "info->parent");
    // Registration does not complain; the first use of the class does.
    TypeInfo orphan = {.name = "tt-orphan", .parent = "tt-no-such-parent"};
    EXPECT_DEATH(
        {
            if (type_register_static(&orphan)) {
                object_class_by_name("tt-orphan");
            }
        },
        "Type 'tt-orphan' is missing its parent 'tt-no-such-parent'");
}

TEST_F(TypeTest, MissingInterfaceNamesTheParentAndEnumerationForbidsRegistration)
{
    // The message names the parent type, not the one being built.
    static const InterfaceInfo missing[] = {{"tt-no-such-iface"}, {}};
    TypeInfo lacks = {.name = "tt-lacks-iface", .parent = "tt-c0", .interfaces = missing};
    EXPECT_DEATH(
        {
            type_register_static(&lacks);
            object_class_by_name("tt-lacks-iface");
        },
        "missing interface 'tt-no-such-iface' for object 'tt-c0'");

    // The callback registers a type while the walk over the classes is in progress, which trips
    // the assertion. The lambda captures nothing, so it converts to the plain function pointer the
    // walk takes.
    EXPECT_DEATH(object_class_foreach(
                     [](ObjectClass *, void *) {
                         static const TypeInfo late = {.name = "tt-late", .parent = TYPE_OBJECT};
                         type_register_static(&late);
                     },
                     NULL, true, NULL),
                 "!enumerating_types");
}

TEST_F(TypeTest, ContainerInheritsSizeAndIsConcrete)
{
    ObjectClass *k = object_class_by_name(TYPE_CONTAINER);
    ASSERT_NE(k, nullptr);
    EXPECT_FALSE(object_class_is_abstract(k));
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_OBJECT)));
    // The interface did not set .abstract in its TypeInfo, yet it counts as abstract.
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name("tt-iface-a")));
    EXPECT_STREQ(object_class_get_name(object_class_get_parent(k)), TYPE_OBJECT);
    EXPECT_EQ(object_class_get_parent(object_class_by_name(TYPE_OBJECT)), nullptr);
}

TEST_F(TypeTest, ClassAndInstanceInitialisationOrder)
{
    // Class events are logged while a class is being built, so tt-a and tt-b must still be unbuilt
    // when this test starts. A lookup of either in an earlier test of the same process would
    // remove them from the log.
    Object *obj = object_new("tt-b");
    // There is no base_init entry for tt-a: its base init hook runs for the descendant, not for
    // the type that declares it. All instance_init hooks finish before the first post-init hook
    // runs.
    std::vector<std::string> expect = {
        "class_init:tt-a",           // the parent's class first
        "base_init:tt-b:b-data",     // the ancestor's base init with the child's data
        "class_init:tt-b",
        "init:a", "init:b", "post:a", "post:b",
    };
    EXPECT_EQ(g_events, expect);
    g_events.clear();
    object_unref(obj);
    // Dropping the last reference runs the finalisers child first, the reverse of construction.
    EXPECT_EQ(g_events, (std::vector<std::string>{"fini:b", "fini:a"}));
}

TEST_F(TypeTest, AmbiguousInterfaceCastFails)
{
    ObjectClass *k = object_class_by_name("tt-both");
    // Both interfaces derive from tt-iface-base, so there are two candidates for this cast and
    // neither is chosen. Casting to one of the two by its own name is unambiguous.
    EXPECT_EQ(object_class_dynamic_cast(k, "tt-iface-base"), nullptr);
    ObjectClass *a = object_class_dynamic_cast(k, "tt-iface-a");
    ASSERT_NE(a, nullptr);
    // An interface class belongs to one implementing type, and its name joins the two with a
    // double colon.
    EXPECT_STREQ(object_class_get_name(a), "tt-both::tt-iface-a");
    EXPECT_NE(a, object_class_dynamic_cast(k, "tt-iface-b"));
}

TEST_F(TypeTest, SubclassGetsOwnInterfaceClassStartingFromParents)
{
    UserCreatableClass *parent_uc = USER_CREATABLE_CLASS(object_class_by_name("tt-uc"));
    // This must be set before the first lookup of tt-uc-sub, since the subclass copies the
    // parent's interface class as it is at that moment.
    parent_uc->complete = [](UserCreatable *, Error **) {};
    // The subclass is built after the parent's interface class was filled.
    ObjectClass *sub = object_class_by_name("tt-uc-sub");
    UserCreatableClass *sub_uc = USER_CREATABLE_CLASS(sub);
    EXPECT_NE(sub_uc, parent_uc);
    EXPECT_STREQ(object_class_get_name(OBJECT_CLASS(sub_uc)), "tt-uc-sub::user-creatable");
    EXPECT_EQ(sub_uc->complete, parent_uc->complete);
}

TEST_F(TypeTest, ObjectCastCacheEvictsOldest)
{
    Object *obj = object_new("tt-c4");
    const char *names[] = {"tt-c0", "tt-c1", "tt-c2", "tt-c3", "object"};
    for (const char *n : names) {
        EXPECT_EQ(object_dynamic_cast_assert(obj, n, __FILE__, __LINE__, __func__), obj);
    }
    // The cache stores name pointers, and the checks below compare addresses. That is why the
    // names are kept in an array and passed from there.
    const char **cache = obj->class_->object_cast_cache;
    // Five casts go through four slots. After tt-c0 to tt-c3 the cache is full; "object" then
    // pushes out tt-c0, leaving tt-c1, tt-c2, tt-c3, object.
    EXPECT_EQ(cache[0], names[1]);
    EXPECT_EQ(cache[3], names[4]);
    // A hit leaves the order alone.
    object_dynamic_cast_assert(obj, names[2], __FILE__, __LINE__, __func__);
    // Had the hit been stored as a new entry, everything would have shifted and names[2] would now
    // be in slot 0.
    EXPECT_EQ(cache[0], names[1]);
    // A failed cast is fatal and names the caller.
    EXPECT_DEATH(object_dynamic_cast_assert(obj, TYPE_CONTAINER, "f.c", 7, "fn"),
                 "f.c:7:fn: Object 0x[0-9a-f]+ is not an instance of type container");
    // A null object passes through as null instead of counting as a failed cast.
    EXPECT_EQ(object_dynamic_cast_assert(nullptr, "tt-c0", __FILE__, __LINE__, __func__),
              nullptr);
    object_unref(obj);
}

TEST_F(TypeTest, ClassCastCacheSkipsInterfaces)
{
    ObjectClass *k = object_class_by_name("tt-uc");
    ObjectClass *iface =
        object_class_dynamic_cast_assert(k, TYPE_USER_CREATABLE, __FILE__, __LINE__, __func__);
    // Casting to an interface gives a separate class, not k. The cache holds names alone and could
    // not say which class to return, so such a cast must not be stored.
    EXPECT_NE(iface, k);
    for (const char *e : k->class_cast_cache) {
        EXPECT_NE(e, TYPE_USER_CREATABLE);
    }
    // Kept in a variable so that the address passed to the cast is the one compared with the cache
    // slot; equal literals need not share an address.
    const char *obj_name = TYPE_OBJECT;
    EXPECT_EQ(object_class_dynamic_cast_assert(k, obj_name, __FILE__, __LINE__, __func__), k);
    EXPECT_EQ(k->class_cast_cache[3], obj_name);
    EXPECT_DEATH(object_class_dynamic_cast_assert(k, "tt-c0", "g.c", 9, "gn"),
                 "g.c:9:gn: Object 0x[0-9a-f]+ is not an instance of type tt-c0");
}

TEST_F(TypeTest, SortedListFoldsCase)
{
    GSList *list = object_class_get_list_sorted("tt-c0", true);
    std::vector<std::string> names;
    for (GSList *l = list; l; l = l->next) {
        names.push_back(object_class_get_name(OBJECT_CLASS(l->data)));
    }
    // Frees the list links alone; the classes in the list belong to the type system.
    g_slist_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"tt-c0", "tt-c1", "tt-c2", "tt-c3", "tt-c4"}));

    list = object_class_get_list_sorted(TYPE_OBJECT, false);
    std::vector<std::string> all;
    for (GSList *l = list; l; l = l->next) {
        all.push_back(object_class_get_name(OBJECT_CLASS(l->data)));
    }
    g_slist_free(list);
    auto upper = std::find(all.begin(), all.end(), "tt-Upper");
    ASSERT_NE(upper, all.end());
    // Ignoring case, "tt-upper" follows "tt-uc-sub" because p comes after c; by byte value the
    // capital U would sort before every lower-case letter. "tt-unavailable" would fall between the
    // two, so their being neighbours also shows that it is not listed.
    EXPECT_EQ(*(upper - 1), "tt-uc-sub");
    EXPECT_EQ(std::find(all.begin(), all.end(), "object"), all.end()) << "abstract left out";
}

} // namespace
