// The object-model management commands: listing and reading properties by
// path, writes, type and property listings, and their refusals.
#include <gtest/gtest.h>

#include "zom-test-util.h"
#include "zom/object_interfaces.h"
#include "hw/core/zdev.h"
#include "util/error.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zapi-types-zom.h"
#include "zapi/zmp-dispatch.h"
#include "../zapi/zapi-test.h"
#include "zobject/znum.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

// parent_obj must come first, because Object pointers are cast to Thing, and the struct must stay
// standard layout for offsetof on its flag.
struct Thing {
    Object parent_obj = {};
    uint32_t level = 0;
    bool flag = false;
};

// Number of live test objects: the init hooks raise it and the shared finaliser lowers it. The
// fixture accounts for three, zcmd-a and the two twins, and tests compare against that to find
// leaked or leftover instances.
int thing_instances;

// Adds properties to the instance, so they exist on live objects and not on the class. This
// difference is what the type property listings are tested with.
void thing_init(Object *obj)
{
    ++thing_instances;
    // The property works directly on the instance's field, which lets a test check a write by
    // reading the struct.
    object_property_add_uint32_ptr(obj, "level", &reinterpret_cast<Thing *>(obj)->level,
                                   OBJ_PROP_FLAG_READWRITE);
    // With no getter the property can be written but not read. Reading commands have to report or
    // skip it.
    object_property_add_str(obj, "secret", nullptr, [](Object *, const char *, Error **) {});
}

void thing_finalize(Object *) { --thing_instances; }

void base_class_init(ObjectClass *klass, const void *)
{
    // A class property is described by the field's offset, since no instance exists yet when the
    // class is built.
    ObjectProperty *p = object_class_property_add_bool_ptr(klass, "flag", offsetof(Thing, flag),
                                                           OBJ_PROP_FLAG_READWRITE);
    // The default shows up as default_value in property listings; "level" has none, and the
    // listing test checks both cases.
    object_property_set_default_bool(p, true);
    object_class_property_set_description(klass, "flag", "a flag");
}

bool get_false(Object *, Error **) { return false; }

// "speed" is the one property that the device listing should report. The others must exist as
// well, so that the test can show the listing leaves them out.
void dev_init(Object *obj)
{
    ++thing_instances;
    // The device type gives the first four itself.
    for (const char *name : {"realized", "hotpluggable", "hotplugged", "speed"}) {
        // Adding a property that already exists is an error, so names the parent type has supplied
        // are skipped.
        if (!object_property_find(obj, name)) {
            object_property_add_bool(obj, name, get_false, nullptr);
        }
    }
    if (!object_property_find(obj, "parent_bus")) {
        object_property_add_str(obj, "parent_bus", nullptr, nullptr);
    }
}

void register_types()
{
    // Guards the offsetof in base_class_init and the casts from Object, which rely on standard
    // layout.
    static_assert(std::is_standard_layout_v<Thing>);
    // zcmd-thing and zcmd-plain differ in the secure flag alone, so a filter on it must separate
    // exactly these two. Both inherit size and finaliser from zcmd-base.
    static const TypeInfo infos[] = {
        {.name = "zcmd-base", .parent = TYPE_OBJECT, .instance_size = sizeof(Thing),
         .instance_finalize = thing_finalize, .abstract = true, .class_init = base_class_init},
        {.name = "zcmd-thing", .parent = "zcmd-base", .instance_init = thing_init,
         .secure = true},
        {.name = "zcmd-plain", .parent = "zcmd-base", .instance_init = thing_init},
        {.name = "zcmd-iface", .parent = TYPE_INTERFACE, .class_size = sizeof(InterfaceClass)},
        {.name = "zcmd-dev", .parent = TYPE_DEVICE, .instance_size = sizeof(DeviceState),
         .instance_init = dev_init, .instance_finalize = thing_finalize},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
    // "iothread" is a creatable type name with no real type behind it here.
    if (!object_class_by_name("iothread")) {
        static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
        static const TypeInfo info = {.name = "iothread", .parent = TYPE_OBJECT, .interfaces = uc};
        type_register_static(&info);
    }
}

// /objects/zcmd-a (a zcmd-thing) and two containers each holding a child "twin".
class ZomCommandsTest : public testing::Test {
protected:
    void SetUp() override
    {
        zom_test_register_once<register_types>();
        Object *objects = object_get_objects_root();
        thing = object_new("zcmd-thing");
        object_property_add_child(objects, "zcmd-a", thing);
        // The container took its own reference when the child was added. Dropping ours makes the
        // tree the sole owner, and the saved pointer stays valid until TearDown unparents the
        // object.
        object_unref(thing);
        for (const char *name : {"zcmd-c1", "zcmd-c2"}) {
            // Two children with the same name under different parents make the partial path "twin"
            // ambiguous. The new container is not unreferenced here, because its parent owns it.
            Object *c = object_property_add_new_container(objects, name);
            Object *twin = object_new("zcmd-plain");
            object_property_add_child(c, "twin", twin);
            object_unref(twin);
        }
    }
    void TearDown() override
    {
        for (const char *name : {"zcmd-a", "zcmd-c1", "zcmd-c2"}) {
            // Removing a container also releases the twin inside it.
            object_unparent(object_resolve_path_component(object_get_objects_root(), name));
        }
        // A reference kept by a command under test would hold an object alive and show up here as
        // a count above zero.
        EXPECT_EQ(thing_instances, 0);
    }
    Object *thing = nullptr;
};

struct Refusal {
    std::string text;
    ErrorClass klass;
};

// Consumes the error: text and class are copied out before it is freed. A null error fails the
// test and yields an empty Refusal, so the caller's comparisons can still run.
Refusal take(Error *err)
{
    EXPECT_NE(err, nullptr);
    if (!err) {
        return {};
    }
    Refusal r{error_get_pretty(err), error_get_class(err)};
    error_free(err);
    return r;
}

// Gives the property names in the iterator's own order, the reference that the zom-list reply is
// compared with.
std::vector<std::string> iteration_order(Object *obj)
{
    std::vector<std::string> names;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        names.push_back(prop->name);
    }
    return names;
}

// Reads the names without taking the list over, so the caller still has to free it.
std::vector<std::string> names_of(ObjectPropertyInfoList *list)
{
    std::vector<std::string> names;
    for (; list; list = list->next) {
        names.push_back(list->value->name);
    }
    return names;
}

TEST_F(ZomCommandsTest, ListRunsOppositeToIterationAndDescribesEachProperty)
{
    ObjectPropertyInfoList *list = zmp_zom_list("/objects/zcmd-a", &error_abort);
    std::vector<std::string> expect = iteration_order(thing);
    // The reply starts with the property that iteration reaches last, so the expected names are
    // turned round before comparing.
    std::reverse(expect.begin(), expect.end());
    EXPECT_EQ(names_of(list), expect);
    for (ObjectPropertyInfoList *e = list; e; e = e->next) {
        ObjectPropertyInfo *info = e->value;
        if (g_str_equal(info->name, "flag")) {
            EXPECT_STREQ(info->type, "bool");
            EXPECT_STREQ(info->description, "a flag");
            // A fatal check, because the next line reads the object behind the pointer.
            ASSERT_NE(info->default_value, nullptr);
            EXPECT_EQ(zobject_type(info->default_value), ZTYPE_ZBOOL);
        } else if (g_str_equal(info->name, "level")) {
            EXPECT_STREQ(info->type, "uint32");
            EXPECT_EQ(info->description, nullptr);
            EXPECT_EQ(info->default_value, nullptr);
        }
    }
    zapi_free_ObjectPropertyInfoList(list);

    // A partial path that names one object resolves.
    list = zmp_zom_list("zcmd-a", &error_abort);
    EXPECT_EQ(names_of(list), expect);
    zapi_free_ObjectPropertyInfoList(list);
}

TEST_F(ZomCommandsTest, PathsThatDoNotResolve)
{
    Error *err = nullptr;
    // zom-list tells an ambiguous path from a missing one, with a different text and error class
    // for each.
    EXPECT_EQ(zmp_zom_list("twin", &err), nullptr);
    Refusal r = take(err);
    EXPECT_EQ(r.text, "Path 'twin' is ambiguous");
    EXPECT_EQ(r.klass, ERROR_CLASS_GENERIC_ERROR);

    const char *missing = "/objects/zcmd-none";
    err = nullptr;
    zmp_zom_list(missing, &err);
    r = take(err);
    EXPECT_EQ(r.text, "Device '/objects/zcmd-none' not found");
    EXPECT_EQ(r.klass, ERROR_CLASS_DEVICE_NOT_FOUND);

    // zom-get and zom-set report an ambiguous path as not found.
    for (const char *path : {missing, "twin"}) {
        err = nullptr;
        EXPECT_EQ(zmp_zom_get(path, "level", &err), nullptr);
        r = take(err);
        EXPECT_EQ(r.text, std::string("Device '") + path + "' not found");
        EXPECT_EQ(r.klass, ERROR_CLASS_DEVICE_NOT_FOUND);
        err = nullptr;
        // The command does not take over the value it is given. The caller drops its reference
        // afterwards, even when the path was refused.
        ZObject *one = ZOBJECT(znum_from_int(1));
        zmp_zom_set(path, "level", one, &err);
        zobject_unref(one);
        EXPECT_EQ(take(err).klass, ERROR_CLASS_DEVICE_NOT_FOUND);
    }
}

TEST_F(ZomCommandsTest, GetAndSetGoThroughTheProperty)
{
    ZObject *v = ZOBJECT(znum_from_int(77));
    zmp_zom_set("/objects/zcmd-a", "level", v, &error_abort);
    zobject_unref(v);
    // Read from the struct and not through zom-get, so that the write is checked independently of
    // the getter.
    EXPECT_EQ(reinterpret_cast<Thing *>(thing)->level, 77u);
    ZObject *got = zmp_zom_get("/objects/zcmd-a", "level", &error_abort);
    int64_t n = 0;
    ASSERT_TRUE(znum_get_try_int(zobject_to(ZNum, got), &n));
    EXPECT_EQ(n, 77);
    zobject_unref(got);

    // The strict input visitor refuses a value of the wrong kind.
    Error *err = nullptr;
    ZObject *text = json("\"many\"");
    zmp_zom_set("/objects/zcmd-a", "level", text, &err);
    zobject_unref(text);
    EXPECT_NE(take(err).text, "");
    // The refused write must leave the earlier 77 in place.
    EXPECT_EQ(reinterpret_cast<Thing *>(thing)->level, 77u);

    err = nullptr;
    EXPECT_EQ(zmp_zom_get("/objects/zcmd-a", "secret", &err), nullptr);
    // The message names the object's type and the property, not the path that was asked for.
    EXPECT_EQ(take(err).text, "Property 'zcmd-thing.secret' is not readable");
}

TEST_F(ZomCommandsTest, ListGetKeepsPathOrderAndLeavesUnreadableValuesOut)
{
    // The list nodes live on the stack and are linked by hand, the second one first because the
    // first needs its address. They must not go to a zapi_free function.
    strList second = {.next = nullptr, .value = const_cast<char *>("/objects/zcmd-c1/twin")};
    strList first = {.next = &second, .value = const_cast<char *>("/objects/zcmd-a")};
    ObjectPropertiesValuesList *list = zmp_zom_list_get(&first, &error_abort);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    // Makes sure the entry was met at all. Without it, a reply that lacked "secret" would pass the
    // loop unnoticed.
    bool saw_secret = false;
    for (ObjectPropertyValueList *p = list->value->properties; p; p = p->next) {
        if (g_str_equal(p->value->name, "secret")) {
            saw_secret = true;
            // An unreadable property keeps its entry but has no value, and it does not make the
            // whole command fail.
            EXPECT_EQ(p->value->value, nullptr);
        } else if (g_str_equal(p->value->name, "type")) {
            ASSERT_NE(p->value->value, nullptr);
            EXPECT_STREQ(zstring_get_str(zobject_to(ZString, p->value->value)),
                         "zcmd-thing");
        }
    }
    EXPECT_TRUE(saw_secret);
    zapi_free_ObjectPropertiesValuesList(list);

    // One bad path discards what the earlier ones built.
    strList bad = {.next = nullptr, .value = const_cast<char *>("/objects/zcmd-none")};
    // The chain is now zcmd-a, the first twin, then a missing object, so two good results exist
    // when the third path fails.
    second.next = &bad;
    Error *err = nullptr;
    EXPECT_EQ(zmp_zom_list_get(&first, &err), nullptr);
    EXPECT_EQ(take(err).text, "Device '/objects/zcmd-none' not found");
    // An empty list is represented by null, so no paths give a null result without an error.
    EXPECT_EQ(zmp_zom_list_get(nullptr, &error_abort), nullptr);
}

// The has_ fields say whether a filter was given at all; when one is false, the value after it
// does not count. present and absent name types to look for, not the complete reply.
struct TypeRow {
    const char *implements;
    bool has_abstract, abstract, has_secure, secure;
    std::set<std::string> present, absent;
};

TEST_F(ZomCommandsTest, ListTypesFiltersByInterfaceAbstractnessAndSecurity)
{
    // Asking for abstract types adds them to the concrete ones, as the second row shows. The
    // secure filter selects instead: true gives zcmd-thing alone of the two, false gives
    // zcmd-plain. Without filters abstract types are left out.
    const TypeRow rows[] = {
        {nullptr, false, false, false, false, {"zcmd-thing", "zcmd-plain"}, {"zcmd-base"}},
        {"zcmd-base", true, true, false, false, {"zcmd-thing", "zcmd-plain", "zcmd-base"},
         {"zcmd-dev"}},
        {"zcmd-base", false, false, true, false, {"zcmd-plain"}, {"zcmd-thing"}},
        {"zcmd-base", false, false, true, true, {"zcmd-thing"}, {"zcmd-plain"}},
    };
    for (const TypeRow &row : rows) {
        ObjectTypeInfoList *list = zmp_zom_list_types(row.implements, row.has_abstract,
                                                      row.abstract, row.has_secure, row.secure,
                                                      &error_abort);
        std::set<std::string> seen;
        for (ObjectTypeInfoList *e = list; e; e = e->next) {
            ObjectTypeInfo *t = e->value;
            seen.insert(t->name);
            // An optional flag is sent just when it is true, so its has_ field and its value must
            // agree.
            EXPECT_EQ(t->has_abstract, t->abstract);
            EXPECT_EQ(t->has_secure, t->secure);
            if (g_str_equal(t->name, "zcmd-thing")) {
                EXPECT_TRUE(t->secure);
                EXPECT_STREQ(t->parent, "zcmd-base");
            } else if (g_str_equal(t->name, "zcmd-base")) {
                EXPECT_TRUE(t->abstract);
            } else if (g_str_equal(t->name, TYPE_OBJECT)) {
                // The root type has no parent to report.
                EXPECT_EQ(t->parent, nullptr);
            }
        }
        zapi_free_ObjectTypeInfoList(list);
        for (const std::string &name : row.present) {
            EXPECT_TRUE(seen.count(name)) << name;
        }
        for (const std::string &name : row.absent) {
            EXPECT_FALSE(seen.count(name)) << name;
        }
    }
}

TEST_F(ZomCommandsTest, TypePropertyListings)
{
    // Abstract: the class chain only, and no instance is made.
    ObjectPropertyInfoList *list = zmp_zom_list_properties("zcmd-base", &error_abort);
    // Still the three objects of the fixture, so nothing was instantiated for the abstract type.
    EXPECT_EQ(thing_instances, 3);
    std::vector<std::string> names = names_of(list);
    EXPECT_NE(std::find(names.begin(), names.end(), "flag"), names.end());
    // "level" is added by thing_init, which does not run when the class alone is examined.
    EXPECT_EQ(std::find(names.begin(), names.end(), "level"), names.end());
    zapi_free_ObjectPropertyInfoList(list);

    // Concrete: a temporary instance, dropped again.
    list = zmp_zom_list_properties("zcmd-thing", &error_abort);
    EXPECT_EQ(thing_instances, 3);
    names = names_of(list);
    EXPECT_NE(std::find(names.begin(), names.end(), "level"), names.end());
    zapi_free_ObjectPropertyInfoList(list);

    list = zmp_device_list_properties("zcmd-dev", &error_abort);
    EXPECT_EQ(thing_instances, 3);
    // The device listing drops realized, hotpluggable, hotplugged and parent_bus, although each of
    // them exists on the instance.
    EXPECT_EQ(names_of(list), std::vector<std::string>{"speed"});
    zapi_free_ObjectPropertyInfoList(list);

    // The function pointer lets both listing commands share one table of refusals.
    struct Row {
        ObjectPropertyInfoList *(*fn)(const char *, Error **);
        const char *type_name;
        const char *text;
        ErrorClass klass;
    } rows[] = {
        {zmp_zom_list_properties, "zcmd-none", "Class 'zcmd-none' not found",
         ERROR_CLASS_DEVICE_NOT_FOUND},
        {zmp_zom_list_properties, TYPE_USER_CREATABLE,
         "Parameter 'typename' expects a ZOM type", ERROR_CLASS_GENERIC_ERROR},
        {zmp_zom_list_properties, "zcmd-iface", "Parameter 'typename' expects a ZOM type",
         ERROR_CLASS_GENERIC_ERROR},
        {zmp_device_list_properties, "zcmd-none", "Device 'zcmd-none' not found",
         ERROR_CLASS_DEVICE_NOT_FOUND},
        {zmp_device_list_properties, "zcmd-thing",
         "Parameter 'typename' expects a non-abstract device type", ERROR_CLASS_GENERIC_ERROR},
        {zmp_device_list_properties, TYPE_DEVICE,
         "Parameter 'typename' expects a non-abstract device type", ERROR_CLASS_GENERIC_ERROR},
    };
    // An unknown name is a "not found" error, while a known type of the wrong kind is a bad
    // parameter with the generic class. Clients can tell the two apart by class without reading
    // the text.
    for (const Row &row : rows) {
        Error *err = nullptr;
        EXPECT_EQ(row.fn(row.type_name, &err), nullptr) << row.type_name;
        Refusal r = take(err);
        EXPECT_EQ(r.text, row.text);
        EXPECT_EQ(r.klass, row.klass) << row.type_name;
    }
    // None of the refusals may leave a temporary instance behind.
    EXPECT_EQ(thing_instances, 3);
}

// The commands as a client sends them, through the generated marshallers.
TEST_F(ZomCommandsTest, CommandsRunThroughTheDispatcher)
{
    ZmpCommandList all;
    ZTAILQ_INIT(&all);
    zmp_init_marshal(&all);
    for (const char *name : {"zom-list", "zom-get", "zom-list-get", "zom-set", "zom-list-types",
                             "zom-list-properties", "object-add", "object-del",
                             "device-list-properties"}) {
        const ZmpCommand *cmd = zmp_find_command(&all, name);
        ASSERT_NE(cmd, nullptr) << name;
        // Every command in the list must carry the flag except device-list-properties, for which
        // the masked value has to be 0.
        EXPECT_EQ(cmd->options & ZCO_ALLOW_PRECONFIG,
                  g_str_equal(name, "device-list-properties") ? 0 : ZCO_ALLOW_PRECONFIG)
            << name;
        // Registered again as allowed before machine initialisation, which
        // never completes here.
        const_cast<ZmpCommand *>(cmd)->options |= ZCO_ALLOW_PRECONFIG;
    }
    auto run = [&](const char *request) { return zmp_test_run(&all, request); };
    // The partial path "zcmd-a" is enough here too. A command without a result replies with an
    // empty object.
    EXPECT_EQ(run(R"({"execute": "zom-set", "arguments": {"path": "zcmd-a",
                  "property": "level", "value": 5}})"),
              "{\"return\": {}}");
    EXPECT_EQ(run(R"({"execute": "zom-get", "arguments": {"path": "zcmd-a",
                  "property": "level"}})"),
              "{\"return\": 5}");
    // The null list from an empty request must arrive at the client as an empty array.
    EXPECT_EQ(run(R"({"execute": "zom-list-get", "arguments": {"paths": []}})"),
              "{\"return\": []}");
    std::string reply = run(R"({"execute": "zom-list-types", "arguments": {}})");
    EXPECT_NE(reply.find("\"name\": \"zcmd-thing\""), std::string::npos) << reply;
    // No filter was sent, so the abstract base must be missing from the reply.
    EXPECT_EQ(reply.find("\"name\": \"zcmd-base\""), std::string::npos) << reply;

    EXPECT_EQ(run(R"({"execute": "object-add", "arguments": {"zom-type": "iothread",
                  "id": "zcmd-made"}})"),
              "{\"return\": {}}");
    EXPECT_NE(object_resolve_path("/objects/zcmd-made", nullptr), nullptr);
    // TearDown does not know about zcmd-made, so the test has to delete it itself.
    EXPECT_EQ(run(R"({"execute": "object-del", "arguments": {"id": "zcmd-made"}})"),
              "{\"return\": {}}");
    EXPECT_EQ(object_resolve_path("/objects/zcmd-made", nullptr), nullptr);
    // A second deletion finds nothing and must come back as an error reply.
    reply = run(R"({"execute": "object-del", "arguments": {"id": "zcmd-made"}})");
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;

    ZmpCommand *c, *next;
    // The safe form reads the next pointer before the body runs, which is needed because the body
    // frees the current node.
    ZTAILQ_FOREACH_SAFE(c, &all, node, next) {
        g_free(c);
    }
}

} // namespace
