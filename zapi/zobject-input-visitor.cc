// Input visitor over a value tree.  JSON mode takes typed scalars as they
// are; keyval mode parses every scalar from its string.  Messages name the
// failing member by its full path from the root.
#include "util/osdep.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/keyval.h"
#include "zapi/compat-policy.h"
#include "zapi/visitor-impl.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/json-parser.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

typedef struct StackObject {
    const char *name = nullptr;   // borrowed; null for list elements and the root
    ZObject *obj = nullptr;       // borrowed; the root reference keeps it alive
    void *zapi = nullptr;
    GHashTable *h = nullptr;      // unvisited keys of a dictionary
    const ZListEntry *entry = nullptr;
    unsigned index = 0;
    ZSLIST_ENTRY(StackObject) node = {};
} StackObject;

struct ZObjectInputVisitor {
    Visitor visitor;
    ZObject *root;
    bool keyval;
    ZSLIST_HEAD(, StackObject) stack;
    GString *errname;
};

static ZObjectInputVisitor *to_qiv(Visitor *v)
{
    return container_of(v, ZObjectInputVisitor, visitor);
}

static const char *full_name_nth(ZObjectInputVisitor *qiv, const char *name, int n)
{
    if (qiv->errname) {
        g_string_truncate(qiv->errname, 0);
    } else {
        qiv->errname = g_string_new("");
    }

    StackObject *so;
    ZSLIST_FOREACH(so, &qiv->stack, node) {
        if (n) {
            n--;
        } else if (zobject_type(so->obj) == ZTYPE_ZDICT) {
            g_string_prepend(qiv->errname, name ? name : "<anonymous>");
            g_string_prepend_c(qiv->errname, '.');
        } else {
            char buf[32];
            snprintf(buf, sizeof(buf), qiv->keyval ? ".%u" : "[%u]", so->index);
            g_string_prepend(qiv->errname, buf);
        }
        name = so->name;
    }
    assert(!n);

    if (name) {
        g_string_prepend(qiv->errname, name);
    } else if (qiv->errname->str[0] == '.') {
        g_string_erase(qiv->errname, 0, 1);
    } else if (!qiv->errname->str[0]) {
        return "<anonymous>";
    }
    return qiv->errname->str;
}

static const char *full_name(ZObjectInputVisitor *qiv, const char *name)
{
    return full_name_nth(qiv, name, 0);
}

static ZObject *zobject_input_try_get_object(ZObjectInputVisitor *qiv, const char *name,
                                             bool consume)
{
    StackObject *tos = qiv->stack.slh_first;
    if (!tos) {
        assert(qiv->root);
        return qiv->root;
    }

    ZObject *ret = nullptr;
    if (ZDict *dict = zobject_to(ZDict, tos->obj)) {
        assert(name);
        ret = zdict_get(dict, name);
        if (tos->h && consume && ret) {
            bool removed = g_hash_table_remove(tos->h, name);
            assert(removed);
        }
    } else {
        assert(zobject_type(tos->obj) == ZTYPE_ZLIST);
        assert(!name);
        if (tos->entry) {
            ret = zlist_entry_obj(tos->entry);
            if (consume) {
                tos->entry = zlist_next(tos->entry);
            }
        }
        if (consume) {
            tos->index++;
        }
    }
    return ret;
}

static ZObject *zobject_input_get_object(ZObjectInputVisitor *qiv, const char *name,
                                         bool consume, Error **errp)
{
    ZObject *obj = zobject_input_try_get_object(qiv, name, consume);
    if (!obj) {
        error_setg(errp, "Parameter '%s' is missing", full_name(qiv, name));
    }
    return obj;
}

static const char *zobject_input_get_keyval(ZObjectInputVisitor *qiv, const char *name,
                                            Error **errp)
{
    ZObject *obj = zobject_input_get_object(qiv, name, true, errp);
    if (!obj) {
        return nullptr;
    }
    ZString *qstr = zobject_to(ZString, obj);
    if (!qstr) {
        switch (zobject_type(obj)) {
        case ZTYPE_ZDICT:
        case ZTYPE_ZLIST:
            error_setg(errp, "Parameters '%s.*' are unexpected", full_name(qiv, name));
            return nullptr;
        default:
            // A keyval tree holds nothing but strings, lists and dictionaries.
            error_setg(errp, "Internal error: parameter %s invalid", full_name(qiv, name));
            return nullptr;
        }
    }
    return zstring_get_str(qstr);
}

static const ZListEntry *zobject_input_push(ZObjectInputVisitor *qiv, const char *name,
                                            ZObject *obj, void *zapi)
{
    StackObject *tos = g_new0(StackObject, 1);
    tos->name = name;
    tos->obj = obj;
    tos->zapi = zapi;

    if (ZDict *dict = zobject_to(ZDict, obj)) {
        tos->h = g_hash_table_new(g_str_hash, g_str_equal);
        for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e)) {
            g_hash_table_insert(tos->h, const_cast<char *>(zdict_entry_key(e)), nullptr);
        }
    } else {
        ZList *list = zobject_to(ZList, obj);
        assert(list);
        tos->entry = zlist_first(list);
        tos->index = -1;
    }

    ZSLIST_INSERT_HEAD(&qiv->stack, tos, node);
    return tos->entry;
}

static void zobject_input_pop(ZObjectInputVisitor *qiv, void **obj)
{
    StackObject *tos = qiv->stack.slh_first;
    assert(tos && tos->zapi == obj);
    ZSLIST_REMOVE_HEAD(&qiv->stack, node);
    if (tos->h) {
        g_hash_table_unref(tos->h);
    }
    g_free(tos);
}

static bool zobject_input_start_struct(Visitor *v, const char *name, void **obj, size_t size,
                                       Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);

    if (obj) {
        *obj = nullptr;
    }
    if (!zobj) {
        return false;
    }
    if (zobject_type(zobj) != ZTYPE_ZDICT) {
        error_setg(errp, "Invalid parameter type for '%s', expected: object",
                   full_name(qiv, name));
        return false;
    }
    zobject_input_push(qiv, name, zobj, obj);
    if (obj) {
        *obj = g_malloc0(size);
    }
    return true;
}

static bool zobject_input_check_struct(Visitor *v, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    StackObject *tos = qiv->stack.slh_first;

    assert(tos && zobject_type(tos->obj) == ZTYPE_ZDICT && tos->h);
    if (g_hash_table_size(tos->h)) {
        GHashTableIter iter;
        gpointer key;
        g_hash_table_iter_init(&iter, tos->h);
        g_hash_table_iter_next(&iter, &key, nullptr);
        error_setg(errp, "Parameter '%s' is unexpected",
                   full_name(qiv, static_cast<const char *>(key)));
        return false;
    }
    return true;
}

static void zobject_input_end_struct(Visitor *v, void **obj)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    StackObject *tos = qiv->stack.slh_first;

    assert(tos && zobject_type(tos->obj) == ZTYPE_ZDICT && tos->h);
    zobject_input_pop(qiv, obj);
}

static bool zobject_input_start_list(Visitor *v, const char *name, GenericList **list,
                                     size_t size, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);

    if (list) {
        *list = nullptr;
    }
    if (!zobj) {
        return false;
    }
    if (zobject_type(zobj) != ZTYPE_ZLIST) {
        error_setg(errp, "Invalid parameter type for '%s', expected: array",
                   full_name(qiv, name));
        return false;
    }
    const ZListEntry *entry = zobject_input_push(qiv, name, zobj, list);
    if (list && entry) {
        *list = static_cast<GenericList *>(g_malloc0(size));
    }
    return true;
}

static GenericList *zobject_input_next_list(Visitor *v, GenericList *tail, size_t size)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    StackObject *tos = qiv->stack.slh_first;

    assert(tos && zobject_type(tos->obj) == ZTYPE_ZLIST);
    if (!tos->entry) {
        return nullptr;
    }
    tail->next = static_cast<GenericList *>(g_malloc0(size));
    return tail->next;
}

static bool zobject_input_check_list(Visitor *v, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    StackObject *tos = qiv->stack.slh_first;

    assert(tos && zobject_type(tos->obj) == ZTYPE_ZLIST);
    if (tos->entry) {
        error_setg(errp, "Only %u list elements expected in %s", tos->index + 1,
                   full_name_nth(qiv, nullptr, 1));
        return false;
    }
    return true;
}

static void zobject_input_end_list(Visitor *v, void **obj)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    StackObject *tos = qiv->stack.slh_first;

    assert(tos && zobject_type(tos->obj) == ZTYPE_ZLIST && !tos->h);
    zobject_input_pop(qiv, obj);
}

static bool zobject_input_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                                          size_t size, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, false, errp);

    if (!zobj) {
        *obj = nullptr;
        return false;
    }
    *obj = static_cast<GenericAlternate *>(g_malloc0(size));
    (*obj)->type = zobject_type(zobj);
    return true;
}

static bool zobject_input_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);
    if (!zobj) {
        return false;
    }
    ZNum *qnum = zobject_to(ZNum, zobj);
    if (!qnum || !znum_get_try_int(qnum, obj)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: integer",
                   full_name(qiv, name));
        return false;
    }
    return true;
}

static bool zobject_input_type_int64_keyval(Visitor *v, const char *name, int64_t *obj,
                                            Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    const char *str = zobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (zuvo_strtoi64(str, nullptr, 0, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(qiv, name), "integer");
        return false;
    }
    return true;
}

static bool zobject_input_type_uint64(Visitor *v, const char *name, uint64_t *obj,
                                      Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);
    if (!zobj) {
        return false;
    }
    ZNum *qnum = zobject_to(ZNum, zobj);
    if (qnum) {
        if (znum_get_try_uint(qnum, obj)) {
            return true;
        }
        // A negative number is taken as its two's-complement pattern.
        int64_t val;
        if (znum_get_try_int(qnum, &val)) {
            *obj = static_cast<uint64_t>(val);
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects %s", full_name(qiv, name), "uint64");
    return false;
}

static bool zobject_input_type_uint64_keyval(Visitor *v, const char *name, uint64_t *obj,
                                             Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    const char *str = zobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (zuvo_strtou64(str, nullptr, 0, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(qiv, name), "integer");
        return false;
    }
    return true;
}

static bool zobject_input_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);
    if (!zobj) {
        return false;
    }
    ZBool *qbool = zobject_to(ZBool, zobj);
    if (!qbool) {
        error_setg(errp, "Invalid parameter type for '%s', expected: boolean",
                   full_name(qiv, name));
        return false;
    }
    *obj = zbool_get_bool(qbool);
    return true;
}

static bool zobject_input_type_bool_keyval(Visitor *v, const char *name, bool *obj,
                                           Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    const char *str = zobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (!zapi_bool_parse(name, str, obj, nullptr)) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(qiv, name), "'on' or 'off'");
        return false;
    }
    return true;
}

static bool zobject_input_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);

    *obj = nullptr;
    if (!zobj) {
        return false;
    }
    ZString *qstr = zobject_to(ZString, zobj);
    if (!qstr) {
        error_setg(errp, "Invalid parameter type for '%s', expected: string",
                   full_name(qiv, name));
        return false;
    }
    *obj = g_strdup(zstring_get_str(qstr));
    return true;
}

static bool zobject_input_type_str_keyval(Visitor *v, const char *name, char **obj,
                                          Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    const char *str = zobject_input_get_keyval(qiv, name, errp);

    *obj = g_strdup(str);
    return str;
}

static bool zobject_input_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);
    if (!zobj) {
        return false;
    }
    ZNum *qnum = zobject_to(ZNum, zobj);
    if (!qnum) {
        error_setg(errp, "Invalid parameter type for '%s', expected: number",
                   full_name(qiv, name));
        return false;
    }
    *obj = znum_get_double(qnum);
    return true;
}

static bool zobject_input_type_number_keyval(Visitor *v, const char *name, double *obj,
                                             Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    const char *str = zobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    double val;
    if (zuvo_strtod_finite(str, nullptr, &val)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: number",
                   full_name(qiv, name));
        return false;
    }
    *obj = val;
    return true;
}

static bool zobject_input_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);

    *obj = nullptr;
    if (!zobj) {
        return false;
    }
    *obj = zobject_ref(zobj);
    return true;
}

static bool zobject_input_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    ZObject *zobj = zobject_input_get_object(qiv, name, true, errp);

    *obj = nullptr;
    if (!zobj) {
        return false;
    }
    if (zobject_type(zobj) != ZTYPE_ZNULL) {
        error_setg(errp, "Invalid parameter type for '%s', expected: null",
                   full_name(qiv, name));
        return false;
    }
    *obj = znull();
    return true;
}

static bool zobject_input_type_size_keyval(Visitor *v, const char *name, uint64_t *obj,
                                           Error **errp)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    const char *str = zobject_input_get_keyval(qiv, name, errp);
    if (!str) {
        return false;
    }
    if (zuvo_strtosz(str, nullptr, obj) < 0) {
        error_setg(errp, "Parameter '%s' expects %s", full_name(qiv, name), "size");
        return false;
    }
    return true;
}

static void zobject_input_optional(Visitor *v, const char *name, bool *present)
{
    ZObjectInputVisitor *qiv = to_qiv(v);
    *present = zobject_input_try_get_object(qiv, name, false) != nullptr;
}

static bool zobject_input_policy_reject(Visitor *v, const char *name, uint64_t features,
                                        Error **errp)
{
    return !compat_policy_input_ok(&v->compat_policy, features, ERROR_CLASS_GENERIC_ERROR,
                                   "parameter", name, errp);
}

static void zobject_input_free(Visitor *v)
{
    ZObjectInputVisitor *qiv = to_qiv(v);

    while (StackObject *tos = qiv->stack.slh_first) {
        ZSLIST_REMOVE_HEAD(&qiv->stack, node);
        if (tos->h) {
            g_hash_table_unref(tos->h);
        }
        g_free(tos);
    }
    zobject_unref(qiv->root);
    if (qiv->errname) {
        g_string_free(qiv->errname, true);
    }
    g_free(qiv);
}

static ZObjectInputVisitor *zobject_input_visitor_base_new(ZObject *obj)
{
    ZObjectInputVisitor *v = g_new0(ZObjectInputVisitor, 1);

    assert(obj);
    v->visitor.type = VISITOR_INPUT;
    v->visitor.start_struct = zobject_input_start_struct;
    v->visitor.check_struct = zobject_input_check_struct;
    v->visitor.end_struct = zobject_input_end_struct;
    v->visitor.start_list = zobject_input_start_list;
    v->visitor.next_list = zobject_input_next_list;
    v->visitor.check_list = zobject_input_check_list;
    v->visitor.end_list = zobject_input_end_list;
    v->visitor.start_alternate = zobject_input_start_alternate;
    v->visitor.optional = zobject_input_optional;
    v->visitor.policy_reject = zobject_input_policy_reject;
    v->visitor.free = zobject_input_free;
    v->root = zobject_ref(obj);
    return v;
}

Visitor *zobject_input_visitor_new(ZObject *obj)
{
    ZObjectInputVisitor *v = zobject_input_visitor_base_new(obj);

    v->visitor.type_int64 = zobject_input_type_int64;
    v->visitor.type_uint64 = zobject_input_type_uint64;
    v->visitor.type_bool = zobject_input_type_bool;
    v->visitor.type_str = zobject_input_type_str;
    v->visitor.type_number = zobject_input_type_number;
    v->visitor.type_any = zobject_input_type_any;
    v->visitor.type_null = zobject_input_type_null;
    return &v->visitor;
}

Visitor *zobject_input_visitor_new_keyval(ZObject *obj)
{
    ZObjectInputVisitor *v = zobject_input_visitor_base_new(obj);

    v->keyval = true;
    v->visitor.type_int64 = zobject_input_type_int64_keyval;
    v->visitor.type_uint64 = zobject_input_type_uint64_keyval;
    v->visitor.type_bool = zobject_input_type_bool_keyval;
    v->visitor.type_str = zobject_input_type_str_keyval;
    v->visitor.type_number = zobject_input_type_number_keyval;
    v->visitor.type_any = zobject_input_type_any;
    v->visitor.type_null = zobject_input_type_null;
    v->visitor.type_size = zobject_input_type_size_keyval;
    return &v->visitor;
}

Visitor *zobject_input_visitor_new_zmp(ZObject *args)
{
    Visitor *v = zobject_input_visitor_new(args);
    visit_set_policy(v, &compat_policy);
    return v;
}

Visitor *zobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp)
{
    Visitor *v;

    if (str[0] == '{') {
        ZObject *obj = zobject_from_json(str, errp);
        if (!obj) {
            return nullptr;
        }
        ZDict *args = zobject_to(ZDict, obj);
        assert(args);
        v = zobject_input_visitor_new(ZOBJECT(args));
        zobject_unref(obj);
    } else {
        ZDict *args = keyval_parse(str, implied_key, nullptr, errp);
        if (!args) {
            return nullptr;
        }
        v = zobject_input_visitor_new_keyval(ZOBJECT(args));
        zobject_unref(args);
    }
    return v;
}
