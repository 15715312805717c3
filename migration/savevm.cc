// The process-wide registry of stream sections and the writer of the
// device-state stream: header, section records with their footers,
// commands, the end byte and the JSON description of the stream.
#include "util/osdep.h"
#include "migration/savevm.h"
#include "migration/migration-stats.h"
#include "migration/misc.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/vmstate-ram.h"
#include "migration/vmstate-register.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "hw/core/hotplug.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/util.h"
#include "zapi/zapi-types-migration.h"
#include "zobject/json-writer.h"
#include "zom/object.h"
#include "hw/core/zdev.h"
#include "util/error.h"
#include "util/error-report.h"
#include "accel/dummy-cpus.h"
#include "exec/cpu-common.h"
#include "hw/core/boards.h"
#include "system/system.h"
#include "util/uuid.h"
#include "system/bzl.h"
#include "util/lockable.h"
#include "util/thread.h"

#include <list>
#include <vector>

// Second identity of a section registered under an object path: the bare description name and an
// instance number counted among equal bare names. entry_matches tries it after the full name, so a
// lookup by the short name still finds the section.
struct CompatEntry {
    char idstr[256];
    int instance_id;
};

// One registered section. The register functions set either ops or vmsd, which decides how the
// section is saved and loaded. The entry owns compat and nothing else: ops, vmsd and opaque belong
// to the registrant and must stay valid until the entry is unregistered.
struct SaveStateEntry {
    char idstr[256] = {};
    uint32_t instance_id = 0;
    // -1 means no alias; entry_matches compares it in 64 bits, so it can't equal an unsigned
    // instance number.
    int alias_id = -1;
    int version_id = 0;
    int load_version_id = 0;
    // Number given at registration and written in the records this process saves. It is separate
    // from load_section_id, the number an incoming stream uses for the same section.
    int section_id = 0;
    int load_section_id = 0;
    bool load_ids_set = false; // a START or FULL record named this entry
    const SaveVMHandlers *ops = nullptr;
    const VMStateDescription *vmsd = nullptr;
    void *opaque = nullptr;
    CompatEntry *compat = nullptr;
    bool is_ram = false;
    // A device's state: a load that fails leaves it as it was.  Other
    // owners' saves may reach outside the process (a D-Bus peer's state),
    // which a load must not do: theirs load as they come.
    bool whole_or_nothing = false;
};

namespace
{
using EntryList = std::list<SaveStateEntry *>;

// The list is kept sorted from high to low priority, and that order is the order of the records in
// the stream. Entries of one priority sit together in order of registration.
struct SaveState {
    // Held while entries are added or removed (with the BZL), and by the
    // readers on threads without the BZL for as long as they use an entry.
    ZuvoMutex lock = {};
    EntryList handlers;
    // First entry of a priority, meaningful just where has_pri_head is true. Storing iterators
    // works because a std::list iterator survives insertions and the removal of other elements.
    EntryList::iterator handler_pri_head[MIG_PRI_MAX + 1];
    bool has_pri_head[MIG_PRI_MAX + 1] = {};
    // Next section id to hand out. It isn't lowered when a section is unregistered, so an id is
    // not given to a second section later.
    int global_section_id = 0;
};

SaveState &savevm_state()
{
    // Lives as long as the process: sections stay registered until exit.
    static SaveState *state = [] {
        // Built on first use inside a function-local static, so a constructor that registers a
        // section before main finds a working list and an initialised lock, whatever order the
        // constructors run in.
        auto *s = new SaveState;
        zuvo_mutex_init(&s->lock);
        return s;
    }();
    return *state;
}

// The description writer of the save in progress, or null.
JSONWriter *save_vmdesc;
// The settings of the save in progress; between saves, the migration
// settings (device-state-only saves write no header).
SaveVMOptions default_save_options()
{
    SaveVMOptions o;
    o.section_footer = migrate_send_section_footer();
    o.configuration = migrate_send_configuration();
    return o;
}
// Until a save sets its own: the settings' defaults (the migration object
// does not exist while the program's constructors run).
SaveVMOptions save_opts;

// ---- The sending machine's configuration -------------------------------------------

// This target's page size never varies, so the legacy page-bit count is
// its own and the target-page-bits subsection is never needed when saving;
// a stream carrying it still loads.
constexpr uint32_t kTargetPageBitsLegacy = TARGET_PAGE_BITS;

// Working copy of the configuration section. The pre hooks fill or clear it and the post hooks
// free its heap members, so name and capabilities hold memory just while a save or load of the
// section is under way.
struct SaveStateConfig {
    // Length of name without a terminator. The received name is compared and printed by this
    // count, not by looking for a NUL.
    uint32_t len;
    char *name;
    uint32_t target_page_bits;
    uint32_t caps_count;
    MigrationCapability *capabilities;
    ZuvoUUID uuid;
};
// Shared by the writer and, through zuvo_savevm_configuration, by the loading side, so a save and
// a load of the configuration must not overlap.
SaveStateConfig config;

const char *capability_name(MigrationCapability cap)
{
    return zapi_enum_lookup(&MigrationCapability_lookup, cap);
}

// The validated capabilities: those whose setting must agree on both ends.
struct ValidatedCapability {
    // The setting is read through a function at the time of the save or load, as it may change
    // after start-up. A new row in the table below extends both what configuration_pre_save sends
    // and what validate_capabilities compares.
    MigrationCapability cap;
    bool (*local)(void);
};
const ValidatedCapability validated_caps[] = {
    {MIGRATION_CAPABILITY_X_IGNORE_SHARED, migrate_ignore_shared},
    {MIGRATION_CAPABILITY_MAPPED_RAM, migrate_mapped_ram},
};

bool received_capability(const SaveStateConfig *c, MigrationCapability cap)
{
    for (uint32_t i = 0; i < c->caps_count; i++) {
        if (c->capabilities[i] == cap) {
            return true;
        }
    }
    return false;
}

// Walks the whole table even after a mismatch, so one failed load reports each capability that
// differs. The comparison goes both ways: on here but missing from the stream fails just as the
// reverse does.
bool validate_capabilities(const SaveStateConfig *c)
{
    bool ok = true;
    for (const ValidatedCapability &v : validated_caps) {
        bool local = v.local(), received = received_capability(c, v.cap);
        if (local != received) {
            error_report("Capability %s is %s, but received capability is %s",
                         capability_name(v.cap), local ? "on" : "off", received ? "on" : "off");
            ok = false;
        }
    }
    return ok;
}

void free_received_capabilities(SaveStateConfig *c)
{
    g_free(c->capabilities);
    c->capabilities = nullptr;
    c->caps_count = 0;
}

const char *local_machine_name()
{
    return current_machine ? MACHINE_GET_CLASS(current_machine)->name : "";
}

// Fills the configuration from the current machine and settings right before its fields are
// written. Leftovers from an earlier save are freed first; otherwise caps_count would go on from
// the old value and the list would hold duplicates.
int configuration_pre_save(void *opaque)
{
    auto *c = static_cast<SaveStateConfig *>(opaque);
    g_free(c->name);
    c->name = g_strdup(local_machine_name());
    c->len = (uint32_t)strlen(c->name);
    c->target_page_bits = TARGET_PAGE_BITS;
    free_received_capabilities(c);
    for (const ValidatedCapability &v : validated_caps) {
        if (v.local()) {
            // Grows by one element per enabled capability. From a null pointer and a count of 0,
            // two enabled capabilities give arrays of 1 and then 2 elements, with the count
            // following.
            c->capabilities = g_renew(MigrationCapability, c->capabilities, c->caps_count + 1);
            c->capabilities[c->caps_count++] = v.cap;
        }
    }
    c->uuid = zuvo_uuid;
    return 0;
}

int configuration_post_save(void *opaque)
{
    auto *c = static_cast<SaveStateConfig *>(opaque);
    free_received_capabilities(c);
    g_free(c->name);
    c->name = nullptr;
    c->len = 0;
    return 0;
}

// Resets what the stream may leave out. An absent subsection doesn't touch its fields, so the
// values set here are the ones configuration_post_load judges.
int configuration_pre_load(void *opaque)
{
    auto *c = static_cast<SaveStateConfig *>(opaque);
    g_free(c->name);
    c->name = nullptr;
    c->len = 0;
    // A stream without the page-bits subsection is taken to have this count, which equals the
    // local one and so passes the check after loading.
    c->target_page_bits = kTargetPageBitsLegacy;
    free_received_capabilities(c);
    return 0;
}

// Compares the received configuration with this machine, stopping at the first kind of mismatch:
// machine name, page bits, then capabilities. The received data is freed whatever the verdict, so
// a later load starts empty.
bool configuration_post_load(void *opaque, int, Error **errp)
{
    auto *c = static_cast<SaveStateConfig *>(opaque);
    const char *local = local_machine_name();
    bool ok = true;
    // The length test comes first: a received name of 6 characters can't match a local one of 4. A
    // null name with len 0 is replaced by an empty string so that strncmp has a valid pointer.
    if (strlen(local) < c->len || strncmp(local, c->name ? c->name : "", c->len) != 0) {
        error_setg(errp, "Machine type received is '%.*s' and local is '%s'", (int)c->len,
                   c->name ? c->name : "", local);
        ok = false;
    } else if (c->target_page_bits != TARGET_PAGE_BITS) {
        error_setg(errp, "Received TARGET_PAGE_BITS is %d but local is %d",
                   (int)c->target_page_bits, TARGET_PAGE_BITS);
        ok = false;
    } else if (!validate_capabilities(c)) {
        error_setg(errp, "Failed to validate capabilities");
        ok = false;
    }
    g_free(c->name);
    c->name = nullptr;
    c->len = 0;
    free_received_capabilities(c);
    return ok;
}

// False when saving, since configuration_pre_save sets target_page_bits to the very constant it is
// compared with here.
bool configuration_page_bits_needed(void *opaque)
{
    return kTargetPageBitsLegacy < static_cast<SaveStateConfig *>(opaque)->target_page_bits;
}

const VMStateDescription vmstate_target_page_bits = {
    .name = "configuration/target-page-bits",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = configuration_page_bits_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(target_page_bits, SaveStateConfig),
            VMSTATE_END_OF_LIST(),
        },
};

// A capability as its schema name: one length byte, then the name.
int put_capability(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *)
{
    const char *name = capability_name(*static_cast<MigrationCapability *>(pv));
    zuvo_put_counted_string(f, name);
    return 0;
}

// Looks the capability up by name, so the two ends need not number their enums alike. A name that
// isn't in the local enum fails the load rather than being skipped.
bool load_capability(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **errp)
{
    // A counted string has a one-byte length, so 255 characters and the terminator fit exactly.
    char name[256];
    if (!zuvo_get_counted_string(f, name)) {
        error_setg(errp, "Received capability name is unreadable");
        return false;
    }
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
        if (!strcmp(capability_name((MigrationCapability)i), name)) {
            *static_cast<MigrationCapability *>(pv) = (MigrationCapability)i;
            return true;
        }
    }
    error_setg(errp, "Received unknown capability %s", name);
    return false;
}

} // namespace

const VMStateInfo vmstate_info_capability = {
    .name = "capability",
    .put = put_capability,
    .load = load_capability,
};

namespace
{

// With no validated capability enabled the subsection is left out, and the loading side reads its
// absence as a count of 0, that is, all of them off.
bool configuration_caps_needed(void *opaque)
{
    return static_cast<SaveStateConfig *>(opaque)->caps_count > 0;
}

const VMStateDescription vmstate_capabilities = {
    .name = "configuration/capabilities",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = configuration_caps_needed,
    .fields =
        (const VMStateField[]){
            // The count must come before the array, whose allocation and number of elements are
            // taken from it on load.
            VMSTATE_UINT32_V(caps_count, SaveStateConfig, 1),
            VMSTATE_VARRAY_ALLOC(capabilities, SaveStateConfig, caps_count, 1,
                                 vmstate_info_capability, MigrationCapability),
            VMSTATE_END_OF_LIST(),
        },
};

// The UUID is sent when this machine has one and the setting asks for validation. Without the
// subsection configuration_uuid_post_load has nothing to check, so the load goes on.
bool configuration_uuid_needed(void *)
{
    return zuvo_uuid_set && migrate_validate_uuid();
}

// A UUID that differs from the local one refuses the stream, while a local machine with no UUID
// just warns and accepts it, having nothing to compare with.
int configuration_uuid_post_load(void *opaque, int)
{
    auto *c = static_cast<SaveStateConfig *>(opaque);
    char received[UUID_STR_LEN], here[UUID_STR_LEN];
    zuvo_uuid_unparse(&c->uuid, received);
    if (!zuvo_uuid_set) {
        warn_report("UUID is received %s, but local uuid isn't set", received);
        return 0;
    }
    if (!zuvo_uuid_is_equal(&c->uuid, &zuvo_uuid)) {
        zuvo_uuid_unparse(&zuvo_uuid, here);
        error_report("UUID received is %s and local is %s", received, here);
        return -EINVAL;
    }
    return 0;
}

const VMStateDescription vmstate_uuid = {
    .name = "configuration/uuid",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = configuration_uuid_post_load,
    .needed = configuration_uuid_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8_ARRAY(uuid.data, SaveStateConfig, 16),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription *const configuration_subsections[] = {
    &vmstate_target_page_bits,
    &vmstate_capabilities,
    &vmstate_uuid,
    nullptr,
};

// Sections registered with handlers have no description and so get the default priority, as do
// descriptions that leave theirs unset.
int save_state_priority(const SaveStateEntry *se)
{
    if (se->vmsd && se->vmsd->priority != MIG_PRI_UNINITIALIZED) {
        return se->vmsd->priority;
    }
    return MIG_PRI_DEFAULT;
}

// Tells whether a section answers to a name and instance number, either by its full name or by its
// compat name. In both cases the alias number is accepted in place of the section's own instance
// number.
bool entry_matches(const SaveStateEntry *se, const char *idstr, uint32_t instance_id)
{
    // The casts matter for alias -1: instance 0xffffffff widens to 4294967295 while the alias
    // stays -1, so the two don't compare equal as they would in 32 bits.
    if (!strcmp(se->idstr, idstr) &&
        (instance_id == se->instance_id || (int64_t)instance_id == (int64_t)se->alias_id)) {
        return true;
    }
    // Sections registered under an object path also answer to their bare
    // description name.
    return strstr(se->idstr, idstr) && se->compat && !strcmp(se->compat->idstr, idstr) &&
           ((int64_t)instance_id == se->compat->instance_id ||
            (int64_t)instance_id == (int64_t)se->alias_id);
}

// One above the highest number in use for this name, or 0 for a new name. Gaps are not filled:
// with 0 and 4 taken the result is 5.
uint32_t calculate_new_instance_id(const char *idstr)
{
    int64_t highest = -1;
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!strcmp(idstr, se->idstr) && (int64_t)se->instance_id > highest) {
            highest = se->instance_id;
        }
    }
    // At the top of the range the addition below would wrap to 0 and could hand out a number
    // already in use.
    assert(highest < (int64_t)UINT32_MAX);
    return (uint32_t)(highest + 1);
}

// The same count over the compat names. Two devices of one type under different paths both have
// instance 0 under their full names, but get 0 and 1 here, which keeps them apart for a lookup by
// bare name.
int calculate_compat_instance_id(const char *idstr)
{
    int highest = -1;
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (se->compat && !strcmp(idstr, se->compat->idstr) && se->compat->instance_id > highest) {
            highest = se->compat->instance_id;
        }
    }
    return highest + 1;
}

// Checks that the identity is new, then links the entry behind the others of its priority. It
// takes the section lock itself, so the caller must not hold it. A duplicate ends the process,
// because two sections with one identity could not be told apart on load.
void savevm_state_handler_insert(SaveStateEntry *nse)
{
    SaveState &s = savevm_state();
    int priority = save_state_priority(nse);
    assert(priority <= MIG_PRI_MAX);

    for (SaveStateEntry *se : s.handlers) {
        // entry_matches also accepts compat names, which different sections may share; the second
        // comparison limits the clash to equal full names. An instance number equal to the
        // existing entry's alias counts as a clash too.
        if (entry_matches(se, nse->idstr, nse->instance_id) && !strcmp(se->idstr, nse->idstr)) {
            error_report("%s: Detected duplicate SaveStateEntry: id=%s, instance_id=0x%x",
                         "savevm_state_handler_insert", nse->idstr, nse->instance_id);
            exit(1);
        }
    }

    ZUVO_LOCK_GUARD(&s.lock);
    // The new entry goes right before the nearest lower priority present, or at the end if there
    // is none. With heads for 3 and 0, an entry of priority 2 skips 1, finds 0 and lands between
    // them; a second one of priority 2 lands after the first.
    EntryList::iterator pos = s.handlers.end();
    for (int i = priority - 1; i >= 0; i--) {
        if (s.has_pri_head[i]) {
            pos = s.handler_pri_head[i];
            break;
        }
    }
    EntryList::iterator it = s.handlers.insert(pos, nse);
    // Later entries of this priority are placed behind the first, so the head is set once and
    // stays until that entry is removed.
    if (!s.has_pri_head[priority]) {
        s.handler_pri_head[priority] = it;
        s.has_pri_head[priority] = true;
    }
}

// Unlinks an entry without freeing it. The caller holds the section lock, and the entry's
// description must still be readable, since the priority comes from it.
void savevm_state_handler_remove(EntryList::iterator it)
{
    SaveState &s = savevm_state();
    SaveStateEntry *se = *it;
    int priority = save_state_priority(se);
    if (s.has_pri_head[priority] && s.handler_pri_head[priority] == it) {
        EntryList::iterator next = std::next(it);
        // Equal priorities are neighbours, so the next entry is either the new head or proof that
        // the priority has no entries left.
        if (next != s.handlers.end() && save_state_priority(*next) == priority) {
            s.handler_pri_head[priority] = next;
        } else {
            s.has_pri_head[priority] = false;
        }
    }
    s.handlers.erase(it);
}

// compat comes from g_new0 and so goes back through g_free, while the entry itself was made with
// new. The entry must already be off the list.
void free_entry(SaveStateEntry *se)
{
    g_free(se->compat);
    delete se;
}

// A section without handlers, or without an is_active handler, counts as active.
bool entry_active(const SaveStateEntry *se)
{
    return !se->ops || !se->ops->is_active || se->ops->is_active(se->opaque);
}

// Starts a record. FULL and START introduce the section by name, instance and version; PART and
// END give just the type and section id, 5 bytes, and rely on an earlier START. For the name "ram"
// an introducing header takes 1 + 4 + 1 + 3 + 4 + 4 = 17 bytes.
void save_section_header(ZUVOFile *f, SaveStateEntry *se, uint8_t section_type)
{
    zuvo_put_byte(f, section_type);
    zuvo_put_be32(f, se->section_id);
    if (section_type == ZUVO_VM_SECTION_FULL || section_type == ZUVO_VM_SECTION_START) {
        size_t len = strlen(se->idstr);
        // idstr holds at most 255 characters and a terminator, so the length fits its byte.
        zuvo_put_byte(f, (int)len);
        zuvo_put_buffer(f, (const uint8_t *)se->idstr, len);
        zuvo_put_be32(f, se->instance_id);
        zuvo_put_be32(f, se->version_id);
    }
}

// Repeats the section id after the payload when the save's options ask for it. The choice comes
// from save_opts, so those must be set before the first record and stay the same until the last.
void save_section_footer(ZUVOFile *f, SaveStateEntry *se)
{
    if (save_opts.section_footer) {
        zuvo_put_byte(f, ZUVO_VM_SECTION_FOOTER);
        zuvo_put_be32(f, se->section_id);
    }
}

// One FULL record; 0, or -EINVAL when the description fails.
int vmstate_save(ZUVOFile *f, SaveStateEntry *se, JSONWriter *vmdesc, Error **errp)
{
    if ((!se->ops || !se->ops->save_state) && !se->vmsd) {
        return 0;
    }
    // Asked before anything is written, so a section that isn't needed leaves no trace in the
    // stream or in the JSON description.
    if (se->vmsd && !vmstate_section_needed(se->vmsd, se->opaque)) {
        return 0;
    }
    save_section_header(f, se, ZUVO_VM_SECTION_FULL);
    if (vmdesc) {
        json_writer_start_object(vmdesc, nullptr);
        json_writer_str(vmdesc, "name", se->idstr);
        json_writer_int64(vmdesc, "instance_id", se->instance_id);
    }
    if (se->vmsd) {
        if (vmstate_save_state(f, se->vmsd, se->opaque, vmdesc, errp) < 0) {
            return -EINVAL;
        }
    } else {
        // A save_state handler writes bytes with no field list, so the size is measured as the
        // difference in the stream's transferred count, and the description gets a single field
        // "data" covering them.
        uint64_t before = zuvo_file_transferred(f);
        se->ops->save_state(f, se->opaque);
        uint64_t size = zuvo_file_transferred(f) - before;
        if (vmdesc) {
            json_writer_int64(vmdesc, "size", (int64_t)size);
            json_writer_start_array(vmdesc, "fields");
            json_writer_start_object(vmdesc, nullptr);
            json_writer_str(vmdesc, "name", "data");
            json_writer_int64(vmdesc, "size", (int64_t)size);
            json_writer_str(vmdesc, "type", "buffer");
            json_writer_end_object(vmdesc);
            json_writer_end_array(vmdesc);
        }
    }
    save_section_footer(f, se);
    if (vmdesc) {
        json_writer_end_object(vmdesc);
    }
    return 0;
}

// OBJ's path from its state interface, or null (free it).
char *vmstate_if_path(VMStateIf *obj)
{
    if (!obj || !object_dynamic_cast(OBJECT(obj), TYPE_VMSTATE_IF)) {
        return nullptr;
    }
    VMStateIfClass *vc = VMSTATE_IF_GET_CLASS(obj);
    return vc->get_id ? vc->get_id(obj) : nullptr;
}

// Unlinks and frees every entry MATCH selects.
template <typename Match> void remove_entries(Match match)
{
    std::vector<SaveStateEntry *> removed;
    {
        ZUVO_LOCK_GUARD(&savevm_state().lock);
        EntryList &l = savevm_state().handlers;
        for (auto it = l.begin(); it != l.end();) {
            // Taken before the removal, which invalidates the current iterator.
            auto next = std::next(it);
            SaveStateEntry *se = *it;
            if (match(se)) {
                savevm_state_handler_remove(it);
                removed.push_back(se);
            }
            it = next;
        }
    }
    // Freeing waits until the lock is released. By then the entries are off the list, so a reader
    // that takes the lock afterwards can't reach them.
    for (SaveStateEntry *se : removed) {
        free_entry(se);
    }
}

// One pass over the sections in priority order that writes either the early_setup descriptions or
// the remaining sections. Running it once with true and once with false covers each section
// exactly once; those with nothing to save in full are passed over by vmstate_save. It stops at
// the first failure.
bool save_full_records(ZUVOFile *f, bool early, JSONWriter *vmdesc, Error **errp)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        bool is_early = se->vmsd && se->vmsd->early_setup;
        if (is_early != early) {
            continue;
        }
        if (vmstate_save(f, se, vmdesc, errp) < 0) {
            return false;
        }
    }
    return true;
}
// ERRP = PREFIX followed by F's error.
void stream_error_prefixed(ZUVOFile *f, const char *prefix, Error **errp)
{
    Error *local = nullptr;
    int ret = zuvo_file_get_error_obj(f, &local);
    // Prefers the stream's own error text and falls back to the errno text when the stream has
    // just a code.
    error_setg(errp, "%s%s", prefix, local ? error_get_pretty(local) : strerror(-ret));
    error_free(local);
}

} // namespace

const VMStateDescription vmstate_configuration = {
    .name = "configuration",
    .version_id = 1,
    .minimum_version_id = 0,
    .pre_load = configuration_pre_load,
    .post_load_errp = configuration_post_load,
    .pre_save = configuration_pre_save,
    .post_save = configuration_post_save,
    .fields =
        (const VMStateField[]){
            // Must stay ahead of name, which is allocated and read with this length.
            VMSTATE_UINT32(len, SaveStateConfig),
            VMSTATE_VBUFFER_ALLOC_UINT32(name, SaveStateConfig, 0, len),
            VMSTATE_END_OF_LIST(),
        },
    .subsections = configuration_subsections,
};

void *zuvo_savevm_configuration(void)
{
    return &config;
}

// Registers a section saved through a description. With an object path the section is named
// "path/name" and numbered among equal full names, while the caller's instance number moves to the
// compat identity. Without a path the description name and the caller's number are used directly.
// Returns 0, or -1 when the path is too long; a duplicate ends the process.
int vmstate_register_with_alias_id(VMStateIf *obj, uint32_t instance_id,
                                   const VMStateDescription *vmsd, void *opaque, int alias_id,
                                   int required_for_version, Error **errp)
{
    // An alias is only accepted for streams older than REQUIRED_FOR_VERSION.
    assert(alias_id == -1 || required_for_version >= vmsd->minimum_version_id);

    auto *se = new SaveStateEntry;
    SaveState &s = savevm_state();
    se->version_id = vmsd->version_id;
    // Ids follow the order of registration, not the priority order in which the sections are
    // written.
    se->section_id = s.global_section_id++;
    se->opaque = opaque;
    se->vmsd = vmsd;
    se->alias_id = alias_id;
    // Set for devices alone; zuvo_savevm_entry_load picks the loading function by it.
    se->whole_or_nothing = obj && object_dynamic_cast(OBJECT(obj), TYPE_DEVICE);

    char *id = vmstate_if_path(obj);
    if (id) {
        // snprintf returns the length it wanted to write, so a result of 256 or more means the
        // path and its slash did not fit with the terminator.
        if (snprintf(se->idstr, sizeof(se->idstr), "%s/", id) >= (int)sizeof(se->idstr)) {
            error_setg(errp, "Path too long for VMState (%s)", id);
            g_free(id);
            // Gives back the id taken above, so a refused registration leaves no gap. The compat
            // record isn't allocated yet, so deleting the entry is enough.
            s.global_section_id--;
            delete se;
            return -1;
        }
        g_free(id);
        se->compat = g_new0(CompatEntry, 1);
        g_strlcpy(se->compat->idstr, vmsd->name, sizeof(se->compat->idstr));
        se->compat->instance_id = instance_id == (uint32_t)VMSTATE_INSTANCE_ID_ANY
                                      ? calculate_compat_instance_id(vmsd->name)
                                      : (int)instance_id;
        // From here on the full name gets a number of its own; the caller's number has been kept
        // in compat.
        instance_id = (uint32_t)VMSTATE_INSTANCE_ID_ANY;
    }
    // The description name after the path, cut at the name's size.
    size_t used = strlen(se->idstr);
    g_strlcpy(se->idstr + used, vmsd->name, sizeof(se->idstr) - used);

    if (instance_id == (uint32_t)VMSTATE_INSTANCE_ID_ANY) {
        // Needs the complete name, so it has to come after the description name has been appended.
        se->instance_id = calculate_new_instance_id(se->idstr);
    } else {
        se->instance_id = instance_id;
    }
    // A path names one object, so such a section is instance 0; objects
    // that report the same path (devices left on buses of machines that
    // were not torn down) are numbered on rather than refused.

    if (ztest_allowed) {
        vmstate_check(vmsd);
    }
    savevm_state_handler_insert(se);
    return 0;
}

// Both pointers must match, since one description commonly serves several instances. Calling it
// for something not registered does nothing.
void vmstate_unregister(VMStateIf *, const VMStateDescription *vmsd, void *opaque)
{
    remove_entries([&](SaveStateEntry *se) { return se->vmsd == vmsd && se->opaque == opaque; });
}

// Registers a section driven by handlers instead of a description. It has no object path, no
// compat identity and no alias, and takes the default priority.
int register_savevm_live(const char *idstr, uint32_t instance_id, int version_id,
                         const SaveVMHandlers *ops, void *opaque)
{
    auto *se = new SaveStateEntry;
    se->version_id = version_id;
    se->section_id = savevm_state().global_section_id++;
    se->ops = ops;
    se->opaque = opaque;
    se->is_ram = !strcmp(idstr, "ram");
    g_strlcpy(se->idstr, idstr, sizeof(se->idstr));
    se->instance_id = instance_id == (uint32_t)VMSTATE_INSTANCE_ID_ANY
                          ? calculate_new_instance_id(se->idstr)
                          : instance_id;
    savevm_state_handler_insert(se);
    return 0;
}

// Rebuilds the name as vmstate_register_with_alias_id does, path, slash, then name, and removes
// the entries that have both this name and this opaque pointer.
void unregister_savevm(VMStateIf *obj, const char *idstr, void *opaque)
{
    char id[256] = "";
    char *path = vmstate_if_path(obj);
    if (path) {
        // No entry can have a name this long, so there is nothing to remove.
        if (snprintf(id, sizeof(id), "%s/", path) >= (int)sizeof(id)) {
            g_free(path);
            return;
        }
        g_free(path);
    }
    size_t used = strlen(id);
    g_strlcpy(id + used, idstr, sizeof(id) - used);

    remove_entries(
        [&](SaveStateEntry *se) { return !strcmp(se->idstr, id) && se->opaque == opaque; });
}

// Gives the RAM block its stream name and marks it migratable, then adds the blocker. If that last
// step fails, the first two are undone in reverse order, so the block is left unnamed and
// unmigratable.
bool vmstate_register_ram(MemoryRegion *mr, DeviceState *dev, Error **errp)
{
    zuvo_ram_set_idstr(mr->ram_block, memory_region_name(mr), dev);
    zuvo_ram_set_migratable(mr->ram_block);
    if (ram_block_add_cpr_blocker(mr->ram_block, errp) < 0) {
        zuvo_ram_unset_migratable(mr->ram_block);
        zuvo_ram_unset_idstr(mr->ram_block);
        return false;
    }
    return true;
}

void vmstate_register_ram_global(MemoryRegion *mr)
{
    // Board RAM is created at start-up, before any migration can run.
    vmstate_register_ram(mr, nullptr, &error_fatal);
}

// Takes back the steps of vmstate_register_ram, last one first. A region without a RAM block has
// nothing to undo.
void vmstate_unregister_ram(MemoryRegion *mr, DeviceState *)
{
    if (!mr->ram_block) {
        return;
    }
    ram_block_del_cpr_blocker(mr->ram_block);
    zuvo_ram_unset_migratable(mr->ram_block);
    zuvo_ram_unset_idstr(mr->ram_block);
}

// True means the device may be added. It is false just when the process insists on migratable
// devices and this description is marked unmigratable; a null description passes.
bool vmstate_check_only_migratable(const VMStateDescription *vmsd)
{
    return !(only_migratable && vmsd && vmsd->unmigratable);
}

bool vmstate_is_registered(const VMStateDescription *vmsd, const void *opaque)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (se->vmsd == vmsd && se->opaque == opaque) {
            return true;
        }
    }
    return false;
}

// For threads that don't hold the BZL: the lookups and loops below take no lock themselves, so
// such a thread must hold this one from the lookup until its last use of the entry. Registering or
// unregistering takes the same lock and must not be done while holding it.
void zuvo_savevm_sections_lock(void)
{
    zuvo_mutex_lock(&savevm_state().lock);
}

void zuvo_savevm_sections_unlock(void)
{
    zuvo_mutex_unlock(&savevm_state().lock);
}

// Returns the first match in priority order, by full or compat name, or null. The entry stays
// owned by the registry and the pointer is good until the section is unregistered.
SaveStateEntry *zuvo_savevm_find_section(const char *idstr, uint32_t instance_id)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (entry_matches(se, idstr, instance_id)) {
            return se;
        }
    }
    return nullptr;
}

const char *zuvo_savevm_entry_idstr(const SaveStateEntry *se)
{
    return se->idstr;
}

uint32_t zuvo_savevm_entry_instance_id(const SaveStateEntry *se)
{
    return se->instance_id;
}

int zuvo_savevm_entry_section_id(const SaveStateEntry *se)
{
    return se->section_id;
}

int zuvo_savevm_entry_version_id(const SaveStateEntry *se)
{
    return se->version_id;
}

int zuvo_savevm_entry_load_section_id(const SaveStateEntry *se)
{
    return se->load_section_id;
}

// Ties an entry to the numbers the incoming stream uses for it. This has to happen before
// zuvo_savevm_entry_load, which passes on the version, and before zuvo_savevm_find_loaded_section
// can find the entry by its id.
void zuvo_savevm_entry_set_load_ids(SaveStateEntry *se, int version_id, int section_id)
{
    se->load_version_id = version_id;
    se->load_section_id = section_id;
    se->load_ids_set = true;
}

SaveStateEntry *zuvo_savevm_find_loaded_section(int section_id)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        // Section id 0 is valid and is also the field's initial value, so without the flag a
        // search for 0 would match entries the stream never named.
        if (se->load_ids_set && se->load_section_id == section_id) {
            return se;
        }
    }
    return nullptr;
}

// Loads one section's payload with the version recorded from the stream. Description failures come
// back as -EINVAL; a handler's own result is passed on unchanged, and errp is set when that is
// negative.
int zuvo_savevm_entry_load(ZUVOFile *f, SaveStateEntry *se, Error **errp)
{
    if (se->vmsd) {
        // The two loaders report success differently, one by returning 0 and the other by
        // returning true, hence the comparison on just one branch.
        bool ok = se->whole_or_nothing
                      ? vmstate_load_state(f, se->vmsd, se->opaque, se->load_version_id, errp) == 0
                      : vmstate_load_vmsd(f, se->vmsd, se->opaque, se->load_version_id, errp);
        return ok ? 0 : -EINVAL;
    }
    if (!se->ops || !se->ops->load_state) {
        error_setg(errp, "Failed to load vmstate version_id: %d, ret: %d", se->load_version_id,
                   -EINVAL);
        return -EINVAL;
    }
    int ret = se->ops->load_state(f, se->opaque, se->load_version_id);
    if (ret < 0) {
        error_setg(errp, "Failed to load vmstate version_id: %d, ret: %d", se->load_version_id,
                   ret);
    }
    return ret;
}

// Visits the sections in priority order until fn returns false. fn must not unregister the entry
// it is given, because the loop still needs it to move on.
void zuvo_savevm_foreach(const std::function<bool(SaveStateEntry *)> &fn)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!fn(se)) {
            return;
        }
    }
}

const SaveVMHandlers *zuvo_savevm_entry_ops(const SaveStateEntry *se)
{
    return se->ops;
}

void *zuvo_savevm_entry_opaque(const SaveStateEntry *se)
{
    return se->opaque;
}

bool zuvo_savevm_entry_active(const SaveStateEntry *se)
{
    return entry_active(se);
}

size_t zuvo_savevm_entry_count(void)
{
    return savevm_state().handlers.size();
}

// Names the first unmigratable section and stops; zuvo_savevm_non_migratable_list collects them
// all.
bool zuvo_savevm_state_blocked(Error **errp)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (se->vmsd && se->vmsd->unmigratable) {
            error_setg(errp, "State blocked by non-migratable device '%s'", se->idstr);
            return true;
        }
    }
    return false;
}

// Runs the save_prepare handlers of active sections before anything is written. The first failure
// is returned at once, and sections prepared before it are not undone here.
int zuvo_savevm_state_prepare(Error **errp)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->save_prepare || !entry_active(se)) {
            continue;
        }
        int ret = se->ops->save_prepare(se->opaque, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// First step of a save: stores the options used by the later steps, then writes magic, version
// and, if asked, the configuration. It opens the outer JSON object, which stays open until
// zuvo_savevm_state_end_precopy closes it.
bool zuvo_savevm_state_header(ZUVOFile *f, const SaveVMOptions *opts, Error **errp)
{
    save_opts = *opts;
    // An earlier save may have ended without finishing its description; that writer is freed
    // before a new one takes its place.
    if (save_vmdesc) {
        json_writer_free(save_vmdesc);
        save_vmdesc = nullptr;
    }
    zuvo_put_be32(f, ZUVO_VM_FILE_MAGIC);
    zuvo_put_be32(f, ZUVO_VM_FILE_VERSION);
    if (opts->vmdesc) {
        save_vmdesc = json_writer_new(false);
        json_writer_start_object(save_vmdesc, nullptr);
    }
    if (opts->configuration) {
        if (save_vmdesc) {
            json_writer_start_object(save_vmdesc, "configuration");
        }
        zuvo_put_byte(f, ZUVO_VM_CONFIGURATION);
        // The reader requires this section: a save without it could never
        // be loaded, so an encoding error fails the save.
        Error *local = nullptr;
        if (vmstate_save_state(f, &vmstate_configuration, &config, save_vmdesc, &local) < 0) {
            error_propagate_prepend(errp, local, "Failed to save the configuration: ");
            return false;
        }
        // Writing the fields can succeed while the stream below has failed, so its error state is
        // checked separately.
        if (zuvo_file_get_error(f)) {
            stream_error_prefixed(f, "Failed to save the configuration: ", errp);
            return false;
        }
        if (save_vmdesc) {
            json_writer_end_object(save_vmdesc);
        }
    }
    return true;
}

// Second step, after the header: writes the early FULL records, then a START record for each
// active section that has save_setup, then tells the precopy listeners. Returns a negative value
// on a failed save, otherwise the listeners' result.
int zuvo_savevm_state_do_setup(ZUVOFile *f, Error **errp)
{
    if (save_vmdesc) {
        json_writer_int64(save_vmdesc, "page_size", (int64_t)TARGET_PAGE_SIZE);
        // This array stays open across the later calls, so that the early records and those of
        // zuvo_savevm_state_non_iterable end up in the same list.
        json_writer_start_array(save_vmdesc, "devices");
    }
    if (!save_full_records(f, true, save_vmdesc, errp)) {
        return -EINVAL;
    }
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->save_setup || !entry_active(se)) {
            continue;
        }
        save_section_header(f, se, ZUVO_VM_SECTION_START);
        int ret = se->ops->save_setup(f, se->opaque, errp);
        // Written before the result is looked at, so the record is closed even when the handler
        // failed.
        save_section_footer(f, se);
        if (ret < 0) {
            // Marks the stream as failed too, so that code which looks just at the stream's state
            // also sees it.
            zuvo_file_set_error(f, ret);
            return ret;
        }
    }
    return precopy_notify(PRECOPY_NOTIFY_SETUP, errp);
}

// Gives the live sections one turn each to write a PART record. Returns 1 when no visited section
// has more to send, 0 when another round is needed, or the handler's negative error. If three
// sections answer 1, 0 and 1, the result is 0.
int zuvo_savevm_state_iterate(ZUVOFile *f, bool postcopy)
{
    int ret = 1;
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->save_live_iterate || !entry_active(se)) {
            continue;
        }
        if (se->ops->is_active_iterate && !se->ops->is_active_iterate(se->opaque)) {
            continue;
        }
        // During postcopy, sections that can't continue in that mode are passed over.
        if (postcopy && !(se->ops->has_postcopy && se->ops->has_postcopy(se->opaque))) {
            continue;
        }
        // Tested before the header so that no empty record is started. Returning 0 asks for
        // another round, since the remaining sections had no turn.
        if (migration_rate_exceeded(f)) {
            return 0;
        }
        save_section_header(f, se, ZUVO_VM_SECTION_PART);
        int r = se->ops->save_live_iterate(f, se->opaque);
        save_section_footer(f, se);
        if (r < 0) {
            error_report("failed to save SaveStateEntry with id(name): %d(%s): %d", se->section_id,
                         se->idstr, r);
            zuvo_file_set_error(f, r);
            return r;
        }
        if (r == 0) {
            // The loop goes on, so a section with much left to send doesn't keep lower priorities
            // from their turn.
            ret = 0;
        }
    }
    return ret;
}

// Writes the END records of the live sections and, where supported, runs the device save threads
// alongside. Returns 0 or -1, with the cause recorded in the stream. Once threads are started,
// each way out joins them, so none is still using a section's opaque pointer after the return.
int zuvo_savevm_state_complete_precopy_iterable(ZUVOFile *f, bool in_postcopy)
{
    // In postcopy, sections able to continue there are left out here;
    // zuvo_savevm_state_complete_postcopy writes their END records later.
    auto skipped = [in_postcopy](SaveStateEntry *se) {
        return in_postcopy && se->ops->has_postcopy && se->ops->has_postcopy(se->opaque);
    };
    // Device state that goes over the multifd channels is produced by the
    // sections' save threads while the stream gets the END records.
    bool threads = multifd_device_state_supported();
    if (threads) {
        for (SaveStateEntry *se : savevm_state().handlers) {
            if (!se->ops || !se->ops->save_complete_precopy_thread || skipped(se)) {
                continue;
            }
            // The name and instance number go along with the data, since it travels outside this
            // stream's section records.
            multifd_spawn_device_state_save_thread(se->ops->save_complete_precopy_thread,
                                                   se->idstr, se->instance_id, se->opaque);
        }
    }
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->save_complete || !entry_active(se) || skipped(se)) {
            continue;
        }
        save_section_header(f, se, ZUVO_VM_SECTION_END);
        int ret = se->ops->save_complete(f, se->opaque);
        save_section_footer(f, se);
        if (ret < 0) {
            zuvo_file_set_error(f, ret);
            if (threads) {
                // Abort comes before join, so the join doesn't have to wait for the threads to
                // finish their whole work.
                multifd_abort_device_state_save_threads();
                multifd_join_device_state_save_threads();
            }
            return -1;
        }
    }
    if (threads) {
        // The migration may have failed elsewhere while the END records were written; then the
        // threads' output is no longer wanted.
        if (migrate_has_error(migrate_get_current())) {
            multifd_abort_device_state_save_threads();
        }
        if (!multifd_join_device_state_save_threads()) {
            // A thread's failure doesn't show in the stream by itself, and the caller builds its
            // message from the stream's error.
            zuvo_file_set_error(f, -EINVAL);
            return -1;
        }
    }
    return 0;
}

// Writes the FULL records left out by the early pass in zuvo_savevm_state_do_setup, adding them to
// the same JSON list.
bool zuvo_savevm_state_non_iterable(ZUVOFile *f, Error **errp)
{
    return save_full_records(f, false, save_vmdesc, errp);
}

// Ends the device state. The JSON description comes after the end byte, as a type byte, a 32-bit
// length and the text. Closing the array and the object matches what do_setup and the header
// opened, so both must have run if a description is kept.
void zuvo_savevm_state_end_precopy(ZUVOFile *f)
{
    zuvo_put_byte(f, ZUVO_VM_EOF);
    if (save_vmdesc) {
        json_writer_end_array(save_vmdesc);
        json_writer_end_object(save_vmdesc);
        // The text belongs to the writer, so it is sent and flushed before the writer is freed.
        const char *text = json_writer_get(save_vmdesc);
        size_t len = strlen(text);
        zuvo_put_byte(f, ZUVO_VM_VMDESCRIPTION);
        zuvo_put_be32(f, (uint32_t)len);
        zuvo_put_buffer(f, (const uint8_t *)text, len);
        zuvo_fflush(f);
        json_writer_free(save_vmdesc);
        save_vmdesc = nullptr;
    }
}

// Finishes a precopy save: END records, remaining FULL records, then the end byte and description.
// The order matters, as nothing may follow the end byte but the description. Write errors collect
// in the stream, so success is decided by the check after the last flush.
bool zuvo_savevm_state_complete_precopy(ZUVOFile *f, Error **errp)
{
    if (zuvo_savevm_state_complete_precopy_iterable(f, false) < 0) {
        stream_error_prefixed(f, "Failed to save iterable device state: ", errp);
        return false;
    }
    if (!zuvo_savevm_state_non_iterable(f, errp)) {
        return false;
    }
    zuvo_savevm_state_end_precopy(f);
    zuvo_fflush(f);
    if (zuvo_file_get_error(f)) {
        stream_error_prefixed(f, "Failed to flush ZUVOFile: ", errp);
        return false;
    }
    return true;
}

bool zuvo_savevm_state_send_held(ZUVOFile *f, Error **errp)
{
    if (zuvo_file_send_held(f)) {
        stream_error_prefixed(f, "Failed to flush ZUVOFile: ", errp);
        return false;
    }
    return true;
}

// Runs when a save is over, whether it succeeded or not. Options go back to the settings and an
// unfinished description is dropped.
void zuvo_savevm_state_cleanup(void)
{
    Error *err = nullptr;
    if (precopy_notify(PRECOPY_NOTIFY_CLEANUP, &err)) {
        error_report_err(err);
    }
    save_opts = default_save_options();
    if (save_vmdesc) {
        json_writer_free(save_vmdesc);
        save_vmdesc = nullptr;
    }
    for (SaveStateEntry *se : savevm_state().handlers) {
        // is_active isn't consulted here, so a section that has become inactive since its setup
        // still gets to release what it allocated.
        if (se->ops && se->ops->save_cleanup) {
            se->ops->save_cleanup(se->opaque);
        }
    }
}

// Saves device state alone: FULL records and the end byte, with no header, live sections or
// description. Returns -EINVAL when a record can't be encoded and -1 when the stream has an error.
int zuvo_save_device_state(ZUVOFile *f, Error **errp)
{
    save_opts = default_save_options();
    // The early records go first, as in a full save, and the second pass is skipped if the first
    // one fails.
    if (!save_full_records(f, true, nullptr, errp) || !save_full_records(f, false, nullptr, errp)) {
        return -EINVAL;
    }
    zuvo_savevm_state_end(f);
    return zuvo_file_get_error(f) ? -1 : 0;
}

void zuvo_savevm_state_end(ZUVOFile *f)
{
    zuvo_put_byte(f, ZUVO_VM_EOF);
}

// Sends one command: type byte, 16-bit command, 16-bit length, then the payload. A ping with its
// 4-byte value takes 1 + 2 + 2 + 4 = 9 bytes. data may be null when len is 0. The flush sends the
// command on at once instead of leaving it in the buffer behind later output.
void zuvo_savevm_command_send(ZUVOFile *f, ZUVOVMCommand command, uint16_t len, const uint8_t *data)
{
    zuvo_put_byte(f, ZUVO_VM_COMMAND);
    zuvo_put_be16(f, command);
    zuvo_put_be16(f, len);
    if (len) {
        zuvo_put_buffer(f, data, len);
    }
    zuvo_fflush(f);
}

void zuvo_savevm_send_open_return_path(ZUVOFile *f)
{
    zuvo_savevm_command_send(f, MIG_CMD_OPEN_RETURN_PATH, 0, nullptr);
}

void zuvo_savevm_send_ping(ZUVOFile *f, uint32_t value)
{
    // Big-endian by hand, so the bytes don't depend on the host: 0x01020304 goes out as 01 02 03
    // 04.
    uint8_t buf[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8),
                      (uint8_t)value};
    zuvo_savevm_command_send(f, MIG_CMD_PING, sizeof(buf), buf);
}

// Gives up the description of the save in progress. Later steps test for null, so
// zuvo_savevm_state_end_precopy then writes just the end byte.
void zuvo_savevm_state_drop_vmdesc(void)
{
    if (save_vmdesc) {
        json_writer_free(save_vmdesc);
        save_vmdesc = nullptr;
    }
}

// Sends a prepared block of stream data behind a PACKAGED command. A command's own length has 16
// bits, too few for such a block, so the payload is the block's 32-bit length and the block itself
// follows the command.
int zuvo_savevm_send_packaged(ZUVOFile *f, const uint8_t *buf, size_t len, Error **errp)
{
    // Checked while the length still has its full width; the narrowing to 32 bits below comes
    // after.
    if ((uint64_t)len > MAX_VM_CMD_PACKAGED_SIZE) {
        error_setg(errp, "%s: Unreasonably large packaged state: %zu", "zuvo_savevm_send_packaged",
                   len);
        error_report("%s: Unreasonably large packaged state: %zu", "zuvo_savevm_send_packaged",
                     len);
        return -1;
    }
    uint32_t l = (uint32_t)len;
    uint8_t lenbuf[4] = {(uint8_t)(l >> 24), (uint8_t)(l >> 16), (uint8_t)(l >> 8), (uint8_t)l};
    zuvo_savevm_command_send(f, MIG_CMD_PACKAGED, sizeof(lenbuf), lenbuf);
    zuvo_put_buffer_async(f, buf, len, false);
    zuvo_fflush(f);
    return 0;
}

// Adds one message per unmigratable section to the front of the caller's list. Entries already in
// *reasons stay behind the new ones, and the new messages appear in the reverse of the section
// order. The caller frees the nodes and strings.
void zuvo_savevm_non_migratable_list(strList **reasons)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (se->vmsd && se->vmsd->unmigratable) {
            auto *node = g_new0(strList, 1);
            node->value = g_strdup_printf("non-migratable device: %s", se->idstr);
            node->next = *reasons;
            *reasons = node;
        }
    }
}

// True as soon as one device reports that the guest has not finished its unplug; a description
// without the hook counts as not pending.
bool zuvo_savevm_state_guest_unplug_pending(void)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (se->vmsd && se->vmsd->dev_unplug_pending && se->vmsd->dev_unplug_pending(se->opaque)) {
            return true;
        }
    }
    return false;
}

namespace
{
// Clears the result and lets each active section add its share, then derives the total. With 100
// precopy, 50 postcopy and 10 stop-copy bytes the total is 160. Handlers must add to the fields
// rather than assign them, or they would wipe out the shares of earlier sections.
void query_pending(MigPendingData *pending, bool exact, bool final)
{
    *pending = MigPendingData{};
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (se->ops && se->ops->save_query_pending && entry_active(se)) {
            se->ops->save_query_pending(se->opaque, pending, exact, final);
        }
    }
    pending->total_bytes =
        pending->precopy_bytes + pending->postcopy_bytes + pending->stopcopy_bytes;
    // Published for readers of the migration statistics, so they show the total from the latest
    // query.
    mig_stats.dirty_bytes_total.store(pending->total_bytes);
    // Devices asking for an acknowledgement add to what the destination
    // owes (the return-path thread takes them off).
    if (migrate_switchover_ack() && !migrate_switchover_ack_legacy() &&
        pending->switchover_ack_pending) {
        std::atomic_ref<uint32_t>(migrate_get_current()->switchover_ack_pending_num)
            .fetch_add(pending->switchover_ack_pending);
    }
}
} // namespace

void zuvo_savevm_query_pending_iter(MigPendingData *pending, bool exact)
{
    query_pending(pending, exact, false);
}

// Last query, made with the BZL held. A device asking for an acknowledgement at this point makes
// the switchover fail, with the number of such requests in the message.
bool zuvo_savevm_query_pending_final(MigPendingData *pending, Error **errp)
{
    assert(bzl_locked());
    query_pending(pending, true, true);
    if (migrate_switchover_ack() && pending->switchover_ack_pending) {
        error_setg(errp, "Switchover ACK was requested by %u devices during switchover",
                   pending->switchover_ack_pending);
        return false;
    }
    return true;
}

// Lets sections write a last PART record before postcopy begins. It stops at the first handler
// that reports failure, after closing that section's record.
bool zuvo_savevm_state_postcopy_prepare(ZUVOFile *f, Error **errp)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->save_postcopy_prepare || !entry_active(se)) {
            continue;
        }
        save_section_header(f, se, ZUVO_VM_SECTION_PART);
        bool ok = se->ops->save_postcopy_prepare(f, se->opaque, errp);
        save_section_footer(f, se);
        if (!ok) {
            // Handlers must set an error when they return false; callers rely on it for their
            // message. A null errp is allowed and skips the check.
            assert(!errp || *errp);
            return false;
        }
    }
    return true;
}

// Writes the END records once postcopy is done, then the end byte. If a handler fails, the error
// goes into the stream and the end byte is left out, so the stream doesn't look complete.
void zuvo_savevm_state_complete_postcopy(ZUVOFile *f)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->save_complete || !entry_active(se)) {
            continue;
        }
        save_section_header(f, se, ZUVO_VM_SECTION_END);
        int ret = se->ops->save_complete(f, se->opaque);
        save_section_footer(f, se);
        if (ret < 0) {
            zuvo_file_set_error(f, ret);
            return;
        }
    }
    zuvo_put_byte(f, ZUVO_VM_EOF);
    zuvo_fflush(f);
}

// Lets active sections get ready to resume an interrupted migration, stopping at the first
// negative result, which is returned.
int zuvo_savevm_state_resume_prepare(void *migration_state)
{
    for (SaveStateEntry *se : savevm_state().handlers) {
        if (!se->ops || !se->ops->resume_prepare || !entry_active(se)) {
            continue;
        }
        int ret = se->ops->resume_prepare(migration_state, se->opaque);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

void zuvo_savevm_send_postcopy_advise(ZUVOFile *f)
{
    // With RAM postcopy the advice carries the summary of the RAM page sizes
    // and the target page size, which the destination must match.
    if (!migrate_postcopy_ram()) {
        zuvo_savevm_command_send(f, MIG_CMD_POSTCOPY_ADVISE, 0, nullptr);
        return;
    }
    const uint64_t sizes[2] = {ram_pagesize_summary(), TARGET_PAGE_SIZE};
    uint8_t payload[16];
    for (int i = 0; i < 16; i++) {
        // Two big-endian 64-bit words: bytes 0 to 7 come from the first value, 8 to 15 from the
        // second. For a page size of 4096 (0x1000), i = 14 shifts by 56 - 48 = 8 and gives 0x10,
        // and i = 15 gives 0.
        payload[i] = uint8_t(sizes[i / 8] >> (56 - 8 * (i % 8)));
    }
    zuvo_savevm_command_send(f, MIG_CMD_POSTCOPY_ADVISE, sizeof(payload), payload);
}

void zuvo_savevm_send_postcopy_listen(ZUVOFile *f)
{
    zuvo_savevm_command_send(f, MIG_CMD_POSTCOPY_LISTEN, 0, nullptr);
}

void zuvo_savevm_send_postcopy_run(ZUVOFile *f)
{
    zuvo_savevm_command_send(f, MIG_CMD_POSTCOPY_RUN, 0, nullptr);
}

void zuvo_savevm_send_postcopy_resume(ZUVOFile *f)
{
    zuvo_savevm_command_send(f, MIG_CMD_POSTCOPY_RESUME, 0, nullptr);
}

void zuvo_savevm_send_switchover_start(ZUVOFile *f)
{
    zuvo_savevm_command_send(f, MIG_CMD_SWITCHOVER_START, 0, nullptr);
}

void zuvo_savevm_maybe_send_switchover_start(ZUVOFile *f)
{
    if (migrate_send_switchover_start()) {
        zuvo_savevm_send_switchover_start(f);
    }
}

// The payload is a length byte and the name without a terminator, so a block named "ram" makes 4
// bytes.
void zuvo_savevm_send_recv_bitmap(ZUVOFile *f, const char *block_name)
{
    size_t len = strlen(block_name);
    assert(len < 256 && "a RAM block name fits its length byte");
    uint8_t buf[256 + 1];
    buf[0] = (uint8_t)len;
    memcpy(buf + 1, block_name, len);
    zuvo_savevm_command_send(f, MIG_CMD_RECV_BITMAP, (uint16_t)(len + 1), buf);
}

// Payload: a version byte, the name's length, the name with a terminator, then len pairs of
// big-endian 64-bit start and length. starts and lengths must each hold len elements; with len 0
// the command has no ranges.
void zuvo_savevm_send_postcopy_ram_discard(ZUVOFile *f, const char *name, uint16_t len,
                                           const uint64_t *starts, const uint64_t *lengths)
{
    size_t name_len = strlen(name);
    assert(name_len < 256 && "a RAM block name fits its length byte");
    size_t total = 1 + 1 + name_len + 1 + 16 * (size_t)len;
    // The command's length field has 16 bits. With a name of 255 characters, 258 bytes are taken
    // before the ranges, so at most 4079 of them fit (65522 bytes); callers must split longer
    // lists.
    assert(total <= UINT16_MAX && "a discard command fits its length word");
    std::vector<uint8_t> buf;
    buf.reserve(total);
    buf.push_back(0); // version
    buf.push_back((uint8_t)name_len);
    buf.insert(buf.end(), name, name + name_len);
    buf.push_back(0);
    for (uint16_t i = 0; i < len; i++) {
        for (uint64_t v : {starts[i], lengths[i]}) {
            // Most significant byte first, 8 bytes per value, which makes the 16 bytes per range
            // counted in total.
            for (int shift = 56; shift >= 0; shift -= 8) {
                buf.push_back((uint8_t)(v >> shift));
            }
        }
    }
    zuvo_savevm_command_send(f, MIG_CMD_POSTCOPY_RAM_DISCARD, (uint16_t)buf.size(), buf.data());
}
