// Static device properties: the table entries, the property kinds, their
// installation as class properties, the freeze at realize, board-code
// setters and the global properties applied to every new instance.
#pragma once

#include "hw/core/zdev.h"
#include "zapi/util.h"
#include "zapi/zapi-types-common.h"

// Describes device settings as constant table rows, so that a device's fields can be configured by
// name. A DEFINE_PROP macro records where a field lies, which kind it is and what default it has;
// device_class_set_props then hands the table and its length over for a class. The kind, a shared
// PropertyInfo, supplies the callbacks that work on the field, and they find the details of the
// individual property in its row. The typed setters and the global properties reach a property
// through its name.
typedef struct PropertyInfo PropertyInfo;
typedef struct ZList ZList;

// The macros fill a row with designated initialisers, which C++ accepts in declaration order only.
// Moving a field here, for example set_default above bitnr, stops DEFINE_PROP_BIT from compiling.
struct Property {
    const char *name = nullptr;
    const PropertyInfo *info = nullptr;
    // Bytes from the start of the state structure. For an array row this is the count field, not
    // the elements.
    ptrdiff_t offset = 0;
    const char *link_type = nullptr;
    // Given by DEFINE_PROP_UINT64_CHECKMASK alone; the other macros leave it 0.
    uint64_t bitmask = 0;
    // Signed and on/off/auto rows write i; unsigned, bool and bit rows write u. A default of 0
    // looks the same as no default, so set_default has to be consulted first.
    union {
        int64_t i;
        uint64_t u;
    } defval = {};
    // The kind of one element, needed because info of an array row is zdev_prop_array itself.
    const PropertyInfo *arrayinfo = nullptr;
    int arrayoffset = 0;
    // Size of one element in bytes, and so the step between neighbours: with uint32_t elements it
    // is 4 and element 3 starts at byte 12.
    int arrayfieldsize = 0;
    // Counted within the field the row points at, so it must stay below 32 for DEFINE_PROP_BIT and
    // below 64 for the two 64-bit forms.
    uint8_t bitnr = 0;
    bool set_default = false;
};

// One constant instance serves many rows, so nothing about a single property may be kept here;
// callbacks that need such data take the Property as an argument.
struct PropertyInfo {
    const char *type = nullptr;
    const char *description = nullptr;
    const ZAPITypeInfo *zapi_type = nullptr;
    // A kind has to opt in; left alone, its properties fall under the freeze at realize.
    bool realized_set_allowed = false;
    int (*print)(Object *obj, const Property *prop, char *dest, size_t len) = nullptr;
    // Receives the property and the row but no object, so it can only attach a default to the
    // property, not write a field of an instance.
    void (*set_default_value)(ObjectProperty *op, const Property *prop) = nullptr;
    // Receives the class rather than an instance, so the property it returns belongs to the class.
    ObjectProperty *(*create)(ObjectClass *oc, const char *name, const Property *prop) = nullptr;
    ObjectPropertyAccessor *get = nullptr;
    ObjectPropertyAccessor *set = nullptr;
    ObjectPropertyRelease *release = nullptr;
};

// On, off and auto do not fit in one bit, so a property uses the same position in both words. The
// row points at the whole pair and bitnr gives the position: bit 5 is mask 0x20 in each word.
typedef struct OnOffAutoBit64 {
    uint64_t on_bits = 0;
    uint64_t auto_bits = 0;
} OnOffAutoBit64;

extern const PropertyInfo zdev_prop_bit;
extern const PropertyInfo zdev_prop_bit64;
extern const PropertyInfo zdev_prop_on_off_auto_bit64;
extern const PropertyInfo zdev_prop_bool;
extern const PropertyInfo zdev_prop_uint8;
extern const PropertyInfo zdev_prop_uint16;
extern const PropertyInfo zdev_prop_uint32;
extern const PropertyInfo zdev_prop_int32;
extern const PropertyInfo zdev_prop_uint64;
extern const PropertyInfo zdev_prop_int64;
extern const PropertyInfo zdev_prop_uint64_checkmask;
extern const PropertyInfo zdev_prop_usize;
extern const PropertyInfo zdev_prop_string;
extern const PropertyInfo zdev_prop_on_off_auto;
extern const PropertyInfo zdev_prop_size32;
extern const PropertyInfo zdev_prop_size;
extern const PropertyInfo zdev_prop_array;
extern const PropertyInfo zdev_prop_link;

// Table rows.  The field's type is checked against the kind.
#define DEFINE_PROP(_name, _state, _field, _prop, _type, ...)                                      \
    Property                                                                                       \
    {                                                                                              \
        .name = (_name), .info = &(_prop),                                                         \
        .offset = offsetof(_state, _field) + type_check(_type, typeof_field(_state, _field)),      \
        __VA_ARGS__                                                                                \
    }

// The default is held in 64 bits whatever the field's width, so the table's author has to keep it
// within the range of the field.
#define DEFINE_PROP_SIGNED(_name, _state, _field, _defval, _prop, _type)                           \
    DEFINE_PROP(_name, _state, _field, _prop, _type, .defval = {.i = (_defval)},                   \
                .set_default = true)
// Leaves set_default false, so the zero in defval does not count as a default.
#define DEFINE_PROP_SIGNED_NODEFAULT(_name, _state, _field, _prop, _type)                          \
    DEFINE_PROP(_name, _state, _field, _prop, _type)
#define DEFINE_PROP_UNSIGNED(_name, _state, _field, _defval, _prop, _type)                         \
    DEFINE_PROP(_name, _state, _field, _prop, _type, .defval = {.u = (_defval)},                   \
                .set_default = true)
#define DEFINE_PROP_UNSIGNED_NODEFAULT(_name, _state, _field, _prop, _type)                        \
    DEFINE_PROP(_name, _state, _field, _prop, _type)

// The cast to bool turns a non-zero default into 1, so 0x4 means "on" and is not a mask. Several
// rows may name the same field with different bits.
#define DEFINE_PROP_BIT(_name, _state, _field, _bit, _defval)                                      \
    DEFINE_PROP(_name, _state, _field, zdev_prop_bit, uint32_t, .defval = {.u = (bool)(_defval)},  \
                .bitnr = (_bit), .set_default = true)
#define DEFINE_PROP_BIT64(_name, _state, _field, _bit, _defval)                                    \
    DEFINE_PROP(_name, _state, _field, zdev_prop_bit64, uint64_t,                                  \
                .defval = {.u = (bool)(_defval)}, .bitnr = (_bit), .set_default = true)
// The default is kept as an enum value and not reduced to bool, which would lose the difference
// between on and auto.
#define DEFINE_PROP_ON_OFF_AUTO_BIT64(_name, _state, _field, _bit, _defval)                        \
    DEFINE_PROP(_name, _state, _field, zdev_prop_on_off_auto_bit64, OnOffAutoBit64,                \
                .defval = {.i = (OnOffAuto)(_defval)}, .bitnr = (_bit), .set_default = true)
#define DEFINE_PROP_BOOL(_name, _state, _field, _defval)                                           \
    DEFINE_PROP(_name, _state, _field, zdev_prop_bool, bool, .defval = {.u = (bool)(_defval)},     \
                .set_default = true)
#define DEFINE_PROP_UINT8(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_uint8, uint8_t)
#define DEFINE_PROP_UINT16(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_uint16, uint16_t)
#define DEFINE_PROP_UINT32(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_uint32, uint32_t)
#define DEFINE_PROP_INT32(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_int32, int32_t)
#define DEFINE_PROP_UINT64(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_uint64, uint64_t)
#define DEFINE_PROP_INT64(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_int64, int64_t)
#define DEFINE_PROP_UINT64_CHECKMASK(_name, _state, _field, _mask)                                 \
    DEFINE_PROP(_name, _state, _field, zdev_prop_uint64_checkmask, uint64_t, .bitmask = (_mask))
// Separate from the uint64 form because size_t and uint64_t may be distinct types on a host, and
// type_check wants an exact match.
#define DEFINE_PROP_USIZE(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_usize, size_t)
// Takes the same field type as DEFINE_PROP_UINT64, so the type check cannot tell when the wrong
// one of the two was picked.
#define DEFINE_PROP_SIZE(_n, _s, _f, _d)                                                           \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_size, uint64_t)
#define DEFINE_PROP_SIZE32(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, zdev_prop_size32, uint32_t)
#define DEFINE_PROP_STRING(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_string, char *)
#define DEFINE_PROP_ON_OFF_AUTO(_n, _s, _f, _d)                                                    \
    DEFINE_PROP_SIGNED(_n, _s, _f, _d, zdev_prop_on_off_auto, OnOffAuto)
// _type is the type name as a string, while _ptr_type is the field's full C type including the
// star, as in TYPE_DEVICE with DeviceState *.
#define DEFINE_PROP_LINK(_name, _state, _field, _type, _ptr_type)                                  \
    DEFINE_PROP(_name, _state, _field, zdev_prop_link, _ptr_type, .link_type = (_type))
// An array: the count field is uint32, _arrayfield points at the elements.
#define DEFINE_PROP_ARRAY(_name, _state, _field, _arrayfield, _arrayprop, _arraytype)              \
    DEFINE_PROP(_name, _state, _field, zdev_prop_array, uint32_t, .arrayinfo = &(_arrayprop),      \
                .arrayoffset = offsetof(_state, _arrayfield),                                      \
                .arrayfieldsize = sizeof(_arraytype))

// The operand of typeof is not evaluated, so the null pointer is never followed.
#define typeof_field(type, field) typeof(((type *)0)->field)
// Subtracting two null pointers of the same type gives 0, which leaves the offset unchanged;
// pointers to different types cannot be subtracted. A uint64_t field in a DEFINE_PROP_BIT row
// therefore fails to compile.
#define type_check(t1, t2) ((t1 *)0 - (t2 *)0)

// Installation.
void device_class_set_props_n(DeviceClass *dc, const Property *props, size_t n);
// Needs the array itself, because ARRAY_SIZE cannot count through a pointer; with only a pointer,
// call the _n form. DeviceClass counts its rows in a uint16_t, which limits a table to 65535.
#define device_class_set_props(dc, props) device_class_set_props_n((dc), (props), ARRAY_SIZE(props))
void zdev_property_add_static(DeviceState *dev, const Property *prop);
void zdev_alias_all_properties(DeviceState *target, Object *source);

// The result is untyped: cast it to the type the row's macro checked, such as uint32_t for
// DEFINE_PROP_BIT or the element count of an array row.
void *object_field_prop_ptr(Object *obj, const Property *prop);
void zdev_prop_set_after_realize(DeviceState *dev, const char *name, Error **errp);

// Board-code setters; failures abort.
void zdev_prop_set_bit(DeviceState *dev, const char *name, bool value);
void zdev_prop_set_uint8(DeviceState *dev, const char *name, uint8_t value);
void zdev_prop_set_uint16(DeviceState *dev, const char *name, uint16_t value);
void zdev_prop_set_uint32(DeviceState *dev, const char *name, uint32_t value);
void zdev_prop_set_int32(DeviceState *dev, const char *name, int32_t value);
void zdev_prop_set_uint64(DeviceState *dev, const char *name, uint64_t value);
void zdev_prop_set_string(DeviceState *dev, const char *name, const char *value);
void zdev_prop_set_enum(DeviceState *dev, const char *name, int value);
// Takes over the caller's reference to VALUES.
void zdev_prop_set_array(DeviceState *dev, const char *name, ZList *values);
void zlist_append_link(ZList *list, Object *obj);

void error_set_from_zdev_prop_error(Error **errp, int ret, Object *obj, const char *name,
                                    const char *value);

// Global properties.
void zdev_prop_register_global(GlobalProperty *prop);
const GlobalProperty *zdev_find_global_prop(Object *obj, const char *name);
void zdev_prop_set_globals(DeviceState *dev);
int zdev_prop_check_globals(void);

// Shared by the system kinds.
void zdev_propinfo_get_int32(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp);
void zdev_propinfo_get_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp);
void zdev_propinfo_set_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp);
void zdev_propinfo_set_default_value_enum(ObjectProperty *op, const Property *prop);
// Fits set_default_value of kinds whose rows store the default in defval.i; the uint form is for
// those that use defval.u.
void zdev_propinfo_set_default_value_int(ObjectProperty *op, const Property *prop);
void zdev_propinfo_set_default_value_uint(ObjectProperty *op, const Property *prop);
