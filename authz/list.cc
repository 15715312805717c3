// "authz-list": rules tried in order, the first match deciding; the list's
// own policy answers when none matches.
#include "util/osdep.h"

#include "authz/list.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-authz.h"
#include "zom/object_interfaces.h"
#include "trace/trace-authz.h"

// Decides on an identity by walking a linked list of rules and taking the policy of the first
// match, or the object's own policy when there is none. Order therefore carries meaning: a deny
// for "fred" has no effect behind an allow for "f*". Rules arrive as a whole through the "rules"
// property or singly through the append and insert functions; either way the object owns the nodes
// and frees them when it is finalized.
static bool zauthz_list_rule_matches(const ZAuthZListRule *rule, ZAuthZListFormat format,
                                     const char *identity, bool *matched)
{
    switch (format) {
    case ZAUTHZ_LIST_FORMAT_EXACT:
        *matched = g_str_equal(rule->match, identity);
        return true;
    // GLib's simple patterns know * and ? but no character ranges: "fred*" matches "fred.smith".
    case ZAUTHZ_LIST_FORMAT_GLOB:
        *matched = g_pattern_match_simple(rule->match, identity);
        return true;
    // An unknown format is a failure and not a mismatch, so the caller refuses at once and never
    // reaches a later allow rule.
    default:
        g_warn_if_reached();
        return false;
    }
}

static bool zauthz_list_is_allowed(ZAuthZ *authz, const char *identity, Error **)
{
    ZAuthZList *lauthz = ZAUTHZ_LIST(authz);

    for (ZAuthZListRuleList *rules = lauthz->rules; rules; rules = rules->next) {
        ZAuthZListRule *rule = rules->value;
        // The format is optional in a rule. Without it the comparison is exact, and a * in the
        // match text is an ordinary character.
        ZAuthZListFormat format = rule->has_format ? rule->format : ZAUTHZ_LIST_FORMAT_EXACT;
        trace_zauthz_list_check_rule(authz, rule->match, identity, format, rule->policy);
        bool matched = false;
        if (!zauthz_list_rule_matches(rule, format, identity, &matched)) {
            return false;
        }
        if (matched) {
            return rule->policy == ZAUTHZ_LIST_POLICY_ALLOW;
        }
    }
    trace_zauthz_list_default_policy(authz, identity, lauthz->policy);
    return lauthz->policy == ZAUTHZ_LIST_POLICY_ALLOW;
}

static void zauthz_list_prop_set_policy(Object *obj, int value, Error **)
{
    ZAUTHZ_LIST(obj)->policy = ZAuthZListPolicy(value);
}

static int zauthz_list_prop_get_policy(Object *obj, Error **)
{
    return ZAUTHZ_LIST(obj)->policy;
}

static void zauthz_list_prop_get_rules(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    visit_type_ZAuthZListRuleList(v, name, &ZAUTHZ_LIST(obj)->rules, errp);
}

static void zauthz_list_prop_set_rules(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    ZAuthZList *lauthz = ZAUTHZ_LIST(obj);
    ZAuthZListRuleList *oldrules = lauthz->rules;
    // A failed read leaves null behind: the object then has no rules.
    lauthz->rules = nullptr;
    visit_type_ZAuthZListRuleList(v, name, &lauthz->rules, errp);
    // The old rules are released whether or not the read succeeded: setting the property replaces
    // the list and never merges into it.
    zapi_free_ZAuthZListRuleList(oldrules);
}

static void zauthz_list_finalize(Object *obj)
{
    ZAuthZList *lauthz = ZAUTHZ_LIST(obj);
    zapi_free_ZAuthZListRuleList(lauthz->rules);
    lauthz->rules = nullptr;
}

static void zauthz_list_class_init(ObjectClass *oc, const void *)
{
    ZAUTHZ_CLASS(oc)->is_allowed = zauthz_list_is_allowed;
    object_class_property_add_enum(oc, "policy", "ZAuthZListPolicy", &ZAuthZListPolicy_type_info,
                                   zauthz_list_prop_get_policy, zauthz_list_prop_set_policy);
    object_class_property_add(oc, "rules", "ZAuthZListRule", nullptr, zauthz_list_prop_get_rules,
                              zauthz_list_prop_set_rules, nullptr, nullptr);
}

ZAuthZList *zauthz_list_new(const char *id, ZAuthZListPolicy policy, Error **errp)
{
    // The object is placed under the objects root by its id, which is where
    // zauthz_is_allowed_by_id looks. The policy is passed as its enum name because the property
    // values here are strings, and the null ends the argument list.
    return ZAUTHZ_LIST(
        object_new_with_props(TYPE_ZAUTHZ_LIST, object_get_objects_root(), id, errp, "policy",
                              zapi_enum_lookup(&ZAuthZListPolicy_lookup, policy), nullptr));
}

// Builds a detached one-node list that owns a copy of the match text. The memory is zeroed, so
// next is null until the caller links it. has_format must be set, or zauthz_list_is_allowed would
// ignore the format given.
static ZAuthZListRuleList *zauthz_list_rule_node(const char *match, ZAuthZListPolicy policy,
                                                 ZAuthZListFormat format)
{
    ZAuthZListRule *rule = g_new0(ZAuthZListRule, 1);
    rule->match = g_strdup(match);
    rule->policy = policy;
    rule->has_format = true;
    rule->format = format;
    ZAuthZListRuleList *node = g_new0(ZAuthZListRuleList, 1);
    node->value = rule;
    return node;
}

size_t zauthz_list_append_rule(ZAuthZList *auth, const char *match, ZAuthZListPolicy policy,
                               ZAuthZListFormat format, Error **)
{
    // link addresses the pointer that will be changed, so an empty list needs no case of its own.
    // With three rules present the loop ends with i at 3, the index of the new rule.
    ZAuthZListRuleList **link = &auth->rules;
    size_t i = 0;
    while (*link) {
        link = &(*link)->next;
        i++;
    }
    *link = zauthz_list_rule_node(match, policy, format);
    return i;
}

size_t zauthz_list_insert_rule(ZAuthZList *auth, const char *match, ZAuthZListPolicy policy,
                               ZAuthZListFormat format, size_t index, Error **)
{
    ZAuthZListRuleList *node = zauthz_list_rule_node(match, policy, format);
    if (!auth->rules || index == 0) {
        node->next = auth->rules;
        auth->rules = node;
        return 0;
    }
    // After the rule at INDEX - 1, or last when the list is shorter.
    ZAuthZListRuleList *prev = auth->rules;
    // i is the position the new rule will take. With two rules and an index of 5, the loop stops
    // at the second rule with i at 2; the new rule goes in last and 2 is returned, not 5.
    size_t i = 1;
    while (i < index && prev->next) {
        prev = prev->next;
        i++;
    }
    node->next = prev->next;
    prev->next = node;
    return i;
}

// Removes the first rule whose match text equals the argument and returns the index it had, or -1
// if there is none. A glob is compared as text here, so "f*" removes the rule "f*" and not one for
// "fred".
ssize_t zauthz_list_delete_rule(ZAuthZList *auth, const char *match)
{
    ssize_t i = 0;
    for (ZAuthZListRuleList **link = &auth->rules; *link; link = &(*link)->next, i++) {
        ZAuthZListRuleList *node = *link;
        if (g_str_equal(node->value->match, match)) {
            *link = node->next;
            // Detached first, because freeing a rule list frees the nodes that follow as well.
            node->next = nullptr;
            zapi_free_ZAuthZListRuleList(node);
            return i;
        }
    }
    return -1;
}

static void zauthz_list_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_ZAUTHZ_LIST,
        .parent = TYPE_ZAUTHZ,
        .instance_size = sizeof(ZAuthZList),
        .instance_finalize = zauthz_list_finalize,
        .class_init = zauthz_list_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(zauthz_list_register_types)
