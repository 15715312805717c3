// Image locks between processes: a second process opening an image that a
// first one holds is refused when either would write, the first one keeps
// running, and the lock goes when the first closes the image or exits.
// The first process is this test program run again as a holder.
#include "file-harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

namespace
{

class FileLock : public FileNodeTest
{
  protected:
    // A holder process: this binary running the Holder test.
    struct Holder {
        ZuvoTestChild child;
        FILE *to = nullptr;
        FILE *from = nullptr;
        ~Holder()
        {
            if (to) {
                fclose(to);
            }
            if (from) {
                fclose(from);
            }
        }
        // The holder's next report (the test framework's own lines skipped).
        std::string line()
        {
            char buf[512];
            while (from && fgets(buf, sizeof(buf), from)) {
                std::string s(buf);
                while (!s.empty() && s.back() == '\n') {
                    s.pop_back();
                }
                if (s.rfind("holder: ", 0) == 0) {
                    return s.substr(8);
                }
            }
            return "(eof)";
        }
        void say(const char *what)
        {
            fprintf(to, "%s\n", what);
            fflush(to);
        }
    };

    static void start(Holder &h, const std::string &path, bool write, const char *locking)
    {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        std::string spec = std::string(write ? "rw" : "ro") + ":" + locking + ":" + path;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("ZUVO_TEST_LOCK_HOLDER", spec.c_str(), 1);
            execl(self, self, "--gtest_filter=FileLock.Holder", (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        h.child = ZuvoTestChild(pid);
        h.to = fdopen(in[1], "w");
        h.from = fdopen(out[0], "r");
    }

    // Opens PATH here, in this second process: "" or the error.
    static std::string second_open(const std::string &path, bool write, const char *locking)
    {
        std::string why;
        BlockDriverState *bs =
            open_node("file", path, write ? BDRV_OPEN_READ_WRITE : 0, {{"locking", locking}}, &why);
        if (bs) {
            bdrv_unref(bs);
        }
        return why;
    }
};

// The holder side: opens the image as told, reports, closes on "close",
// exits on "exit" or end of input.
TEST_F(FileLock, Holder)
{
    const char *spec = getenv("ZUVO_TEST_LOCK_HOLDER");
    if (!spec) {
        GTEST_SKIP() << "run by the other lock tests";
    }
    std::string s(spec);
    bool write = s.rfind("rw:", 0) == 0;
    size_t colon = s.find(':', 3);
    std::string locking = s.substr(3, colon - 3);
    std::string path = s.substr(colon + 1);
    std::string why;
    BlockDriverState *bs =
        open_node("file", path, write ? BDRV_OPEN_READ_WRITE : 0, {{"locking", locking}}, &why);
    printf("holder: %s\n", bs ? "opened" : ("failed: " + why).c_str());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        if (!strncmp(line, "close", 5) && bs) {
            bdrv_unref(bs);
            bs = nullptr;
            printf("holder: closed\n");
            fflush(stdout);
        } else if (!strncmp(line, "exit", 4)) {
            break;
        }
    }
    if (bs) {
        bdrv_unref(bs);
    }
}

TEST_F(FileLock, EveryOpenModePair)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    const std::string in_use =
        "Could not open '" + path + "': the image is in use by another process";
    static const struct {
        bool first_write;
        const char *first_locking;
        bool second_write;
        const char *second_locking;
        bool refused;
    } rows[] = {
        {false, "auto", false, "auto", false},
        {false, "auto", true, "auto", true},
        {true, "auto", false, "auto", true},
        {true, "auto", true, "auto", true},
        // Absent and "auto" lock alike: the holder's "auto" here, and a
        // second open without the option below.
        {true, "off", true, "auto", false},
        {true, "auto", true, "off", false},
        {false, "off", true, "off", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.first_write ? "rw/" : "ro/") + row.first_locking + " then " +
                     (row.second_write ? "rw/" : "ro/") + row.second_locking);
        Holder h;
        start(h, path, row.first_write, row.first_locking);
        ASSERT_EQ(h.line(), "opened");
        std::string why = second_open(path, row.second_write, row.second_locking);
        EXPECT_EQ(why, row.refused ? in_use : "");
        // The holder is untouched and still serves its image.
        h.say("close");
        EXPECT_EQ(h.line(), "closed");
        h.say("exit");
        int status = 0;
        EXPECT_TRUE(h.child.reap(30, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The option left out means "auto".
    Holder h;
    start(h, path, true, "auto");
    ASSERT_EQ(h.line(), "opened");
    std::string why;
    BlockDriverState *bs = open_node("file", path, 0, {}, &why);
    EXPECT_EQ(bs, nullptr);
    EXPECT_EQ(why, in_use);
    h.say("exit");
    EXPECT_TRUE(h.child.reap(30));
}

// The lock goes with the holder's close of the image, and with the
// holder's process, however it ends.
TEST_F(FileLock, ReleasedOnCloseAndOnExit)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    {
        Holder h;
        start(h, path, true, "auto");
        ASSERT_EQ(h.line(), "opened");
        EXPECT_NE(second_open(path, true, "auto"), "");
        h.say("close");
        ASSERT_EQ(h.line(), "closed");
        EXPECT_EQ(second_open(path, true, "auto"), "");
        h.say("exit");
        EXPECT_TRUE(h.child.reap(30));
    }
    {
        Holder h;
        start(h, path, true, "auto");
        ASSERT_EQ(h.line(), "opened");
        EXPECT_NE(second_open(path, false, "auto"), "");
        kill(h.child.pid(), SIGKILL);
        h.child.reap(30);
        EXPECT_EQ(second_open(path, true, "auto"), "");
    }
    // And the other way round: this process holds, the holder is refused.
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    Holder h;
    start(h, path, false, "auto");
    EXPECT_EQ(h.line(),
              "failed: Could not open '" + path + "': the image is in use by another process");
    h.say("exit");
    EXPECT_TRUE(h.child.reap(30));
    bdrv_unref(bs);
}

// A reopen moves the lock to the new handle: a node reopened read-only
// lets another reader in, one reopened read-write keeps everyone out.
TEST_F(FileLock, ReopenMovesTheLock)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    BDRVReopenState rs;
    rs.bs = bs;
    rs.flags = 0;
    Error *err = nullptr;
    ASSERT_EQ(bdrv_file.bdrv_reopen_prepare(&rs, nullptr, &err), 0) << take_error(err);
    bdrv_file.bdrv_reopen_commit(&rs);
    bs->open_flags &= ~BDRV_OPEN_READ_WRITE;
    {
        Holder h;
        start(h, path, false, "auto");
        EXPECT_EQ(h.line(), "opened");
        // With a reader in the other process, going back to writing fails
        // and keeps the read lock.
        rs.flags = BDRV_OPEN_READ_WRITE;
        EXPECT_EQ(bdrv_file.bdrv_reopen_prepare(&rs, nullptr, &err), -EBUSY);
        EXPECT_EQ(take_error(err),
                  "Could not reopen '" + path + "': the image is in use by another process");
        h.say("exit");
        EXPECT_TRUE(h.child.reap(30));
    }
    Holder h;
    start(h, path, true, "auto");
    EXPECT_EQ(h.line(),
              "failed: Could not open '" + path + "': the image is in use by another process");
    h.say("exit");
    EXPECT_TRUE(h.child.reap(30));
    bdrv_unref(bs);
}

} // namespace
