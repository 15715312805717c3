// Flat option dictionaries whose scalars arrive typed (numbers, booleans)
// are read through the keyval visitor, which expects strings.
#include "util/osdep.h"

#include "block/zdict.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zbool.h"
#include "zobject/znum.h"

// A new reference to zdict, or to a shallow copy in which numbers and
// booleans have become strings; the caller's dictionary is not changed.
static ZDict *zdict_stringify_for_keyval(ZDict *zdict)
{
    ZDict *copy = nullptr;

    for (const ZDictEntry *e = zdict_first(zdict); e; e = zdict_next(zdict, e)) {
        ZObject *value = zdict_entry_value(e);
        char *text;

        switch (zobject_type(value)) {
        case ZTYPE_ZNUM:
            text = znum_to_string(zobject_to(ZNum, value));
            break;
        case ZTYPE_ZBOOL:
            text = g_strdup(zbool_get_bool(zobject_to(ZBool, value)) ? "on" : "off");
            break;
        default:
            continue;
        }
        if (!copy) {
            copy = zdict_clone_shallow(zdict);
        }
        zdict_put_str(copy, zdict_entry_key(e), text);
        g_free(text);
    }
    return copy ? copy : zobject_ref(zdict);
}

Visitor *zobject_input_visitor_new_flat_confused(ZDict *zdict, Error **errp)
{
    ZDict *strings = zdict_stringify_for_keyval(zdict);
    ZObject *crumpled = zdict_crumple(strings, errp);

    zobject_unref(strings);
    if (!crumpled) {
        return nullptr;
    }
    Visitor *v = zobject_input_visitor_new_keyval(crumpled);
    zobject_unref(crumpled);
    return v;
}
