// Error objects: setters, propagation and prefixing, hints, the sentinels
// and the propagation guard.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"

#include <gtest/gtest.h>

namespace {

class ErrorTest : public testing::Test {
protected:
    // The reporting functions print the program name first, and the expected stderr texts below
    // begin with "zuvo: ".
    void SetUp() override { g_set_prgname("zuvo"); }
};

TEST_F(ErrorTest, SettersFormatMessageAndSuffix)
{
    struct Case {
        const char *what;
        Error *err;
        const char *want;
    };
    // The slots start out null because a setter asserts that its destination holds no error yet.
    Error *e[7] = {};
    error_setg(&e[0], "bad %d", 7);
    error_setg_errno(&e[1], 0, "plain");
    error_setg_errno(&e[2], ENOENT, "open %s", "x");
    error_setg_file_open(&e[3], ENOENT, "missing.img");
    error_set(&e[4], ERROR_CLASS_DEVICE_NOT_FOUND, "no dev");
    error_setg_win32(&e[5], 5, "open %s", "y");
    error_setg_win32(&e[6], 0, "bare");
    // Built after the setters have run, since the table copies the pointers. The array e still
    // owns the errors, and the loop at the end frees them from there.
    const Case cases[] = {
        {"setg", e[0], "bad 7"},
        {"errno 0 adds nothing", e[1], "plain"},
        {"errno suffix", e[2], "open x: No such file or directory"},
        {"file open", e[3], "Could not open 'missing.img': No such file or directory"},
        {"class", e[4], "no dev"},
        {"win32 text", e[5], "open y: Access is denied."},
        {"win32 0 adds nothing", e[6], "bare"},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.err, nullptr) << c.what;
        EXPECT_STREQ(error_get_pretty(c.err), c.want) << c.what;
    }
    EXPECT_EQ(error_get_class(e[0]), ERROR_CLASS_GENERIC_ERROR);
    EXPECT_EQ(error_get_class(e[4]), ERROR_CLASS_DEVICE_NOT_FOUND);
    for (Error *err : e) {
        error_free(err);
    }
}

TEST_F(ErrorTest, SettersPreserveErrno)
{
    Error *err = nullptr;
    errno = EBADF;
    error_setg(nullptr, "ignored");
    EXPECT_EQ(errno, EBADF);
    // The error number is an argument here and must not leak into errno: ENOSPC goes into the
    // message while EBADF stays in place.
    error_setg_errno(&err, ENOSPC, "x");
    EXPECT_EQ(errno, EBADF);
    error_append_hint(&err, "hint\n");
    EXPECT_EQ(errno, EBADF);
    error_free(err);
}

TEST_F(ErrorTest, SettingTwiceIsAProgrammingError)
{
    Error *err = nullptr;
    error_setg(&err, "first");
    // The death statement runs in a child process, so the parent's err still holds "first" and has
    // to be freed afterwards. The pattern spells out the null constant as it looks after macro
    // expansion, with its brackets escaped.
    EXPECT_DEATH(error_setg(&err, "second"), "\\*errp == \\(\\(void \\*\\)0\\)");
    error_free(err);
}

TEST_F(ErrorTest, PropagateKeepsFirstError)
{
    Error *dst = nullptr, *a = nullptr, *b = nullptr;
    error_propagate(&dst, nullptr);
    EXPECT_EQ(dst, nullptr);
    error_setg(&a, "first");
    error_setg(&b, "second");
    // Propagation takes over its source, so neither a nor b is freed here. The first call stores a
    // in the empty dst; the second finds dst occupied, discards b and leaves "first" in place.
    error_propagate(&dst, a);
    error_propagate(&dst, b);
    EXPECT_STREQ(error_get_pretty(dst), "first");
    error_free_or_abort(&dst);
    EXPECT_EQ(dst, nullptr);

    Error *c = nullptr;
    error_setg(&c, "dropped");
    error_propagate(nullptr, c);  // freed; a leak shows under the sanitizer build
}

TEST_F(ErrorTest, PropagatePrependOnlyWhenStored)
{
    Error *dst = nullptr, *err = nullptr;
    error_setg(&err, "inner");
    error_propagate_prepend(&dst, err, "outer %d: ", 1);
    EXPECT_STREQ(error_get_pretty(dst), "outer 1: inner");

    Error *second = nullptr;
    error_setg(&second, "second");
    // dst is already taken, so the second error is dropped together with its prefix; the stored
    // text must not gain "never: ".
    error_propagate_prepend(&dst, second, "never: ");
    EXPECT_STREQ(error_get_pretty(dst), "outer 1: inner");

    Error *ignored = nullptr;
    error_setg(&ignored, "x");
    // With no destination the error is consumed without being stored. With no source, as in the
    // next call, dst keeps its text.
    error_propagate_prepend(nullptr, ignored, "%s", "never");
    error_propagate_prepend(&dst, nullptr, "nothing");
    error_free(dst);
}

TEST_F(ErrorTest, PrependAndHints)
{
    Error *err = nullptr;
    error_prepend(nullptr, "nothing");
    error_append_hint(nullptr, "nothing");
    error_setg(&err, "msg");
    // A later prefix goes in front of an earlier one, giving "b: a: msg", while hints are appended
    // in call order. Hints are kept apart from the message, so error_get_pretty() does not show
    // them.
    error_prepend(&err, "a: ");
    error_prepend(&err, "b: ");
    error_append_hint(&err, "one\n");
    error_append_hint(&err, "two %d\n", 2);
    EXPECT_STREQ(error_get_pretty(err), "b: a: msg");

    // Taken before reporting, because error_report_err() consumes err. The expected output shows
    // the copy carrying both hints as well.
    Error *copy = error_copy(err);
    testing::internal::CaptureStderr();
    error_report_err(err);
    warn_report_err(copy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zuvo: b: a: msg\none\ntwo 2\nzuvo: warning: b: a: msg\none\ntwo 2\n");
}

TEST_F(ErrorTest, HintOnSentinelIsAProgrammingError)
{
    // A null errp is accepted, as PrependAndHints shows, but a sentinel or a pointer to an empty
    // error is not: there is no error object to attach the hint to.
    EXPECT_DEATH(error_append_hint(&error_fatal, "x"),
                 "err && errp != &error_abort && errp != &error_fatal");
    Error *none = nullptr;
    EXPECT_DEATH(error_append_hint(&none, "x"), "err && errp");
    EXPECT_DEATH(error_free_or_abort(&none), "errp && \\*errp");
}

TEST_F(ErrorTest, ReportfAndOnce)
{
    Error *a = nullptr, *b = nullptr, *c = nullptr;
    error_setg(&a, "a");
    error_setg(&b, "b");
    error_setg(&c, "c");
    bool printed = false;
    testing::internal::CaptureStderr();
    error_reportf_err(a, "pre %s: ", "x");
    // The flag is false, so this call prints, sets it and returns true. The next call finds it
    // set, prints nothing and returns false, which is why "c" is absent from the output.
    EXPECT_TRUE(warn_report_err_once_cond(&printed, b));
    EXPECT_FALSE(warn_report_err_once_cond(&printed, c));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zuvo: pre x: a\nzuvo: warning: b\n");
}

// The error is built in a local first because a hint cannot be added through &error_fatal.
// Propagation then prints message and hint together before exiting.
void set_fatal_with_hint()
{
    Error *err = nullptr;
    error_setg(&err, "fatal one");
    error_append_hint(&err, "try again\n");
    error_propagate(&error_fatal, err);
}

TEST_F(ErrorTest, FatalExitsWithStatusOne)
{
    // The anchors span the child's whole stderr, so an extra line before or after the message
    // fails the test just as a wrong exit status does.
    EXPECT_EXIT(error_setg(&error_fatal, "gone %d", 3), testing::ExitedWithCode(1),
                "^zuvo: gone 3\n$");
    EXPECT_EXIT(set_fatal_with_hint(), testing::ExitedWithCode(1),
                "^zuvo: fatal one\ntry again\n$");
}

// The error_setg() call in make_abort_error() must stay exactly three lines below this one.
// Inserting a line between them makes the expected position wrong.
const int abort_line = __LINE__ + 3;
void make_abort_error()
{
    error_setg(&error_abort, "abort %s", "now");
}

// Stores in LINE the position of the error_setg() call, which must directly follow the assignment,
// so that the caller can look for it in the abort report.
Error *make_error_here(int *line)
{
    Error *err = nullptr;
    *line = __LINE__ + 1;
    error_setg(&err, "copied");
    return err;
}

TEST_F(ErrorTest, AbortReportsFunctionFileAndLine)
{
    // The path in the pattern starts with "../", so the test relies on the compiler being given
    // the source path in that relative form.
    std::string want = "^Unexpected error in make_abort_error\\(\\) at "
                       "\\.\\./tests/unit/util/error-test\\.cc:" +
                       std::to_string(abort_line) + ":\nzuvo: abort now\n";
    EXPECT_DEATH(make_abort_error(), want);

    // A null function name drops the "in name()" part and leaves just file and line.
    EXPECT_DEATH(error_setg_internal(&error_abort, "../x/y.cc", 42, nullptr, "m"),
                 "^Unexpected error at \\.\\./x/y\\.cc:42:\nzuvo: m\n");

    int copy_line = 0;
    Error *orig = make_error_here(&copy_line);
    // The copy must own its text and keep the place of creation, since the original is freed
    // before the copy is used. The abort report names make_error_here(), not this test where the
    // error is propagated.
    Error *copy = error_copy(orig);
    error_free(orig);
    std::string want_copy = "^Unexpected error in make_error_here\\(\\) at "
                            "\\.\\./tests/unit/util/error-test\\.cc:" +
                            std::to_string(copy_line) + ":\nzuvo: copied\n";
    EXPECT_DEATH(error_propagate(&error_abort, copy), want_copy);
    error_free(copy);
}

// A callee that fails; the guarded caller inspects the failure, adds a
// hint and leaves by one of several paths.
bool failing_callee(Error **errp)
{
    error_setg(errp, "callee failed");
    return false;
}

// ERRP_GUARD() lets the body read *errp and add hints even when the caller passed null or
// &error_fatal; the error reaches the caller's errp when the function is left. Path 0 returns
// before the failure, path 1 from inside the if, and higher paths from inside the loop. PATH must
// not be negative.
int guarded(int path, Error **errp)
{
    ERRP_GUARD();
    if (path == 0) {
        return 0;  // no error at all
    }
    failing_callee(errp);
    if (*errp) {
        error_append_hint(errp, "hint from path %d\n", path);
        if (path == 1) {
            return -1;
        }
    }
    // The loop has no end condition of its own: it returns once i reaches path. For path 2 it
    // passes 0 and 1 and returns -2, so the guard has to work when a return leaves nested scopes.
    for (int i = 0;; i++) {
        if (i == path) {
            return -i;
        }
    }
}

TEST_F(ErrorTest, GuardPropagatesOnEveryExitPath)
{
    for (int path = 0; path <= 3; path++) {
        SCOPED_TRACE(path);
        Error *err = nullptr;
        guarded(path, &err);
        if (path == 0) {
            EXPECT_EQ(err, nullptr);
            continue;
        }
        ASSERT_NE(err, nullptr);
        testing::internal::CaptureStderr();
        error_report_err(err);
        std::string want = "zuvo: callee failed\nhint from path " + std::to_string(path) + "\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);

        guarded(path, nullptr);  // ignored: freed by the guard
    }
}

TEST_F(ErrorTest, GuardWithFatalEndsAtReturnWithHint)
{
    for (int path = 1; path <= 3; path++) {
        std::string want = "^zuvo: callee failed\nhint from path " + std::to_string(path) + "\n$";
        // Were the callee to see &error_fatal itself, the process would exit before the hint was
        // added. The hint in the output shows that the exit comes at the guarded function's
        // return.
        EXPECT_EXIT(guarded(path, &error_fatal), testing::ExitedWithCode(1), want);
    }
    // error_abort is not redirected: it aborts where the callee creates the error.
    EXPECT_DEATH(guarded(1, &error_abort), "^Unexpected error in failing_callee\\(\\)");
}

} // namespace
