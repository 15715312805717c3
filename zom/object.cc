// The type registry with its lazily built classes and checked casts, and the
// instances with their reference counts and typed properties.  No locks of
// its own: everything but the reference counts and the cast caches runs
// under the BZL or at start-up.
#include "util/osdep.h"

#include "zom/object.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/atomic.h"
#include "util/host-facts.h"
#include "zapi/visitor.h"
#include "zapi/compat-policy.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zapi/string-input-visitor.h"
#include "zapi/string-output-visitor.h"
#include "zapi/zapi-builtin-types.h"
#include "zobject/zobject.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zbool.h"
#include "zobject/zstring.h"
#include "trace/trace-zom.h"

// Registering a type copies its TypeInfo into a TypeImpl stored by name in type_table; parents
// stay plain names until first needed. Looking a class up, enumerating or creating an object goes
// through type_initialize, which builds the parent first, copies its class struct, adds interface
// classes and then runs the init hooks. Objects share that class and add their own property table,
// so property lookups and iterators combine both. Reads and writes go through a Visitor handed to
// the property's accessors, and the typed, string and bulk helpers are wrappers around
// object_property_get and object_property_set. The constructor at the end must have run before
// anything else is called.
#define MAX_INTERFACES 32

typedef struct InterfaceImpl {
    const char *typename_ = nullptr;
} InterfaceImpl;

// One registered type, or one interface implementation made for a type. The fields up to parent
// come from the TypeInfo; parent_type and class_ are caches, filled by type_get_parent and
// type_initialize. A non-null class_ is also the mark that type_initialize has started on the
// type.
struct TypeImpl {
    const char *name = nullptr;
    size_t class_size = 0;
    size_t instance_size = 0;
    size_t instance_align = 0;
    void (*class_init)(ObjectClass *klass, const void *data) = nullptr;
    void (*class_base_init)(ObjectClass *klass, const void *data) = nullptr;
    const void *class_data = nullptr;
    void (*instance_init)(Object *obj) = nullptr;
    void (*instance_post_init)(Object *obj) = nullptr;
    void (*instance_finalize)(Object *obj) = nullptr;
    bool abstract = false;
    bool secure = false;
    const char *parent = nullptr;
    TypeImpl *parent_type = nullptr;
    // Null until type_initialize allocates it. No code here frees it, so class pointers, the names
    // behind them and class properties stay valid once built.
    ObjectClass *class_ = nullptr;
    int32_t num_interfaces = 0;
    InterfaceImpl interfaces[MAX_INTERFACES] = {};
};

// Maps a name to its TypeImpl. The key is the TypeImpl's own name string, and the table has no
// destroy functions, so entries are expected to stay for the life of the program.
static GHashTable *type_table;
// The TypeImpl of the interface root, kept so that type_initialize and the class cast can ask
// whether a type is an interface by walking its parents.
static Type type_interface;
// True while object_class_foreach walks type_table. GLib does not allow a table to change during
// such a walk, so type_table_add asserts on this flag.
static bool enumerating_types;

// ---- Registration ---------------------------------------------------------------

static bool type_name_is_valid(const char *name)
{
    const int slen = strlen(name);
    // An empty or one-character name stops the program here instead of being reported as illegal
    // by the caller.
    assert(slen > 1);
    // The first character must not start a number in a way that reads as
    // octal or as a sign.
    if (!g_ascii_isalnum(name[0]) || name[0] == '0') {
        return false;
    }
    // strspn gives the length of the leading run of allowed characters, so equality with slen
    // means that no other character occurs. For "a::b" it returns 1 against a length of 4, and the
    // name is refused. Registered names therefore cannot clash with the "type::interface" names
    // built in type_initialize_interface, which skip this check.
    int ret = strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789-_.");
    return ret == slen;
}

static TypeImpl *type_table_lookup(const char *name)
{
    return static_cast<TypeImpl *>(g_hash_table_lookup(type_table, name));
}

static void type_table_add(TypeImpl *ti)
{
    // Building a class during enumeration is fine, because interface implementations are created
    // with type_new and not added to the table. Registering a new type from an enumeration
    // callback stops here.
    assert(!enumerating_types);
    g_hash_table_insert(type_table, const_cast<char *>(ti->name), ti);
}

// Allocates the record without putting it in type_table; type_register_internal does that as a
// separate step. Interface implementations rely on this split to stay out of name lookups and
// enumeration.
static TypeImpl *type_new(const TypeInfo *info)
{
    TypeImpl *ti = new TypeImpl();
    assert(info->name != NULL);
    if (type_table_lookup(info->name) != NULL) {
        fprintf(stderr, "Registering `%s' which already exists\n", info->name);
        abort();
    }
    // The name strings are duplicated, so the TypeInfo and its strings may be temporary, as they
    // are in type_initialize_interface. class_data is copied as a bare pointer and must remain
    // valid until the class hooks have run. A root type has no parent, and g_strdup turns that
    // null into null.
    ti->name = g_strdup(info->name);
    ti->parent = g_strdup(info->parent);
    ti->class_size = info->class_size;
    ti->instance_size = info->instance_size;
    ti->instance_align = info->instance_align;
    ti->class_init = info->class_init;
    ti->class_base_init = info->class_base_init;
    ti->class_data = info->class_data;
    ti->instance_init = info->instance_init;
    ti->instance_post_init = info->instance_post_init;
    ti->instance_finalize = info->instance_finalize;
    ti->abstract = info->abstract;
    ti->secure = info->secure;
    // The interface array ends at the first entry with a null type, and a missing array counts as
    // empty. The assert keeps the fixed array from being overrun: indexes 0 to 31 fit, a 33rd
    // entry stops the program.
    for (int i = 0; info->interfaces && info->interfaces[i].type; i++) {
        assert(i < MAX_INTERFACES);
        ti->interfaces[i].typename_ = g_strdup(info->interfaces[i].type);
        ti->num_interfaces = i + 1;
    }
    return ti;
}

static TypeImpl *type_register_internal(const TypeInfo *info)
{
    if (!type_name_is_valid(info->name)) {
        fprintf(stderr, "Registering '%s' with illegal type name\n", info->name);
        abort();
    }
    // An unavailable type leaves no trace: the caller gets null and later lookups by name find
    // nothing. A type naming it as parent still registers, but aborts in type_get_parent once its
    // parent is needed.
    if (info->is_available && !info->is_available()) {
        return nullptr;
    }
    TypeImpl *ti = type_new(info);
    type_table_add(ti);
    return ti;
}

Type type_register_static(const TypeInfo *info)
{
    // Types registered through the public calls must name a parent. The two roots have none, which
    // is why they call type_register_internal directly.
    assert(info->parent);
    return type_register_internal(info);
}

void type_register_static_array(const TypeInfo *infos, int nr_infos)
{
    for (int i = 0; i < nr_infos; i++) {
        type_register_static(&infos[i]);
    }
}

static TypeImpl *type_get_by_name(const char *name)
{
    if (name == NULL) {
        return nullptr;
    }
    return type_table_lookup(name);
}

static TypeImpl *type_get_parent(TypeImpl *type)
{
    // The parent is resolved on first use and then cached, so a type may be registered before its
    // parent. A null result means a root, while a parent name that is not in the table is fatal.
    // Interface implementations set parent_type beforehand, because their parent's name may not be
    // in the table at all.
    if (!type->parent_type && type->parent) {
        type->parent_type = type_get_by_name(type->parent);
        if (!type->parent_type) {
            fprintf(stderr, "Type '%s' is missing its parent '%s'\n", type->name, type->parent);
            abort();
        }
    }
    return type->parent_type;
}

static bool type_has_parent(TypeImpl *type)
{
    return type->parent != NULL;
}

static bool type_is_ancestor(TypeImpl *type, TypeImpl *target_type)
{
    assert(target_type);
    // The walk starts at the type itself, so a type counts as its own ancestor. Casting an object
    // to its exact type depends on this.
    while (type) {
        if (type == target_type) {
            return true;
        }
        type = type_get_parent(type);
    }
    return false;
}

// ---- Class initialisation --------------------------------------------------------

static size_t type_class_get_size(TypeImpl *ti)
{
    // A size of 0 means "same as the parent". If a type leaves it at 0 and its parent declares
    // 200, the result is 200; a root that declares nothing gets a bare ObjectClass.
    if (ti->class_size) {
        return ti->class_size;
    }
    if (type_has_parent(ti)) {
        return type_class_get_size(type_get_parent(ti));
    }
    return sizeof(ObjectClass);
}

static size_t type_object_get_size(TypeImpl *ti)
{
    if (ti->instance_size) {
        return ti->instance_size;
    }
    if (type_has_parent(ti)) {
        return type_object_get_size(type_get_parent(ti));
    }
    // Reaching a root without finding a size gives 0, which type_initialize takes to mean that the
    // type cannot be instantiated. Interfaces end up here.
    return 0;
}

static size_t type_object_get_align(TypeImpl *ti)
{
    // Inherited like the sizes; 0 means no special demand and leads object_new_with_type to the
    // ordinary heap.
    if (ti->instance_align) {
        return ti->instance_align;
    }
    if (type_has_parent(ti)) {
        return type_object_get_align(type_get_parent(ti));
    }
    return 0;
}

static void type_initialize(TypeImpl *ti);

// Gives ti its own class for one interface, so that ti's class_init can fill in the interface's
// methods without touching those of other types. interface_type is the interface proper, and
// parent_type is the class to copy from. If A implements X and B derives from A, A gets "A::X"
// with parent X, and B gets "B::X" with parent "A::X", so B starts with the methods A installed.
static void type_initialize_interface(TypeImpl *ti, TypeImpl *interface_type,
                                      TypeImpl *parent_type)
{
    TypeInfo info = {};
    char *name = g_strdup_printf("%s::%s", ti->name, interface_type->name);
    info.name = name;
    info.parent = parent_type->name;
    info.abstract = true;

    TypeImpl *iface_impl = type_new(&info);
    // type_new has made its own copy of the name.
    g_free(name);
    // Must be set before type_initialize. With parent_type null, type_get_parent would look up a
    // name such as "A::X", which was not put in type_table, and abort.
    iface_impl->parent_type = parent_type;
    type_initialize(iface_impl);

    InterfaceClass *new_iface = reinterpret_cast<InterfaceClass *>(iface_impl->class_);
    // Set after type_initialize, whose copy of the parent class would overwrite it. It lets a
    // derived type name and build its own implementation of the same interface.
    new_iface->interface_type = interface_type;
    ti->class_->interfaces = g_slist_append(ti->class_->interfaces, iface_impl->class_);
}

// Destroy function of both kinds of property table. It frees the record and its strings but not
// opaque, which belongs to the release callback and must be dealt with before the entry is
// removed. The tables have no key destructor, because the key is prop->name.
static void object_property_free(gpointer data)
{
    ObjectProperty *prop = static_cast<ObjectProperty *>(data);
    zobject_unref(prop->defval);
    prop->defval = nullptr;
    g_free(prop->name);
    g_free(prop->type);
    g_free(prop->description);
    g_free(prop);
}

static void type_initialize(TypeImpl *ti)
{
    // Also ends re-entry: class_ is set before any hook runs, so a class_init that looks up its
    // own type gets the partly built class instead of recursing.
    if (ti->class_) {
        return;
    }

    // The inherited values are written back, so from here on the three fields hold final figures
    // and derived types find them in one step.
    ti->class_size = type_class_get_size(ti);
    ti->instance_size = type_object_get_size(ti);
    ti->instance_align = type_object_get_align(ti);
    // Without an instance size nothing can be made of the type.
    if (ti->instance_size == 0) {
        ti->abstract = true;
    }
    // Interfaces are pure method tables. With no instance memory there is nothing for instance
    // hooks to act on, and an interface may not itself list interfaces.
    if (type_is_ancestor(ti, type_interface)) {
        assert(ti->instance_size == 0);
        assert(ti->abstract);
        assert(!ti->instance_init);
        assert(!ti->instance_post_init);
        assert(!ti->instance_finalize);
        assert(!ti->num_interfaces);
    }
    ti->class_ = static_cast<ObjectClass *>(g_malloc0(ti->class_size));

    TypeImpl *parent = type_get_parent(ti);
    if (parent) {
        // The parent has to be complete before the copy below, since its class_init may have
        // installed the methods this class inherits.
        type_initialize(parent);
        // A child struct embeds its parent's at the start, so it cannot be smaller. A shorter
        // class would make the memcpy run past the allocation.
        assert(parent->class_size <= ti->class_size);
        assert(parent->instance_size <= ti->instance_size);
        // This is how methods are inherited: the child begins with the parent's function pointers
        // and class_init replaces some. The copy also brings the parent's interfaces, properties
        // and type pointers, which must each be replaced below, or parent and child would share
        // one list and one table.
        memcpy(ti->class_, parent->class_, parent->class_size);
        ti->class_->interfaces = nullptr;

        // Inherited interfaces come first, each derived from the parent's implementation, so that
        // the check below can see them.
        for (GSList *e = parent->class_->interfaces; e; e = e->next) {
            InterfaceClass *iface = static_cast<InterfaceClass *>(e->data);
            ObjectClass *klass = OBJECT_CLASS(iface);
            type_initialize_interface(ti, iface->interface_type, klass->type);
        }

        for (int i = 0; i < ti->num_interfaces; i++) {
            TypeImpl *t = type_get_by_name(ti->interfaces[i].typename_);
            if (!t) {
                error_report("missing interface '%s' for object '%s'",
                             ti->interfaces[i].typename_, parent->name);
                abort();
            }
            GSList *e;
            // Skips an interface that is already covered by an inherited or earlier entry,
            // directly or through a derived interface. Say Y derives from X: with Y listed first,
            // X adds nothing and a cast to X finds one match. With X first, both are added and
            // that cast becomes ambiguous, so the more derived interface belongs first.
            for (e = ti->class_->interfaces; e; e = e->next) {
                TypeImpl *target_type = OBJECT_CLASS(e->data)->type;
                if (type_is_ancestor(target_type, t)) {
                    break;
                }
            }
            if (e) {
                continue;
            }
            type_initialize_interface(ti, t, t);
        }
    }

    ti->class_->properties =
        g_hash_table_new_full(g_str_hash, g_str_equal, NULL, object_property_free);
    // Needed before the hooks run: object_class_property_add finds the parent class through
    // klass->type, and until this line that field still holds the parent's type.
    ti->class_->type = ti;

    // Runs on the new class for each ancestor, nearest first, with this type's class_data. The
    // type's own class_base_init is not called here, only later for its descendants. Its purpose
    // is to undo or renew fields that the memcpy should not have shared.
    for (TypeImpl *p = parent; p; p = type_get_parent(p)) {
        if (p->class_base_init) {
            p->class_base_init(ti->class_, ti->class_data);
        }
    }
    // Last, so it can override both the inherited values and whatever the base hooks have reset.
    if (ti->class_init) {
        ti->class_init(ti->class_, ti->class_data);
    }
}

// ---- Lookup and casts ------------------------------------------------------------

ObjectClass *object_class_by_name(const char *typename_)
{
    TypeImpl *type = type_get_by_name(typename_);
    // Null for an unknown name, while a known one is built on the spot. This makes a lookup a
    // possible first run of class_init code.
    if (!type) {
        return nullptr;
    }
    type_initialize(type);
    return type->class_;
}

ObjectClass *module_object_class_by_name(const char *typename_)
{
    // This build has no loadable modules, so there is nothing more to try.
    return object_class_by_name(typename_);
}

ObjectClass *object_class_get_parent(ObjectClass *klass)
{
    // Works for interface implementations too, since it follows parent_type and not the table. The
    // result is null for a root class.
    TypeImpl *type = type_get_parent(klass->type);
    if (!type) {
        return nullptr;
    }
    type_initialize(type);
    return type->class_;
}

const char *object_class_get_name(ObjectClass *klass)
{
    return klass->type->name;
}

bool object_class_is_abstract(ObjectClass *klass)
{
    return klass->type->abstract;
}

bool object_class_is_secure(ObjectClass *klass)
{
    return klass->type->secure;
}

ObjectClass *object_get_class(Object *obj)
{
    return obj->class_;
}

const char *object_get_typename(const Object *obj)
{
    return obj->class_->type->name;
}

// Returns klass itself when the target is a parent type, but the separate interface class when the
// target is an interface. Null means that the cast does not hold, that the name is unknown or that
// klass is null.
ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *typename_)
{
    if (!klass) {
        return nullptr;
    }
    TypeImpl *type = klass->type;
    // Compares pointers, not text, as a cheap first test. It matches when the caller passes the
    // type's own name string, for example one from object_class_get_name; equal text at another
    // address goes on to the table lookup.
    if (type->name == typename_) {
        return klass;
    }
    TypeImpl *target_type = type_get_by_name(typename_);
    if (!target_type) {
        return nullptr;
    }
    // The interface path is taken only if this class has interfaces. An interface class has none
    // in its list, so casting it to a parent interface falls through to the plain ancestor test
    // below.
    if (type->class_->interfaces && type_is_ancestor(target_type, type_interface)) {
        int found = 0;
        ObjectClass *ret = nullptr;
        for (GSList *i = klass->interfaces; i; i = i->next) {
            ObjectClass *target_class = static_cast<ObjectClass *>(i->data);
            if (type_is_ancestor(target_class->type, target_type)) {
                ret = target_class;
                found++;
            }
        }
        // Two interface classes below the target: the cast is ambiguous.
        return found == 1 ? ret : nullptr;
    }
    if (type_is_ancestor(type, target_type)) {
        return klass;
    }
    return nullptr;
}

Object *object_dynamic_cast(Object *obj, const char *typename_)
{
    // Uses the class cast only as a yes or no. The object pointer is returned unchanged even for
    // an interface, because interfaces occupy no space in the instance.
    if (obj && object_class_dynamic_cast(object_get_class(obj), typename_)) {
        return obj;
    }
    return nullptr;
}

static bool cast_cache_hit(const char *const *cache, const char *typename_)
{
    for (int i = 0; i < OBJECT_CLASS_CAST_CACHE; i++) {
        // A pointer comparison again: the same name from a string at another address misses and
        // costs a full cast, with the same result. Since the cache keeps the pointer itself, names
        // given to the asserting casts have to stay in place unchanged, as string literals do.
        if (zatomic_read(&cache[i]) == typename_) {
            return true;
        }
    }
    return false;
}

// Each entry is one whole pointer; a lost update between racing threads
// only costs a later full cast.
static void cast_cache_push(const char **cache, const char *typename_)
{
    // Shifts the entries down by one and drops the oldest. With four slots holding a, b, c, d,
    // pushing e leaves b, c, d, e. A hit does not reorder anything, so this is first in, first
    // out.
    for (int i = 1; i < OBJECT_CLASS_CAST_CACHE; i++) {
        zatomic_set(&cache[i - 1], zatomic_read(&cache[i]));
    }
    zatomic_set(&cache[OBJECT_CLASS_CAST_CACHE - 1], typename_);
}

Object *object_dynamic_cast_assert(Object *obj, const char *typename_, const char *file,
                                   int line, const char *func)
{
    // The type name is three loads away: read it only for a trace.
    if (trace_event_get_state_object_dynamic_cast_assert()) {
        trace_object_dynamic_cast_assert(obj, obj ? obj->class_->type->name : "(null)", typename_,
                                         file, line, func);
    }
    // Null passes through as null without an error; only a real object of the wrong type aborts.
    if (!obj) {
        return nullptr;
    }
    // Objects have a cache apart from the class casts. An object cast to an interface succeeds
    // with the same pointer and may be cached, whereas the class cast gives a different pointer
    // and may not.
    if (cast_cache_hit(obj->class_->object_cast_cache, typename_)) {
        return obj;
    }
    Object *inst = object_dynamic_cast(obj, typename_);
    if (!inst) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line, func,
                (void *)obj, typename_);
        abort();
    }
    cast_cache_push(obj->class_->object_cast_cache, typename_);
    return inst;
}

ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *typename_,
                                              const char *file, int line, const char *func)
{
    if (trace_event_get_state_object_class_dynamic_cast_assert()) {
        trace_object_class_dynamic_cast_assert(klass ? klass->type->name : "(null)", typename_,
                                               file, line, func);
    }
    if (!klass) {
        return nullptr;
    }
    if (cast_cache_hit(klass->class_cast_cache, typename_)) {
        return klass;
    }
    ObjectClass *ret = object_class_dynamic_cast(klass, typename_);
    if (!ret) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line, func,
                (void *)klass, typename_);
        abort();
    }
    // A cast to an interface yields another class, which the cache of this
    // one cannot stand for.
    if (ret == klass) {
        cast_cache_push(klass->class_cast_cache, typename_);
    }
    return ret;
}

// ---- Enumeration -------------------------------------------------------------------

typedef struct OCFData {
    void (*fn)(ObjectClass *klass, void *opaque) = nullptr;
    const char *implements_type = nullptr;
    bool include_abstract = false;
    void *opaque = nullptr;
} OCFData;

static void object_class_foreach_tramp(gpointer key, gpointer value, gpointer opaque)
{
    (void)key;
    OCFData *data = static_cast<OCFData *>(opaque);
    TypeImpl *type = static_cast<TypeImpl *>(value);

    // Has to come before the abstract test, because type_initialize marks a type abstract when
    // neither it nor an ancestor gives an instance size. As a result, enumerating builds every
    // type in the table, including those then filtered out.
    type_initialize(type);
    ObjectClass *k = type->class_;
    if (!data->include_abstract && type->abstract) {
        return;
    }
    if (data->implements_type && !object_class_dynamic_cast(k, data->implements_type)) {
        return;
    }
    data->fn(k, data->opaque);
}

void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque)
{
    OCFData data = {fn, implements_type, include_abstract, opaque};
    // Covers the whole walk, callbacks included: fn may look up classes but must not register
    // types.
    enumerating_types = true;
    g_hash_table_foreach(type_table, object_class_foreach_tramp, &data);
    enumerating_types = false;
}

static void object_class_get_list_tramp(ObjectClass *klass, void *opaque)
{
    GSList **list = static_cast<GSList **>(opaque);
    *list = g_slist_prepend(*list, klass);
}

GSList *object_class_get_list(const char *implements_type, bool include_abstract)
{
    // The list comes in the hash table's order, which carries no meaning. The caller frees the
    // list cells, but not the classes they point to.
    GSList *list = nullptr;
    object_class_foreach(object_class_get_list_tramp, implements_type, include_abstract, &list);
    return list;
}

static gint object_class_cmp(gconstpointer a, gconstpointer b)
{
    // Ignores ASCII case, so "Abc" and "abd" sort next to each other whatever their capitals.
    return g_ascii_strcasecmp(object_class_get_name((ObjectClass *)a),
                              object_class_get_name((ObjectClass *)b));
}

GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract)
{
    return g_slist_sort(object_class_get_list(implements_type, include_abstract),
                        object_class_cmp);
}

bool object_class_check_security(ObjectClass *klass, Error **errp)
{
    // A type marked secure passes at once; for the others the compatibility policy decides and
    // fills in errp. The mark is not inherited, since type_initialize leaves the field as it was
    // registered.
    if (klass->type->secure) {
        return true;
    }
    return compat_policy_security_ok(&compat_policy, false, klass->type->name, errp);
}

// ---- Instances ------------------------------------------------------------------------

static void object_init_with_type(Object *obj, TypeImpl *ti)
{
    // Root first, so each instance_init finds the parent's part of the object ready. object_deinit
    // goes the opposite way.
    if (type_has_parent(ti)) {
        object_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_init) {
        ti->instance_init(obj);
    }
}

static void object_post_init_with_type(Object *obj, TypeImpl *ti)
{
    // Also root first, but as a second full pass: no post-init hook runs until the instance_init
    // of the most derived type is done.
    if (type_has_parent(ti)) {
        object_post_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_post_init) {
        ti->instance_post_init(obj);
    }
}

static void object_class_property_init_all(Object *obj)
{
    ObjectPropertyIterator iter;
    ObjectProperty *prop;

    // Visits class properties only, from the object's own class up to the root. Within one class
    // the order is that of the hash table, so a default must not depend on another having been
    // applied.
    object_class_property_iter_init(&iter, object_get_class(obj));
    while ((prop = object_property_iter_next(&iter))) {
        if (prop->init) {
            prop->init(obj, prop);
        }
    }
}

static void object_initialize_with_type(Object *obj, size_t size, TypeImpl *type)
{
    type_initialize(type);

    // These checks follow type_initialize because it settles the inherited size and may set
    // abstract. The last one protects callers of object_initialize, whose buffer must hold the
    // whole instance.
    assert(type->instance_size >= sizeof(Object));
    assert(type->abstract == false);
    assert(size >= type->instance_size);

    // Clears the free pointer as well. Objects set up in the caller's memory through
    // object_initialize keep it null, and finalizing them leaves that memory alone;
    // object_new_with_type sets it afterwards.
    memset(static_cast<void *>(obj), 0, type->instance_size);
    obj->class_ = type->class_;
    obj->ref = 1;
    // Defaults go in before instance_init, so that hook can read or replace them. The instance's
    // property table does not exist yet, so a setter with a default must not add or look up
    // instance properties.
    object_class_property_init_all(obj);
    obj->properties =
        g_hash_table_new_full(g_str_hash, g_str_equal, NULL, object_property_free);
    object_init_with_type(obj, type);
    object_post_init_with_type(obj, type);
}

static TypeImpl *type_get_or_die(const char *typename_)
{
    TypeImpl *type = type_get_by_name(typename_);
    if (!type) {
        // Callers use the result without a null check and rely on error_fatal to end the program
        // here.
        error_setg(&error_fatal, "unknown type '%s'", typename_);
    }
    return type;
}

void object_initialize(void *data, size_t size, const char *typename_)
{
    object_initialize_with_type(static_cast<Object *>(data), size, type_get_or_die(typename_));
}

Object *object_new_with_type(Type type)
{
    assert(type != NULL);
    // Needed before the allocation: instance_size and instance_align may still be 0 until they are
    // inherited.
    type_initialize(type);

    Object *obj;
    ObjectFree *obj_free;
    // The ordinary heap aligns to 16 bytes; only stricter types need more.
    if (type->instance_align <= 16) {
        obj = static_cast<Object *>(g_malloc(type->instance_size));
        obj_free = g_free;
    } else {
        obj = static_cast<Object *>(zuvo_memalign(type->instance_align, type->instance_size));
        obj_free = zuvo_vfree;
    }
    object_initialize_with_type(obj, type->instance_size, type);
    // Stored after initialisation, which zeroes the object. It pairs the memory with the matching
    // release function, as aligned and ordinary blocks are freed differently.
    obj->free = obj_free;
    trace_object_new(obj, type->name);
    return obj;
}

Object *object_new_with_class(ObjectClass *klass)
{
    return object_new_with_type(klass->type);
}

Object *object_new(const char *typename_)
{
    return object_new_with_type(type_get_or_die(typename_));
}

static void object_property_del_all(Object *obj)
{
    // A set of record addresses with GLib's default pointer hash. It also covers class properties,
    // because the iterator moves on to the classes after the instance table.
    GHashTable *done = g_hash_table_new(NULL, NULL);
    bool released;

    // A release may add or remove properties, so every release restarts
    // the walk; the set remembers which records were handled.
    do {
        ObjectPropertyIterator iter;
        ObjectProperty *prop;
        released = false;
        object_property_iter_init(&iter, obj);
        while ((prop = object_property_iter_next(&iter)) != NULL) {
            if (!g_hash_table_add(done, prop)) {
                // Already handled in an earlier round. Without this test a restarted walk would
                // release the same property again and not come to an end.
                continue;
            }
            trace_object_property_del(obj, object_get_typename(obj), prop->name, prop->opaque);
            if (prop->release) {
                // The iterator includes class properties, so a release callback on one would run
                // for each dying instance, although the data is shared. This is why the
                // class-level adders below pass NULL for release.
                prop->release(obj, prop->name, prop->opaque);
                released = true;
                break;
            }
        }
    } while (released);

    g_hash_table_unref(done);
    // Only now are the instance's records freed; until here a release callback could still look up
    // other properties of the object.
    g_hash_table_unref(obj->properties);
    obj->properties = nullptr;
}

static void object_deinit(Object *obj, TypeImpl *type)
{
    // The most derived type goes first, while the parent parts it may use are still intact.
    if (type->instance_finalize) {
        type->instance_finalize(obj);
    }
    if (type_has_parent(type)) {
        object_deinit(obj, type_get_parent(type));
    }
}

static void object_finalize(Object *obj)
{
    trace_object_finalize(obj, object_get_typename(obj));
    // Properties go before the finalizers, so release callbacks still see a working instance. By
    // the time instance_finalize runs, obj->properties is null.
    object_property_del_all(obj);
    object_deinit(obj, obj->class_->type);

    // A finalizer must not leave a new reference behind, and the object must have been detached
    // from its parent by now. Otherwise something would keep a pointer to memory that is about to
    // be freed.
    assert(obj->ref == 0);
    assert(obj->parent == NULL);
    if (obj->free) {
        obj->free(obj);
    }
}

// N references in one atomic addition; object_ref is the case of one.
Object *object_ref_n(void *objptr, uint32_t n)
{
    Object *obj = OBJECT(objptr);
    if (!obj || !n) {
        return obj;
    }
    // fetch_add returns the count before the addition, so the assert checks the old value. The
    // second half is written as a subtraction so that it cannot wrap: with ref at INT_MAX - 1, n =
    // 1 is accepted and n = 2 stops the program.
    uint32_t ref = zatomic_fetch_add(&obj->ref, n);
    assert(ref < INT_MAX && n <= INT_MAX - ref);
    return obj;
}

// N references dropped in one atomic subtraction; object_unref is the case
// of one.  Whichever drop takes the count to zero finalizes, once, as the
// last of N single drops would: a caller that holds a further reference (a
// cache over the pieces it releases) never reaches zero here.
void object_unref_n(void *objptr, uint32_t n)
{
    Object *obj = OBJECT(objptr);
    if (!obj || !n) {
        return;
    }
    uint32_t old = zatomic_fetch_sub(&obj->ref, n);
    // Dropping more references than exist stops the program. With a count of 3, dropping 2 leaves
    // 1 and returns, while dropping 3 sees old == n and finalizes.
    assert(old >= n);
    if (old == n) {
        object_finalize(obj);
    }
}

Object *object_ref(void *objptr)
{
    return object_ref_n(objptr, 1);
}

void object_unref(void *objptr)
{
    object_unref_n(objptr, 1);
}

// ---- Property tables ------------------------------------------------------------------

ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name)
{
    // Searches from the root class downwards, so an ancestor's property would win over one of the
    // same name below it. object_class_property_add refuses such duplicates.
    ObjectClass *parent_klass = object_class_get_parent(klass);
    if (parent_klass) {
        ObjectProperty *prop = object_class_property_find(parent_klass, name);
        if (prop) {
            return prop;
        }
    }
    return static_cast<ObjectProperty *>(g_hash_table_lookup(klass->properties, name));
}

ObjectProperty *object_class_property_find_err(ObjectClass *klass, const char *name,
                                               Error **errp)
{
    ObjectProperty *prop = object_class_property_find(klass, name);
    if (!prop) {
        error_setg(errp, "Property '.%s' not found", name);
    }
    return prop;
}

ObjectProperty *object_property_find(Object *obj, const char *name)
{
    // The class comes before the instance table. Instance properties cannot hide class ones, since
    // object_property_try_add uses this same lookup to reject a taken name.
    ObjectProperty *prop = object_class_property_find(obj->class_, name);
    if (prop) {
        return prop;
    }
    return static_cast<ObjectProperty *>(g_hash_table_lookup(obj->properties, name));
}

ObjectProperty *object_property_find_err(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name);
    if (!prop) {
        error_setg(errp, "Property '%s.%s' not found", object_get_typename(obj), name);
    }
    return prop;
}

ObjectProperty *object_property_try_add(Object *obj, const char *name, const char *type,
                                        const ZAPITypeInfo *zapi_type,
                                        ObjectPropertyAccessor *get,
                                        ObjectPropertyAccessor *set,
                                        ObjectPropertyRelease *release, void *opaque,
                                        Error **errp)
{
    size_t name_len = strlen(name);
    // A name ending in "[*]" asks for the next free index. The length of 4 includes the
    // terminating null byte.
    if (name_len >= 3 && !memcmp(name + name_len - 3, "[*]", 4)) {
        char *name_no_array = g_strdup(name);
        name_no_array[name_len - 3] = '\0';
        ObjectProperty *ret = nullptr;
        Error *last_err = nullptr;
        // Tries "name[0]", "name[1]" and so on up to index 32766 and keeps the first free one. If
        // "irq[0]" and "irq[1]" exist, adding "irq[*]" creates "irq[2]". Each try is a full
        // lookup, so adding many entries this way gets slower as the array fills. A gap left by a
        // deleted entry is used again.
        for (int i = 0; i < INT16_MAX; ++i) {
            char *full_name = g_strdup_printf("%s[%d]", name_no_array, i);
            // Drops the previous try's duplicate error; error_setg must find last_err empty on the
            // next one.
            error_free(last_err);
            last_err = nullptr;
            ret = object_property_try_add(obj, full_name, type, zapi_type, get, set, release,
                                          opaque, &last_err);
            g_free(full_name);
            if (ret) {
                break;
            }
        }
        g_free(name_no_array);
        // All numbered names taken: the last attempt's duplicate error stands.
        if (!ret) {
            error_propagate(errp, last_err);
        } else {
            error_free(last_err);
        }
        return ret;
    }

    // On failure nothing has been stored and opaque has not been taken over, so the caller still
    // owns it.
    if (object_property_find(obj, name) != NULL) {
        error_setg(errp, "attempt to add duplicate property '%s' to object (type '%s')", name,
                   object_get_typename(obj));
        return nullptr;
    }

    ObjectProperty *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->zapi_type = zapi_type;
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    trace_object_property_add(obj, object_get_typename(obj), name, opaque);
    // The table's key is the record's own name string, so the name must not be changed or freed
    // while the entry exists.
    g_hash_table_insert(obj->properties, prop->name, prop);
    return prop;
}

ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    const ZAPITypeInfo *zapi_type, ObjectPropertyAccessor *get,
                                    ObjectPropertyAccessor *set, ObjectPropertyRelease *release,
                                    void *opaque)
{
    // For callers to whom a duplicate name is a programming error; those who expect one use
    // object_property_try_add.
    return object_property_try_add(obj, name, type, zapi_type, get, set, release, opaque,
                                   &error_abort);
}

ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, const ZAPITypeInfo *zapi_type,
                                          ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque)
{
    // Checks this class and its ancestors, but not classes derived from it or existing instances.
    // Class properties are therefore best added in class_init, before either can exist.
    bool prop_already_exists = object_class_property_find(klass, name) != NULL;
    assert(!prop_already_exists);

    ObjectProperty *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->zapi_type = zapi_type;
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    trace_object_class_property_add(klass->type->name, name, opaque);
    g_hash_table_insert(klass->properties, prop->name, prop);
    return prop;
}

void object_property_del(Object *obj, const char *name)
{
    // Looks in the instance table alone; a class property cannot be deleted through an object and
    // trips the assert.
    ObjectProperty *prop =
        static_cast<ObjectProperty *>(g_hash_table_lookup(obj->properties, name));
    assert(prop);
    trace_object_property_del(obj, object_get_typename(obj), name, prop->opaque);
    if (prop->release) {
        // Comes before the removal, which frees the record and with it the only pointer here to
        // opaque.
        prop->release(obj, name, prop->opaque);
    }
    g_hash_table_remove(obj->properties, name);
}

void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj)
{
    // Starts with the instance's own table and queues its class. The table must not change between
    // steps, or the iterator becomes invalid.
    g_hash_table_iter_init(&iter->iter, obj->properties);
    iter->nextclass = object_get_class(obj);
}

void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass)
{
    g_hash_table_iter_init(&iter->iter, klass->properties);
    iter->nextclass = object_class_get_parent(klass);
}

ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter)
{
    gpointer key, val;
    // When one table runs out, the loop moves to the next class up. It is a loop and not a single
    // test because several classes in a row may have no properties.
    while (!g_hash_table_iter_next(&iter->iter, &key, &val)) {
        if (!iter->nextclass) {
            return nullptr;
        }
        g_hash_table_iter_init(&iter->iter, iter->nextclass->properties);
        iter->nextclass = object_class_get_parent(iter->nextclass);
    }
    return static_cast<ObjectProperty *>(val);
}

// ---- Reading and writing ---------------------------------------------------------------

bool object_property_get(Object *obj, const char *name, Visitor *v, Error **errp)
{
    Error *err = nullptr;
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (prop == NULL) {
        return false;
    }
    if (!prop->get) {
        error_setg(errp, "Property '%s.%s' is not readable", object_get_typename(obj), name);
        return false;
    }
    // Accessors return nothing, so failure shows only in the error. A local one is used because
    // the caller may pass a null errp.
    prop->get(obj, v, name, prop->opaque, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    return true;
}

bool object_property_set(Object *obj, const char *name, Visitor *v, Error **errp)
{
    // Makes errp point to a real error variable even if the caller passed null, so that *errp can
    // be read at the end.
    ERRP_GUARD();
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (prop == NULL) {
        return false;
    }
    if (!prop->set) {
        error_setg(errp, "Property '%s.%s' is not writable", object_get_typename(obj), name);
        return false;
    }
    prop->set(obj, v, name, prop->opaque, errp);
    return !*errp;
}

ZObject *object_property_get_zobject(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = nullptr;
    Visitor *v = zobject_output_visitor_new(&ret);
    // ret is filled by visit_complete and stays null when the read fails. On success the caller
    // holds a reference and has to drop it, as the typed getters below do.
    if (object_property_get(obj, name, v, errp)) {
        visit_complete(v, &ret);
    }
    visit_free(v);
    return ret;
}

bool object_property_set_zobject(Object *obj, const char *name, ZObject *value, Error **errp)
{
    Visitor *v = zobject_input_visitor_new(value);
    bool ok = object_property_set(obj, name, v, errp);
    visit_free(v);
    return ok;
}

// Takes over the reference to value and drops it whether or not the property was set, so callers
// can pass a newly created object inline.
template <typename T> static bool set_wrapped(Object *obj, const char *name, T *value, Error **errp)
{
    bool ok = object_property_set_zobject(obj, name, ZOBJECT(value), errp);
    zobject_unref(value);
    return ok;
}

bool object_property_set_str(Object *obj, const char *name, const char *value, Error **errp)
{
    return set_wrapped(obj, name, zstring_from_str(value), errp);
}

bool object_property_set_bool(Object *obj, const char *name, bool value, Error **errp)
{
    return set_wrapped(obj, name, zbool_from_bool(value), errp);
}

bool object_property_set_int(Object *obj, const char *name, int64_t value, Error **errp)
{
    return set_wrapped(obj, name, znum_from_int(value), errp);
}

bool object_property_set_uint(Object *obj, const char *name, uint64_t value, Error **errp)
{
    return set_wrapped(obj, name, znum_from_uint(value), errp);
}

char *object_property_get_str(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_zobject(obj, name, errp);
    if (!ret) {
        return nullptr;
    }
    char *retval = nullptr;
    ZString *zstring = zobject_to(ZString, ret);
    if (!zstring) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "string");
    } else {
        // A copy, because the string inside ret goes away with the zobject_unref below. The caller
        // frees it.
        retval = g_strdup(zstring_get_str(zstring));
    }
    zobject_unref(ret);
    return retval;
}

bool object_property_get_bool(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_zobject(obj, name, errp);
    if (!ret) {
        return false;
    }
    bool retval = false;
    ZBool *zbool = zobject_to(ZBool, ret);
    if (!zbool) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "boolean");
    } else {
        retval = zbool_get_bool(zbool);
    }
    zobject_unref(ret);
    return retval;
}

int64_t object_property_get_int(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_zobject(obj, name, errp);
    if (!ret) {
        // -1 is also a valid value, so callers that must tell failure apart need to look at errp.
        // The unsigned getter has the same ambiguity with 0, the boolean one with false.
        return -1;
    }
    int64_t retval = -1;
    ZNum *znum = zobject_to(ZNum, ret);
    // Fails for anything that is not a number and for numbers that int64_t cannot represent.
    // retval is set again because the failed conversion may have touched it.
    if (!znum || !znum_get_try_int(znum, &retval)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "int");
        retval = -1;
    }
    zobject_unref(ret);
    return retval;
}

uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp)
{
    ZObject *ret = object_property_get_zobject(obj, name, errp);
    if (!ret) {
        return 0;
    }
    uint64_t retval = 0;
    ZNum *znum = zobject_to(ZNum, ret);
    if (!znum || !znum_get_try_uint(znum, &retval)) {
        error_setg(errp, "Invalid parameter type for '%s', expected: %s", name, "uint");
        retval = 0;
    }
    zobject_unref(ret);
    return retval;
}

int object_property_get_enum(Object *obj, const char *name, const ZAPITypeInfo *type_info,
                             Error **errp)
{
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    if (prop == NULL) {
        return -1;
    }
    // Compares the address of the type information, not its contents. The string read below is
    // then parsed with the same lookup table that the property used to print it.
    if (prop->zapi_type != type_info) {
        error_setg(errp, "Property %s on %s is not '%s' enum type", name,
                   object_get_typename(obj), type_info->name);
        return -1;
    }
    char *str = object_property_get_str(obj, name, errp);
    if (!str) {
        return -1;
    }
    int ret = zapi_enum_parse(type_info->lookup, str, -1, errp);
    g_free(str);
    return ret;
}

bool object_property_parse(Object *obj, const char *name, const char *string, Error **errp)
{
    if (trace_event_get_state_object_property_parse()) {
        // A property that cannot be read back (a secret's inline data) is
        // not shown in the log either.
        ObjectProperty *prop = object_property_find(obj, name);
        trace_object_property_parse(obj, object_get_typename(obj), name,
                                    prop && !prop->get ? "***" : string);
    }
    // The text is interpreted by whichever visit call the setter makes: "8" becomes a number for
    // an integer property and stays text for a string one.
    Visitor *v = string_input_visitor_new(string);
    bool ok = object_property_set(obj, name, v, errp);
    visit_free(v);
    return ok;
}

char *object_property_print(Object *obj, const char *name, bool human, Error **errp)
{
    char *string = nullptr;
    Visitor *v = string_output_visitor_new(human, &string);
    if (object_property_get(obj, name, v, errp)) {
        visit_complete(v, &string);
    }
    visit_free(v);
    return string;
}

const char *object_property_get_type(Object *obj, const char *name, Error **errp)
{
    // The returned string belongs to the property record and is valid only while the property
    // exists; callers must not free it.
    ObjectProperty *prop = object_property_find_err(obj, name, errp);
    return prop ? prop->type : nullptr;
}

// ---- Defaults and descriptions -----------------------------------------------------------

static void object_property_init_defval(Object *obj, ObjectProperty *prop)
{
    // A default is applied through the setter, so a read-only property cannot have one. The setter
    // is called directly, and error_abort makes a default that it rejects a programming error.
    assert(prop->set != ((void *)0));
    Visitor *v = zobject_input_visitor_new(prop->defval);
    prop->set(obj, v, prop->name, prop->opaque, &error_abort);
    visit_free(v);
}

template <typename T> static void object_property_set_default(ObjectProperty *prop, T *defval)
{
    // A default may be given once. The record takes over the reference to defval and
    // object_property_free drops it. The init hook is run by object_class_property_init_all, which
    // visits class properties only, so set the default on those.
    assert(!prop->defval);
    assert(!prop->init);
    prop->defval = ZOBJECT(defval);
    prop->init = object_property_init_defval;
}

void object_property_set_default_bool(ObjectProperty *prop, bool value)
{
    object_property_set_default(prop, zbool_from_bool(value));
}

void object_property_set_default_str(ObjectProperty *prop, const char *value)
{
    object_property_set_default(prop, zstring_from_str(value));
}

void object_property_set_default_list(ObjectProperty *prop)
{
    object_property_set_default(prop, zlist_new());
}

void object_property_set_default_int(ObjectProperty *prop, int64_t value)
{
    object_property_set_default(prop, znum_from_int(value));
}

void object_property_set_default_uint(ObjectProperty *prop, uint64_t value)
{
    object_property_set_default(prop, znum_from_uint(value));
}

void object_property_set_description(Object *obj, const char *name, const char *description)
{
    // The lookup tries the class first, so naming a class property here changes the description
    // for all objects of that class.
    ObjectProperty *op = object_property_find_err(obj, name, &error_abort);
    g_free(op->description);
    op->description = g_strdup(description);
}

void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description)
{
    ObjectProperty *op =
        static_cast<ObjectProperty *>(g_hash_table_lookup(klass->properties, name));
    // Only the class's own table counts; naming an inherited or missing
    // property is a programming error.
    assert(op);
    g_free(op->description);
    op->description = g_strdup(description);
}

// ---- Standard property kinds ---------------------------------------------------------------

static void property_release_data(Object *obj, const char *name, void *opaque)
{
    (void)obj;
    (void)name;
    // Frees the small accessor record of an instance property. Class-level versions do not use it,
    // since their record serves every instance.
    g_free(opaque);
}

// Carries the typed callbacks in opaque, so that one pair of generic accessors can serve all
// string properties. The getter must return a string from the GLib heap, which property_get_str
// frees; the setter only borrows its argument.
typedef struct StringProperty {
    char *(*get)(Object *, Error **) = nullptr;
    void (*set)(Object *, const char *, Error **) = nullptr;
} StringProperty;

static void property_get_str(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    StringProperty *prop = static_cast<StringProperty *>(opaque);
    Error *err = nullptr;
    char *value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_str(v, name, &value, errp);
    g_free(value);
}

static void property_set_str(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    StringProperty *prop = static_cast<StringProperty *>(opaque);
    char *value;
    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    // value is freed right after the call, so a setter that wants to keep it has to copy it.
    prop->set(obj, value, errp);
    g_free(value);
}

ObjectProperty *object_property_add_str(Object *obj, const char *name,
                                        char *(*get)(Object *, Error **),
                                        void (*set)(Object *, const char *, Error **))
{
    StringProperty *prop = g_new0(StringProperty, 1);
    prop->get = get;
    prop->set = set;
    // A missing callback turns into a null accessor, which object_property_get and
    // object_property_set report as not readable or not writable. The generic accessors can
    // therefore call prop->get and prop->set without checking.
    return object_property_add(obj, name, "string", &str_type_info,
                               get ? property_get_str : NULL, set ? property_set_str : NULL,
                               property_release_data, prop);
}

ObjectProperty *object_class_property_add_str(ObjectClass *klass, const char *name,
                                              char *(*get)(Object *, Error **),
                                              void (*set)(Object *, const char *, Error **))
{
    StringProperty *prop = g_new0(StringProperty, 1);
    prop->get = get;
    prop->set = set;
    // No release callback: object_property_del_all also walks class properties and would free this
    // shared record when the first instance dies.
    return object_class_property_add(klass, name, "string", &str_type_info,
                                     get ? property_get_str : NULL,
                                     set ? property_set_str : NULL, NULL, prop);
}

typedef struct BoolProperty {
    bool (*get)(Object *, Error **) = nullptr;
    void (*set)(Object *, bool, Error **) = nullptr;
} BoolProperty;

static void property_get_bool(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    BoolProperty *prop = static_cast<BoolProperty *>(opaque);
    Error *err = nullptr;
    bool value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_bool(v, name, &value, errp);
}

static void property_set_bool(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    BoolProperty *prop = static_cast<BoolProperty *>(opaque);
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    // Reached only after a successful visit, so value is set whenever the callback sees it.
    prop->set(obj, value, errp);
}

ObjectProperty *object_property_add_bool(Object *obj, const char *name,
                                         bool (*get)(Object *, Error **),
                                         void (*set)(Object *, bool, Error **))
{
    BoolProperty *prop = g_new0(BoolProperty, 1);
    prop->get = get;
    prop->set = set;
    return object_property_add(obj, name, "bool", &bool_type_info,
                               get ? property_get_bool : NULL, set ? property_set_bool : NULL,
                               property_release_data, prop);
}

ObjectProperty *object_class_property_add_bool(ObjectClass *klass, const char *name,
                                               bool (*get)(Object *, Error **),
                                               void (*set)(Object *, bool, Error **))
{
    BoolProperty *prop = g_new0(BoolProperty, 1);
    prop->get = get;
    prop->set = set;
    return object_class_property_add(klass, name, "bool", &bool_type_info,
                                     get ? property_get_bool : NULL,
                                     set ? property_set_bool : NULL, NULL, prop);
}

// Keeps the type information next to the callbacks, because the accessors receive opaque and not
// the property record, yet need the lookup table to translate between names and numbers.
typedef struct EnumProperty {
    const ZAPITypeInfo *zapi_type = nullptr;
    int (*get)(Object *, Error **) = nullptr;
    void (*set)(Object *, int, Error **) = nullptr;
} EnumProperty;

static void property_get_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    EnumProperty *prop = static_cast<EnumProperty *>(opaque);
    Error *err = nullptr;
    int value = prop->get(obj, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    visit_type_enum(v, name, &value, prop->zapi_type->lookup, errp);
}

static void property_set_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    EnumProperty *prop = static_cast<EnumProperty *>(opaque);
    int value;
    if (!visit_type_enum(v, name, &value, prop->zapi_type->lookup, errp)) {
        return;
    }
    prop->set(obj, value, errp);
}

ObjectProperty *object_property_add_enum(Object *obj, const char *name, const char *typename_,
                                         const ZAPITypeInfo *zapi_type,
                                         int (*get)(Object *, Error **),
                                         void (*set)(Object *, int, Error **))
{
    EnumProperty *prop = g_new0(EnumProperty, 1);
    prop->zapi_type = zapi_type;
    prop->get = get;
    prop->set = set;
    return object_property_add(obj, name, typename_, zapi_type,
                               get ? property_get_enum : NULL, set ? property_set_enum : NULL,
                               property_release_data, prop);
}

ObjectProperty *object_class_property_add_enum(ObjectClass *klass, const char *name,
                                               const char *typename_,
                                               const ZAPITypeInfo *zapi_type,
                                               int (*get)(Object *, Error **),
                                               void (*set)(Object *, int, Error **))
{
    EnumProperty *prop = g_new0(EnumProperty, 1);
    prop->zapi_type = zapi_type;
    prop->get = get;
    prop->set = set;
    return object_class_property_add(klass, name, typename_, zapi_type,
                                     get ? property_get_enum : NULL,
                                     set ? property_set_enum : NULL, NULL, prop);
}

// Pointer properties: where the variable lives is the only difference
// between the object, class and class-static forms.
enum class PtrKind { Address, Offset };

template <PtrKind K, typename T> static T *ptr_field(Object *obj, void *opaque)
{
    if constexpr (K == PtrKind::Address) {
        (void)obj;
        return static_cast<T *>(opaque);
    } else {
        // The pointer value is really a number and is not followed as such. For an object at
        // 0x1000 and an offset of 24, the field is at 0x1018. The offset must lead to a T inside
        // the instance.
        return reinterpret_cast<T *>(reinterpret_cast<char *>(obj) +
                                     reinterpret_cast<ptrdiff_t>(opaque));
    }
}

// The visitor, type name and type information of each scalar a pointer
// property can hold.
template <typename T> struct PtrVisit;
// The type token selects three things at once: uint8 gives visit_type_uint8, the name "uint8" and
// uint8_type_info. Using a type without a specialisation fails to compile.
#define ZOM_DEFINE_PTR_VISIT(T, type)                                                           \
    template <> struct PtrVisit<T> {                                                            \
        static constexpr auto visit = visit_type_##type;                                        \
        static constexpr const char *name = #type;                                              \
        static const ZAPITypeInfo *info() { return &type##_type_info; }                         \
    };
ZOM_DEFINE_PTR_VISIT(uint8_t, uint8)
ZOM_DEFINE_PTR_VISIT(uint16_t, uint16)
ZOM_DEFINE_PTR_VISIT(uint32_t, uint32)
ZOM_DEFINE_PTR_VISIT(uint64_t, uint64)
ZOM_DEFINE_PTR_VISIT(bool, bool)
#undef ZOM_DEFINE_PTR_VISIT

template <PtrKind K, typename T>
static void property_get_ptr(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    // Works on a copy, so the visitor gets no pointer into the object.
    T value = *ptr_field<K, T>(obj, opaque);
    PtrVisit<T>::visit(v, name, &value, errp);
}

template <PtrKind K, typename T>
static void property_set_ptr(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    // Read into a local first: if the visit fails, the real variable keeps its old value.
    T value;
    if (!PtrVisit<T>::visit(v, name, &value, errp)) {
        return;
    }
    *ptr_field<K, T>(obj, opaque) = value;
}

template <PtrKind K, typename T>
static ObjectPropertyAccessor *ptr_getter(ObjectPropertyFlags flags)
{
    // Leaving out a flag gives a null accessor, which is how read-only and write-only pointer
    // properties come about.
    return (flags & OBJ_PROP_FLAG_READ) ? property_get_ptr<K, T> : nullptr;
}

template <PtrKind K, typename T>
static ObjectPropertyAccessor *ptr_setter(ObjectPropertyFlags flags)
{
    return (flags & OBJ_PROP_FLAG_WRITE) ? property_set_ptr<K, T> : nullptr;
}

template <PtrKind K, typename T>
static ObjectProperty *class_property_add_ptr(ObjectClass *klass, const char *name, void *opaque,
                                              ObjectPropertyFlags flags)
{
    // No release callback, as opaque is either an offset or the address of a variable that the
    // property does not own.
    return object_class_property_add(klass, name, PtrVisit<T>::name, PtrVisit<T>::info(),
                                     ptr_getter<K, T>(flags), ptr_setter<K, T>(flags), NULL,
                                     opaque);
}

// Defines three functions for each width: a variable bound to one object, a field at an offset in
// each instance, and a single variable shared by all instances of a class. The const on v is cast
// away, so OBJ_PROP_FLAG_WRITE may be given only for variables that can really be written. With
// the address forms, the variable must outlive the property.
#define ZOM_DEFINE_UINT_PTR_ADDERS(bits)                                                    \
    ObjectProperty *object_property_add_uint##bits##_ptr(                                   \
        Object *obj, const char *name, const uint##bits##_t *v, ObjectPropertyFlags flags)  \
    {                                                                                       \
        using T = uint##bits##_t;                                                           \
        return object_property_add(obj, name, PtrVisit<T>::name, PtrVisit<T>::info(),       \
                                   ptr_getter<PtrKind::Address, T>(flags),                  \
                                   ptr_setter<PtrKind::Address, T>(flags), NULL,            \
                                   const_cast<T *>(v));                                     \
    }                                                                                       \
    ObjectProperty *object_class_property_add_uint##bits##_ptr(                             \
        ObjectClass *klass, const char *name, ptrdiff_t offset, ObjectPropertyFlags flags)  \
    {                                                                                       \
        return class_property_add_ptr<PtrKind::Offset, uint##bits##_t>(                     \
            klass, name, reinterpret_cast<void *>(offset), flags);                          \
    }                                                                                       \
    ObjectProperty *object_class_static_property_add_uint##bits##_ptr(                      \
        ObjectClass *klass, const char *name, const uint##bits##_t *v,                      \
        ObjectPropertyFlags flags)                                                          \
    {                                                                                       \
        return class_property_add_ptr<PtrKind::Address, uint##bits##_t>(                    \
            klass, name, const_cast<uint##bits##_t *>(v), flags);                           \
    }
ZOM_DEFINE_UINT_PTR_ADDERS(8)
ZOM_DEFINE_UINT_PTR_ADDERS(16)
ZOM_DEFINE_UINT_PTR_ADDERS(32)
ZOM_DEFINE_UINT_PTR_ADDERS(64)
#undef ZOM_DEFINE_UINT_PTR_ADDERS

ObjectProperty *object_class_property_add_bool_ptr(ObjectClass *klass, const char *name,
                                                   ptrdiff_t offset, ObjectPropertyFlags flags)
{
    return class_property_add_ptr<PtrKind::Offset, bool>(klass, name,
                                                         reinterpret_cast<void *>(offset), flags);
}

// ---- Bulk setting ------------------------------------------------------------------------

bool object_set_propv(Object *obj, va_list vargs, Error **errp)
{
    const char *propname;
    // Arguments are name and value string pairs ended by a null name. A null value trips the
    // assert, so leaving out one value is not mistaken for the end. Processing stops at the first
    // failure, and properties set before it stay set.
    while ((propname = va_arg(vargs, char *)) != NULL) {
        const char *value = va_arg(vargs, char *);
        assert(value != NULL);
        if (!object_property_parse(obj, propname, value, errp)) {
            return false;
        }
    }
    return true;
}

bool object_set_props(Object *obj, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    bool ret = object_set_propv(obj, vargs, errp);
    va_end(vargs);
    return ret;
}

bool object_set_props_from_zdict(Object *obj, const ZDict *zdict, Visitor *v, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, NULL, NULL, 0, errp)) {
        return false;
    }
    // The dictionary supplies the names and the visitor the values, so v must have been opened on
    // the same content. Each setter takes its own member from the visitor by name.
    for (const ZDictEntry *e = zdict_first(zdict); e; e = zdict_next(zdict, e)) {
        if (!object_property_set(obj, zdict_entry_key(e), v, errp)) {
            goto out;
        }
    }
    // Reports members of the input that no setter has consumed. It is skipped after a failure,
    // which already has its error.
    ok = visit_check_struct(v, errp);
out:
    // Balances visit_start_struct on both paths; the early return above needs no such call because
    // the struct was not opened.
    visit_end_struct(v, NULL);
    return ok;
}

bool object_set_props_from_keyval(Object *obj, const ZDict *zdict, bool from_json,
                                  Error **errp)
{
    ZObject *zobj = const_cast<ZObject *>(ZOBJECT(zdict));
    // JSON input has typed values such as numbers and booleans, while the keyval visitor is for
    // input whose scalars are strings.
    Visitor *v = from_json ? zobject_input_visitor_new(zobj)
                           : zobject_input_visitor_new_keyval(zobj);
    bool ok = object_set_props_from_zdict(obj, zdict, v, errp);
    visit_free(v);
    return ok;
}

bool object_apply_global_props(Object *obj, const GPtrArray *props, Error **errp)
{
    if (!props) {
        return true;
    }
    for (guint i = 0; i < props->len; i++) {
        GlobalProperty *p = static_cast<GlobalProperty *>(g_ptr_array_index(props, i));
        Error *err = nullptr;

        // p->driver may name any ancestor or interface, so one entry can apply to a whole family
        // of types. Entries are applied in array order, and a later one for the same property
        // overrides an earlier one.
        if (object_dynamic_cast(obj, p->driver) == NULL) {
            continue;
        }
        if (p->optional && !object_property_find(obj, p->property)) {
            continue;
        }
        // Marks the entry as having matched an object, even if setting the value then fails.
        p->used = true;
        if (!object_property_parse(obj, p->property, p->value, &err)) {
            error_prepend(&err, "can't apply global %s.%s=%s: ", p->driver, p->property,
                          p->value);
            // The caller picks the policy through errp: with one, the first failure ends the loop
            // and is returned; without one, each failure becomes a warning, the rest still apply
            // and the result is true.
            if (errp) {
                error_propagate(errp, err);
                return false;
            }
            warn_report_err(err);
        }
    }
    return true;
}

// ---- Root types ------------------------------------------------------------------------------

static char *object_get_type(Object *obj, Error **errp)
{
    (void)errp;
    // Must be a copy, because property_get_str frees what the getter returns.
    return g_strdup(object_get_typename(obj));
}

static void object_class_init(ObjectClass *klass, const void *data)
{
    (void)data;
    // Gives every descendant of the object root a read-only "type" property. Since lookups include
    // ancestors, no class or object below it can add another property of that name.
    object_class_property_add_str(klass, "type", object_get_type, NULL);
}

// Before the program's entry point: the table and the two roots every other
// type descends from.
ZUVO_CONSTRUCTOR(zom_register_root_types)
{
    static const TypeInfo interface_info = {
        .name = TYPE_INTERFACE,
        .abstract = true,
        .class_size = sizeof(InterfaceClass),
    };
    static const TypeInfo object_info = {
        .name = TYPE_OBJECT,
        .instance_size = sizeof(Object),
        .abstract = true,
        .class_init = object_class_init,
    };

    // The table comes first because registering looks names up in it. type_interface must be set
    // before any class is built, as type_is_ancestor asserts that its target is not null.
    type_table = g_hash_table_new(g_str_hash, g_str_equal);
    type_interface = type_register_internal(&interface_info);
    type_register_internal(&object_info);
}
