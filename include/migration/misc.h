// What the rest of the program asks of the migration state machine.
#pragma once

#include "util/osdep.h"

// True while an outgoing or incoming migration is in progress.
bool migration_is_running(void);
