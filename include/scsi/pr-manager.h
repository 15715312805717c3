// Persistent-reservation managers.  None can be configured in this system:
// the lookup refuses every id and the listing is empty.
#pragma once

#include "util/osdep.h"

typedef struct PRManager PRManager;
typedef struct Error Error;

PRManager *pr_manager_lookup(const char *id, Error **errp);
