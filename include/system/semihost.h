// Guest calls into the host ("semihosting").  This target has none: the
// options are refused before start-up runs, so the queries give the
// neutral answers and the set-up entry points do nothing.
#pragma once

#include "util/osdep.h"
#include "gdbstub/gdbstub.h"

typedef struct ZuvoOpts ZuvoOpts;

bool semihosting_enabled(bool is_user);
SemihostingTarget semihosting_get_target(void);
const char *semihosting_get_arg(int i);
int semihosting_get_argc(void);
const char *semihosting_get_cmdline(void);
void semihosting_arg_fallback(const char *file, const char *cmd);
void zuvo_semihosting_enable(void);
int zuvo_semihosting_config_options(const char *optarg);
void zuvo_semihosting_chardev_init(void);
