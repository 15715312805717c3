// Front ends of the JSON reader and writer for whole texts and whole trees.
#include "util/osdep.h"

#include "util/error.h"
#include "zobject/json-parser-int.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

typedef struct JSONParsingState {
    JSONMessageParser parser;
    ZObject *result = nullptr;
    Error *err = nullptr;
} JSONParsingState;

static void consume_json(void *opaque, ZObject *json, Error *err)
{
    JSONParsingState *s = static_cast<JSONParsingState *>(opaque);

    assert(!json != !err);
    assert(!s->result || !s->err);

    if (s->result) {
        zobject_unref(s->result);
        s->result = nullptr;
        error_setg(&s->err, "Expecting at most one JSON value");
    }
    if (s->err) {
        zobject_unref(json);
        error_free(err);
        return;
    }
    s->result = json;
    s->err = err;
}

ZObject *zobject_from_jsonv(const char *string, va_list *ap, Error **errp)
{
    JSONParsingState state = {};

    json_message_parser_init(&state.parser, consume_json, &state, ap);
    json_message_parser_feed(&state.parser, string, strlen(string));
    json_message_parser_flush(&state.parser);
    json_message_parser_destroy(&state.parser);

    if (!state.result && !state.err) {
        error_setg(&state.err, "Expecting a JSON value");
    }
    error_propagate(errp, state.err);
    return state.result;
}

ZObject *zobject_from_json(const char *string, Error **errp)
{
    return zobject_from_jsonv(string, nullptr, errp);
}

ZObject *zobject_from_vjsonf_nofail(const char *string, va_list ap)
{
    va_list ap_copy;

    // The parser reads the list through a pointer; a copy keeps the
    // caller's list usable on every ABI.
    va_copy(ap_copy, ap);
    ZObject *obj = zobject_from_jsonv(string, &ap_copy, &error_abort);
    va_end(ap_copy);

    assert(obj);
    return obj;
}

ZObject *zobject_from_jsonf_nofail(const char *string, ...)
{
    va_list ap;

    va_start(ap, string);
    ZObject *obj = zobject_from_vjsonf_nofail(string, ap);
    va_end(ap);
    return obj;
}

ZDict *zdict_from_vjsonf_nofail(const char *string, va_list ap)
{
    ZDict *zdict = zobject_to(ZDict, zobject_from_vjsonf_nofail(string, ap));
    assert(zdict);
    return zdict;
}

ZDict *zdict_from_jsonf_nofail(const char *string, ...)
{
    va_list ap;

    va_start(ap, string);
    ZDict *zdict = zdict_from_vjsonf_nofail(string, ap);
    va_end(ap);
    return zdict;
}

static void to_json(JSONWriter *writer, const char *name, const ZObject *obj)
{
    switch (zobject_type(obj)) {
    case ZTYPE_ZNULL:
        json_writer_null(writer, name);
        break;
    case ZTYPE_ZNUM: {
        const ZNum *val = zobject_to(ZNum, obj);
        switch (val->kind) {
        case ZNUM_I64:
            json_writer_int64(writer, name, val->u.i64);
            break;
        case ZNUM_U64:
            json_writer_uint64(writer, name, val->u.u64);
            break;
        case ZNUM_DOUBLE:
            json_writer_double(writer, name, val->u.dbl);
            break;
        default:
            abort();
        }
        break;
    }
    case ZTYPE_ZSTRING:
        json_writer_str(writer, name, zstring_get_str(zobject_to(ZString, obj)));
        break;
    case ZTYPE_ZDICT: {
        const ZDict *val = zobject_to(ZDict, obj);
        json_writer_start_object(writer, name);
        for (const ZDictEntry *e = zdict_first(val); e; e = zdict_next(val, e)) {
            to_json(writer, zdict_entry_key(e), zdict_entry_value(e));
        }
        json_writer_end_object(writer);
        break;
    }
    case ZTYPE_ZLIST: {
        const ZList *val = zobject_to(ZList, obj);
        json_writer_start_array(writer, name);
        for (const ZListEntry *e = zlist_first(val); e; e = zlist_next(e)) {
            to_json(writer, nullptr, zlist_entry_obj(e));
        }
        json_writer_end_array(writer);
        break;
    }
    case ZTYPE_ZBOOL:
        json_writer_bool(writer, name, zbool_get_bool(zobject_to(ZBool, obj)));
        break;
    default:
        abort();
    }
}

GString *zobject_to_json_pretty(const ZObject *obj, bool pretty)
{
    JSONWriter *writer = json_writer_new(pretty);

    to_json(writer, nullptr, obj);
    return json_writer_get_and_free(writer);
}

GString *zobject_to_json(const ZObject *obj)
{
    return zobject_to_json_pretty(obj, false);
}
