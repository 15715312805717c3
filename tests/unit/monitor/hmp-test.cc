// The human monitor's language and tables: every argument type and modifier
// with valid input and its error texts, the expression evaluator, the
// command tables against the rows they must hold, help, completion, the
// generic commands' exact output, and secrets kept out of the history and
// the trace log.  Lines run on a monitor without a device, whose output
// collects in its buffer.
#include "chardev/chardev-test-util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hmp-rows-fixture.h"
#include "hw/core/zdev.h"
#include "monitor/hmp-internal.h"
#include "system/bzl.h"
#include "test-util.h"
#include "trace/control.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/log.h"
#include "util/readline.h"
#include "util/coroutine.h"
#include "util/atomic.h"
#include "util/main-loop.h"
#include "monitor/monitor-hmp-new.h"
#include "zapi/zapi-commands-char.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "zom/object_interfaces.h"
#include "system/stats.h"
#include "zapi/zapi-types-stats.h"

namespace
{

// Fixture for the tests that drive a monitor through run(). Each test gets a fresh detached
// monitor, but the command tables, the object tree, the trace states and the remembered "x" format
// belong to the process. A test that changes one of those has to put it back, or later tests in
// the same process see the change.
class HmpTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        // SetUp runs before each test while trace registration and the machine phases belong to
        // the process. The static flag lets the first test do this work once, so later ones do not
        // repeat the registration or walk the phases again.
        static bool ready;
        if (!ready) {
            module_call_init(MODULE_INIT_TRACE);
            // The phases are listed in ascending order and advanced one by one up to
            // PHASE_MACHINE_READY, so commands that need a finished machine can run although no
            // machine exists.
            for (MachineInitPhase p :
                 {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
                  PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
                phase_advance(p);
            }
            ready = true;
        }
        // The lock is held from here to the end of TearDown, so the whole test body, including
        // calls that turn the main loop, runs as a thread that owns it.
        bzl_lock();
        mon = monitor_hmp_new_detached();
        // The "x" command remembers its last format and size in these globals. Resetting them
        // makes a test independent of what ran before; the format test counts on 'x' and 4 for its
        // first row.
        default_fmt_format = 'x';
        default_fmt_size = 4;
    }
    // The monitor is released while the lock is still held, the reverse of the order in SetUp.
    void TearDown() override
    {
        object_unref(OBJECT(mon));
        bzl_unlock();
    }

    // Runs LINE and returns what it printed, line ends as on the wire.
    std::string run(const std::string &line)
    {
        // Drops output left from an earlier call, so the returned text belongs to this line alone.
        g_string_truncate(monitor_hmp_base(mon)->outbuf, 0);
        handle_hmp_command(mon, line.c_str());
        // The taken buffer is freed when the function returns, after the returned std::string has
        // been built as a copy of it.
        g_autofree char *out = monitor_hmp_take_output(mon);
        return out;
    }

    MonitorHMP *mon = nullptr;
};

// Splits at '\n' and also keeps whatever follows the last one: "a\nb\n" gives "a", "b" and "", and
// an empty string gives one empty element. Callers have to drop or skip that tail.
std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(s.substr(start, nl - start));
    }
    out.push_back(s.substr(start));
    return out;
}

// Lets the tables write expected text with plain '\n' while the monitor puts out "\r\n": "a\nb"
// becomes "a\r\nb". Text that already has "\r\n" must not be passed, since it would come out as
// "\r\r\n".
std::string crlf(std::string s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Takes ZDICT and compares it with the JSON text WANT, keys in any order.
void expect_dict(ZDict *zdict, const char *want)
{
    // A typo in a row's JSON ends the process through error_abort, so it cannot pass for a
    // mismatch. Both objects are released below, and the caller must not touch its dictionary
    // after the call.
    ZObject *expected = zobject_from_json(want, &error_abort);
    g_autoptr(GString) got = zobject_to_json(ZOBJECT(zdict));
    EXPECT_TRUE(zobject_is_equal(expected, ZOBJECT(zdict))) << got->str << " vs " << want;
    zobject_unref(expected);
    zobject_unref(zdict);
}

// ---- Argument language -------------------------------------------------------------------

struct ArgRow {
    // Comma-separated "key:type" entries. A trailing '?' makes an entry optional, and a type that
    // starts with '-' is a flag.
    const char *args_type;
    const char *input;
    const char *json;   // the dictionary, or null when parsing fails
    const char *output; // what the parser printed
};

TEST_F(HmpTest, EveryArgumentTypeAndModifier)
{
    // An optional argument that is missing leaves its key out, so the row expects "{}" and not a
    // null value. Both 'M' and 'o' read a bare number in units of 1048576: 2 gives 2097152 and 4
    // gives 4194304, while 'o' also takes suffixes, so "1k" is 1024. For 'i' the value must fit 32
    // unsigned bits: 0xffffffff passes as 4294967295, but -1 has its upper bits set and fails.
    const ArgRow rows[] = {
        // Strings, file and block names, quoted tokens.
        {"a:s", "abc", R"({"a": "abc"})", ""},
        {"a:s", "  \"x y\\n\\\"z\"", R"({"a": "x y\n\"z"})", ""},
        {"a:s", "", nullptr, "t: string expected\n"},
        {"a:F", "", nullptr, "t: filename expected\n"},
        {"a:B", "", nullptr, "t: block device name expected\n"},
        {"a:s?", "", "{}", ""},
        {"a:s,b:s?", "one", R"({"a": "one"})", ""},
        {"a:s", "\"open", nullptr, "t: string expected\n"},
        {"a:s", "\"bad\\t\"", nullptr, "t: string expected\n"},
        {"a:s", "\"trailing\\", nullptr, "t: string expected\n"},
        {"a:S", "  rest of  line ", R"({"a": "rest of  line "})", ""},
        {"a:S", "", nullptr, "t: string expected\n"},
        {"a:S?", "", "{}", ""},
        {"a:s", "one two", nullptr, "t: extraneous characters at the end of line\n"},
        // Integers and the 32-bit bound.
        {"a:i", "0xffffffff", R"({"a": 4294967295})", ""},
        {"a:i", "0x100000000", nullptr, "'t' has failed: integer is for 32-bit values\n"},
        {"a:i", "-1", nullptr, "'t' has failed: integer is for 32-bit values\n"},
        {"a:l", "-1", R"({"a": -1})", ""},
        {"a:l", "1+2 3", nullptr, "t: extraneous characters at the end of line\n"},
        {"a:i?", "", "{}", ""},
        {"a:M", "2", R"({"a": 2097152})", ""},
        {"a:M", "-2", nullptr, "enter a positive value\n"},
        // "." takes a value only after a dot.
        {"a:i,b:i.", "0x70.5", R"({"a": 112, "b": 5})", ""},
        {"a:i,b:i.", "0x70", R"({"a": 112})", ""},
        // Sizes.
        {"a:o", "4", R"({"a": 4194304})", ""},
        {"a:o", "1k", R"({"a": 1024})", ""},
        {"a:o", "-1", nullptr, "invalid size\n"},
        {"a:o", "x", nullptr, "invalid size\n"},
        // Times and their units.
        {"a:T", "1.5", R"({"a": 1.5})", ""},
        {"a:T", "250ms", R"({"a": 0.25})", ""},
        {"a:T", "5us", R"({"a": 5e-06})", ""},
        {"a:T", "3ns", R"({"a": 3e-09})", ""},
        {"a:T", "x", nullptr, "Number expected\n"},
        {"a:T", "inf", nullptr, "Bad number\n"},
        {"a:T", "nan", nullptr, "Bad number\n"},
        {"a:T", "2s", nullptr, "Unknown unit suffix\n"},
        {"a:T", "2msx", nullptr, "Unknown unit suffix\n"},
        // Booleans.
        {"a:b", "on", R"({"a": true})", ""},
        {"a:b", "off", R"({"a": false})", ""},
        {"a:b", "yes", nullptr, "Expected 'on' or 'off'\n"},
        {"a:b", "onn", nullptr, "Expected 'on' or 'off'\n"},
        // Flags, in the order of their entries.
        {"d:-d,r:-r,c:-cs,u:s", "-d -r URI", R"({"d": true, "r": true, "u": "URI"})", ""},
        {"d:-d,r:-r,c:-cs,u:s", "-r URI", R"({"r": true, "u": "URI"})", ""},
        {"d:-d,r:-r,c:-cs,u:s", "-r -d URI", nullptr, "t: unsupported option -d\n"},
        {"d:-d,r:-r,c:-cs,u:s", "-x URI", nullptr, "t: unsupported option -x\n"},
        {"d:-d,r:-r,c:-cs,u:s", "-c cpr URI", R"({"c": "cpr", "u": "URI"})", ""},
        {"d:-d,r:-r,c:-cs,u:s", "-c", nullptr, "t: value expected for -c\n"},
        {"f:F,g:-fs,d:s?", "file -f png dev", R"({"f": "file", "g": "png", "d": "dev"})", ""},
        // A flag with a value left for a later flag: the value letter goes too.
        {"g:-fs,h:-h,d:s?", "-h dev", R"({"h": true, "d": "dev"})", ""},
        {"g:-fs,h:-h,d:s?", "dev", R"({"d": "dev"})", ""},
        // Unknown letters and option groups without a free form.
        {"a:z", "1", nullptr, "t: unknown type 'z'\n"},
        {"chardev:O", "null", nullptr, "t: unknown type 'O'\n"},
    };
    for (const ArgRow &row : rows) {
        SCOPED_TRACE(std::string(row.args_type) + " <- '" + row.input + "'");
        // A command built on the spot, so the argument language is tested apart from the real
        // tables. Its name "t" is what appears in the messages.
        HMPCommand cmd = {.name = "t", .args_type = row.args_type};
        // These rows call the parser directly and not through run(), so the output buffer has to
        // be emptied here for each row.
        g_string_truncate(monitor_hmp_base(mon)->outbuf, 0);
        // The parser takes the address of the pointer and may move it, so it works on a copy and
        // the row stays as written.
        const char *p = row.input;
        ZDict *zdict = hmp_parse_arguments(mon, &p, &cmd);
        g_autofree char *out = monitor_hmp_take_output(mon);
        // Checked before the branch on json, so a row that parses well must also have printed
        // nothing.
        EXPECT_EQ(std::string(out), crlf(row.output));
        if (!row.json) {
            EXPECT_EQ(zdict, nullptr);
            continue;
        }
        // Has to stop the test here, because expect_dict() releases and compares the dictionary
        // without a null check.
        ASSERT_NE(zdict, nullptr);
        expect_dict(zdict, row.json);
    }
}

TEST_F(HmpTest, MigrateFlagsInTheirOrder)
{
    // The table's own row: flags are taken only in the order of its entries.
    const HMPCommand *migrate = nullptr;
    // The table ends with a row whose name is null. The loop runs on after a match, which does no
    // harm because TablesHoldEveryRowInSortedOrder requires names to be strictly ascending and so
    // unique.
    for (HMPCommand *cmd = hmp_cmds; cmd->name; cmd++) {
        if (!strcmp(cmd->name, "migrate")) {
            migrate = cmd;
        }
    }
    ASSERT_NE(migrate, nullptr);
    // The entry for -d stands before the one for -r. Once -r has been taken the parser is past the
    // entry for -d, so the later -d counts as an unsupported option.
    const char *p = "-r -d URI";
    EXPECT_EQ(hmp_parse_arguments(mon, &p, migrate), nullptr);
    g_autofree char *out = monitor_hmp_take_output(mon);
    EXPECT_STREQ(out, "migrate: unsupported option -d\r\n");
    // The same flags in table order are accepted. The word after -c is that flag's value and lands
    // under "uri-cpr", separate from the address under "uri".
    p = "-d -r -c cpr URI";
    ZDict *zdict = hmp_parse_arguments(mon, &p, migrate);
    ASSERT_NE(zdict, nullptr);
    expect_dict(zdict, R"({"detach": true, "resume": true, "uri-cpr": "cpr", "uri": "URI"})");
    // The parsed flags reach the handler, which refuses an unknown scheme.
    EXPECT_EQ(run("migrate -d gopher:x"), "Error: unknown migration protocol: gopher:x\r\n");
}

struct FormatRow {
    const char *input;
    const char *json;
    // Compared with the globals default_fmt_format and default_fmt_size, which the parser updates
    // as it goes.
    int next_format; // the remembered defaults afterwards
    int next_size;
};

TEST_F(HmpTest, MemoryFormatsAndRememberedDefaults)
{
    // Each row starts from the defaults the row before left.
    const FormatRow rows[] = {
        {"", R"({"count": 1, "format": 120, "size": 4})", 'x', 4},
        {"/4xb", R"({"count": 4, "format": 120, "size": 1})", 'x', 1},
        {"", R"({"count": 1, "format": 120, "size": 1})", 'x', 1},
        {"/i", R"({"count": 1, "format": 105, "size": -1})", 'i', 1},
        {"", R"({"count": 1, "format": 105, "size": -1})", 'i', 1},
        {"/3d", R"({"count": 3, "format": 100, "size": 1})", 'd', 1},
        {"/2whgbL", R"({"count": 2, "format": 100, "size": 8})", 'd', 8},
        {"/xo", R"({"count": 1, "format": 111, "size": 8})", 'o', 8},
        {"/10c", R"({"count": 10, "format": 99, "size": 8})", 'c', 8},
        {"/99999999999999999999u", R"({"count": 2147483647, "format": 117, "size": 8})", 'u', 8},
    };
    for (const FormatRow &row : rows) {
        SCOPED_TRACE(row.input);
        HMPCommand cmd = {.name = "x", .args_type = "fmt:/"};
        const char *p = row.input;
        ZDict *zdict = hmp_parse_arguments(mon, &p, &cmd);
        // Stops the whole loop on a failure, since the rows after it start from defaults this row
        // would have set.
        ASSERT_NE(zdict, nullptr);
        expect_dict(zdict, row.json);
        // Checks the state left behind as well as the dictionary, because an entry can report one
        // size and remember another, as the "/i" row does.
        EXPECT_EQ(default_fmt_format, row.next_format);
        EXPECT_EQ(default_fmt_size, row.next_size);
    }
    HMPCommand cmd = {.name = "x", .args_type = "fmt:/"};
    // 'q' is neither a format nor a size letter. The parse has to fail as a whole and not return
    // the count 4 that came before it.
    const char *p = "/4q";
    EXPECT_EQ(hmp_parse_arguments(mon, &p, &cmd), nullptr);
    g_autofree char *out = monitor_hmp_take_output(mon);
    EXPECT_EQ(std::string(out), "invalid char in format: 'q'\r\n");
}

// ---- Expressions -----------------------------------------------------------------------------

struct ExprRow {
    // A complete command line for run(). The lookup test further down uses the same struct for
    // lines that are not expressions.
    const char *line;
    const char *output;
};

TEST_F(HmpTest, Expressions)
{
    // '|' binds tighter than '+', unlike in C: "2|1+1" is (2|1)+1 = 4, where C gives 2.
    // Subtraction groups from the left, 10-4-3 = 3, and division truncates toward zero, -7/2 = -3.
    // Arithmetic wraps at 64 bits, so 9223372036854775807*2 prints -2. The smallest value divided
    // by -1 has no 64-bit result and would trap on some processors, so the rows pin the answers
    // the evaluator gives: the value itself for '/' and 0 for '%'.
    const ExprRow rows[] = {
        {"p 1", "0x1\n"},
        {"p/d 1+2*3", "7\n"},
        {"p/d 2|1+1", "4\n"},
        {"p/d (1+2)*3", "9\n"},
        {"p/d 10-4-3", "3\n"},
        {"p/d 7 & 3 ^ 1", "2\n"},
        {"p/d -7/2", "-3\n"},
        {"p/d -7%2", "-1\n"},
        {"p/d ~0", "-1\n"},
        {"p/d +-+5", "-5\n"},
        {"p/d 010", "8\n"},
        {"p/d 0x10", "16\n"},
        {"p/d 'a'", "97\n"},
        {"p/d '\xff'", "-1\n"},
        {"p/d -9223372036854775807-1", "-9223372036854775808\n"},
        {"p/d (-9223372036854775807-1)/-1", "-9223372036854775808\n"},
        {"p/d (-9223372036854775807-1)%-1", "0\n"},
        {"p/d 0xffffffffffffffff", "-1\n"},
        {"p/d 9223372036854775807*2", "-2\n"},
        {"p 10/0", "division by zero\nTry \"help p\" for more information\n"},
        {"p 10%0", "division by zero\nTry \"help p\" for more information\n"},
        {"p 18446744073709551616", "number too large\nTry \"help p\" for more information\n"},
        {"p (1", "')' expected\nTry \"help p\" for more information\n"},
        {"p", "unexpected end of expression\nTry \"help p\" for more information\n"},
        {"p 1+", "unexpected end of expression\nTry \"help p\" for more information\n"},
        {"p 'a", "missing terminating ' character\nTry \"help p\" for more information\n"},
        {"p '", "character constant expected\nTry \"help p\" for more information\n"},
        {"p #", "invalid char '#' in expression\nTry \"help p\" for more information\n"},
        {"p $eax", "unknown register\nTry \"help p\" for more information\n"},
        {"print $pc", "unknown register\nTry \"help print\" for more information\n"},
        {"p 1 2", "print|p: extraneous characters at the end of line\n"
                  "Try \"help p\" for more information\n"},
        {"print /o 8", "010\n"},
        {"print /x -1", "0xffffffffffffffff\n"},
        {"print /u -1", "18446744073709551615\n"},
        {"print /c 10", "'\\n'\n"},
        {"print /c 0x27", "'\\''\n"},
        {"print /c 0x5c", "'\\\\'\n"},
        {"print /c 1", "'\\x01'\n"},
    };
    for (const ExprRow &row : rows) {
        SCOPED_TRACE(row.line);
        // The error rows also pin the hint line, which uses the name as typed: "p $eax" points to
        // "help p" and "print $pc" to "help print".
        EXPECT_EQ(run(row.line), crlf(row.output));
    }
}

// ---- Tables -------------------------------------------------------------------------------------

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept, which also keeps the read
        // of the next character within the string.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        // 'n' and 't' become the control characters; after a backslash other characters stand for
        // themselves, so a doubled backslash yields one.
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Turns a row's target mask into the short label the fixture uses in its last column. Exact masks
// are tried first, then the number of set bits.
std::string target_of(const HMPCommand &cmd)
{
    constexpr uint64_t s390x = UINT64_C(1) << 20;
    constexpr uint64_t x86 = (UINT64_C(1) << 6) | (UINT64_C(1) << 26);
    // An empty mask means the row is not limited to particular targets, written "-" in the
    // fixture.
    if (cmd.arch_bitmask == 0) {
        return "-";
    }
    if (cmd.arch_bitmask == s390x) {
        return "s390x";
    }
    if (cmd.arch_bitmask == x86) {
        return "x86";
    }
    // "mem": i386, riscv32, riscv64, x86_64; "tlb": eleven targets.
    uint64_t mem = x86 | (UINT64_C(1) << 17) | (UINT64_C(1) << 18);
    // The "tlb" label is decided by count alone: a mask with eleven bits set gets it, whichever
    // bits they are. A mask that fits none of the labels comes out as "?".
    return cmd.arch_bitmask == mem ? "mem" : __builtin_popcountll(cmd.arch_bitmask) == 11 ? "tlb"
                                                                                          : "?";
}

// Compares both command tables with the fixture field by field. The fixture lists the main table
// first and then the info table, each in table order, so one running index serves both.
TEST_F(HmpTest, TablesHoldEveryRowInSortedOrder)
{
    std::vector<std::vector<std::string>> expected;
    for (const std::string &line : split_lines(hmp_rows_fixture)) {
        // split_lines() returns an empty element after the final newline, which is no row.
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> f;
        size_t start = 0;
        // Empty fields are kept as empty strings, so a command without parameters still has its
        // full set of columns. The field after the last tab is added behind the loop.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            f.push_back(line.substr(start, tab - start));
        }
        f.push_back(line.substr(start));
        // The columns are table, name, argument types, parameters, help, flags, coroutine mark and
        // target. The comparison below indexes up to f[7], so a short line has to stop the test
        // here.
        ASSERT_EQ(f.size(), 8u) << line;
        expected.push_back(f);
    }
    // 109 rows for the main table and 69 for the info table. Adding or removing a command means
    // changing the fixture and the matching number here; the help test has a count of its own as
    // well.
    ASSERT_EQ(expected.size(), 109u + 69u);

    // Declared outside the table loop so that it carries on from the last main row to the first
    // info row.
    size_t i = 0;
    for (const char *table : {"main", "info"}) {
        HMPCommand *rows = hmp_cmds_for_target(!strcmp(table, "info"));
        const char *prev = "";
        for (HMPCommand *cmd = rows; cmd->name; cmd++, i++) {
            // A table with more rows than the fixture stops here before the index below runs past
            // the end.
            ASSERT_LT(i, expected.size());
            const auto &f = expected[i];
            SCOPED_TRACE(std::string(table) + " " + cmd->name);
            EXPECT_EQ(f[0], table);
            EXPECT_EQ(cmd->name, f[1]);
            EXPECT_EQ(cmd->args_type, unescape(f[2]));
            EXPECT_EQ(cmd->params, unescape(f[3]));
            EXPECT_EQ(cmd->help, unescape(f[4]));
            // A null flags pointer is written "-" in the fixture, so absent flags can be told from
            // an empty string.
            EXPECT_EQ(cmd->flags ? cmd->flags : "-", f[5]);
            EXPECT_EQ(cmd->coroutine ? "coroutine" : "-", f[6]);
            EXPECT_EQ(target_of(*cmd), f[7]);
            // Strictly less, so duplicates fail as well as rows out of order. The completion test
            // relies on this order when it compares a table walk with sorted results.
            EXPECT_LT(strcmp(prev, cmd->name), 0) << "not in byte order after " << prev;
            // Just the row named "info" may lead to a sub-table, and it must have one.
            EXPECT_EQ(cmd->sub_table != nullptr, !strcmp(cmd->name, "info"));
            prev = cmd->name;
        }
    }
    // The running index must have used up the fixture, otherwise rows are missing at the end of
    // the info table.
    EXPECT_EQ(i, expected.size());
}

TEST_F(HmpTest, HelpListsTheAvailableRows)
{
    std::string out = run("help");
    std::vector<std::string> lines = split_lines(out);
    ASSERT_FALSE(lines.empty());
    lines.pop_back(); // after the last line end
    std::string want;
    int count = 0;
    for (HMPCommand *cmd = hmp_cmds; cmd->name; cmd++) {
        // These two rows are not available on the target under test and help leaves them out, so
        // 109 table rows become the 107 counted below.
        if (!strcmp(cmd->name, "dump-skeys") || !strcmp(cmd->name, "migration_mode")) {
            continue;
        }
        // Builds the expected text from the table itself. With empty params two spaces stand
        // before the dashes, as in "info version  -- show the version of ZUVO".
        want += std::string(cmd->name) + " " + cmd->params + " -- " + cmd->help + "\n";
        count++;
    }
    EXPECT_EQ(count, 107);
    EXPECT_EQ(out, crlf(want));

    std::string info = run("help info");
    EXPECT_NE(info.find("info version  -- show the version of ZUVO\r\n"), std::string::npos);
    EXPECT_EQ(info.find("info skeys"), std::string::npos);
    EXPECT_EQ(info.find("info cmma"), std::string::npos);
    // "info" without a subcommand prints the same list as "help info".
    EXPECT_EQ(run("info"), info);
    // The row is named "help|?", with '|' between alternative names, so asking for "?" finds it
    // and prints the name with both.
    EXPECT_EQ(run("help ?"), crlf("help|? [cmd] -- show the help\n"));
    EXPECT_EQ(run("help info version"), crlf("info version  -- show the version of ZUVO\n"));
    EXPECT_EQ(run("help info nosuch"), crlf("unknown command: 'info nosuch'\n"));
    EXPECT_EQ(run("help nosuch"), crlf("unknown command: 'nosuch'\n"));

    std::string log = run("help log");
    // rfind() with position 0 can only match at the start, so this tests the beginning of the text
    // without fixing the list of items that follows.
    EXPECT_EQ(log.rfind("Log items (comma separated):\r\nnone            remove all logs\r\n", 0),
              0u);
    EXPECT_NE(log.find("guest_errors"), std::string::npos);
    EXPECT_NE(log.find("trace:PATTERN   enable trace events\r\n\r\nUse \"log trace:help\" to "
                       "get a list of trace events.\r\n\r\n"),
              std::string::npos);
}

TEST_F(HmpTest, LookupAndUnavailableRows)
{
    // The answers rest on the fixture's state: no CPU, no machine with a device tree and no KVM.
    // "? version" fails because help looks up its first word in the main table, and version is an
    // info subcommand. For "info version x" the error names just the subcommand, while the hint
    // gives the full path. A limit of -5 is refused for its value, whereas 10 passes that check
    // and stops at the accelerator requirement.
    const ExprRow rows[] = {
        {"", ""},
        {"   ", ""},
        {"nosuch 1 2", "unknown command: 'nosuch'\n"},
        {"info nosuch", "unknown command: 'info nosuch'\n"},
        {"info usbhost", "Command \"info usbhost\" is not available.\n"},
        {"info cryptodev", ""},
        {"info via", ""},
        {"info  jit", "Error: JIT information is only available with accel=tcg\n"},
        {"dump-skeys f", "Command 'dump-skeys' not available until machine initialization has "
                         "completed.\n"},
        {"info skeys 0", "Command 'info skeys' not available until machine initialization has "
                         "completed.\n"},
        {"? version", "unknown command: 'version'\n"},
        {"info version", "11.1.90\n"},
        {"info version x", "version: extraneous characters at the end of line\n"
                           "Try \"help info version\" for more information\n"},
        {"sum 0 0", "00000\n"},
        {"x /2x 0", "Can not dump without CPU\n"},
        {"x /i 0", "Can not dump without CPU\n"},
        {"info registers", "No CPU available\n"},
        {"info registers 3", "CPU#3 not available\n"},
        {"gva2gpa 0", "No cpu\n"},
        {"cpu 0", "invalid CPU index\n"},
        {"info name", ""},
        {"info history", ""},
        {"info tpm", "TPM device not supported\n"},
        {"sync-profile", "sync-profile is off\n"},
        {"sync-profile bogus", "Error: invalid parameter 'bogus', expecting 'on', 'off', or "
                               "'reset'\n"},
        {"dumpdtb /nonexistent", "Error: This machine doesn't have an FDT\n"
                                 "(this machine type definitely doesn't use FDT)\n"},
        {"info vcpu_dirty_limit", "Dirty page limit not enabled!\n"},
        {"set_vcpu_dirty_limit -5", "Error: invalid dirty page limit -5\n"},
        {"set_vcpu_dirty_limit 10 0",
         "Error: dirty page limit feature requires KVM with accelerator property "
         "'dirty-ring-size' set'\n"},
        {"cancel_vcpu_dirty_limit",
         "[Please use 'info vcpu_dirty_limit' to query dirty limit for virtual CPU]\n"},
        {"clear", "\033[H\033[2J\033[3J"},
        {"memsave 0 4 f", "No CPU available\n"},
    };
    for (const ExprRow &row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(run(row.line), crlf(row.output));
    }
}

// A row marked as a coroutine command runs in a coroutine of its own with
// the monitor bound to it; the caller's binding is back afterwards.
MonitorHMP *co_seen_monitor;
// Set by co_probe() and examined after run() has returned, together with the monitor seen there.
bool co_seen_in_coroutine;

// Records where it runs and which monitor is current, then prints its "filename" argument. The
// printed name shows that the parsed arguments reach a handler started in a coroutine.
void co_probe(MonitorHMP *mon, const ZDict *zdict)
{
    co_seen_in_coroutine = zuvo_in_coroutine();
    co_seen_monitor = monitor_cur_hmp();
    monitor_hmp_printf(mon, "probe %s\n", zdict_get_str(zdict, "filename"));
}

TEST_F(HmpTest, CoroutineRowsRunInACoroutine)
{
    // The probe stands in for the row's own handler for this test.
    HMPCommand *row = hmp_cmds;
    // Stops at the null name that ends the table, so a missing row is caught by the assertion and
    // not by reading past the end.
    while (row->name && strcmp(row->name, "screendump")) {
        row++;
    }
    ASSERT_NE(row->name, nullptr);
    // The table is shared by the process, so the handler is kept here and put back at the end of
    // the test.
    HMPHandler *own = row->cmd;
    // Registration accepts only a row whose handler is empty. Without this line it would abort
    // with the "no free row" message checked further down.
    row->cmd = nullptr;
    monitor_register_hmp("screendump", false, co_probe);
    EXPECT_EQ(run("screendump shot.ppm"), "probe shot.ppm\r\n");
    EXPECT_TRUE(co_seen_in_coroutine);
    EXPECT_EQ(co_seen_monitor, mon);
    // No monitor was current before run(), so none may be current after it.
    EXPECT_EQ(monitor_cur(), nullptr);
    EXPECT_EQ(run("help screendump"), crlf("screendump filename [-f format] [device [head]] -- "
                                           "save screen from head 'head' of display device "
                                           "'device' in specified format 'format' as image "
                                           "'filename'. Currently only 'png' and 'ppm' formats "
                                           "are supported.\n"));
    // The row now holds co_probe, so registering it again must abort; an unknown name must abort
    // as well. Death tests run the statement in a child process, so this process and its table go
    // on unchanged.
    EXPECT_DEATH(monitor_register_hmp("screendump", false, co_probe), "no free row 'screendump'");
    EXPECT_DEATH(monitor_register_hmp_info_hrt("nosuch", nullptr), "no free row 'nosuch'");
    row->cmd = own;
}

// ---- Completion -------------------------------------------------------------------------------

std::vector<std::string> complete(MonitorHMP *mon, ReadLineState *rs, const char *text)
{
    // The line state keeps its matches between calls, so the count is reset to gather those for
    // this text alone.
    rs->nb_completions = 0;
    monitor_find_completion(mon, text);
    std::vector<std::string> out;
    for (int i = 0; i < rs->nb_completions; i++) {
        // Each match is copied, freed and its slot cleared, so the line state holds no dangling
        // pointers when the next call fills it.
        out.push_back(rs->completions[i]);
        g_free(rs->completions[i]);
        rs->completions[i] = nullptr;
    }
    rs->nb_completions = 0;
    // Matches come in the order they are found, which for file names depends on the directory.
    // Sorting makes the comparison stable, so expected lists have to be in byte order too.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(HmpTest, Completion)
{
    // A second monitor with a line state of its own, since completion leaves its matches in that
    // state. The print and flush callbacks are null because matches are only collected here and
    // not shown.
    MonitorHMP *tmon = MONITOR_HMP(object_new(TYPE_MONITOR_HMP));
    tmon->rs = readline_init(nullptr, nullptr, tmon, monitor_find_completion);
    ReadLineState *rs = tmon->rs;

    std::vector<std::string> items;
    for (HMPCommand *cmd = hmp_info_cmds; cmd->name; cmd++) {
        // The two info rows that are unavailable here must not be offered. The rest, taken in
        // table order, are already sorted.
        if (strcmp(cmd->name, "skeys") && strcmp(cmd->name, "cmma")) {
            items.push_back(cmd->name);
        }
    }
    EXPECT_EQ(complete(tmon, rs, "info "), items);
    EXPECT_EQ(complete(tmon, rs, "help in"), std::vector<std::string>{"info"});
    EXPECT_EQ(complete(tmon, rs, "in"), std::vector<std::string>{"info"});
    EXPECT_EQ(complete(tmon, rs, "help info ver"), std::vector<std::string>{"version"});
    EXPECT_EQ(complete(tmon, rs, "pri"), std::vector<std::string>{"print"});
    EXPECT_EQ(complete(tmon, rs, "watchdog_action p"),
              (std::vector<std::string>{"pause", "poweroff"}));
    EXPECT_EQ(complete(tmon, rs, "watchdog_action ").size(), 7u);
    // "dump-skeys" would match but is unavailable, so nothing is offered.
    EXPECT_EQ(complete(tmon, rs, "dump-s"), std::vector<std::string>{});
    EXPECT_EQ(complete(tmon, rs, "nosuch "), std::vector<std::string>{});
    EXPECT_EQ(complete(tmon, rs, "info \"open"), std::vector<std::string>{});

    // File names, with "/" after directories.
    std::string dir = zuvo_test_tmpdir();
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    FILE *f = fopen((dir + "/seed.bin").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string typed = "logfile " + dir + "/s";
    EXPECT_EQ(complete(tmon, rs, typed.c_str()),
              (std::vector<std::string>{dir + "/seed.bin", dir + "/sub/"}));
    // The index is the length of the part already typed, here the directory plus "/s", hence size
    // + 2. It tells the line editor how much of each match is already on the line.
    EXPECT_EQ(rs->completion_index, int(dir.size() + 2));

    // Trace events, and "on" or "off" after the name.
    std::vector<std::string> events = complete(tmon, rs, "trace-event handle_hmp_");
    EXPECT_EQ(events, std::vector<std::string>{"handle_hmp_command"});
    EXPECT_EQ(complete(tmon, rs, "trace-event handle_hmp_command o"),
              (std::vector<std::string>{"off", "on"}));
    EXPECT_EQ(complete(tmon, rs, "info trace-events handle_hmp_c"),
              std::vector<std::string>{"handle_hmp_command"});

    // Character devices and user objects.
    Chardev *ring = chardev_test_create("ringbuf,id=cring", &error_abort);
    Chardev *null = chardev_test_create("null,id=cnull", &error_abort);
    EXPECT_EQ(complete(tmon, rs, "chardev-remove cn"), std::vector<std::string>{"cnull"});
    // Both device ids begin with 'c', but only the ring buffer can be read with this command, so
    // "cnull" is left out.
    EXPECT_EQ(complete(tmon, rs, "ringbuf_read c"), std::vector<std::string>{"cring"});
    // chardev-add completes driver names, not the ids of existing devices.
    EXPECT_EQ(complete(tmon, rs, "chardev-add ring"), std::vector<std::string>{"ringbuf"});
    // Taking the devices out of the object tree drops their ids, so tests that follow do not find
    // them.
    object_unparent(OBJECT(ring));
    object_unparent(OBJECT(null));
    ASSERT_TRUE(user_creatable_add_from_str("iothread,id=io-compl", &error_abort));
    EXPECT_EQ(complete(tmon, rs, "object_del io-c"), std::vector<std::string>{"io-compl"});
    EXPECT_EQ(complete(tmon, rs, "object_add iothre"), std::vector<std::string>{"iothread"});
    // ObjectModelAndIothreadCommands expects /objects to hold nothing but its own thread, so this
    // one must not stay behind.
    ASSERT_TRUE(user_creatable_del("io-compl", &error_abort));

    object_unref(OBJECT(tmon));
}

// ---- Commands of the landed subsystems -------------------------------------------------------

TEST_F(HmpTest, ObjectModelAndIothreadCommands)
{
    EXPECT_EQ(run("zom-list"), "/\r\n");
    // The commands below build on each other: this object is read, changed, listed and finally
    // deleted, so their order matters.
    EXPECT_EQ(run("object_add iothread,id=io1,aio-max-batch=3"), "");
    std::string iothreads = run("info iothreads");
    // The thread id differs from run to run, so the text before and after it is searched for in
    // two parts.
    EXPECT_NE(iothreads.find("io1:\r\n  thread_id="), std::string::npos) << iothreads;
    EXPECT_NE(iothreads.find("\r\n  poll-max-ns=0\r\n  poll-grow=0\r\n  poll-shrink=0\r\n"
                             "  poll-weight=0\r\n  aio-max-batch=3\r\n"),
              std::string::npos)
        << iothreads;
    EXPECT_EQ(run("zom-get /objects/io1 aio-max-batch"), "3\r\n");
    EXPECT_EQ(run("zom-set /objects/io1 aio-max-batch 9"), "");
    // A bare id finds the same object as its full path.
    EXPECT_EQ(run("zom-get io1 aio-max-batch"), "9\r\n");
    // With -j the value is read as JSON. The lone '{' two lines below is not complete JSON: the
    // command must report an error and leave the property at 11.
    EXPECT_EQ(run("zom-set -j /objects/io1 aio-max-batch 11"), "");
    EXPECT_EQ(run("zom-get /objects/io1 aio-max-batch"), "11\r\n");
    EXPECT_NE(run("zom-set -j /objects/io1 aio-max-batch {").find("Error: "), std::string::npos);
    EXPECT_EQ(run("zom-get /objects/io1 aio-max-batch"), "11\r\n");
    EXPECT_EQ(run("zom-get /nosuch x"), "Error: Device '/nosuch' not found\r\n");
    EXPECT_NE(run("zom-list /objects/io1").find("aio-max-batch (int64)\r\n"),
              std::string::npos);
    // An exact match, so objects that earlier tests in this process put under /objects must be
    // gone by now.
    EXPECT_EQ(run("info zom-tree /objects"), "/objects (container)\r\n  /io1 (iothread)\r\n");
    EXPECT_EQ(run("info zom-tree /nosuch"), "Path '/nosuch' could not be resolved.\r\n");
    EXPECT_EQ(run("object_add iothread,id=io1"),
              "Error: attempt to add duplicate property 'io1' to object (type 'container')\r\n");
    EXPECT_EQ(run("object_del io1"), "");
    // The second deletion finds nothing, which shows that the first one really removed the object.
    EXPECT_EQ(run("object_del io1"), "Error: object 'io1' not found\r\n");
}

TEST_F(HmpTest, TraceEventCommands)
{
    // Trace states belong to the process, so the test begins and ends with the event at state 0.
    EXPECT_EQ(run("info trace-events handle_hmp_command"), "handle_hmp_command : state 0\r\n");
    // The first use warns once about the option it passes.
    EXPECT_EQ(run("trace-event handle_hmp_command on"),
              "warning: the 'ignore-unavailable' property is deprecated and has no effect\r\n");
    // The pattern with '*' matches the event just switched on, so state 1 confirms the change by a
    // second way of naming it.
    EXPECT_EQ(run("info trace-events handle_hmp_comm*"), "handle_hmp_command : state 1\r\n");
    // No warning this time, because it is given once per process. A use of trace-event in an
    // earlier test would take it away from the line above.
    EXPECT_EQ(run("trace-event handle_hmp_command off"), "");
    EXPECT_EQ(run("info trace-events handle_hmp_command"), "handle_hmp_command : state 0\r\n");
    EXPECT_EQ(run("trace-event nosuch_event on"), "unknown event \"nosuch_event\"\r\n");
    EXPECT_EQ(run("trace-event handle_hmp_command maybe"),
              "Expected 'on' or 'off'\r\nTry \"help trace-event\" for more information\r\n");
}

TEST_F(HmpTest, LogCommands)
{
    std::string path = zuvo_test_tmpdir() + "/hmp.log";
    EXPECT_EQ(run("logfile " + path), "");
    EXPECT_EQ(run("log guest_errors,unimp"), "");
    EXPECT_TRUE(zuvo_loglevel_mask(LOG_GUEST_ERROR));
    EXPECT_TRUE(zuvo_loglevel_mask(LOG_UNIMP));
    // Written while the item is enabled. Turning the log off below must not lose it, which the
    // read of the file checks.
    zuvo_log_mask(LOG_GUEST_ERROR, "guest error line\n");
    EXPECT_EQ(run("log none"), "");
    EXPECT_FALSE(zuvo_loglevel_mask(LOG_GUEST_ERROR));
    EXPECT_NE(chardev_test_slurp(path).find("guest error line\n"), std::string::npos);
    // An unknown item is answered with the list of items, the same opening that "help log" prints.
    std::string help = run("log nosuch");
    EXPECT_EQ(help.rfind("Log items (comma separated):\r\n", 0), 0u);
    EXPECT_EQ(run("logfile"), "logfile: filename expected\r\n"
                              "Try \"help logfile\" for more information\r\n");
}

TEST_F(HmpTest, CharacterDeviceCommands)
{
    // The size of 64 bytes matches the read of 64 further down, which therefore returns the whole
    // content at once.
    EXPECT_EQ(run("chardev-add ringbuf,id=r1,size=64"), "");
    EXPECT_EQ(run("chardev-add ringbuf,id=r1"), "Error: attempt to add duplicate property 'r1' "
                                                "to object (type 'container')\r\n");
    EXPECT_NE(run("info chardev").find("r1: filename=ringbuf\r\n"), std::string::npos);
    // After C++ unescaping the line holds two backslashes inside quotes. The monitor's string
    // parser reduces them to one, so three bytes reach the ring: 'a', a backslash and 'b'.
    EXPECT_EQ(run("ringbuf_write r1 \"a\\\\b\""), "");
    ASSERT_TRUE(zuvo_chr_find("r1"));
    // These bytes go to the device directly, to have control characters in the ring that were not
    // typed on a command line.
    const uint8_t ctl[] = {1, '\t', 0x7f, '\n'};
    zuvo_chr_write_all(zuvo_chr_find("r1"), ctl, sizeof(ctl));
    EXPECT_EQ(run("ringbuf_read r1 64"), "a\\\\b\\u0001\t\\u007F\r\n\r\n");
    EXPECT_EQ(run("ringbuf_read r1 0"), "Error: size must be greater than zero\r\n");
    EXPECT_EQ(run("chardev-add bogus,id=r2"), "Error: 'bogus' is not a valid char driver name\r\n");
    EXPECT_EQ(run("chardev-change r1 ringbuf,id=r1"), "Error: Unexpected 'id' parameter\r\n");
    EXPECT_EQ(run("chardev-send-break r1"), "");
    EXPECT_EQ(run("chardev-remove r1"), "");
    EXPECT_EQ(run("chardev-remove r1"), "Error: Chardev 'r1' not found\r\n");
}

TEST_F(HmpTest, MonitorOnAMultiplexedDevice)
{
    // "mon:" puts a human monitor on the multiplexer, beside the port.
    Chardev *mux = zuvo_chr_new_mux_mon("serial0", "mon:null", nullptr);
    ASSERT_NE(mux, nullptr);
    EXPECT_NE(zuvo_chr_find("serial0-base"), nullptr);
    std::string devices = run("info chardev");
    EXPECT_NE(devices.find("serial0: filename=mux\r\nserial0-base: filename=null\r\n"),
              std::string::npos)
        << devices;
    std::string tree = run("info zom-tree /objects");
    EXPECT_NE(tree.find("(monitor-hmp)"), std::string::npos) << tree;
    Error *err = nullptr;
    // The refusal leaves the monitor in place, so it remains under /objects for the tests that run
    // later in this process.
    EXPECT_FALSE(user_creatable_del("compat_monitor0", &err));
    EXPECT_STREQ(error_get_pretty(err), "Deleting HMP monitors is not supported");
    error_free(err);
}

// ---- On a device ------------------------------------------------------------------------------

// What the monitor wrote to the ring buffer CHR since the last call.
std::string drain_ring(Chardev *chr)
{
    std::string out;
    Error *err = nullptr;
    // Turns the main loop before each read, so output still waiting to be written gets into the
    // ring. The loop ends with the first read that brings nothing.
    for (;;) {
        main_loop_wait(true);
        // Reads at most 4096 bytes at a time, so longer output takes several rounds and is joined
        // in out.
        char *data = zmp_ringbuf_read(chr->label, 4096, false, DATA_FORMAT_UTF8, &err);
        EXPECT_EQ(err, nullptr);
        bool empty = !*data;
        out += data;
        g_free(data);
        if (empty) {
            return out;
        }
    }
}

// Types TEXT byte by byte, letting the main loop run while the monitor is
// suspended (a command running, a prompt pending).
void type_into(Chardev *chr, Monitor *mon, const std::string &text)
{
    for (char c : text) {
        // Input sent during a suspension might not be handled as typed, so the main loop runs
        // until the count is back to zero. The limit of 1000 turns keeps a monitor that never
        // resumes from hanging the test.
        for (int i = 0; i < 1000 && zatomic_read(&mon->suspend_cnt); i++) {
            main_loop_wait(true);
        }
        zuvo_chr_be_write(chr, reinterpret_cast<const uint8_t *>(&c), 1);
    }
    // The last byte is often the Enter that starts a command. These extra turns let the command
    // finish and the prompt come back before the caller looks at the output.
    for (int i = 0; i < 10; i++) {
        main_loop_wait(true);
    }
}

std::string without_echo(const std::string &s)
{
    // The output after the line editor's last redraw of the typed line.
    size_t pos = s.rfind("\033[K\r\n");
    // The marker is ESC, '[', 'K', CR and LF, five bytes, hence the 5. Searching from the end
    // skips the redraws made for each typed key. Text without the marker is returned whole.
    return pos == std::string::npos ? s : s.substr(pos + 5);
}

TEST_F(HmpTest, LineEditorGlueOnADevice)
{
    // The ring is large enough to keep the echo and the redraws for every key between two drains;
    // a smaller one would overwrite its oldest bytes.
    Chardev *ring = chardev_test_create("ringbuf,id=hring,size=65536", &error_abort);
    ASSERT_TRUE(monitor_new_hmp("hmon", "hring", true, &error_abort));
    Object *obj = object_resolve_path_component(object_get_objects_root(), "hmon");
    MonitorHMP *hmon = MONITOR_HMP(obj);
    // type_into() needs the base object, where the suspend count lives.
    Monitor *base = monitor_hmp_base(hmon);
    // The ring opens as the monitor attaches: banner, then a fresh prompt.
    EXPECT_EQ(drain_ring(ring), crlf("ZUVO 11.1.90 monitor - type 'help' for more information\n") +
                                    "(zuvo) ");

    type_into(ring, base, "info version\r");
    EXPECT_EQ(without_echo(drain_ring(ring)), "11.1.90\r\n(zuvo) ");

    // Secrets neither enter the history nor come back with the arrow keys.
    type_into(ring, base, "set_password vnc Secret1\r");
    type_into(ring, base, "object_add secret,id=hs,data=Secret2\r");
    // Discards the echo of the two secret lines, so that the next drain starts with the output of
    // "info history".
    drain_ring(ring);
    ReadLineState *lrs = monitor_hmp_readline(hmon);
    // The whole array is searched and not just the string in it, because remains of a longer line
    // can lie behind the terminating zero.
    EXPECT_EQ(memmem(lrs->cmd_buf, sizeof(lrs->cmd_buf), "Secret", 6), nullptr);
    EXPECT_EQ(memmem(lrs->last_cmd_buf, sizeof(lrs->last_cmd_buf), "Secret", 6), nullptr);
    // Four lines have been typed by now, counting this one, and two appear. The command lists
    // itself, so its line enters the history before it runs.
    type_into(ring, base, "info history\r");
    EXPECT_EQ(without_echo(drain_ring(ring)),
              "0: 'info version'\r\n1: 'info history'\r\n(zuvo) ");
    // The first arrow brings back "info history" and the second "info version". The single arrow
    // after that has nothing older to go to and leaves the line as it is.
    type_into(ring, base, "\033[A\033[A");
    EXPECT_STREQ(monitor_hmp_readline(hmon)->cmd_buf, "info version");
    type_into(ring, base, "\033[A");
    EXPECT_STREQ(monitor_hmp_readline(hmon)->cmd_buf, "info version");
    // Control-U clears the recalled line; otherwise the password typed below would be added to it.
    type_into(ring, base, "\025");
    drain_ring(ring);

    // A password line: the prompt, stars for the echo, the line to the
    // callback, nothing in the history.
    static std::string password;
    ASSERT_EQ(monitor_hmp_read_password(
                  hmon, [](void *, const char *str, void *) { password = str; }, nullptr),
              0);
    type_into(ring, base, "pw\r");
    std::string shown = drain_ring(ring);
    EXPECT_EQ(password, "pw");
    EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("**"), std::string::npos) << shown;
    // The history holds entries 0 and 1 from above. A null at index 2 shows that the password line
    // added no third.
    EXPECT_EQ(readline_get_history(monitor_hmp_readline(hmon), 2), nullptr);
    // Nothing of the password stays in the line editor's buffers.
    ReadLineState *rs = monitor_hmp_readline(hmon);
    EXPECT_EQ(memmem(rs->cmd_buf, sizeof(rs->cmd_buf), "pw", 2), nullptr);
    EXPECT_EQ(memmem(rs->last_cmd_buf, sizeof(rs->last_cmd_buf), "pw", 2), nullptr);
    // The callback only stores the text and does not restart command input, so the test returns to
    // the normal prompt itself.
    monitor_hmp_read_command(hmon, true);
    EXPECT_EQ(drain_ring(ring), "(zuvo) ");

    // Focus moves away: a line end, then output waits until it comes back.
    zuvo_chr_be_event(ring, CHR_EVENT_MUX_OUT);
    EXPECT_EQ(drain_ring(ring), "\r\n");
    // Printed while the focus is elsewhere: the ring stays empty, and the text appears ahead of
    // the new prompt once the focus returns.
    monitor_hmp_printf(hmon, "held\n");
    EXPECT_EQ(drain_ring(ring), "");
    zuvo_chr_be_event(ring, CHR_EVENT_MUX_IN);
    EXPECT_EQ(drain_ring(ring), "held\r\n(zuvo) ");
}

TEST_F(HmpTest, WholeLinesWithoutLineEditor)
{
    Chardev *ring = chardev_test_create("ringbuf,id=lring,size=4096", &error_abort);
    // The false argument selects operation without a line editor. The banner still comes, but
    // neither a prompt nor an echo follows, so the outputs below can be compared as they are.
    ASSERT_TRUE(monitor_new_hmp("lmon", "lring", false, &error_abort));
    MonitorHMP *lmon = MONITOR_HMP(
        object_resolve_path_component(object_get_objects_root(), "lmon"));
    EXPECT_EQ(drain_ring(ring), crlf("ZUVO 11.1.90 monitor - type 'help' for more information\n"));
    // sizeof counts the terminating zero, and that byte is sent too: in this mode it marks the end
    // of a line.
    const char line[] = "info version";
    zuvo_chr_be_write(ring, reinterpret_cast<const uint8_t *>(line), sizeof(line));
    EXPECT_EQ(drain_ring(ring), "11.1.90\r\n");
    // Three bytes without a final zero are not a complete line, so the input is rejected and not
    // run.
    zuvo_chr_be_write(ring, reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(drain_ring(ring), "corrupted command\r\n");
    // Without a line editor the echo cannot be hidden, so the request is refused with a message.
    // The null callback is not reached.
    EXPECT_EQ(monitor_hmp_read_password(lmon, nullptr, nullptr), -ENOTTY);
    EXPECT_EQ(drain_ring(ring), "terminal does not support password prompting\r\n");
    EXPECT_EQ(run("info history"), "");
}

TEST_F(HmpTest, SyncProfileWithAContendedMutex)
{
    EXPECT_EQ(run("sync-profile on"), "");
    EXPECT_EQ(run("sync-profile"), "sync-profile is on\r\n");
    static ZuvoMutex lock;
    zuvo_mutex_init(&lock);
    // This thread holds the mutex before the other one starts, so the other is bound to wait for
    // it.
    zuvo_mutex_lock(&lock);
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        zuvo_mutex_lock(&lock);
        zuvo_mutex_unlock(&lock);
    });
    // The flag only says that the thread is running, not that it already waits on the mutex. The
    // 20 ms sleep that follows gives it time to get there, so that there is a wait to measure.
    while (!started) {
        g_usleep(1000);
    }
    g_usleep(20000);
    zuvo_mutex_unlock(&lock);
    // Joined before profiling is switched off, so the thread's whole wait falls within the
    // measured period.
    waiter.join();
    EXPECT_EQ(run("sync-profile off"), "");
    std::string report = run("info sync-profile -n 5");
    EXPECT_EQ(report.rfind("Type               Object  Call site", 0), 0u) << report;
    EXPECT_NE(report.find("mutex"), std::string::npos) << report;
    // The call site is reported with its file name, so the contended lock in this test can be
    // found in the report. After the reset the same name must be gone.
    EXPECT_NE(report.find("hmp-test.cc:"), std::string::npos) << report;
    EXPECT_EQ(run("sync-profile reset"), "");
    std::string after = run("info sync-profile");
    EXPECT_EQ(after.find("hmp-test.cc:"), std::string::npos) << after;
}

// ---- Secrets ---------------------------------------------------------------------------------

TEST_F(HmpTest, SecretsStayOutOfHistoryAndTrace)
{
    // Only the secret value is replaced where the line can be taken apart. A doubled comma belongs
    // to the value, so "data=a,,b" is hidden as a whole and ",id=s1" stays. The JSON form is
    // replaced entirely, and set_password without arguments still gets the stars.
    const struct {
        const char *line;
        bool secret;
        const char *traced;
    } rows[] = {
        {"object_add secret,id=s0,data=P", true, "object_add secret,id=s0,data=***"},
        {"object_add zom-type=secret,data=a,,b,id=s1", true, "object_add zom-type=secret,data=***,id=s1"},
        {"object_add {\"zom-type\":\"secret\",\"data\":\"P\"}", true, "object_add ***"},
        {"set_password vnc P -d d0", true, "set_password vnc *** -d d0"},
        {"set_password", true, "set_password ***"},
        {"object_add iothread,id=io9", false, "object_add iothread,id=io9"},
        {"info history", false, "info history"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        // The text is returned for harmless lines too, unchanged, and must be freed in either
        // case.
        char *traced = nullptr;
        EXPECT_EQ(hmp_line_is_secret(row.line, &traced), row.secret);
        EXPECT_STREQ(traced, row.traced);
        g_free(traced);
    }
}

} // namespace

namespace
{

// A test provider in the slot of "kvm": a result for the vm target whose
// schema has every unit form "info stats" prints, and a note of each call.
int test_provider_vcpu_calls;

// Puts one named statistic at the front of the list. The list then owns both the copied name and
// the value, so a value may be used in one entry only.
void test_stat(StatsList **list, const char *name, StatsValue *value)
{
    Stats *st = g_new0(Stats, 1);
    st->name = g_strdup(name);
    st->value = value;
    zapi_list_prepend(list, st);
}

// Wraps a number in a newly allocated value, ready to be handed to test_stat().
StatsValue *number(uint64_t v)
{
    StatsValue *value = g_new0(StatsValue, 1);
    value->type = ZTYPE_ZNUM;
    value->u.scalar = v;
    return value;
}

void test_provider_stats(StatsResultList **result, StatsTarget target, strList *, strList *,
                         Error **)
{
    // The entry added here would show up in the output if the provider were called for vCPUs.
    // Together with the counter it gives the test two ways to notice a wrong call.
    if (target == STATS_TARGET_VCPU) {
        test_provider_vcpu_calls++;
        add_stats_entry(result, STATS_PROVIDER_KVM, "/every/vcpu", nullptr);
        return;
    }
    if (target != STATS_TARGET_VM) {
        return;
    }
    StatsList *stats = nullptr;
    StatsValue *hist = g_new0(StatsValue, 1);
    hist->type = ZTYPE_ZLIST;
    // Prepending 2 and then 1 gives the list 1, 2, printed as "[1]=1 [2]=2".
    zapi_list_prepend(&hist->u.list, uint64_t(2));
    zapi_list_prepend(&hist->u.list, uint64_t(1));
    StatsValue *flag = g_new0(StatsValue, 1);
    flag->type = ZTYPE_ZBOOL;
    flag->u.boolean = true;
    // Prepended: the list reads as the schema below.
    test_stat(&stats, "odd-bytes", number(9));
    test_stat(&stats, "scaled", number(7));
    test_stat(&stats, "hist", hist);
    test_stat(&stats, "flag", flag);
    test_stat(&stats, "mem", number(3));
    test_stat(&stats, "wait", number(5));
    // The null path marks statistics that belong to the machine as a whole and not to one object.
    add_stats_entry(result, STATS_PROVIDER_KVM, nullptr, stats);
}

void test_provider_schemas(StatsSchemaList **result, Error **)
{
    // Base and exponent give the scale: 2^20 bytes prints as MiB and 10^-9 seconds as ns. Where no
    // short name exists the factor is written out, as in "* 10^4 bytes". Where has_unit is false
    // the unit field is only a filler.
    const struct {
        const char *name;
        StatsType type;
        bool has_unit;
        StatsUnit unit;
        int8_t base;
        int16_t exponent;
        uint32_t bucket_size;
    } rows[] = {
        {"odd-bytes", STATS_TYPE_CUMULATIVE, true, STATS_UNIT_BYTES, 10, 4, 0},
        {"scaled", STATS_TYPE_PEAK, false, STATS_UNIT_BYTES, 10, 2, 0},
        {"hist", STATS_TYPE_LINEAR_HISTOGRAM, false, STATS_UNIT_BYTES, 0, 0, 4},
        {"flag", STATS_TYPE_INSTANT, true, STATS_UNIT_BOOLEAN, 0, 0, 0},
        {"mem", STATS_TYPE_INSTANT, true, STATS_UNIT_BYTES, 2, 20, 0},
        {"wait", STATS_TYPE_CUMULATIVE, true, STATS_UNIT_SECONDS, 10, -9, 0},
    };
    StatsSchemaValueList *values = nullptr;
    for (const auto &r : rows) {
        StatsSchemaValue *v = g_new0(StatsSchemaValue, 1);
        // The name is copied because the schema list is made of heap memory, and a pointer to a
        // literal could not be freed with it.
        v->name = g_strdup(r.name);
        v->type = r.type;
        v->has_unit = r.has_unit;
        v->unit = r.unit;
        // A zero in the table stands for "not given", so the base is marked present only when it
        // is nonzero; the bucket size is handled the same way.
        v->has_base = r.base != 0;
        v->base = r.base;
        v->exponent = r.exponent;
        v->has_bucket_size = r.bucket_size != 0;
        v->bucket_size = r.bucket_size;
        // Prepending reverses the table, so "wait" comes first. The statistics are built in the
        // same reversed way, which keeps names and schema entries in step.
        zapi_list_prepend(&values, v);
    }
    add_stats_schema(result, STATS_PROVIDER_KVM, STATS_TARGET_VM, values);
}

TEST_F(HmpTest, InfoStatsPrintsEveryUnitFormAndNoVcpuWithoutACpu)
{
    // Callbacks stay registered for the life of the process, so a repeated run of this test must
    // not add them a second time.
    static bool registered;
    if (!registered) {
        add_stats_callbacks(STATS_PROVIDER_KVM, test_provider_stats, test_provider_schemas);
        registered = true;
    }
    EXPECT_EQ(run("info stats vm * kvm"),
              "    wait (cumulative, ns): 5\r\n"
              "    mem (instant, MiB): 3\r\n"
              "    flag (instant, boolean): yes\r\n"
              "    hist (linear-histogram, bucket size=4): [1]=1 [2]=2 \r\n"
              "    scaled (peak, * 10^2): 7\r\n"
              "    odd-bytes (cumulative, * 10^4 bytes): 9\r\n");
    // Only the beginning is checked: with a list of names the output still has to open with
    // "wait".
    EXPECT_EQ(run("info stats vm wait,mem kvm").rfind("    wait (cumulative, ns): 5\r\n", 0), 0u);
    // No current CPU (a machine without CPUs): the vCPU filter is empty, so
    // nothing is selected and the provider is not asked.
    test_provider_vcpu_calls = 0;
    EXPECT_EQ(run("info stats vcpu"), "");
    // Empty output alone could also come from a provider that was asked and whose result was
    // dropped. The counter rules that out.
    EXPECT_EQ(test_provider_vcpu_calls, 0);
}

} // namespace
