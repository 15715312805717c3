// The visitor: the callback table through which generated schema code walks
// a value.  Public entry points used by the generated code and by callers
// that drive a walk by hand.
#pragma once

#include "util/osdep.h"
#include "zapi/util.h"

typedef struct Error Error;
typedef struct Visitor Visitor;
typedef struct ZObject ZObject;
typedef struct ZNull ZNull;
typedef struct CompatPolicy CompatPolicy;

// Head shared by every schema list node type.
typedef struct GenericList {
    struct GenericList *next = nullptr;
    char padding[];
} GenericList;

// Head shared by every schema alternate; `type` is a ZType.
typedef struct GenericAlternate {
    int32_t type = 0;
    char padding[];
} GenericAlternate;

// Structures.  OBJ null walks without a native object.
bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp);
bool visit_check_struct(Visitor *v, Error **errp);
// Must follow every successful visit_start_struct, also after a failure inside.
void visit_end_struct(Visitor *v, void **obj);

// Lists.
bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp);
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size);
bool visit_check_list(Visitor *v, Error **errp);
void visit_end_list(Visitor *v, void **list);

// Alternates.
bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj, size_t size,
                           Error **errp);
void visit_end_alternate(Visitor *v, void **obj);

// Optional members: returns whether the member is present.
bool visit_optional(Visitor *v, const char *name, bool *present);

// Compatibility policy on members carrying special features.
bool visit_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp);
bool visit_policy_skip(Visitor *v, const char *name, uint64_t features);
void visit_set_policy(Visitor *v, const CompatPolicy *policy);

bool visit_is_input(Visitor *v);
bool visit_is_dealloc(Visitor *v);

// Hands an output visitor's result to OPAQUE, the pointer given at creation.
void visit_complete(Visitor *v, void *opaque);
void visit_free(Visitor *v);

// Scalars.
bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp);
bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp);
bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp);
bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp);
bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp);
bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp);
bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp);
bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp);
bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp);
bool visit_type_any(Visitor *v, const char *name, ZObject **obj, Error **errp);
bool visit_type_null(Visitor *v, const char *name, ZNull **obj, Error **errp);
bool visit_type_enum(Visitor *v, const char *name, int *obj, const ZEnumLookup *lookup,
                     Error **errp);
