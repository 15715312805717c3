// Host files of temporary overlays.  Each lives alone in a private
// directory of the user's (mode 0700), so that no other local user can put
// a link in its place between creation and use, or make its removal
// delete an unrelated file; the directory goes with the file.
#include "util/osdep.h"
#include "block/block-open.h"
#include "system/bzl.h"
#include "util/error.h"

#include <glib/gstdio.h>

#include <map>
#include <string>

namespace
{

// Temporary file name -> its private directory.
std::map<std::string, std::string> &tmp_file_dirs()
{
    static auto *dirs = new std::map<std::string, std::string>;
    return *dirs;
}

} // namespace

char *create_tmp_file(Error **errp)
{
    assert(zuvo_in_main_thread());
    GError *gerr = nullptr;
    g_autofree char *dir = g_dir_make_tmp("vl.XXXXXX", &gerr);
    if (!dir) {
        error_setg(errp, "Could not open temporary file '%s/vl.XXXXXX': %s", g_get_tmp_dir(),
                   gerr->message);
        g_error_free(gerr);
        return nullptr;
    }
    char *filename = g_strdup_printf("%s/vl.XXXXXX", dir);
    int fd = g_mkstemp(filename);
    if (fd < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Could not open temporary file '%s'", filename);
        g_rmdir(dir);
        g_free(filename);
        return nullptr;
    }
    g_close(fd, nullptr);
    tmp_file_dirs()[filename] = dir;
    return filename;
}

void bdrv_remove_tmp_file(const char *filename)
{
    assert(zuvo_in_main_thread());
    g_unlink(filename);
    auto it = tmp_file_dirs().find(filename);
    if (it != tmp_file_dirs().end()) {
        g_rmdir(it->second.c_str());
        tmp_file_dirs().erase(it);
    }
}
