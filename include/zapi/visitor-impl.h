// The callback table behind a Visitor, for the files that implement one.  A
// concrete visitor embeds it as its first member and is allocated zeroed, so
// every callback it does not set is absent.
#pragma once

#include "zapi/visitor.h"
#include "zapi/zapi-types-compat.h"

typedef enum VisitorType {
    VISITOR_INPUT = 1,
    VISITOR_OUTPUT = 2,
    VISITOR_CLONE = 3,
    VISITOR_DEALLOC = 4,
} VisitorType;

struct Visitor {
    bool (*start_struct)(Visitor *v, const char *name, void **obj, size_t size,
                         Error **errp) = nullptr;
    bool (*check_struct)(Visitor *v, Error **errp) = nullptr;
    void (*end_struct)(Visitor *v, void **obj) = nullptr;
    bool (*start_list)(Visitor *v, const char *name, GenericList **list, size_t size,
                       Error **errp) = nullptr;
    GenericList *(*next_list)(Visitor *v, GenericList *tail, size_t size) = nullptr;
    bool (*check_list)(Visitor *v, Error **errp) = nullptr;
    void (*end_list)(Visitor *v, void **list) = nullptr;
    bool (*start_alternate)(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                            Error **errp) = nullptr;
    void (*end_alternate)(Visitor *v, void **obj) = nullptr;
    bool (*type_int64)(Visitor *v, const char *name, int64_t *obj, Error **errp) = nullptr;
    bool (*type_uint64)(Visitor *v, const char *name, uint64_t *obj, Error **errp) = nullptr;
    bool (*type_size)(Visitor *v, const char *name, uint64_t *obj, Error **errp) = nullptr;
    bool (*type_bool)(Visitor *v, const char *name, bool *obj, Error **errp) = nullptr;
    bool (*type_str)(Visitor *v, const char *name, char **obj, Error **errp) = nullptr;
    bool (*type_number)(Visitor *v, const char *name, double *obj, Error **errp) = nullptr;
    bool (*type_any)(Visitor *v, const char *name, ZObject **obj, Error **errp) = nullptr;
    bool (*type_null)(Visitor *v, const char *name, ZNull **obj, Error **errp) = nullptr;
    void (*optional)(Visitor *v, const char *name, bool *present) = nullptr;
    bool (*policy_reject)(Visitor *v, const char *name, uint64_t features,
                          Error **errp) = nullptr;
    bool (*policy_skip)(Visitor *v, const char *name, uint64_t features) = nullptr;
    VisitorType type = VISITOR_INPUT;
    CompatPolicy compat_policy = {};
    void (*complete)(Visitor *v, void *opaque) = nullptr;
    void (*free)(Visitor *v) = nullptr;
};
