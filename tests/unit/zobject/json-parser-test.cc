// JSON reader: values, number boundaries, strings and escapes, error texts
// with their positions, recovery after errors, the limits, interpolation and
// the one-text front end.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comma-locale.h"
#include "json-test-util.h"
#include "util/error.h"
#include "zobject/json-parser.h"
#include "zobject/json-streamer.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

#define PE "JSON parse error, "

struct Stream {
    JSONMessageParser parser;
    std::vector<std::string> events;

    explicit Stream(va_list *ap = nullptr) { json_message_parser_init(&parser, emit, this, ap); }
    ~Stream() { json_message_parser_destroy(&parser); }

    static void emit(void *opaque, ZObject *json, Error *err)
    {
        auto *s = static_cast<Stream *>(opaque);
        EXPECT_TRUE(!json != !err);
        if (json) {
            s->events.push_back("V:" + zdescribe(json));
            zobject_unref(json);
        } else {
            s->events.push_back(std::string("E:") + error_get_pretty(err));
            error_free(err);
        }
    }
    void feed(const std::string &text) { json_message_parser_feed(&parser, text.data(), text.size()); }
    void flush() { json_message_parser_flush(&parser); }
};

std::vector<std::string> stream_all(const std::string &text)
{
    Stream s;
    s.feed(text);
    s.flush();
    return s.events;
}

struct StreamCase {
    std::string input;
    std::vector<std::string> events;
};

void run_cases(const std::vector<StreamCase> &cases)
{
    for (auto &c : cases) {
        EXPECT_EQ(stream_all(c.input), c.events) << "input: " << c.input;
    }
}

} // namespace

TEST(JSONParserTest, Values)
{
    run_cases({
        { "{'a': 1, 'b': [true, null]}", { "V:{a=i:1,b=[true,null]}" } },
        { "[]", { "V:[]" } },
        { "{}", { "V:{}" } },
        { "42", { "V:i:42" } },
        { "'x'", { "V:s:x" } },
        { "\"x\"", { "V:s:x" } },
        { " \t\r\n[ 1 , { \"k\" : false } ]\n", { "V:[i:1,{k=false}]" } },
        { "[[[]]] {} 'a' 1 ", { "V:[[[]]]", "V:{}", "V:s:a", "V:i:1" } },
        { "{'a': {'b': {'c': []}}, 'd': 'e'}", { "V:{a={b={c=[]}},d=s:e}" } },
    });
}

TEST(JSONParserTest, NumberBoundaries)
{
    run_cases({
        { "9223372036854775807", { "V:i:9223372036854775807" } },
        { "9223372036854775808", { "V:u:9223372036854775808" } },
        { "18446744073709551615", { "V:u:18446744073709551615" } },
        { "18446744073709551616", { "V:d:1.8446744073709552e+19" } },
        { "-9223372036854775808", { "V:i:-9223372036854775808" } },
        { "-9223372036854775809", { "V:d:-9.2233720368547758e+18" } },
        { "-0", { "V:i:0" } },
        { "1e5", { "V:d:100000" } },
        { "1E+2", { "V:d:100" } },
        { "2.5e-1", { "V:d:0.25" } },
        { "1.5", { "V:d:1.5" } },
        { "-0.0", { "V:d:-0" } },
        { "0.1", { "V:d:0.10000000000000001" } },
        { "1e400", { "V:d:inf" } },
    });
}

TEST(JSONParserTest, LexicalErrors)
{
    run_cases({
        { "01", { "E:1:1: " PE "stray '01'" } },
        // The keyword state takes letters only, so "e5" is the keyword "e"
        // followed by the number 5.
        { "0e5", { "V:i:0", "E:1:3: " PE "invalid keyword 'e'", "V:i:5" } },
        { "+1", { "E:1:1: " PE "stray '+'" } },
        { ".5", { "E:1:1: " PE "stray '.'" } },
        { "1.", { "E:1:1: " PE "stray '1.'" } },
        { "1e", { "E:1:1: " PE "stray '1e'" } },
        { "-", { "E:1:1: " PE "stray '-'" } },
        { "TRUE", { "E:1:1: " PE "stray 'T'" } },
        { "nul", { "E:1:1: " PE "invalid keyword 'nul'" } },
        { "'a\tb'", { "E:1:1: " PE "stray ''a\t'" } },
        { "\xff", { "E:1:1: " PE "stray '\xff'" } },
        { "'\xff'", { "E:1:1: " PE "stray ''\xff'" } },
        { "'abc", { "E:1:1: " PE "stray ''abc'" } },
        // Without interpolation "%" is an error outside strings.
        { "%d", { "E:1:1: " PE "stray '%'" } },
    });
}

TEST(JSONParserTest, SyntaxErrorsAndPositions)
{
    run_cases({
        { "[1,]", { "E:1:4: " PE "expecting value" } },
        { "{'a':1,}", { "E:1:8: " PE "expecting key" } },
        { "{1:2}", { "E:1:2: " PE "expecting key" } },
        { "{'a'}", { "E:1:5: " PE "expecting ':'" } },
        { "{'a':1 'b':2}", { "E:1:8: " PE "expected ',' or '}'" } },
        { "[1 2]", { "E:1:4: " PE "expected ',' or ']'" } },
        { "{'a':1,'a':2}", { "E:1:12: " PE "duplicate key" } },
        { "[}", { "E:1:2: " PE "expecting value" } },
        // The 1 ended by look-ahead, so the brace is reported one further.
        { "[1}", { "E:1:4: " PE "expected ',' or ']'" } },
        { "[\n  }", { "E:2:3: " PE "expecting value" } },
        { "]", { "E:1:1: " PE "expecting value" } },
        { ":", { "E:1:1: " PE "expecting value" } },
        { "{'a':", { "E:1:6: " PE "premature end of input" } },
        // The flush byte advances the column too.
        { "[1, [2", { "E:1:8: " PE "premature end of input" } },
    });
}

TEST(JSONParserTest, Strings)
{
    run_cases({
        { "'\\u00e9'", { "V:s:\\xC3\\xA9" } },
        { "'\\u00E9'", { "V:s:\\xC3\\xA9" } },
        { "'\\ud83d\\ude00'", { "V:s:\\xF0\\x9F\\x98\\x80" } },
        { "'\\u0000'", { "V:s:\\xC0\\x80" } },
        { "'\\u00411'", { "V:s:A1" } },
        { "'\\\"\\'\\/\\\\\\b\\f\\n\\r\\t'", { "V:s:\"'/\\x5C\\x08\\x0C\\x0A\\x0D\\x09" } },
        { "\"it's\"", { "V:s:it's" } },
        { "'say \"hi\"'", { "V:s:say \"hi\"" } },
        { "'\xc3\xa9\xf0\x9f\x98\x80'", { "V:s:\\xC3\\xA9\\xF0\\x9F\\x98\\x80" } },
        { "'\xc0\x80'", { "V:s:\\xC0\\x80" } },
        { "'50%'", { "V:s:50%" } },
        { "'\\ud83d'", { "E:1:1: " PE "\\ud83d is not a valid Unicode character" } },
        { "'\\ud83dx'", { "E:1:1: " PE "\\ud83d is not a valid Unicode character" } },
        { "'\\ud83d\\u0041'", { "E:1:1: " PE "\\ud83d is not a valid Unicode character" } },
        { "'\\udc00'", { "E:1:1: " PE "\\udc00 is not a valid Unicode character" } },
        { "'\\uFFFF'", { "E:1:1: " PE "\\uFFFF is not a valid Unicode character" } },
        { "'\\ufdd0'", { "E:1:1: " PE "\\ufdd0 is not a valid Unicode character" } },
        { "'\\ud83f\\udffe'",
          { "E:1:1: " PE "\\ud83f\\udffe is not a valid Unicode character" } },
        { "'\\u12'", { "E:1:1: " PE "\\u12' is not a valid Unicode character" } },
        { "'\\u12g4'", { "E:1:1: " PE "\\u12g4 is not a valid Unicode character" } },
        { "'\\x'", { "E:1:1: " PE "invalid escape sequence in string" } },
        { "'\\U0041'", { "E:1:1: " PE "invalid escape sequence in string" } },
        { "'\xc3'", { "E:1:1: " PE "invalid UTF-8 sequence in string" } },
        { "'\xc1\xbf'", { "E:1:1: " PE "invalid UTF-8 sequence in string" } },
        { "'\xed\xa0\x80'", { "E:1:1: " PE "invalid UTF-8 sequence in string" } },
        { "'\xef\xbf\xbe'", { "E:1:1: " PE "invalid UTF-8 sequence in string" } },
        { "'\x80'", { "E:1:1: " PE "invalid UTF-8 sequence in string" } },
        { "[1, '\xf4\x90\x80\x80']", { "E:1:5: " PE "invalid UTF-8 sequence in string" } },
    });
}

TEST(JSONParserTest, RecoveryAfterErrors)
{
    run_cases({
        // The lexical error zeroes the bracket counters: the message is
        // abandoned at once and the brace is parsed as a new message.
        { "{'a': #}", { "E:1:7: " PE "stray '#'", "E:1:9: " PE "expecting value" } },
        // A syntax error skips until the failed message's brackets balance.
        { "[1 2, {'x': [3]}] 7 [8]", { "E:1:4: " PE "expected ',' or ']'", "V:i:7", "V:[i:8]" } },
        { "{'a' 1} {'b': 2}", { "E:1:6: " PE "expecting ':'", "V:{b=i:2}" } },
        // A stray closing bracket ends the skipping too.
        { "[[1 2] ] ] [3]",
          { "E:1:5: " PE "expected ',' or ']'", "E:1:10: " PE "expecting value", "V:[i:3]" } },
        // Recovery waits for a bracket, a comma, a colon or a control byte
        // after a lexical error; what follows is parsed as new messages.
        { "[1, @ 2, 3] [4]",
          { "E:1:5: " PE "stray '@'", "E:1:9: " PE "expecting value", "V:i:3",
            "E:1:12: " PE "expecting value", "V:[i:4]" } },
        // The offending byte ends the error token's text.
        { "'abc\n[5]", { "E:1:1: " PE "stray ''abc\n'", "V:[i:5]" } },
    });

    // The end of input ends a failed message too.
    Stream s;
    s.feed("[1 2");
    s.flush();
    s.feed("[6]");
    EXPECT_EQ(s.events,
              (std::vector<std::string>{ "E:1:4: " PE "expected ',' or ']'", "V:[i:6]" }));
}

// The error of a failed message belongs to whoever it was handed to (the
// stream's consumer frees it at once): the parser keeps no pointer to it,
// only that the message failed, until the message ends.
TEST(JSONParserTest, HandedErrorIsNotKeptByTheParser)
{
    Stream s;
    s.feed("[1 2 ");
    ASSERT_EQ(s.events, (std::vector<std::string>{ "E:1:4: " PE "expected ',' or ']'" }));
    EXPECT_EQ(s.parser.parser.err, nullptr);
    EXPECT_TRUE(s.parser.parser.failed);
    s.feed(", 3] [4]");
    EXPECT_FALSE(s.parser.parser.failed);
    EXPECT_EQ(s.events.back(), "V:[i:4]");
}

TEST(JSONParserTest, NumbersIgnoreTheLocaleDecimalSeparator)
{
    CommaLocale comma;
    ASSERT_TRUE(comma.active());
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"1.5", 1.5}, {"-2.25e1", -22.5}, {"0.1", 0.1}, {"1e5", 1e5},
        {"18446744073709551616", 0x1p64},
    };
    for (const auto &c : cases) {
        ZObject *obj = zobject_from_json(c.text, &error_abort);
        ZNum *n = zobject_to(ZNum, obj);
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(znum_get_double(n), c.value) << c.text;
        zobject_unref(obj);
    }
}

TEST(JSONParserTest, DeliveryTiming)
{
    Stream s;
    s.feed("42");
    EXPECT_TRUE(s.events.empty());      // the number may continue
    s.feed(" ");
    EXPECT_EQ(s.events, std::vector<std::string>{ "V:i:42" });
    s.feed("[1");
    EXPECT_EQ(s.events.size(), 1u);
    s.feed("]");
    EXPECT_EQ(s.events.size(), 2u);     // a closing bracket delivers at once
    s.feed("'x'");
    EXPECT_EQ(s.events.size(), 3u);     // so does a closing quote
    s.feed("true");
    EXPECT_EQ(s.events.size(), 3u);
    s.flush();
    EXPECT_EQ(s.events, (std::vector<std::string>{ "V:i:42", "V:[i:1]", "V:s:x", "V:true" }));

    // Bytes may arrive one at a time, NUL bytes included.
    Stream t;
    std::string text = "{'k': ['v', 1.5]}";
    for (char c : text) {
        t.feed(std::string(1, c));
    }
    t.feed(std::string("\0", 1));
    t.feed("[]");
    EXPECT_EQ(t.events, (std::vector<std::string>{ "V:{k=[s:v,d:1.5]}",
                                                   "E:1:18: " PE "stray ''",
                                                   "V:[]" }));
}

TEST(JSONParserTest, NestingLimit)
{
    Stream s;
    s.feed(std::string(1024, '[') + std::string(1024, ']'));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].substr(0, 6), "V:[[[[");

    Stream t;
    t.feed(std::string(1025, '[') + std::string(1025, ']') + "[1]");
    EXPECT_EQ(t.events,
              (std::vector<std::string>{ "E:JSON nesting depth limit exceeded", "V:[i:1]" }));

    // Braces and brackets count together.
    std::string mixed;
    for (int i = 0; i < 513; i++) {
        mixed += "{'a':[";
    }
    Stream u;
    u.feed(mixed);
    EXPECT_EQ(u.events, std::vector<std::string>{ "E:JSON nesting depth limit exceeded" });
}

TEST(JSONParserTest, TokenCountLimit)
{
    auto run = [](size_t elements) {
        std::string text = "[";
        for (size_t i = 0; i + 1 < elements; i++) {
            text += "1,";
        }
        text += "1]";
        Stream s;
        s.feed(text);
        s.feed("[2]");
        return s.events;
    };
    // 2n + 1 tokens for n elements: 1048575 elements give 2097151 tokens.
    auto ok = run(1048575);
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[1], "V:[i:2]");
    EXPECT_EQ(run(1048577),
              (std::vector<std::string>{ "E:JSON token count limit exceeded", "V:[i:2]" }));
}

TEST(JSONParserTest, TokenSizeLimits)
{
    // The message's tokens together may not exceed 64 MiB - 1.
    std::string chunk = "'" + std::string((1 << 20) - 2, 'a') + "',";
    Stream s;
    s.feed("[");
    for (int i = 0; i < 64; i++) {
        s.feed(chunk);
    }
    s.feed("1] [3]");
    EXPECT_EQ(s.events,
              (std::vector<std::string>{ "E:JSON token size limit exceeded", "V:[i:3]" }));

    // One token beyond 64 MiB is cut off by the lexer.
    std::string body(1 << 20, 'b');
    Stream t;
    t.feed("'");
    for (int i = 0; i < 63; i++) {
        t.feed(body);
    }
    t.feed(body.substr(1));     // exactly 64 MiB so far
    EXPECT_TRUE(t.events.empty());
    t.feed("b");
    EXPECT_EQ(t.events, std::vector<std::string>{ "E:JSON token size limit exceeded" });
    // The rest of the cut string is skipped up to its closing quote: what
    // follows is read as written and nothing else is reported.
    t.feed(body + " [not json] ");
    EXPECT_EQ(t.events.size(), 1u);
    t.feed("'\n[4]");
    EXPECT_EQ(t.events,
              (std::vector<std::string>{ "E:JSON token size limit exceeded", "V:[i:4]" }));
}

// A request carrying an over-long string or keyword gets one error, and the
// request after it is answered: the token's tail, the closing brackets and
// the next message are not misread.
TEST(JSONParserTest, OverLongTokenInsideAMessage)
{
    std::string body(1 << 20, 'c');
    struct Case {
        const char *open, *close;
    };
    for (Case c : { Case{ "{\"s\": \"", "\"}" }, Case{ "[1, '", "', \"}{]\"]" },
                    Case{ "{\"k\": ", "}" } }) {
        SCOPED_TRACE(c.open);
        Stream s;
        s.feed(c.open);
        for (int i = 0; i < 65; i++) {
            s.feed(body);
        }
        s.feed(c.close);
        s.feed(" {\"a\": [5]}");
        EXPECT_EQ(s.events, (std::vector<std::string>{ "E:JSON token size limit exceeded",
                                                       "V:{a=[i:5]}" }));
    }
}

namespace {

ZObject *parse_v(Error **errp, const char *text, ...)
{
    va_list ap;
    va_start(ap, text);
    ZObject *obj = zobject_from_jsonv(text, &ap, errp);
    va_end(ap);
    return obj;
}

std::string parse_v_error(const char *text, ...)
{
    Error *err = nullptr;
    va_list ap;
    va_start(ap, text);
    ZObject *obj = zobject_from_jsonv(text, &ap, &err);
    va_end(ap);
    EXPECT_EQ(obj, nullptr);
    std::string msg = err ? error_get_pretty(err) : "<no error>";
    error_free(err);
    return msg;
}

std::string parse_error_text(const char *text)
{
    Error *err = nullptr;
    ZObject *obj = zobject_from_json(text, &err);
    EXPECT_EQ(obj, nullptr) << text;
    std::string msg = err ? error_get_pretty(err) : "<no error>";
    error_free(err);
    return msg;
}

} // namespace

TEST(JSONParserTest, Interpolation)
{
    Error *err = nullptr;
    ZObject *obj = parse_v(&err, "{'a': %d, 'b': %s}", 7, "x");
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(zdescribe(obj), "{a=i:7,b=s:x}");
    zobject_unref(obj);

    ZString *shared = zstring_from_str("p");
    obj = zobject_from_jsonf_nofail(
        "[%p, %i, %i, %d, %ld, %lld, %u, %lu, %llu, %s, %f, '50%%', %s]", shared, 0, 5, -1,
        -2L, (long long)INT64_MIN, 3u, 4UL, (unsigned long long)UINT64_MAX, "str", 0.5, "k");
    EXPECT_EQ(zdescribe(obj), "[s:p,false,true,i:-1,i:-2,i:-9223372036854775808,u:3,u:4,"
                              "u:18446744073709551615,s:str,d:0.5,s:50%,s:k]");
    // %p hands the caller's reference to the tree.
    EXPECT_EQ(shared->base.refcnt, 1u);
    zobject_unref(obj);

    ZDict *d = zdict_from_jsonf_nofail("{%s: %d}", "key", 1);
    EXPECT_EQ(zdict_get_int(d, "key"), 1);
    zobject_unref(d);

    EXPECT_EQ(parse_v_error("%x"), "1:1: " PE "invalid interpolation '%x'");
    EXPECT_EQ(parse_v_error("[%]"), "1:2: " PE "invalid interpolation '%'");
    EXPECT_EQ(parse_v_error("'50%'"), "1:1: " PE "can't interpolate into string");
    EXPECT_EQ(parse_v_error("{%d: 1}", 5), "1:2: " PE "key is not a string in object");
}

TEST(JSONParserDeathTest, NofailAborts)
{
    EXPECT_DEATH(zobject_from_jsonf_nofail("[%d", 1), "premature end of input");
    EXPECT_DEATH(zdict_from_jsonf_nofail("[%d]", 1), "zdict");
}

TEST(JSONParserTest, FrontEnd)
{
    Error *err = nullptr;
    ZObject *obj = zobject_from_json("  {'a': [1, 2.5, 'x', null, false]}  ", &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(zdescribe(obj), "{a=[i:1,d:2.5,s:x,null,false]}");
    zobject_unref(obj);

    EXPECT_EQ(parse_error_text("1 2"), "Expecting at most one JSON value");
    EXPECT_EQ(parse_error_text("[1] [2] [3]"), "Expecting at most one JSON value");
    EXPECT_EQ(parse_error_text(""), "Expecting a JSON value");
    EXPECT_EQ(parse_error_text(" \n\t "), "Expecting a JSON value");
    // The first error is kept.
    EXPECT_EQ(parse_error_text("[} 1"), "1:2: " PE "expecting value");
    EXPECT_EQ(parse_error_text("1 }"), "Expecting at most one JSON value");
    // Without interpolation "%" in a string is an ordinary byte.
    obj = zobject_from_json("'50%'", &error_abort);
    EXPECT_EQ(zdescribe(obj), "s:50%");
    zobject_unref(obj);
}
