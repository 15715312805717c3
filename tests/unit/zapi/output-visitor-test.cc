// Output, clone and forward visitors.
#include "zapi-test.h"

#include "zapi/forward-visitor.h"
#include "zapi/zapi-builtin-visit.h"
#include "zapi/zapi-visit-common.h"
#include "zobject/znull.h"

// Builds small values by hand and checks what visitors make of them: JSON trees from the output
// visitor, independent copies from the clone visitor, and renamed members through the forward
// visitor. An output walk stores its tree in the caller's pointer on visit_complete, after which
// the visitor is freed and the tree released separately. A forward visitor works on a target whose
// outer struct is already open, and it is freed before that struct is closed. Misuse is tested
// with death tests, whose statement runs in a child process, so the objects in the parent still
// have to be freed.
TEST(ZapiOutputVisitor, EmptyContainersAndNullStrings)
{
    // The zeroed struct has a null string. Output writes it as "", and the clone holds a real
    // empty string, so readers of the copy don't meet a null there.
    HumanReadableText *t = g_new0(HumanReadableText, 1);
    ZObject *out = output(t, visit_type_HumanReadableText);
    EXPECT_TRUE(json_equal(out, R"({"human-readable-text": ""})"));
    zobject_unref(out);
    HumanReadableText *copy = ZAPI_CLONE(HumanReadableText, t);
    EXPECT_STREQ(copy->human_readable_text, "");
    zapi_free_HumanReadableText(copy);
    zapi_free_HumanReadableText(t);

    // An empty list is a null pointer, yet it comes out as [] and not as null.
    strList *empty = nullptr;
    out = output(empty, visit_type_strList);
    EXPECT_TRUE(json_equal(out, "[]"));
    zobject_unref(out);

    out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    visit_end_struct(v, nullptr);
    visit_complete(v, &out);
    EXPECT_TRUE(json_equal(out, "{}"));
    // The first completion already handed the tree over, so a second one fails even with the same
    // pointer.
    EXPECT_DEATH(visit_complete(v, &out), "opaque == qov->result");
    visit_free(v);
    zobject_unref(out);
}

TEST(ZapiOutputVisitor, CompletingEarlyAborts)
{
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    // The outermost struct is still open, so the tree isn't finished and completing it trips the
    // assertion.
    EXPECT_DEATH(visit_complete(v, &out), "qov->root && !qov->stack.slh_first");
    visit_free(v);   // an abandoned walk is released whole
}

TEST(ZapiCloneVisitor, DeepCopiesListsAndNull)
{
    strList *src = nullptr;
    // Each node is put in front of the list, so going through c, b, a gives the order a, b, c.
    for (const char *s : {"c", "b", "a"}) {
        strList *n = g_new0(strList, 1);
        n->value = g_strdup(s);
        n->next = src;
        src = n;
    }
    strList *copy = ZAPI_CLONE(strList, src);
    const char *want[] = {"a", "b", "c"};
    strList *s = src, *c = copy;
    // Source and copy are walked in step: nodes and strings must sit at different addresses but
    // hold equal text.
    for (const char *w : want) {
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, s);
        EXPECT_NE(c->value, s->value);
        EXPECT_STREQ(c->value, w);
        s = s->next;
        c = c->next;
    }
    EXPECT_EQ(c, nullptr);
    // The source is freed first, so reading the third string afterwards shows that the copy keeps
    // nothing of it.
    zapi_free_strList(src);
    EXPECT_STREQ(copy->next->next->value, "c");
    zapi_free_strList(copy);

    nullList *nl = g_new0(nullList, 1);
    nl->value = znull();
    // Taken while nl already holds its reference. The clone shares the one null object and adds a
    // reference, giving before + 1; freeing both lists drops two, giving before - 1.
    uint64_t before = znull_.base.refcnt;
    nullList *ncopy = ZAPI_CLONE(nullList, nl);
    EXPECT_EQ(ncopy->value, &znull_);
    EXPECT_EQ(znull_.base.refcnt, before + 1);
    zapi_free_nullList(nl);
    zapi_free_nullList(ncopy);
    EXPECT_EQ(znull_.base.refcnt, before - 1);
}

TEST(ZapiCloneVisitor, AlternateBranches)
{
    StrOrNull *src = g_new0(StrOrNull, 1);
    // The type says which member of u is live, so it has to match the string stored next.
    src->type = ZTYPE_ZSTRING;
    src->u.s = g_strdup("text");
    StrOrNull *copy = ZAPI_CLONE(StrOrNull, src);
    EXPECT_NE(copy, src);
    EXPECT_NE(copy->u.s, src->u.s);
    EXPECT_STREQ(copy->u.s, "text");
    zapi_free_StrOrNull(src);
    zapi_free_StrOrNull(copy);
}

TEST(ZapiForwardVisitor, RenamesTheTopLevelMember)
{
    ZObject *out = nullptr;
    Visitor *target = zobject_output_visitor_new(&out);
    ASSERT_TRUE(visit_start_struct(target, nullptr, nullptr, 0, &error_abort));
    Visitor *fwd = visitor_forward_field(target, "a", "b");
    int64_t n = 5;
    // The member arrives in the target as b with the value 5. The struct written through the same
    // alias further down takes its place in the final tree.
    EXPECT_TRUE(visit_type_int(fwd, "a", &n, &error_abort));
    Error *err = nullptr;
    // Only the alias "a" is known at the top level; other names are refused before they reach the
    // target.
    EXPECT_FALSE(visit_type_int(fwd, "c", &n, &err));
    EXPECT_EQ(take_error(err), "Parameter 'c' is missing");
    ASSERT_TRUE(visit_start_struct(fwd, "a", nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_int(fwd, "inner", &n, &error_abort));   // names pass unchanged
    visit_end_struct(fwd, nullptr);
    // Freeing the forwarder leaves the target open and usable; the target's own struct is ended
    // after it.
    visit_free(fwd);
    visit_end_struct(target, nullptr);
    visit_complete(target, &out);
    visit_free(target);
    EXPECT_TRUE(json_equal(out, R"({"b": {"inner": 5}})")) << to_json(out);
    zobject_unref(out);
}

TEST(ZapiForwardVisitor, OnlyInputAndOutputTargets)
{
    Visitor *clone = zapi_clone_visitor_new();
    // The bars are escaped because the expected text is a regular expression, in which a bare |
    // would mean a choice.
    EXPECT_DEATH(visitor_forward_field(clone, "a", "b"),
                 "target->type == VISITOR_INPUT \\|\\| target->type == VISITOR_OUTPUT");
    visit_free(clone);
    Visitor *dealloc = zapi_dealloc_visitor_new();
    EXPECT_DEATH(visitor_forward_field(dealloc, "a", "b"),
                 "target->type == VISITOR_INPUT \\|\\| target->type == VISITOR_OUTPUT");
    visit_free(dealloc);
}

TEST(ZapiForwardVisitor, InputThroughAlias)
{
    ZObject *tree = json(R"({"b": "x"})");
    Visitor *target = zobject_input_visitor_new(tree);
    ASSERT_TRUE(visit_start_struct(target, nullptr, nullptr, 0, &error_abort));
    Visitor *fwd = visitor_forward_field(target, "a", "b");
    bool present = false;
    // The tree only has b, so finding a shows that lookups are renamed on the way in as well.
    EXPECT_TRUE(visit_optional(fwd, "a", &present));
    present = true;
    EXPECT_FALSE(visit_optional(fwd, "zzz", &present));
    char *s = nullptr;
    EXPECT_TRUE(visit_type_str(fwd, "a", &s, &error_abort));
    EXPECT_STREQ(s, "x");
    g_free(s);
    visit_free(fwd);
    // The check passes because reading a through the forwarder consumed b in the target.
    EXPECT_TRUE(visit_check_struct(target, &error_abort));
    visit_end_struct(target, nullptr);
    visit_free(target);
    zobject_unref(tree);
}
