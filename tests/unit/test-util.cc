// Per-test temporary directories.
#include "test-util.h"

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <unistd.h>

namespace {
std::string g_tmpdir;
std::string g_oldcwd;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
} // namespace

const std::string &zuvo_test_tmpdir() { return g_tmpdir; }

void zuvo_test_enter_tmpdir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zuvo-test-XXXXXX";
    std::string buf = tmpl;
    if (!mkdtemp(buf.data())) {
        abort();
    }
    g_tmpdir = buf;
    char cwd[4096];
    g_oldcwd = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    if (chdir(g_tmpdir.c_str()) != 0) {
        abort();
    }
}

void zuvo_test_leave_tmpdir()
{
    if (g_tmpdir.empty()) {
        return;
    }
    if (chdir(g_oldcwd.c_str()) != 0) {
        abort();
    }
    nftw(g_tmpdir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    g_tmpdir.clear();
}
