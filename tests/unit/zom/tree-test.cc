// Composition tree: canonical paths, strong links, partial paths, aliases and
// creation into the tree.
#include <gtest/gtest.h>

#include "zom-test-util.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "zobject/zbool.h"

namespace {

struct TrNode {
    Object parent = {};
    Object *peer = nullptr;     // strong class link "peer"
    Object *fwd = nullptr;      // class alias "peer-type" target
    bool fail_complete = false;
};

void refuse_container(const Object *, const char *, Object *val, Error **errp)
{
    if (val && object_dynamic_cast(val, TYPE_CONTAINER)) {
        error_setg(errp, "no containers");
    }
}

void tr_node_class_init(ObjectClass *klass, const void *)
{
    object_class_property_add_link(klass, "peer", TYPE_OBJECT, offsetof(TrNode, peer),
                                   refuse_container, OBJ_PROP_LINK_STRONG);
    object_class_property_add_alias(klass, "peer-type", offsetof(TrNode, fwd), TYPE_OBJECT,
                                    "type");
    object_class_property_add_bool_ptr(klass, "fail-complete", offsetof(TrNode, fail_complete),
                                       OBJ_PROP_FLAG_READWRITE);
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = [](UserCreatable *uc, Error **errp) {
        if (reinterpret_cast<TrNode *>(uc)->fail_complete) {
            error_setg(errp, "completion refused");
        }
    };
}

void register_types()
{
    static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = "tr-node",
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(TrNode),
        .class_init = tr_node_class_init,
        .interfaces = uc,
    };
    type_register_static(&info);
}

class TreeTest : public testing::Test {
protected:
    void SetUp() override { zom_test_register_once<register_types>(); }
};

TEST_F(TreeTest, CanonicalPaths)
{
    char *p = object_get_canonical_path(object_get_root());
    EXPECT_STREQ(p, "/");
    g_free(p);
    p = object_get_canonical_path(object_get_objects_root());
    EXPECT_STREQ(p, "/objects");
    g_free(p);
    Object *loose = object_new("tr-node");
    EXPECT_EQ(object_get_canonical_path(loose), nullptr);
    EXPECT_EQ(object_get_canonical_path_component(loose), nullptr);
    object_unref(loose);
}

TEST_F(TreeTest, ChildHoldsReferenceUntilUnparent)
{
    Object *child = object_new("tr-node");
    object_property_add_child(object_get_objects_root(), "c1", child);
    EXPECT_EQ(child->ref, 2u);
    EXPECT_EQ(child->parent, object_get_objects_root());
    object_ref(child);
    object_unparent(child);
    EXPECT_EQ(child->parent, nullptr);
    EXPECT_EQ(child->ref, 2u);
    EXPECT_EQ(object_resolve_path("/objects/c1", NULL), nullptr);
    object_unref(child);
    object_unref(child);
}

TEST_F(TreeTest, StrongLinkReferencesAndChecks)
{
    Object *objects = object_get_objects_root();
    Object *a = object_new_with_props("tr-node", objects, "la", &error_abort, NULL);
    Object *b = object_new_with_props("tr-node", objects, "lb", &error_abort, NULL);
    EXPECT_EQ(b->ref, 1u);

    EXPECT_TRUE(object_property_set_link(a, "peer", b, &error_abort));
    EXPECT_EQ(b->ref, 2u);
    EXPECT_EQ(object_property_get_link(a, "peer", &error_abort), b);
    char *s = object_property_get_str(a, "peer", &error_abort);
    EXPECT_STREQ(s, "/objects/lb");
    g_free(s);

    // A refused target keeps the old one and its reference.
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_str(a, "peer", "/objects", &err));
    EXPECT_STREQ(error_get_pretty(err), "no containers");
    error_free(err);
    EXPECT_EQ(b->ref, 2u);

    err = nullptr;
    EXPECT_FALSE(object_property_set_str(a, "peer", "/objects/nothing-here", &err));
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_STREQ(error_get_pretty(err), "Device '/objects/nothing-here' not found");
    error_free(err);

    EXPECT_TRUE(object_property_set_str(a, "peer", "", &error_abort));
    EXPECT_EQ(b->ref, 1u);
    EXPECT_EQ(object_property_get_link(a, "peer", &error_abort), nullptr);

    // An object outside the tree clears the link.
    object_property_set_link(a, "peer", b, &error_abort);
    Object *loose = object_new("tr-node");
    object_property_set_link(a, "peer", loose, &error_abort);
    EXPECT_EQ(b->ref, 1u);
    object_unref(loose);

    // Unparenting the holder releases what its link held.
    object_property_set_link(a, "peer", b, &error_abort);
    object_ref(b);
    object_unparent(a);
    EXPECT_EQ(b->ref, 2u);
    object_unparent(b);
    EXPECT_EQ(b->ref, 1u);
    object_unref(b);
}

TEST_F(TreeTest, LinkToWrongTypeReportsExpectedType)
{
    Object *holder = object_new("tr-node");
    static Object *target;
    object_property_add_link(holder, "box", TYPE_CONTAINER, &target,
                             object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    Object *n = object_new_with_props("tr-node", object_get_objects_root(), "wrong-type",
                                      &error_abort, NULL);
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_link(holder, "box", n, &err));
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter type for 'box', expected: container");
    error_free(err);
    EXPECT_STREQ(object_property_get_type(holder, "box", &error_abort), "link<container>");
    object_unparent(n);
    object_unref(holder);
}

TEST_F(TreeTest, PartialPathsAndAmbiguity)
{
    Object *p1 = object_property_add_new_container(object_get_root(), "pp1");
    Object *p2 = object_property_add_new_container(object_get_root(), "pp2");
    Object *x1 = object_property_add_new_container(p1, "dupname");
    object_property_add_new_container(p2, "dupname");
    Object *u = object_property_add_new_container(p1, "uniquename");

    bool ambiguous = false;
    EXPECT_EQ(object_resolve_path("dupname", &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);
    EXPECT_EQ(object_resolve_path("/pp1/dupname", &ambiguous), x1);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(object_resolve_path("//pp1///dupname", NULL), x1);
    EXPECT_EQ(object_resolve_path("uniquename", &ambiguous), u);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(object_resolve_path_at(p1, "uniquename"), u);
    EXPECT_EQ(object_resolve_path_at(p2, "uniquename"), nullptr);

    Error *err = nullptr;
    EXPECT_EQ(object_resolve_and_typecheck("dupname", "prop", TYPE_CONTAINER, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Path 'dupname' does not uniquely identify an object");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(object_resolve_type_unambiguous(TYPE_CONTAINER, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "More than one object of type container");
    error_free(err);

    object_unparent(p1);
    object_unparent(p2);
}

TEST_F(TreeTest, ClassAliasWithoutTarget)
{
    Object *n = object_new("tr-node");
    ZObject *v = object_property_get_zobject(n, "peer-type", &error_abort);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(zobject_type(v), ZTYPE_ZNULL);
    zobject_unref(v);
    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_str(n, "peer-type", "x", &err));
    EXPECT_STREQ(error_get_pretty(err), "unable to resolve alias property target");
    error_free(err);

    Object *other = object_new(TYPE_CONTAINER);
    object_property_set_alias(n, "peer-type", other);
    EXPECT_EQ(other->ref, 2u);
    char *s = object_property_get_str(n, "peer-type", &error_abort);
    EXPECT_STREQ(s, "container");
    g_free(s);
    object_unref(n);
    EXPECT_EQ(other->ref, 1u);
    object_unref(other);
}

TEST_F(TreeTest, CreationErrorsLeaveNothingBehind)
{
    Object *objects = object_get_objects_root();
    struct Case {
        const char *type;
        const char *id;
        const char *msg;
    } cases[] = {
        {"tr-node", "1bad", "Parameter 'id' expects an identifier"},
        {"no-such-type", "ok1", "invalid object type: no-such-type"},
        {TYPE_OBJECT, "ok2", "object type 'object' is abstract"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(object_new_with_props(c.type, objects, c.id, &err, NULL), nullptr);
        ASSERT_NE(err, nullptr) << c.type;
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
    }

    Error *err = nullptr;
    EXPECT_EQ(object_new_with_props("tr-node", objects, "refused", &err, "fail-complete", "on",
                                    NULL),
              nullptr);
    EXPECT_STREQ(error_get_pretty(err), "completion refused");
    error_free(err);
    EXPECT_EQ(object_resolve_path_component(objects, "refused"), nullptr);

    // A duplicate id fails and leaves the first object alone.
    Object *first = object_new_with_props("tr-node", objects, "twice", &error_abort, NULL);
    err = nullptr;
    EXPECT_EQ(object_new_with_props("tr-node", objects, "twice", &err, NULL), nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "attempt to add duplicate property 'twice' to object (type 'container')");
    error_free(err);
    EXPECT_EQ(object_resolve_path_component(objects, "twice"), first);
    EXPECT_TRUE(user_creatable_del("twice", &error_abort));
    err = nullptr;
    EXPECT_FALSE(user_creatable_del("twice", &err));
    EXPECT_STREQ(error_get_pretty(err), "object 'twice' not found");
    error_free(err);
}

TEST_F(TreeTest, HelpLineLayout)
{
    ZObject *on = ZOBJECT(zbool_from_bool(true));
    char *line = object_property_help("foo", "bool", on, "a flag");
    EXPECT_STREQ(line, "  foo=<bool>             - a flag (default: on)");
    g_free(line);
    zobject_unref(on);
    line = object_property_help("foo", "bool", NULL, NULL);
    EXPECT_STREQ(line, "  foo=<bool>");
    g_free(line);
}

} // namespace
