// Key-value option syntax: dotted keys, lists from numeric fragments, the
// implied key, ",," escapes, help requests, the error texts and merging.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "zobject/json-test-util.h"
#include "util/error.h"
#include "util/keyval.h"
#include "zobject/zdict.h"

namespace {

// Feeds option strings to the key-value parser and compares a printed form of the result with the
// expected text. The helper folds both outcomes into one string, a description of the dictionary
// or the error text after "E:", so one table can hold good and bad input side by side. The tests
// of partial results and merging call the parser directly, because they need the dictionary
// afterwards.
std::string parse(const char *params, const char *implied = nullptr, bool *help = nullptr)
{
    Error *err = nullptr;
    ZDict *d = keyval_parse(params, implied, help, &err);
    std::string r = d ? zdescribe(ZOBJECT(d)) : std::string("E:") + error_get_pretty(err);
    // Exactly one of dictionary and error must be set; both or neither fails the check.
    EXPECT_TRUE(!d != !err);
    error_free(err);
    zobject_unref(d);
    return r;
}

} // namespace

TEST(KeyvalTest, Parse)
{
    // The longest fragment accepted has 127 characters, so 128 is the first length refused.
    std::string k127(127, 'k'), k128(128, 'k');
    std::string long1 = k128 + "=1", ok1 = k127 + "=1";
    // The limit holds for each fragment, not for the whole key: ok2's key is 129 characters long
    // and still parses.
    std::string long2 = "a." + k128 + "=1", ok2 = "a." + k127 + "=1";

    // The printed form marks strings with "s:" and lists keys in sorted order, not input order.
    // Commas pair up from the left: in "a=,,,b=1" the first two give a literal comma and the third
    // ends the value, while in "a=,,,,b=1" two literal commas are followed by b=1 as part of a's
    // value.
    struct {
        std::string in;
        const char *implied;
        std::string out;
    } cases[] = {
        { "", nullptr, "{}" },
        { "a=1,b.c=2,b.d=3", nullptr, "{a=s:1,b={c=s:2,d=s:3}}" },
        { "l.0=x,l.1=y", nullptr, "{l=[s:x,s:y]}" },
        { "l.1=y,l.0=x", nullptr, "{l=[s:x,s:y]}" },
        { "l.0.a=x,l.0.b=y,l.1.a=z", nullptr, "{l=[{a=s:x,b=s:y},{a=s:z}]}" },
        { "m.0.0=x,m.0.1=y", nullptr, "{m=[[s:x,s:y]]}" },
        { "l.00=x,l.1=y", nullptr, "{l=[s:x,s:y]}" },
        { "a=1,a=2", nullptr, "{a=s:2}" },
        { "a=x,,y", nullptr, "{a=s:x,y}" },
        { "a=,,,b=1", nullptr, "{a=s:,,b=s:1}" },
        { "a=,,,,b=1", nullptr, "{a=s:,,b=1}" },
        { "a=", nullptr, "{a=s:}" },
        { "a=1,", nullptr, "{a=s:1}" },
        { "a-b_c=1,__com.example_x-y=2", nullptr, "{__com.example_x-y=s:2,a-b_c=s:1}" },
        { "a=1=2", nullptr, "{a=s:1=2}" },
        { "file,a=b", "driver", "{a=s:b,driver=s:file}" },
        { "a=b", "driver", "{a=s:b}" },
        // The implied value takes no escapes: it ends at the first comma.
        { "x,,y,a=b", "driver", "E:Invalid parameter ''" },
        { "file", "driver", "{driver=s:file}" },
        { "a=1,b", "driver", "E:Expected '=' after parameter 'b'" },
        { "a=1,a.b=2", nullptr, "E:Parameters 'a.*' used inconsistently" },
        { "a.b=1,a=2", nullptr, "E:Parameters 'a.*' used inconsistently" },
        { "a.b.c=1,a.b=2", nullptr, "E:Parameters 'a.b.*' used inconsistently" },
        { "a.b=1,a.b.c=2", nullptr, "E:Parameters 'a.b.*' used inconsistently" },
        { "l.1=x", nullptr, "E:Parameter 'l.0' missing" },
        { "l.0=x,l.2=y", nullptr, "E:Parameter 'l.1' missing" },
        { "a.l.0=x,a.l.5=y", nullptr, "E:Parameter 'a.l.1' missing" },
        { "l.0=x,l.y=z", nullptr, "E:Parameters 'l.*' used inconsistently" },
        { "l.99999999999=x", nullptr, "E:Parameter 'l.0' missing" },
        { "9a=1", nullptr, "E:Invalid parameter '9a'" },
        { "a b=1", nullptr, "E:Invalid parameter 'a b'" },
        { "0=1", nullptr, "E:Invalid parameter '0'" },
        { "a..b=1", nullptr, "E:Invalid parameter 'a..b'" },
        { "a.=1", nullptr, "E:Invalid parameter 'a.'" },
        { "l.0x=1", nullptr, "E:Invalid parameter 'l.0x'" },
        { "_a=1", nullptr, "E:Invalid parameter '_a'" },
        { "=1", nullptr, "E:Invalid parameter ''" },
        { ",a=1", nullptr, "E:Invalid parameter ''" },
        { long1, nullptr, "E:Parameter '" + k128 + "' is too long" },
        { ok1, nullptr, "{" + k127 + "=s:1}" },
        { long2, nullptr, "E:Parameter fragment '" + k128 + "' is too long" },
        { ok2, nullptr, "{a={" + k127 + "=s:1}}" },
        { "a", nullptr, "E:Expected '=' after parameter 'a'" },
        { "a.b,c=1", nullptr, "E:Expected '=' after parameter 'a.b'" },
        { "help", nullptr, "E:Help is not available for this option" },
        { "a=1,?", nullptr, "E:Help is not available for this option" },
        { "helpme=1", nullptr, "{helpme=s:1}" },
        { "help=1", nullptr, "{help=s:1}" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(parse(c.in.c_str(), c.implied), c.out) << c.in;
    }
}

TEST(KeyvalTest, Help)
{
    bool help = false;
    // A help request wins over the implied key: driver is not set to "help".
    EXPECT_EQ(parse("help", "driver", &help), "{}");
    EXPECT_TRUE(help);
    help = false;
    EXPECT_EQ(parse("?,a=1", nullptr, &help), "{a=s:1}");
    EXPECT_TRUE(help);
    // The flag is still true from the call before, so the check below shows that the parser clears
    // it.
    EXPECT_EQ(parse("a=1", nullptr, &help), "{a=s:1}");
    EXPECT_FALSE(help);
    // "helpx" is no help request; as the first element it is the implied
    // key's value.
    EXPECT_EQ(parse("helpx", "driver", &help), "{driver=s:helpx}");
    EXPECT_FALSE(help);
}

TEST(KeyvalTest, ParseIntoKeepsPartialResult)
{
    ZDict *d = zdict_new();
    Error *err = nullptr;
    // The third key fails because it starts with a digit; a and b were stored before it and stay
    // in the caller's dictionary.
    EXPECT_EQ(keyval_parse_into(d, "a=1,b=2,9=3", nullptr, nullptr, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid parameter '9'");
    error_free(err);
    EXPECT_EQ(zdescribe(ZOBJECT(d)), "{a=s:1,b=s:2}");
    EXPECT_EQ(keyval_parse_into(d, "c=3", nullptr, nullptr, &error_abort), d);
    EXPECT_EQ(zdescribe(ZOBJECT(d)), "{a=s:1,b=s:2,c=s:3}");
    zobject_unref(d);
}

TEST(KeyvalTest, Merge)
{
    ZDict *dest = keyval_parse("x=1,l.0=a,d.p=1", nullptr, nullptr, &error_abort);
    ZDict *merged = keyval_parse("x=2,l.0=b,d.q=2,n=new", nullptr, nullptr, &error_abort);
    keyval_merge(dest, merged, &error_abort);
    // Strings are overwritten (x goes from 1 to 2), lists are appended to, and dictionaries are
    // merged key by key, so d keeps p and gains q.
    EXPECT_EQ(zdescribe(ZOBJECT(dest)), "{d={p=s:1,q=s:2},l=[s:a,s:b],n=s:new,x=s:2}");
    zobject_unref(merged);

    Error *err = nullptr;
    merged = keyval_parse("d=3", nullptr, nullptr, &error_abort);
    keyval_merge(dest, merged, &err);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'd' used inconsistently");
    error_free(err);
    // Freeing the error leaves the old address in err, which must be null again before the next
    // call.
    err = nullptr;
    zobject_unref(merged);

    // Here dest holds a string at d.p and merged a dictionary; the message gives the full dotted
    // path.
    merged = keyval_parse("d.p.z=3", nullptr, nullptr, &error_abort);
    keyval_merge(dest, merged, &err);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'd.p' used inconsistently");
    error_free(err);
    zobject_unref(merged);
    zobject_unref(dest);
}
