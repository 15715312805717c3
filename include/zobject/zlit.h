// Literal value trees for constant tables, turned into real trees on demand.
#pragma once

#include "zobject/zobject.h"

typedef struct ZLitDictEntry ZLitDictEntry;
typedef struct ZLitObject ZLitObject;

struct ZLitObject {
    ZType type = ZTYPE_NONE;
    union {
        int64_t znum;
        bool zbool;
        const char *str;
        const ZLitDictEntry *zdict;   // ended by an entry whose key is null
        const ZLitObject *zlist;      // ended by an element of type ZTYPE_NONE
    } value = {};
};

struct ZLitDictEntry {
    const char *key = nullptr;
    ZLitObject value;
};

#define ZLIT_ZNULL { .type = ZTYPE_ZNULL, .value = {} }
#define ZLIT_ZNUM(val) { .type = ZTYPE_ZNUM, .value = { .znum = (val) } }
#define ZLIT_ZSTR(val) { .type = ZTYPE_ZSTRING, .value = { .str = (val) } }
#define ZLIT_ZDICT(val) { .type = ZTYPE_ZDICT, .value = { .zdict = (val) } }
#define ZLIT_ZLIST(val) { .type = ZTYPE_ZLIST, .value = { .zlist = (val) } }
#define ZLIT_ZBOOL(val) { .type = ZTYPE_ZBOOL, .value = { .zbool = (val) } }
#define ZLIT_END { .type = ZTYPE_NONE, .value = {} }

bool zlit_equal_zobject(const ZLitObject *lhs, const ZObject *rhs);
ZObject *zobject_from_zlit(const ZLitObject *qlit);
