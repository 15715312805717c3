// Helpers of the JSON tests: a canonical description of a value tree that
// does not depend on the writer or on the dictionary's hash order.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

// Reduces a value tree to one line of text by recursing through lists and dictionaries, so that
// two trees can be compared as strings. Numbers carry a prefix for the kind they are stored as, so
// a signed 5 gives i:5 and an unsigned 5 gives u:5. List elements keep their order, while
// dictionary members are sorted first.
inline std::string zdescribe(const ZObject *obj)
{
    if (!obj) {
        return "<none>";
    }
    switch (zobject_type(obj)) {
    case ZTYPE_ZNULL:
        return "null";
    case ZTYPE_ZBOOL:
        return zbool_get_bool(zobject_to(ZBool, obj)) ? "true" : "false";
    case ZTYPE_ZNUM: {
        const ZNum *n = zobject_to(ZNum, obj);
        char buf[64];
        switch (n->kind) {
        case ZNUM_I64:
            snprintf(buf, sizeof(buf), "i:%lld", (long long)n->u.i64);
            break;
        case ZNUM_U64:
            snprintf(buf, sizeof(buf), "u:%llu", (unsigned long long)n->u.u64);
            break;
        default:
            // Seventeen significant digits keep distinct doubles distinct: 0.1 gives
            // d:0.10000000000000001.
            snprintf(buf, sizeof(buf), "d:%.17g", n->u.dbl);
            break;
        }
        return buf;
    }
    case ZTYPE_ZSTRING: {
        std::string out = "s:";
        for (const unsigned char *p = (const unsigned char *)zstring_get_str(
                 zobject_to(ZString, obj));
             *p; p++) {
            // The backslash is escaped too, as \x5C, so a literal \x in the text can't be mistaken
            // for an escaped byte.
            if (*p >= 0x20 && *p < 0x7F && *p != '\\') {
                out += (char)*p;
            } else {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\x%02X", *p);
                out += buf;
            }
        }
        return out;
    }
    case ZTYPE_ZLIST: {
        std::string out = "[";
        const ZList *l = zobject_to(ZList, obj);
        for (const ZListEntry *e = zlist_first(l); e; e = zlist_next(e)) {
            // The size is 1 while only the bracket is there, so the first element gets no comma.
            out += (out.size() > 1 ? "," : "") + zdescribe(zlist_entry_obj(e));
        }
        return out + "]";
    }
    case ZTYPE_ZDICT: {
        const ZDict *d = zobject_to(ZDict, obj);
        std::vector<std::string> items;
        for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
            items.push_back(std::string(zdict_entry_key(e)) + "=" +
                            zdescribe(zdict_entry_value(e)));
        }
        // Keys are unique within a dictionary, so sorting the joined key=value strings gives one
        // fixed order.
        std::sort(items.begin(), items.end());
        std::string out = "{";
        for (auto &i : items) {
            out += (out.size() > 1 ? "," : "") + i;
        }
        return out + "}";
    }
    default:
        return "<bad>";
    }
}
