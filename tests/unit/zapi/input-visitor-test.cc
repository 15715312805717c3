// Value-tree input visitor: full member names, containers, JSON and keyval
// scalars.
#include "zapi-test.h"

#include "zobject/znull.h"

// Steps the value-tree input visitor through small documents by hand, call by call, and checks the
// results and the exact error texts. open() parses the text and puts a visitor on top of it, in
// JSON mode or in keyval mode, where scalars are strings; TearDown() releases both. Tests then
// open containers, visit members, optionally check for leftovers and close containers in reverse
// order. After an expected failure err goes back to null, so that the next failing call starts
// with an empty error.
class InputVisitor : public testing::Test
{
  protected:
    // Frees the visitor before the tree it reads from. Tests also call this by hand between rounds
    // and must then null both pointers, because the framework runs it once more at the end.
    void TearDown() override
    {
        visit_free(v);
        zobject_unref(tree);
    }
    // Overwrites tree and v without releasing them, so a test that opens a second document has to
    // free the first itself.
    Visitor *open(const char *text, bool keyval = false)
    {
        tree = json(text);
        v = keyval ? zobject_input_visitor_new_keyval(tree) : zobject_input_visitor_new(tree);
        return v;
    }
    ZObject *tree = nullptr;
    Visitor *v = nullptr;
    Error *err = nullptr;
};

TEST_F(InputVisitor, MissingMemberNamesItsPath)
{
    // The same document in both modes: just the spelling of the list index in the path differs,
    // l[1].m against l.1.m.
    for (bool keyval : {false, true}) {
        open(R"({"l": [{"m": "1"}, {}]})", keyval);
        GenericList *list = nullptr;
        ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
        ASSERT_TRUE(visit_start_list(v, "l", nullptr, 0, &error_abort));
        char *s = nullptr;
        for (int i = 0; i < 2; i++) {
            // List elements have no name; each call moves on to the next one. The first has "m",
            // the second is empty and fails.
            ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
            bool ok = visit_type_str(v, "m", &s, &err);
            EXPECT_EQ(ok, i == 0);
            // In the second round this relies on the failed visit having stored null in s;
            // otherwise the string of the first round would be freed twice.
            g_free(s);
            if (!ok) {
                EXPECT_EQ(take_error(err), keyval ? "Parameter 'l.1.m' is missing"
                                                  : "Parameter 'l[1].m' is missing");
                err = nullptr;
            }
            // The struct was opened successfully, so it is closed even though a member in it
            // failed.
            visit_end_struct(v, nullptr);
        }
        EXPECT_TRUE(visit_check_list(v, &error_abort));
        visit_end_list(v, nullptr);
        visit_end_struct(v, nullptr);
        (void)list;
        TearDown();
        v = nullptr;
        tree = nullptr;
    }
}

TEST_F(InputVisitor, UnexpectedMembersAndShortLists)
{
    open(R"({"a": {"y": 1}, "x": 2, "l": [1, 2]})");
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    ASSERT_TRUE(visit_start_struct(v, "a", nullptr, 0, &error_abort));
    // Nothing inside "a" was visited, so the check finds "y" left over and reports it with its
    // path.
    EXPECT_FALSE(visit_check_struct(v, &err));
    EXPECT_EQ(take_error(err), "Parameter 'a.y' is unexpected");
    err = nullptr;
    visit_end_struct(v, nullptr);

    ASSERT_TRUE(visit_start_list(v, "l", nullptr, 0, &error_abort));
    int64_t n;
    EXPECT_TRUE(visit_type_int(v, nullptr, &n, &error_abort));
    // One of two elements was consumed. The number in the message is the count visited, not the
    // length of the list.
    EXPECT_FALSE(visit_check_list(v, &err));
    EXPECT_EQ(take_error(err), "Only 1 list elements expected in l");
    err = nullptr;
    visit_end_list(v, nullptr);

    // "a" and "l" count as used because they were opened, which leaves "x" as the one unexpected
    // member.
    EXPECT_FALSE(visit_check_struct(v, &err));
    EXPECT_EQ(take_error(err), "Parameter 'x' is unexpected");
    err = nullptr;
    visit_end_struct(v, nullptr);
}

TEST_F(InputVisitor, ContainerKindsAndAnonymousRoot)
{
    open(R"({"s": 1, "l": {}, "d": []})");
    void *obj = nullptr;
    // With an object pointer and a size the visitor allocates the struct; the test frees it after
    // closing.
    ASSERT_TRUE(visit_start_struct(v, nullptr, &obj, 8, &error_abort));
    EXPECT_NE(obj, nullptr);
    // Starts non-null so that the check below proves the failed call cleared it. The same trick is
    // used for "present" further down.
    void *inner = &obj;
    EXPECT_FALSE(visit_start_struct(v, "d", &inner, 8, &err));
    EXPECT_EQ(inner, nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'd', expected: object");
    err = nullptr;
    GenericList *list = nullptr;
    EXPECT_FALSE(visit_start_list(v, "l", &list, sizeof(GenericList), &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'l', expected: array");
    err = nullptr;
    char *str = nullptr;
    EXPECT_FALSE(visit_type_str(v, "s", &str, &err));
    EXPECT_EQ(str, nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter type for 's', expected: string");
    err = nullptr;
    bool present = true;
    EXPECT_FALSE(visit_optional(v, "missing", &present));
    EXPECT_FALSE(present);
    visit_end_struct(v, &obj);
    g_free(obj);
    // Released by hand, since open() is about to replace both pointers.
    visit_free(v);
    zobject_unref(tree);

    open("[]");
    // The root has no name, so the message falls back to <anonymous>.
    EXPECT_FALSE(visit_start_struct(v, nullptr, nullptr, 0, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for '<anonymous>', expected: object");
    err = nullptr;
}

TEST_F(InputVisitor, JsonScalars)
{
    open(R"({"u": -1, "f": 1.5, "n": 3, "z": null, "b": "x", "big": 18446744073709551615})");
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    uint64_t u;
    EXPECT_TRUE(visit_type_uint64(v, "u", &u, &error_abort));
    // A negative number is accepted for an unsigned target and wraps: -1 becomes 2^64 - 1.
    EXPECT_EQ(u, UINT64_MAX);
    int64_t i;
    EXPECT_FALSE(visit_type_int64(v, "f", &i, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'f', expected: integer");
    err = nullptr;
    double d;
    // An integer widens to a floating-point number, while the reverse failed above for 1.5.
    EXPECT_TRUE(visit_type_number(v, "n", &d, &error_abort));
    EXPECT_EQ(d, 3.0);
    ZNull *zn = nullptr;
    EXPECT_TRUE(visit_type_null(v, "z", &zn, &error_abort));
    EXPECT_EQ(zn, &znull_);
    // The visit handed out a reference to the shared null object, which has to be given back.
    zobject_unref(zn);
    bool b;
    EXPECT_FALSE(visit_type_bool(v, "b", &b, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'b', expected: boolean");
    err = nullptr;
    // 2^64 - 1 fits uint64_t but not int64_t, and is refused as a wrong type instead of being cut
    // down.
    EXPECT_FALSE(visit_type_int64(v, "big", &i, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'big', expected: integer");
    err = nullptr;
    EXPECT_FALSE(visit_type_uint64(v, "gone", &u, &err));
    EXPECT_EQ(take_error(err), "Parameter 'gone' is missing");
    err = nullptr;
    visit_end_struct(v, nullptr);
}

// Keyval scalars are parsed from text. Integers take C prefixes, so "0x10" is 16 and "010" is
// octal 8; sizes take suffixes, so "1k" is 1024; "nan" is refused as a number.
TEST_F(InputVisitor, KeyvalScalars)
{
    open(R"({"i": "0x10", "s": "1k", "b": "yes", "f": "nan", "a": {"b": "1"}, "x": "1.5",
             "bad": "maybe", "neg": "-2", "o": "010"})",
         true);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    int64_t i;
    EXPECT_TRUE(visit_type_int64(v, "i", &i, &error_abort));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(visit_type_int64(v, "o", &i, &error_abort));
    EXPECT_EQ(i, 8);
    uint64_t sz;
    EXPECT_TRUE(visit_type_size(v, "s", &sz, &error_abort));
    EXPECT_EQ(sz, 1024u);
    bool b = false;
    EXPECT_TRUE(visit_type_bool(v, "b", &b, &error_abort));
    EXPECT_TRUE(b);
    double d;
    EXPECT_FALSE(visit_type_number(v, "f", &d, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'f', expected: number");
    err = nullptr;
    char *str = nullptr;
    // "a" holds a nested object where a string is wanted. In keyval terms that means keys below a
    // were given, so the message speaks of 'a.*'.
    EXPECT_FALSE(visit_type_str(v, "a", &str, &err));
    EXPECT_EQ(take_error(err), "Parameters 'a.*' are unexpected");
    err = nullptr;
    // The kind is right here, a string, but its text does not parse, hence a different message
    // than in JSON mode.
    EXPECT_FALSE(visit_type_int64(v, "x", &i, &err));
    EXPECT_EQ(take_error(err), "Parameter 'x' expects integer");
    err = nullptr;
    EXPECT_FALSE(visit_type_bool(v, "bad", &b, &err));
    EXPECT_EQ(take_error(err), "Parameter 'bad' expects 'on' or 'off'");
    err = nullptr;
    EXPECT_TRUE(visit_type_number(v, "neg", &d, &error_abort));
    EXPECT_EQ(d, -2.0);
    visit_end_struct(v, nullptr);
}

TEST_F(InputVisitor, AlternateTagsFollowTheMode)
{
    for (bool keyval : {false, true}) {
        open(R"({"a": "1", "b": 2})", keyval);
        ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
        GenericAlternate *alt = nullptr;
        // The tag is the kind of the tree node: keyval text "1" stays a string, although it looks
        // like a number, and the JSON 2 is a number.
        if (keyval) {
            ASSERT_TRUE(visit_start_alternate(v, "a", &alt, sizeof(*alt), &error_abort));
            EXPECT_EQ(alt->type, ZTYPE_ZSTRING);
        } else {
            ASSERT_TRUE(visit_start_alternate(v, "b", &alt, sizeof(*alt), &error_abort));
            EXPECT_EQ(alt->type, ZTYPE_ZNUM);
        }
        g_free(alt);
        // alt still holds the address just freed, so the failed call must store null for the next
        // check to pass.
        EXPECT_FALSE(visit_start_alternate(v, "c", &alt, sizeof(*alt), &err));
        EXPECT_EQ(alt, nullptr);
        EXPECT_EQ(take_error(err), "Parameter 'c' is missing");
        err = nullptr;
        TearDown();
        v = nullptr;
        tree = nullptr;
    }
}

TEST_F(InputVisitor, PairingIsChecked)
{
    open(R"({"a": {}})");
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    void *obj = nullptr;
    ASSERT_TRUE(visit_start_struct(v, "a", &obj, 4, &error_abort));
    // Start and end must be given the same object pointer. The death test runs in a child process,
    // so the parent's visitor still has "a" open and closes it properly below.
    EXPECT_DEATH(visit_end_struct(v, nullptr), "tos && tos->zapi == obj");
    visit_end_struct(v, &obj);
    g_free(obj);
}

TEST(InputVisitorStr, JsonOrKeyvalText)
{
    Error *err = nullptr;
    // A leading brace selects JSON, and here the text breaks off, so there is an error and no
    // visitor. Other text is read as keyval.
    EXPECT_EQ(zobject_input_visitor_new_str("{", nullptr, &err), nullptr);
    EXPECT_NE(take_error(err), "");
    err = nullptr;

    // The bare "x" has no key and goes to the implied key "id". "1M" is 1024 * 1024 = 1048576, and
    // "a.b=1" makes a an object, which is why reading it as a string fails below.
    Visitor *v = zobject_input_visitor_new_str("x,size=1M,a.b=1", "id", &error_abort);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    char *id = nullptr;
    EXPECT_TRUE(visit_type_str(v, "id", &id, &error_abort));
    EXPECT_STREQ(id, "x");
    g_free(id);
    uint64_t size;
    EXPECT_TRUE(visit_type_size(v, "size", &size, &error_abort));
    EXPECT_EQ(size, 1048576u);
    char *a = nullptr;
    EXPECT_FALSE(visit_type_str(v, "a", &a, &err));
    EXPECT_EQ(take_error(err), "Parameters 'a.*' are unexpected");
    visit_end_struct(v, nullptr);
    visit_free(v);

    v = zobject_input_visitor_new_str(R"({"n": 2})", nullptr, &error_abort);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    int64_t n;
    EXPECT_TRUE(visit_type_int(v, "n", &n, &error_abort));   // JSON mode: a typed number
    EXPECT_EQ(n, 2);
    visit_end_struct(v, nullptr);
    visit_free(v);
}
