// "authz-list": an ordered list of exact or glob rules, the first match
// deciding, with a default policy when none matches.
#pragma once

#include "authz/base.h"
#include "zapi/zapi-types-authz.h"

#define TYPE_ZAUTHZ_LIST "authz-list"

typedef struct ZAuthZList ZAuthZList;

struct ZAuthZList {
    ZAuthZ parent_obj = {};
    ZAuthZListPolicy policy = ZAUTHZ_LIST_POLICY_DENY;
    ZAuthZListRuleList *rules = nullptr;
};

DECLARE_INSTANCE_CHECKER(ZAuthZList, ZAUTHZ_LIST, TYPE_ZAUTHZ_LIST)

ZAuthZList *zauthz_list_new(const char *id, ZAuthZListPolicy policy, Error **errp);
// Each returns the position the rule took.
size_t zauthz_list_append_rule(ZAuthZList *auth, const char *match, ZAuthZListPolicy policy,
                               ZAuthZListFormat format, Error **errp);
size_t zauthz_list_insert_rule(ZAuthZList *auth, const char *match, ZAuthZListPolicy policy,
                               ZAuthZListFormat format, size_t index, Error **errp);
// The former position of the first rule matching MATCH exactly, or -1.
ssize_t zauthz_list_delete_rule(ZAuthZList *auth, const char *match);
