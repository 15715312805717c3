// Number nodes: signed 64-bit, unsigned 64-bit or double.
#pragma once

#include "zobject/zobject.h"

typedef enum ZNumKind {
    ZNUM_I64 = 0,
    ZNUM_U64 = 1,
    ZNUM_DOUBLE = 2,
} ZNumKind;

struct ZNum {
    struct ZObjectBase_ base;
    ZNumKind kind = ZNUM_I64;
    union {
        int64_t i64;
        uint64_t u64;
        double dbl;
    } u = {};
};

ZNum *znum_from_int(int64_t value);
ZNum *znum_from_uint(uint64_t value);
ZNum *znum_from_double(double value);

[[nodiscard]] bool znum_get_try_int(const ZNum *qn, int64_t *val);
int64_t znum_get_int(const ZNum *qn);
[[nodiscard]] bool znum_get_try_uint(const ZNum *qn, uint64_t *val);
uint64_t znum_get_uint(const ZNum *qn);
double znum_get_double(const ZNum *qn);

char *znum_to_string(ZNum *qn);

bool znum_is_equal(const ZObject *x, const ZObject *y);
void znum_destroy_obj(ZObject *obj);

static inline void znum_unref(ZNum *q)
{
    zobject_unref(q);
}
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ZNum, znum_unref)
