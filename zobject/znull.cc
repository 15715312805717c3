// The process-wide null node.
#include "util/osdep.h"

#include "zobject/znull.h"

ZNull znull_ = {
    .base = { .type = ZTYPE_ZNULL, .refcnt = 1 },
};
