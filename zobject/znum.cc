// Number nodes and their conversions between the three representations.
#include "util/osdep.h"

#include "zobject/znum.h"

static ZNum *znum_alloc(ZNumKind kind)
{
    ZNum *qn = g_new0(ZNum, 1);
    qn->base.type = ZTYPE_ZNUM;
    qn->base.refcnt = 1;
    qn->kind = kind;
    return qn;
}

ZNum *znum_from_int(int64_t value)
{
    ZNum *qn = znum_alloc(ZNUM_I64);
    qn->u.i64 = value;
    return qn;
}

ZNum *znum_from_uint(uint64_t value)
{
    ZNum *qn = znum_alloc(ZNUM_U64);
    qn->u.u64 = value;
    return qn;
}

ZNum *znum_from_double(double value)
{
    ZNum *qn = znum_alloc(ZNUM_DOUBLE);
    qn->u.dbl = value;
    return qn;
}

bool znum_get_try_int(const ZNum *qn, int64_t *val)
{
    switch (qn->kind) {
    case ZNUM_I64:
        *val = qn->u.i64;
        return true;
    case ZNUM_U64:
        if (qn->u.u64 > (uint64_t)INT64_MAX) {
            return false;
        }
        *val = (int64_t)qn->u.u64;
        return true;
    case ZNUM_DOUBLE:
        return false;
    }
    g_assert_not_reached();
}

int64_t znum_get_int(const ZNum *qn)
{
    int64_t val = 0;
    bool success = znum_get_try_int(qn, &val);
    assert(success);
    return val;
}

bool znum_get_try_uint(const ZNum *qn, uint64_t *val)
{
    switch (qn->kind) {
    case ZNUM_I64:
        if (qn->u.i64 < 0) {
            return false;
        }
        *val = (uint64_t)qn->u.i64;
        return true;
    case ZNUM_U64:
        *val = qn->u.u64;
        return true;
    case ZNUM_DOUBLE:
        return false;
    }
    g_assert_not_reached();
}

uint64_t znum_get_uint(const ZNum *qn)
{
    uint64_t val = 0;
    bool success = znum_get_try_uint(qn, &val);
    assert(success);
    return val;
}

double znum_get_double(const ZNum *qn)
{
    switch (qn->kind) {
    case ZNUM_I64:
        return (double)qn->u.i64;
    case ZNUM_U64:
        return (double)qn->u.u64;
    case ZNUM_DOUBLE:
        return qn->u.dbl;
    }
    g_assert_not_reached();
}

char *znum_to_string(ZNum *qn)
{
    switch (qn->kind) {
    case ZNUM_I64:
        return g_strdup_printf("%lld", (long long)qn->u.i64);
    case ZNUM_U64:
        return g_strdup_printf("%llu", (unsigned long long)qn->u.u64);
    case ZNUM_DOUBLE:
    {
        // '.' is the decimal separator whatever LC_NUMERIC says.
        char buf[G_ASCII_DTOSTR_BUF_SIZE];
        return g_strdup(g_ascii_formatd(buf, sizeof(buf), "%.17g", qn->u.dbl));
    }
    }
    g_assert_not_reached();
}

bool znum_is_equal(const ZObject *x, const ZObject *y)
{
    const ZNum *a = zobject_to(ZNum, x);
    const ZNum *b = zobject_to(ZNum, y);

    switch (a->kind) {
    case ZNUM_I64:
        switch (b->kind) {
        case ZNUM_I64:
            return a->u.i64 == b->u.i64;
        case ZNUM_U64:
            return a->u.i64 >= 0 && (uint64_t)a->u.i64 == b->u.u64;
        case ZNUM_DOUBLE:
            return false;
        }
        break;
    case ZNUM_U64:
        switch (b->kind) {
        case ZNUM_I64:
            return znum_is_equal(y, x);
        case ZNUM_U64:
            return a->u.u64 == b->u.u64;
        case ZNUM_DOUBLE:
            return false;
        }
        break;
    case ZNUM_DOUBLE:
        switch (b->kind) {
        case ZNUM_I64:
        case ZNUM_U64:
            return false;
        case ZNUM_DOUBLE:
            return a->u.dbl == b->u.dbl;
        }
        break;
    }
    g_assert_not_reached();
}

void znum_destroy_obj(ZObject *obj)
{
    assert(obj);
    g_free(zobject_to(ZNum, obj));
}
