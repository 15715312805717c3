// The registry of option groups known to the command line, and the reader of
// configuration files written in the option-group syntax.
#pragma once

#include "util/osdep.h"
#include "util/option.h"

typedef struct Error Error;
typedef struct ZDict ZDict;

// Registry.
ZuvoOptsList *zuvo_find_opts(const char *group);
ZuvoOptsList *zuvo_find_opts_err(const char *group, Error **errp);
ZuvoOpts *zuvo_find_opts_singleton(const char *group);
void zuvo_add_opts(ZuvoOptsList *list);
void zuvo_add_drive_opts(ZuvoOptsList *list);

// The registered groups, null-terminated (for the monitor's option listing).
extern ZuvoOptsList *vm_config_groups[48];
extern ZuvoOptsList *drive_config_groups[5];

// Called once per configuration-file section with its group and options.
typedef void ZuvoConfigCB(const char *group, ZDict *zdict, void *opaque, Error **errp);

int zuvo_read_config_file(const char *filename, ZuvoConfigCB *cb, Error **errp);
int zuvo_config_parse(FILE *fp, ZuvoOptsList **lists, const char *fname, Error **errp);
int zuvo_config_foreach(FILE *fp, ZuvoConfigCB *cb, void *opaque, const char *fname,
                        Error **errp);
void zuvo_config_do_parse(const char *group, ZDict *zdict, void *opaque, Error **errp);

// Moves the "group.key" entries of OPTIONS into option sets of LISTS' groups.
bool zuvo_config_parse_zdict(ZDict *options, ZuvoOptsList **lists, Error **errp);
