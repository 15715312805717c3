// The optimizer pass over one block's op list.
#pragma once

#include "tcg/tcg.h"

void tcg_optimize(TCGContext *s);
