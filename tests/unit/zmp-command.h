// One ZMP command, given as its JSON request, through the program's
// dispatcher and command table; the response as JSON.
#pragma once

#include "util/osdep.h"
#include "util/error.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zmp-dispatch.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"

#include <string>

inline std::string zuvo_test_zmp_command(const std::string &request)
{
    ZmpCommandList cmds;
    ZTAILQ_INIT(&cmds);
    zmp_init_marshal(&cmds);
    ZObject *req = zobject_from_json(request.c_str(), &error_abort);
    ZDict *rsp = zmp_dispatch(&cmds, req, false, nullptr);
    zobject_unref(req);
    GString *s = zobject_to_json(ZOBJECT(rsp));
    std::string out = s->str;
    g_string_free(s, true);
    zobject_unref(rsp);
    ZmpCommand *c, *next;
    ZTAILQ_FOREACH_SAFE(c, &cmds, node, next)
    {
        g_free(c);
    }
    return out;
}
