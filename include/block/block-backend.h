// Block backends: the handle through which devices, jobs and the monitor
// use storage, holding at most one root node.
#pragma once

#include "util/osdep.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
