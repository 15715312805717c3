// "authz-list-file": an "authz-list" loaded from a JSON rule file, reloaded
// when the file changes where the host can watch it.
#pragma once

#include "authz/list.h"
#include "util/host-facts.h"

#define TYPE_ZAUTHZ_LIST_FILE "authz-list-file"

typedef struct ZAuthZListFile ZAuthZListFile;

struct ZAuthZListFile {
    ZAuthZ parent_obj = {};
    ZAuthZ *list = nullptr;
    char *filename = nullptr;
    bool refresh = false;
    ZFileMonitor *file_monitor = nullptr;
    int64_t file_watch = -1;
};

DECLARE_INSTANCE_CHECKER(ZAuthZListFile, ZAUTHZ_LIST_FILE, TYPE_ZAUTHZ_LIST_FILE)

ZAuthZListFile *zauthz_list_file_new(const char *id, const char *filename, bool refresh,
                                     Error **errp);
// The file monitor's change handler (created 0, modified 1, deleted 2,
// attributes 3, ignored 4).
void zauthz_list_file_event(int64_t wd, int event, const char *filename, void *opaque);
