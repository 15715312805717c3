// Migration channels under the "yank" command: each channel that can be
// shut down is one function of the migration's yank instance.
#pragma once

#include "util/osdep.h"

typedef struct ZIOChannel ZIOChannel;
typedef struct ZUVOFile ZUVOFile;
typedef struct YankInstance YankInstance;

// The process's one instance of type "migration".
const YankInstance *migration_yank_instance(void);
// Shuts the channel OPAQUE down both ways.
void migration_yank_iochannel(void *opaque);
void migration_ioc_register_yank(ZIOChannel *ioc);
void migration_ioc_unregister_yank(ZIOChannel *ioc);
void migration_ioc_unregister_yank_from_file(ZUVOFile *file);
