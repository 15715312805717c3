// Helpers of the schema runtime tests: value trees from JSON text, and
// walks of generated types through each visitor.
#pragma once

#include "util/osdep.h"
#include "util/error.h"
#include "zapi/clone-visitor.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <string>

#include <gtest/gtest.h>

static inline ZObject *json(const char *text)
{
    return zobject_from_json(text, &error_abort);
}

static inline ZDict *json_dict(const char *text)
{
    ZDict *d = zobject_to(ZDict, json(text));
    EXPECT_NE(d, nullptr);
    return d;
}

static inline std::string to_json(const ZObject *obj)
{
    GString *s = zobject_to_json(obj);
    std::string r = s->str;
    g_string_free(s, true);
    return r;
}

// The JSON reply of CMDS to the JSON request REQUEST, as a monitor outside
// any coroutine would get it.
static inline std::string zmp_test_run(ZmpCommandList *cmds, const std::string &request)
{
    ZObject *req = json(request.c_str());
    ZDict *rsp = zmp_dispatch(cmds, req, false, nullptr);
    zobject_unref(req);
    std::string out = to_json(ZOBJECT(rsp));
    zobject_unref(rsp);
    return out;
}

// The message of ERR, which is freed; "" when there is none.
static inline std::string take_error(Error *err)
{
    if (!err) {
        return "";
    }
    std::string msg = error_get_pretty(err);
    error_free(err);
    return msg;
}

// Reads T from JSON text with a JSON-mode input visitor.
template <typename T>
static T *input_json(const char *text, bool (*visit)(Visitor *, const char *, T **, Error **),
                     std::string *msg = nullptr, const CompatPolicy *policy = nullptr)
{
    ZObject *tree = json(text);
    Visitor *v = zobject_input_visitor_new(tree);
    if (policy) {
        visit_set_policy(v, policy);
    }
    T *obj = nullptr;
    Error *err = nullptr;
    visit(v, nullptr, &obj, &err);
    visit_free(v);
    zobject_unref(tree);
    std::string m = take_error(err);
    if (msg) {
        *msg = m;
    } else {
        EXPECT_EQ(m, "");
    }
    return obj;
}

// Writes T with the output visitor; the caller owns the tree.
template <typename T>
static ZObject *output(T *obj, bool (*visit)(Visitor *, const char *, T **, Error **),
                       const CompatPolicy *policy = nullptr)
{
    ZObject *result = nullptr;
    Visitor *v = zobject_output_visitor_new(&result);
    if (policy) {
        visit_set_policy(v, policy);
    }
    EXPECT_TRUE(visit(v, nullptr, &obj, &error_abort));
    visit_complete(v, &result);
    visit_free(v);
    return result;
}

static inline bool json_equal(const ZObject *got, const char *want)
{
    ZObject *w = json(want);
    bool eq = zobject_is_equal(got, w);
    zobject_unref(w);
    return eq;
}
