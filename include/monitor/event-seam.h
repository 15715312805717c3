// Watching management events while no monitor can receive them (tests).
#pragma once

#include "zapi/zapi-events.h"

void zapi_event_set_watcher(void (*watcher)(ZAPIEvent event, ZDict *zmp));
