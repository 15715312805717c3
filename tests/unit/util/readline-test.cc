// Line editor driven by key sequences: editing keys and escape sequences,
// history, completion, password mode and the terminal output.
#include "util/osdep.h"
#include "util/readline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line editor whose callbacks record what it does. The editor holds this object's address as its
// opaque pointer, so a Term must stay where it was constructed.
struct Term {
    ReadLineState *rs = nullptr;
    std::string out;
    std::vector<std::string> lines;
    std::vector<std::string> candidates;
    std::string completed_text;
    int completion_index = 0;
    int flushes = 0;

    static void G_GNUC_PRINTF(2, 3) print(void *opaque, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        char *s = g_strdup_vprintf(fmt, ap);
        va_end(ap);
        static_cast<Term *>(opaque)->out += s;
        g_free(s);
    }
    static void flush(void *opaque) { static_cast<Term *>(opaque)->flushes++; }
    // Runs while the Tab byte is being handled. The index tells the editor how many characters of
    // a candidate are already typed: 2 for "registers" after "info re", so only the rest is
    // inserted.
    static void complete(void *opaque, const char *cmdline)
    {
        Term *t = static_cast<Term *>(opaque);
        t->completed_text = cmdline;
        for (const std::string &c : t->candidates) {
            readline_add_completion(t->rs, c.c_str());
        }
        readline_set_completion_index(t->rs, t->completion_index);
    }
    // Starts the next line itself, with password mode off, and registers itself again. It does not
    // show the prompt, which is why the output after Enter is just a newline.
    static void on_line(void *opaque, const char *str, void *readline_opaque)
    {
        Term *t = static_cast<Term *>(opaque);
        EXPECT_EQ(readline_opaque, t);
        t->lines.push_back(str);
        readline_start(t->rs, "> ", 0, on_line, t);
    }

    Term()
    {
        rs = readline_init(print, flush, this, complete);
        readline_start(rs, "> ", 0, on_line, this);
        readline_show_prompt(rs);
        // Drops the first prompt, so that expected output begins with the first key.
        out.clear();
    }
    ~Term() { readline_free(rs); }

    void keys(const std::string &s)
    {
        // Unsigned, so that bytes such as 0x9b arrive as 155 and not as a negative number.
        for (unsigned char c : s) {
            readline_handle_byte(rs, c);
        }
    }
    std::string line() const { return std::string(rs->cmd_buf, rs->cmd_buf_size); }
    int cursor() const { return rs->cmd_buf_index; }
};

TEST(Readline, EditingKeys)
{
    // The cursor is checked as well as the text. In the Ctrl-U case two left moves take it from 7
    // to 5, the five characters before it go, and "ef" remains with the cursor at 0. A literal is
    // split after \x9b where the next character would otherwise be read as another hex digit.
    struct Case {
        const char *keys;
        const char *line;
        int cursor;
    } cases[] = {
        {"hello", "hello", 5},
        {"hello\x01X", "Xhello", 1},                 // Ctrl-A
        {"hello\x01\x05X", "helloX", 6},             // Ctrl-E
        {"hello\x08", "hell", 4},                    // backspace
        {"hello\x7f\x7f", "hel", 3},                 // DEL
        {"hello\x01\x04", "ello", 0},                // Ctrl-D
        {"hello\x04", "hello", 5},                   // Ctrl-D at the end
        {"hello\x01\x08", "hello", 0},               // backspace at the start
        {"abc def\x1b[D\x1b[D\x15", "ef", 0},        // Ctrl-U
        {"info  registers  \x17", "info  ", 6},      // Ctrl-W
        {"info  registers\x17\x17", "", 0},
        {"ab\x1b[DX", "aXb", 2},                     // left
        {"ab\x01\x1b[C\x1b[CX", "abX", 3},          // right, past the end is held
        {"ab\x1b[C\x1b[CX", "abX", 3},
        {"abc\x1b[1~X", "Xabc", 1},                  // ESC [ 1 ~
        {"abc\x01\x1b[3~", "bc", 0},                 // ESC [ 3 ~
        {"abc\x01\x1b[4~X", "abcX", 4},              // ESC [ 4 ~
        {"abc\x1bOHX", "Xabc", 1},                   // ESC O H
        {"abc\x01\x1bOFX", "abcX", 4},               // ESC O F
        {"abc\x9b" "DX", "abXc", 3},                  // single-byte CSI
        {"abc\x9b" "3~", "abc", 3},
        {"ab\x1bxc", "abc", 3},                      // unknown escape ends
        {"ab\x1b[99999999999999~c", "abc", 3},       // long parameter
        {"a\x02\x03\x06\x07\x0b\x0f b", "a b", 3},   // other control bytes
        {"\xe9t\xe9", "\xe9t\xe9", 3},               // bytes from 128 on are text
    };
    for (const Case &c : cases) {
        Term t;
        t.keys(c.keys);
        EXPECT_EQ(t.line(), c.line) << "keys " << c.keys;
        EXPECT_EQ(t.cursor(), c.cursor) << "keys " << c.keys;
    }
}

TEST(Readline, LineIsLimited)
{
    Term t;
    t.keys(std::string(4096, 'x'));
    EXPECT_EQ(t.rs->cmd_buf_size, 4095);
    t.keys("\r");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], std::string(4095, 'x'));
}

TEST(Readline, FinishedLinesReachTheCallback)
{
    Term t;
    // Carriage return and newline each finish a line, so the last \r right after \n delivers an
    // empty third one.
    t.keys("info\rquit\n\r");
    EXPECT_EQ(t.lines, std::vector<std::string>({"info", "quit", ""}));
    EXPECT_EQ(t.line(), "");
    // Empty lines do not enter the history.
    EXPECT_STREQ(readline_get_history(t.rs, 0), "info");
    EXPECT_STREQ(readline_get_history(t.rs, 1), "quit");
    // Slot 2 is still unused and 64 lies past the last slot, 63; both give null.
    EXPECT_EQ(readline_get_history(t.rs, 2), nullptr);
    EXPECT_EQ(readline_get_history(t.rs, 64), nullptr);
}

TEST(Readline, HistoryBrowsing)
{
    Term t;
    t.keys("\x10");  // previous with an empty history
    EXPECT_EQ(t.line(), "");
    EXPECT_EQ(t.rs->hist_entry, -1);
    t.keys("\x0e");  // next with no selection
    EXPECT_EQ(t.line(), "");

    t.keys("one\rtwo\rthree\r");
    t.keys("\x10");
    EXPECT_EQ(t.line(), "three");
    EXPECT_EQ(t.cursor(), 5);
    t.keys("\x1b[A");
    EXPECT_EQ(t.line(), "two");
    // The first press reaches "one" in slot 0, and the other two have nowhere further to go.
    t.keys("\x10\x10\x10");  // stops at the oldest
    EXPECT_EQ(t.line(), "one");
    EXPECT_EQ(t.rs->hist_entry, 0);
    t.keys("\x0e");
    EXPECT_EQ(t.line(), "two");
    t.keys("\x1b[B\x1b[B");  // past the newest: empty and no selection
    EXPECT_EQ(t.line(), "");
    EXPECT_EQ(t.rs->hist_entry, -1);
    // After ESC [ the final F recalls history, whereas after ESC O it moves the cursor to the end
    // of the line.
    t.keys("\x1b[F");  // F goes back too
    EXPECT_EQ(t.line(), "three");
    t.keys("\x1b[E");
    EXPECT_EQ(t.line(), "");
}

TEST(Readline, HistoryKeepsOneEntryPerLine)
{
    Term t;
    // The second "a" replaces the first: the older copy leaves slot 0, the others move down, and
    // the new one goes last.
    t.keys("a\rb\rc\ra\r");
    EXPECT_STREQ(readline_get_history(t.rs, 0), "b");
    EXPECT_STREQ(readline_get_history(t.rs, 1), "c");
    EXPECT_STREQ(readline_get_history(t.rs, 2), "a");
    EXPECT_EQ(readline_get_history(t.rs, 3), nullptr);

    // A recalled entry entered again moves to the newest place.
    t.keys("\x10\x10\x10\r");
    EXPECT_EQ(t.lines.back(), "b");
    // From b, c, a the three presses recall a, c and then b; entering b leaves c, a, b.
    EXPECT_STREQ(readline_get_history(t.rs, 0), "c");
    EXPECT_STREQ(readline_get_history(t.rs, 2), "b");
    EXPECT_EQ(t.rs->hist_entry, -1);

    // A recalled entry changed is a new line.
    t.keys("\x10" "x\r");
    EXPECT_STREQ(readline_get_history(t.rs, 3), "bx");
    EXPECT_STREQ(readline_get_history(t.rs, 2), "b");
}

TEST(Readline, HistoryDropsTheOldest)
{
    Term t;
    // One line more than the 64 slots hold, so "cmd0" is lost and "cmd1" moves into slot 0.
    for (int i = 0; i < 65; i++) {
        t.keys("cmd" + std::to_string(i) + "\r");
    }
    EXPECT_STREQ(readline_get_history(t.rs, 0), "cmd1");
    EXPECT_STREQ(readline_get_history(t.rs, 63), "cmd64");
    // With all slots used, previous starts at slot 63.
    t.keys("\x10");
    EXPECT_EQ(t.line(), "cmd64");
    // Clears the recalled text and enters an empty line, which ends the browsing without changing
    // the history.
    t.keys("\x15\r");
    // The newest entered again stays where it is.
    t.keys("cmd64\r");
    EXPECT_STREQ(readline_get_history(t.rs, 63), "cmd64");
    t.keys("cmd1\r");
    // Moving "cmd1" from slot 0 to slot 63 shifts the rest down by one.
    EXPECT_STREQ(readline_get_history(t.rs, 0), "cmd2");
    EXPECT_STREQ(readline_get_history(t.rs, 63), "cmd1");
}

TEST(Readline, PasswordMode)
{
    Term t;
    readline_start(t.rs, "Password: ", 1, Term::on_line, &t);
    readline_show_prompt(t.rs);
    EXPECT_EQ(t.out, "Password: ");
    t.out.clear();
    t.keys("pw");
    // The second key moves back over the one star, prints two and erases to the end of the row, so
    // the typed text never shows.
    EXPECT_EQ(t.out, "*\033[K\033[D**\033[K");
    t.keys("\r");
    // Only the display is masked: the callback gets the real text, and the history gets nothing.
    EXPECT_EQ(t.lines.back(), "pw");
    EXPECT_EQ(readline_get_history(t.rs, 0), nullptr);
}

TEST(Readline, RedrawOutput)
{
    Term t;
    t.keys("ab");
    // A text change redraws the whole line: back by the old cursor column, the new text, then
    // erase to the end of the row.
    EXPECT_EQ(t.out, "a\033[K\033[Dab\033[K");
    t.out.clear();
    t.keys("\x1b[D");  // only the cursor moves
    EXPECT_EQ(t.out, "\033[D");
    t.out.clear();
    t.keys("\x01");
    EXPECT_EQ(t.out, "\033[D");
    t.out.clear();
    t.keys("\x05");
    // Ctrl-A left the cursor at 0, so reaching the end of "ab" takes two steps right.
    EXPECT_EQ(t.out, "\033[C\033[C");
    t.out.clear();
    t.keys("\x0c");  // Ctrl-L
    EXPECT_EQ(t.out, "\033[2J\033[1;1H> ab\033[K");
    t.out.clear();
    t.keys("\r");
    EXPECT_EQ(t.out, "\n");
    EXPECT_GT(t.flushes, 0);
}

TEST(Readline, CompletionWithSeveralCandidates)
{
    Term t;
    t.candidates = {"inject", "info"};
    t.completion_index = 1;
    t.keys("i");
    t.out.clear();
    t.keys("\t");
    EXPECT_EQ(t.completed_text, "i");
    // One character is already typed and both candidates begin with "in", so only "n" is inserted.
    EXPECT_EQ(t.line(), "in");
    // Sorted, in one row of 10-column cells, then the prompt and the line.
    EXPECT_EQ(t.out, "\ninfo      inject    \n> in\033[K");
    EXPECT_EQ(t.rs->nb_completions, 0);
}

TEST(Readline, CompletionLayout)
{
    Term t;
    t.candidates = {"a-rather-long-candidate-name", "a-short", "a-third-one-here"};
    t.completion_index = 0;
    t.keys("a\x01");  // completes the text before the cursor
    t.out.clear();
    t.keys("\t");
    EXPECT_EQ(t.completed_text, "");
    // Width 30: two columns per row.
    char *rows = g_strdup_printf("%-30s%-30s\n%-30s\n", "a-rather-long-candidate-name",
                                 "a-short", "a-third-one-here");
    std::string want = std::string("\n") + rows;
    g_free(rows);
    // Compares just the beginning, because the prompt and the redrawn line follow the rows.
    EXPECT_EQ(t.out.substr(0, want.size()), want);
    // The cursor is at 0, so the common prefix "a-" goes in before the "a" already there.
    EXPECT_EQ(t.line(), "a-a");
}

TEST(Readline, CompletionWithOneCandidate)
{
    // A single candidate is completed in full and followed by a space, except after a trailing
    // slash, where a path can go on, and for an empty candidate.
    struct Case {
        const char *typed;
        const char *candidate;
        int index;
        const char *line;
    } cases[] = {
        {"info re", "registers", 2, "info registers "},
        {"drive_add /tmp/", "/tmp/dir/", 5, "drive_add /tmp/dir/"},
        {"x", "", 0, "x"},
    };
    for (const Case &c : cases) {
        Term t;
        t.candidates = {c.candidate};
        t.completion_index = c.index;
        t.keys(c.typed);
        t.keys("\t");
        EXPECT_EQ(t.line(), c.line) << c.typed;
    }

    Term none;
    none.keys("zz\t");
    EXPECT_EQ(none.line(), "zz");
}

TEST(Readline, CandidateList)
{
    Term t;
    readline_add_completion(t.rs, "info");
    readline_add_completion(t.rs, "info");
    EXPECT_EQ(t.rs->nb_completions, 1);
    // Takes the candidate only if it begins with the given text, so "inject" is added and "quit"
    // is not.
    readline_add_completion_of(t.rs, "in", "inject");
    readline_add_completion_of(t.rs, "in", "quit");
    EXPECT_EQ(t.rs->nb_completions, 2);
    for (int i = 0; i < 300; i++) {
        readline_add_completion(t.rs, ("c" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(t.rs->nb_completions, 256);
    // Two candidates were there already, so 254 of the 300 fit, c0 to c253, and the rest are
    // dropped.
    EXPECT_STREQ(t.rs->completions[255], "c253");
    // No Tab press consumes these candidates, so the test frees the strings itself and resets the
    // count, leaving no freed pointer within it.
    for (int i = 0; i < t.rs->nb_completions; i++) {
        g_free(t.rs->completions[i]);
    }
    t.rs->nb_completions = 0;
}

TEST(Readline, PromptIsCopiedAndCut)
{
    Term t;
    std::string long_prompt(300, 'p');
    readline_start(t.rs, long_prompt.c_str(), 0, Term::on_line, &t);
    // The 300 characters are cut to 255. The string is destroyed before the Term, so the editor
    // needs its own copy.
    EXPECT_EQ(strlen(t.rs->prompt), 255u);
    // Freeing a null editor must do nothing.
    readline_free(nullptr);
}

} // namespace
