// The search path for data files (firmware, keymaps): "-L" directories
// first, then the built-in ones.
#include "util/osdep.h"

#include <unistd.h>

#include "util/cutils.h"
#include "util/host-facts.h"
#include "trace/trace-util.h"

// Build settings: where firmware and data files are installed.
#define ZUVO_FIRMWARE_DIR "/usr/share/seabios"
#define ZUVO_DATA_DIR "/usr/share/zuvo"

namespace {

const char *data_dir[ZUVO_MAX_DATA_DIRS];
int data_dir_idx;

} // namespace

void zuvo_add_data_dir(char *path)
{
    if (path == nullptr) {
        return;
    }
    if (data_dir_idx == ZUVO_MAX_DATA_DIRS) {
        g_free(path);
        return;
    }
    for (int i = 0; i < data_dir_idx; i++) {
        if (strcmp(data_dir[i], path) == 0) {
            g_free(path);
            return;
        }
    }
    data_dir[data_dir_idx++] = path;
}

void zuvo_add_default_firmwarepath(void)
{
    zuvo_add_data_dir(get_relocated_path(ZUVO_FIRMWARE_DIR));
    zuvo_add_data_dir(get_relocated_path(ZUVO_DATA_DIR));
    const char *exec_dir = zuvo_get_exec_dir();
    if (exec_dir && *exec_dir) {
        zuvo_add_data_dir(g_strdup_printf("%s/pc-bios", exec_dir));
        zuvo_add_data_dir(g_strdup(exec_dir));
    }
}

void zuvo_list_data_dirs(void)
{
    for (int i = 0; i < data_dir_idx; i++) {
        printf("%s\n", data_dir[i]);
    }
}

char *zuvo_find_file(ZuvoFileType type, const char *name)
{
    const char *subdir;
    switch (type) {
    case ZUVO_FILE_TYPE_BIOS:
        subdir = "";
        break;
    case ZUVO_FILE_TYPE_DTB:
        subdir = "dtb/";
        break;
    case ZUVO_FILE_TYPE_KEYMAP:
        subdir = "keymaps/";
        break;
    default:
        abort();
    }
    if (access(name, R_OK) == 0) {
        trace_load_file(name, name);
        return g_strdup(name);
    }
    for (int i = 0; i < data_dir_idx; i++) {
        char *buf = g_strdup_printf("%s/%s%s", data_dir[i], subdir, name);
        if (access(buf, R_OK) == 0) {
            trace_load_file(name, buf);
            return buf;
        }
        g_free(buf);
    }
    return nullptr;
}
