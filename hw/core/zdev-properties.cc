// Static and global device properties: the generic kinds, installation of
// a class's table, the freeze at realize, the board-code setters and the
// "-global" list applied to every new device.
//
// The mask-checked kind checks the value before storing it, so a refused
// value never reaches the device (a hot-plugged device only warns about a
// failing global and goes on).
#include "util/osdep.h"
#include "hw/core/zdev-properties.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-visit-common.h"
#include "zobject/zlist.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/cutils.h"

void *object_field_prop_ptr(Object *obj, const Property *prop)
{
    return (char *)obj + prop->offset;
}

template <typename T> static T *field_ptr(Object *obj, const Property *prop)
{
    return static_cast<T *>(object_field_prop_ptr(obj, prop));
}

void zdev_prop_set_after_realize(DeviceState *dev, const char *name, Error **errp)
{
    if (dev->id) {
        error_setg(errp,
                   "Attempt to set property '%s' on device '%s' (type '%s') after it was "
                   "realized",
                   name, dev->id, object_get_typename(OBJECT(dev)));
    } else {
        error_setg(errp,
                   "Attempt to set property '%s' on anonymous device (type '%s') after it "
                   "was realized",
                   name, object_get_typename(OBJECT(dev)));
    }
}

static void field_prop_get(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    prop->info->get(obj, v, name, opaque, errp);
}

static void field_prop_set(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    DeviceState *dev = DEVICE(obj);
    if (dev->realized && !prop->info->realized_set_allowed) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    prop->info->set(obj, v, name, opaque, errp);
}

static ObjectPropertyAccessor *field_prop_getter(const PropertyInfo *info)
{
    return info->get ? field_prop_get : nullptr;
}

static ObjectPropertyAccessor *field_prop_setter(const PropertyInfo *info)
{
    return info->set ? field_prop_set : nullptr;
}

// ---- Defaults ------------------------------------------------------------------------

void zdev_propinfo_set_default_value_enum(ObjectProperty *op, const Property *prop)
{
    object_property_set_default_str(
        op, zapi_enum_lookup(prop->info->zapi_type->lookup, (int)prop->defval.i));
}

void zdev_propinfo_set_default_value_int(ObjectProperty *op, const Property *prop)
{
    object_property_set_default_int(op, prop->defval.i);
}

void zdev_propinfo_set_default_value_uint(ObjectProperty *op, const Property *prop)
{
    object_property_set_default_uint(op, prop->defval.u);
}

static void set_default_value_bool(ObjectProperty *op, const Property *prop)
{
    object_property_set_default_bool(op, prop->defval.u);
}

// ---- Enumerations --------------------------------------------------------------------

void zdev_propinfo_get_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    visit_type_enum(v, name, field_ptr<int>(obj, prop), prop->info->zapi_type->lookup, errp);
}

void zdev_propinfo_set_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    visit_type_enum(v, name, field_ptr<int>(obj, prop), prop->info->zapi_type->lookup, errp);
}

const PropertyInfo zdev_prop_on_off_auto = {
    .type = "OnOffAuto",
    .description = "on/off/auto",
    .zapi_type = &OnOffAuto_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = zdev_propinfo_get_enum,
    .set = zdev_propinfo_set_enum,
};

// ---- Bits ----------------------------------------------------------------------------

template <typename W> static W bit_mask(const Property *prop)
{
    return (W)1 << prop->bitnr;
}

template <typename W, const PropertyInfo *Kind>
static void prop_get_bit(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    assert(prop->info == Kind);
    bool value = (*field_ptr<W>(obj, prop) & bit_mask<W>(prop)) != 0;
    visit_type_bool(v, name, &value, errp);
}

template <typename W, const PropertyInfo *Kind>
static void prop_set_bit(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    assert(prop->info == Kind);
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    W *p = field_ptr<W>(obj, prop);
    if (value) {
        *p |= bit_mask<W>(prop);
    } else {
        *p &= ~bit_mask<W>(prop);
    }
}

extern const PropertyInfo zdev_prop_bit = {
    .type = "bool",
    .description = "on/off",
    .zapi_type = &bool_type_info,
    .set_default_value = set_default_value_bool,
    .get = prop_get_bit<uint32_t, &zdev_prop_bit>,
    .set = prop_set_bit<uint32_t, &zdev_prop_bit>,
};

extern const PropertyInfo zdev_prop_bit64 = {
    .type = "bool",
    .description = "on/off",
    .zapi_type = &bool_type_info,
    .set_default_value = set_default_value_bool,
    .get = prop_get_bit<uint64_t, &zdev_prop_bit64>,
    .set = prop_set_bit<uint64_t, &zdev_prop_bit64>,
};

static void prop_get_on_off_auto_bit64(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    OnOffAutoBit64 *p = field_ptr<OnOffAutoBit64>(obj, prop);
    uint64_t mask = bit_mask<uint64_t>(prop);
    int value;
    // "auto" wins over "on" when board code set both bits.
    if (p->auto_bits & mask) {
        value = ON_OFF_AUTO_AUTO;
    } else if (p->on_bits & mask) {
        value = ON_OFF_AUTO_ON;
    } else {
        value = ON_OFF_AUTO_OFF;
    }
    visit_type_OnOffAuto(v, name, (OnOffAuto *)&value, errp);
}

static void prop_set_on_off_auto_bit64(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    OnOffAutoBit64 *p = field_ptr<OnOffAutoBit64>(obj, prop);
    uint64_t mask = bit_mask<uint64_t>(prop);
    OnOffAuto value = ON_OFF_AUTO_AUTO;
    if (!visit_type_OnOffAuto(v, name, &value, errp)) {
        return;
    }
    p->on_bits &= ~mask;
    p->auto_bits &= ~mask;
    if (value == ON_OFF_AUTO_ON) {
        p->on_bits |= mask;
    } else if (value == ON_OFF_AUTO_AUTO) {
        p->auto_bits |= mask;
    }
}

const PropertyInfo zdev_prop_on_off_auto_bit64 = {
    .type = "OnOffAuto",
    .description = "on/off/auto",
    .zapi_type = &OnOffAuto_type_info,
    .set_default_value = zdev_propinfo_set_default_value_enum,
    .get = prop_get_on_off_auto_bit64,
    .set = prop_set_on_off_auto_bit64,
};

// ---- Scalars -------------------------------------------------------------------------

// One accessor pair per field type, through the visitor of that width.
template <typename T, bool (*Visit)(Visitor *, const char *, T *, Error **)>
static void prop_get_scalar(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Visit(v, name, field_ptr<T>(obj, static_cast<const Property *>(opaque)), errp);
}

template <typename T, bool (*Visit)(Visitor *, const char *, T *, Error **)>
static void prop_set_scalar(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Visit(v, name, field_ptr<T>(obj, static_cast<const Property *>(opaque)), errp);
}

#define SCALAR_KIND(kind_, type_name_, T, visit_, zapi_, deflt_)                                   \
    const PropertyInfo kind_ = {                                                                   \
        .type = type_name_,                                                                        \
        .zapi_type = &zapi_,                                                                       \
        .set_default_value = deflt_,                                                               \
        .get = prop_get_scalar<T, visit_>,                                                         \
        .set = prop_set_scalar<T, visit_>,                                                         \
    }

SCALAR_KIND(zdev_prop_bool, "bool", bool, visit_type_bool, bool_type_info, set_default_value_bool);
SCALAR_KIND(zdev_prop_uint8, "uint8", uint8_t, visit_type_uint8, uint8_type_info,
            zdev_propinfo_set_default_value_uint);
SCALAR_KIND(zdev_prop_uint16, "uint16", uint16_t, visit_type_uint16, uint16_type_info,
            zdev_propinfo_set_default_value_uint);
SCALAR_KIND(zdev_prop_uint32, "uint32", uint32_t, visit_type_uint32, uint32_type_info,
            zdev_propinfo_set_default_value_uint);
SCALAR_KIND(zdev_prop_int32, "int32", int32_t, visit_type_int32, int32_type_info,
            zdev_propinfo_set_default_value_int);
SCALAR_KIND(zdev_prop_uint64, "uint64", uint64_t, visit_type_uint64, uint64_type_info,
            zdev_propinfo_set_default_value_uint);
SCALAR_KIND(zdev_prop_int64, "int64", int64_t, visit_type_int64, int64_type_info,
            zdev_propinfo_set_default_value_int);
SCALAR_KIND(zdev_prop_usize, "usize", uint64_t, visit_type_uint64, uint64_type_info,
            zdev_propinfo_set_default_value_uint);
SCALAR_KIND(zdev_prop_size, "size", uint64_t, visit_type_size, size_type_info,
            zdev_propinfo_set_default_value_uint);

void zdev_propinfo_get_int32(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    prop_get_scalar<int32_t, visit_type_int32>(obj, v, name, opaque, errp);
}

static void prop_set_uint64_checkmask(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    uint64_t value;
    if (!visit_type_uint64(v, name, &value, errp)) {
        return;
    }
    // Checked before storing: a refused value never reaches the field.
    if (value & ~prop->bitmask) {
        error_setg(errp, "Property value for '%s' has bits outside mask '0x%" PRIx64 "'", name,
                   prop->bitmask);
        return;
    }
    *field_ptr<uint64_t>(obj, prop) = value;
}

const PropertyInfo zdev_prop_uint64_checkmask = {
    .type = "uint64",
    .zapi_type = &uint64_type_info,
    .get = prop_get_scalar<uint64_t, visit_type_uint64>,
    .set = prop_set_uint64_checkmask,
};

static void prop_get_size32(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint64_t value = *field_ptr<uint32_t>(obj, static_cast<const Property *>(opaque));
    visit_type_size(v, name, &value, errp);
}

static void prop_set_size32(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (value > UINT32_MAX) {
        error_setg(errp, "Property %s.%s doesn't take value %" PRIu64 " (maximum: %u)",
                   object_get_typename(obj), name, value, UINT32_MAX);
        return;
    }
    *field_ptr<uint32_t>(obj, prop) = (uint32_t)value;
}

const PropertyInfo zdev_prop_size32 = {
    .type = "size",
    .zapi_type = &size_type_info,
    .set_default_value = zdev_propinfo_set_default_value_uint,
    .get = prop_get_size32,
    .set = prop_set_size32,
};

// ---- Strings -------------------------------------------------------------------------

static void prop_release_string(Object *obj, const char *, void *opaque)
{
    char **ptr = field_ptr<char *>(obj, static_cast<const Property *>(opaque));
    g_free(*ptr);
    *ptr = nullptr;
}

static void prop_get_string(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char **ptr = field_ptr<char *>(obj, static_cast<const Property *>(opaque));
    if (!*ptr) {
        char *str = (char *)"";
        visit_type_str(v, name, &str, errp);
    } else {
        visit_type_str(v, name, ptr, errp);
    }
}

static void prop_set_string(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char **ptr = field_ptr<char *>(obj, static_cast<const Property *>(opaque));
    char *str;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    g_free(*ptr);
    *ptr = str;
}

const PropertyInfo zdev_prop_string = {
    .type = "str",
    .zapi_type = &str_type_info,
    .get = prop_get_string,
    .set = prop_set_string,
    .release = prop_release_string,
};

// ---- Links ---------------------------------------------------------------------------

static void zdev_prop_allow_set_link_before_realize(const Object *obj, const char *name, Object *,
                                                    Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    if (dev->realized) {
        error_setg(errp,
                   "Attempt to set link property '%s' on device '%s' (type '%s') after it "
                   "was realized",
                   name, dev->id, object_get_typename(OBJECT(obj)));
    }
}

static ObjectProperty *create_link_property(ObjectClass *oc, const char *name, const Property *prop)
{
    return object_class_property_add_link(oc, name, prop->link_type, prop->offset,
                                          zdev_prop_allow_set_link_before_realize,
                                          OBJ_PROP_LINK_STRONG);
}

static void prop_get_link(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Object **targetp = field_ptr<Object *>(obj, static_cast<const Property *>(opaque));
    g_autofree char *path = *targetp ? object_get_canonical_path(*targetp) : g_strdup("");
    visit_type_str(v, name, &path, errp);
}

static void prop_set_link(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const Property *prop = static_cast<const Property *>(opaque);
    Object **targetp = field_ptr<Object *>(obj, prop);
    Object *old_target = *targetp;
    Object *new_target = nullptr;
    g_autofree char *path = nullptr;

    if (!visit_type_str(v, name, &path, errp)) {
        return;
    }
    if (*path) {
        new_target = object_resolve_and_typecheck(path, name, prop->link_type, errp);
        if (!new_target) {
            return;
        }
    }
    Error *local_err = nullptr;
    zdev_prop_allow_set_link_before_realize(obj, name, new_target, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    *targetp = new_target;
    object_ref(new_target);
    object_unref(old_target);
}

const PropertyInfo zdev_prop_link = {
    .type = "link",
    .create = create_link_property,
    .get = prop_get_link,
    .set = prop_set_link,
};

// ---- Arrays --------------------------------------------------------------------------

typedef struct ArrayElementList ArrayElementList;
struct ArrayElementList {
    ArrayElementList *next;
    void *value;
};

// The entry through which the element kind parses or prints one element.
static Property array_elem_prop(Object *obj, const Property *parent_prop, const char *name,
                                char *elem)
{
    Property p = {};
    p.name = name;
    p.info = parent_prop->arrayinfo;
    p.offset = (uintptr_t)elem - (uintptr_t)obj;
    p.link_type = parent_prop->link_type;
    return p;
}

static void release_prop_array(Object *obj, const char *name, void *opaque)
{
    const Property *prop = static_cast<const Property *>(opaque);
    uint32_t *alenptr = field_ptr<uint32_t>(obj, prop);
    void **arrayptr = (void **)((char *)obj + prop->arrayoffset);
    char *elem = static_cast<char *>(*arrayptr);

    if (prop->arrayinfo->release) {
        for (uint32_t i = 0; i < *alenptr; i++) {
            Property elem_prop = array_elem_prop(obj, prop, name, elem);
            prop->arrayinfo->release(obj, nullptr, &elem_prop);
            elem += prop->arrayfieldsize;
        }
    }
    g_free(*arrayptr);
    *arrayptr = nullptr;
    *alenptr = 0;
}

static void set_prop_array(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ERRP_GUARD();
    const Property *prop = static_cast<const Property *>(opaque);
    uint32_t *alenptr = field_ptr<uint32_t>(obj, prop);
    void **arrayptr = (void **)((char *)obj + prop->arrayoffset);
    ArrayElementList *list = nullptr, *elem, *next;
    const size_t size = sizeof(*list);
    uint32_t count = 0;
    char *arrayelem;

    if (*alenptr) {
        error_setg(errp, "array size property %s may not be set more than once", name);
        return;
    }
    if (!visit_start_list(v, name, (GenericList **)&list, size, errp)) {
        return;
    }
    elem = list;
    while (elem) {
        elem->value = g_malloc0(prop->arrayfieldsize);
        Property elem_prop = array_elem_prop(obj, prop, name, (char *)elem->value);
        prop->arrayinfo->set(obj, v, nullptr, &elem_prop, errp);
        if (*errp) {
            break;
        }
        if (count == INT_MAX) {
            error_setg(errp, "array is too big");
            break;
        }
        count++;
        elem = (ArrayElementList *)visit_next_list(v, (GenericList *)elem, size);
    }
    if (!*errp) {
        visit_check_list(v, errp);
    }
    visit_end_list(v, (void **)&list);

    if (*errp) {
        uint32_t i = 0;
        for (elem = list; elem; elem = next, i++) {
            // Only the elements that parsed hold anything to release.
            if (i < count && prop->arrayinfo->release) {
                Property elem_prop = array_elem_prop(obj, prop, name, (char *)elem->value);
                prop->arrayinfo->release(obj, nullptr, &elem_prop);
            }
            next = elem->next;
            g_free(elem->value);
            g_free(elem);
        }
        return;
    }

    *alenptr = count;
    *arrayptr = arrayelem = (char *)g_malloc_n(count, prop->arrayfieldsize);
    for (elem = list; elem; elem = next) {
        memcpy(arrayelem, elem->value, prop->arrayfieldsize);
        arrayelem += prop->arrayfieldsize;
        next = elem->next;
        g_free(elem->value);
        g_free(elem);
    }
}

static void get_prop_array(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    ERRP_GUARD();
    const Property *prop = static_cast<const Property *>(opaque);
    uint32_t *alenptr = field_ptr<uint32_t>(obj, prop);
    void **arrayptr = (void **)((char *)obj + prop->arrayoffset);
    char *elemptr = static_cast<char *>(*arrayptr);
    ArrayElementList *list = nullptr, *elem;
    ArrayElementList **tail = &list;
    const size_t size = sizeof(*list);

    for (uint32_t i = 0; i < *alenptr; i++) {
        elem = g_new0(ArrayElementList, 1);
        elem->value = elemptr;
        elemptr += prop->arrayfieldsize;
        *tail = elem;
        tail = &elem->next;
    }
    if (!visit_start_list(v, name, (GenericList **)&list, size, errp)) {
        return;
    }
    elem = list;
    while (elem) {
        Property elem_prop = array_elem_prop(obj, prop, name, (char *)elem->value);
        prop->arrayinfo->get(obj, v, nullptr, &elem_prop, errp);
        if (*errp) {
            goto out_obj;
        }
        elem = (ArrayElementList *)visit_next_list(v, (GenericList *)elem, size);
    }
    {
        // An output visitor cannot fail here.
        bool ok = visit_check_list(v, &error_abort);
        assert(ok && "ok");
    }
out_obj:
    visit_end_list(v, (void **)&list);
    while (list) {
        elem = list;
        list = elem->next;
        g_free(elem);
    }
}

static void default_prop_array(ObjectProperty *op, const Property *)
{
    object_property_set_default_list(op);
}

const PropertyInfo zdev_prop_array = {
    .type = "list",
    .set_default_value = default_prop_array,
    .get = get_prop_array,
    .set = set_prop_array,
    .release = release_prop_array,
};

// ---- Installation --------------------------------------------------------------------

static ObjectProperty *zdev_class_add_property(DeviceClass *klass, const char *name,
                                               const Property *prop)
{
    ObjectClass *oc = OBJECT_CLASS(klass);
    ObjectProperty *op;

    if (prop->info->create) {
        op = prop->info->create(oc, name, prop);
    } else {
        op = object_class_property_add(oc, name, prop->info->type, prop->info->zapi_type,
                                       field_prop_getter(prop->info), field_prop_setter(prop->info),
                                       prop->info->release, (void *)prop);
    }
    if (prop->set_default) {
        prop->info->set_default_value(op, prop);
    }
    object_class_property_set_description(oc, name, prop->info->description);
    return op;
}

void device_class_set_props_n(DeviceClass *dc, const Property *props, size_t n)
{
    assert(n <= 65535 && "n <= 65535");
    assert(n != 0 && "n != 0");
    dc->props_ = props;
    dc->props_count_ = (uint16_t)n;
    for (size_t i = 0; i < n; ++i) {
        const Property *prop = &props[i];
        assert(prop->name && "prop->name");
        zdev_class_add_property(dc, prop->name, prop);
    }
}

void zdev_property_add_static(DeviceState *dev, const Property *prop)
{
    Object *obj = OBJECT(dev);
    assert(!prop->info->create && "!prop->info->create");
    ObjectProperty *op = object_property_add(
        obj, prop->name, prop->info->type, prop->info->zapi_type, field_prop_getter(prop->info),
        field_prop_setter(prop->info), prop->info->release, (void *)prop);
    object_property_set_description(obj, prop->name, prop->info->description);
    if (prop->set_default) {
        prop->info->set_default_value(op, prop);
        if (op->init) {
            op->init(obj, op);
        }
    }
}

void zdev_alias_all_properties(DeviceState *target, Object *source)
{
    ObjectClass *klass = object_get_class(OBJECT(target));
    ObjectPropertyIterator iter;
    ObjectProperty *prop;

    do {
        object_class_property_iter_init(&iter, klass);
        // The iterator walks ancestors too; stop after this class's own.
        iter.nextclass = nullptr;
        while ((prop = object_property_iter_next(&iter))) {
            if (object_property_find(source, prop->name)) {
                continue;
            }
            object_property_add_alias(source, prop->name, OBJECT(target), prop->name);
        }
        klass = object_class_get_parent(klass);
    } while (klass != object_class_by_name(TYPE_DEVICE));
}

// ---- Setters for board code ----------------------------------------------------------

void zdev_prop_set_bit(DeviceState *dev, const char *name, bool value)
{
    object_property_set_bool(OBJECT(dev), name, value, &error_abort);
}

void zdev_prop_set_uint8(DeviceState *dev, const char *name, uint8_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void zdev_prop_set_uint16(DeviceState *dev, const char *name, uint16_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void zdev_prop_set_uint32(DeviceState *dev, const char *name, uint32_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void zdev_prop_set_int32(DeviceState *dev, const char *name, int32_t value)
{
    object_property_set_int(OBJECT(dev), name, value, &error_abort);
}

void zdev_prop_set_uint64(DeviceState *dev, const char *name, uint64_t value)
{
    object_property_set_uint(OBJECT(dev), name, value, &error_abort);
}

void zdev_prop_set_string(DeviceState *dev, const char *name, const char *value)
{
    object_property_set_str(OBJECT(dev), name, value, &error_abort);
}

static const Property *zdev_prop_walk(DeviceState *dev, const char *name)
{
    ObjectClass *klass = object_get_class(OBJECT(dev));
    ObjectClass *device_class = object_class_by_name(TYPE_DEVICE);
    for (; klass != device_class; klass = object_class_get_parent(klass)) {
        DeviceClass *dc = DEVICE_CLASS(klass);
        for (uint16_t i = 0; i < dc->props_count_; i++) {
            if (strcmp(dc->props_[i].name, name) == 0) {
                return &dc->props_[i];
            }
        }
    }
    return nullptr;
}

void zdev_prop_set_enum(DeviceState *dev, const char *name, int value)
{
    const Property *prop = zdev_prop_walk(dev, name);
    assert(prop);
    object_property_set_str(OBJECT(dev), name,
                            zapi_enum_lookup(prop->info->zapi_type->lookup, value), &error_abort);
}

void zdev_prop_set_array(DeviceState *dev, const char *name, ZList *values)
{
    object_property_set_zobject(OBJECT(dev), name, ZOBJECT(values), &error_abort);
    zobject_unref(values);
}

void zlist_append_link(ZList *list, Object *obj)
{
    g_autofree char *path = object_get_canonical_path(obj);
    zlist_append_str(list, path);
}

void error_set_from_zdev_prop_error(Error **errp, int ret, Object *obj, const char *name,
                                    const char *value)
{
    switch (ret) {
    case 0:
        return;
    case -EEXIST:
        error_setg(errp, "Property '%s.%s' can't take value '%s', it's in use",
                   object_get_typename(obj), name, value);
        return;
    case -ENOENT:
        error_setg(errp, "Property '%s.%s' can't find value '%s'", object_get_typename(obj), name,
                   value);
        return;
    default:
        error_setg(errp, "Property '%s.%s' doesn't take value '%s'", object_get_typename(obj), name,
                   value);
        return;
    }
}

// ---- Global properties ---------------------------------------------------------------

static GPtrArray *global_props(void)
{
    static GPtrArray *gp;
    if (!gp) {
        gp = g_ptr_array_new();
    }
    return gp;
}

void zdev_prop_register_global(GlobalProperty *prop)
{
    g_ptr_array_add(global_props(), prop);
}

const GlobalProperty *zdev_find_global_prop(Object *obj, const char *name)
{
    GPtrArray *props = global_props();
    for (guint i = 0; i < props->len; i++) {
        const GlobalProperty *p = static_cast<GlobalProperty *>(g_ptr_array_index(props, i));
        if (object_dynamic_cast(obj, p->driver) && !strcmp(p->property, name)) {
            return p;
        }
    }
    return nullptr;
}

int zdev_prop_check_globals(void)
{
    GPtrArray *props = global_props();
    int ret = 0;

    for (guint i = 0; i < props->len; i++) {
        GlobalProperty *prop = static_cast<GlobalProperty *>(g_ptr_array_index(props, i));
        if (prop->used) {
            continue;
        }
        ObjectClass *oc = object_class_by_name(prop->driver);
        oc = oc ? object_class_dynamic_cast(oc, TYPE_DEVICE) : nullptr;
        if (!oc) {
            warn_report("global %s.%s has invalid class name", prop->driver, prop->property);
            ret = 1;
            continue;
        }
        // An instance of a hotpluggable type may still come later.
        if (DEVICE_CLASS(oc)->hotpluggable) {
            continue;
        }
        warn_report("global %s.%s=%s not used", prop->driver, prop->property, prop->value);
        ret = 1;
    }
    return ret;
}

void zdev_prop_set_globals(DeviceState *dev)
{
    // A cold-plugged device fails the machine; a hot-plugged one only warns.
    object_apply_global_props(OBJECT(dev), global_props(),
                              dev->hotplugged ? nullptr : &error_fatal);
}
