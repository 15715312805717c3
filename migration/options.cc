// The migration capabilities and parameters: their properties on the
// migration object, the rules between them, the commands that set and
// report them, and the accessors the rest of migration reads them with.
#include "util/osdep.h"
#include "migration/colo.h"
#include "migration/cpr.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/misc.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/host-utils.h"
#include "migration/migration-stats.h"
#include "util/error.h"
#include "zapi/clone-visitor.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-types-net.h"
#include "zapi/zapi-visit-migration.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zdict.h"
#include "zobject/znull.h"
#include "zobject/zobject.h"

// ---- Defaults ------------------------------------------------------------------------

constexpr uint64_t kDefaultAnnounceInitial = 50;
// The announce defaults sit inside the limits below, as migrate_params_check would demand of them:
// 550 against 100000, 5 rounds against 1000, a step of 100 against 10000.
constexpr uint64_t kDefaultAnnounceMax = 550;
constexpr uint64_t kDefaultAnnounceRounds = 5;
constexpr uint64_t kDefaultAnnounceStep = 100;
constexpr uint8_t kDefaultThrottleTriggerThreshold = 50;
constexpr uint8_t kDefaultCpuThrottleInitial = 20;
constexpr uint8_t kDefaultCpuThrottleIncrement = 10;
constexpr uint64_t kDefaultMaxBandwidth = 128 * MiB;
// Downtime is in milliseconds, so the limit of 2,000,000 is 2000 seconds, while the default of 300
// is under a third of a second.
constexpr uint64_t kMaxDowntimeLimit = 2000 * 1000;
constexpr uint64_t kDefaultDowntimeLimit = 300;
// This works out to 20000.
constexpr uint32_t kDefaultCheckpointDelay = 200 * 100;
constexpr uint8_t kDefaultMultifdChannels = 2;
constexpr uint64_t kDefaultXbzrleCacheSize = 64 * MiB;
// The default is also the highest value that migrate_params_check accepts, so throttling may by
// default climb to the top of its range.
constexpr uint8_t kDefaultMaxCpuThrottle = 99;
constexpr uint8_t kDefaultMultifdLevel = 1;
constexpr uint8_t kMaxZlibLevel = 9;
constexpr uint8_t kMaxQatzipLevel = 9;
constexpr uint8_t kMaxZstdLevel = 20;
// The default equals the upper bound of the accepted range, 1 to 1000, so a set can keep or lower
// it but not raise it.
constexpr uint64_t kDefaultDirtyLimitPeriod = 1000;
constexpr uint64_t kDefaultVcpuDirtyLimit = 1;
// The default chunk size doubles as the smallest one allowed, both in migrate_params_check and in
// the assert of migrate_rdma_chunk_size. Raising the default would therefore also refuse smaller
// sizes that are accepted now.
constexpr uint64_t kDefaultRdmaChunkSize = 1 * MiB;
constexpr uint64_t kMaxRdmaChunkSize = 1024 * MiB;
constexpr uint64_t kMaxAnnounceTime = 100000;
constexpr uint64_t kMaxAnnounceRounds = 1000;
constexpr uint64_t kMaxAnnounceStep = 10000;

// ---- The "StrOrNull" property kind -------------------------------------------------

// Reads as the string (a null is never stored); a set replaces the value
// with a new string.
static void get_str_or_null(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // The opaque pointer is the Property itself; its offset finds the member inside the object, so
    // one set of handlers serves the three TLS members.
    auto **ptr = static_cast<StrOrNull **>(object_field_prop_ptr(obj, (const Property *)opaque));
    // Both a missing value and one of null type read as the empty string. The visitor gets a
    // pointer to a local variable, so the stored member keeps its own string.
    char *str = (*ptr && (*ptr)->type == ZTYPE_ZSTRING) ? (*ptr)->u.s : (char *)"";
    visit_type_str(v, name, &str, errp);
}

// Parses first and replaces second: when the visitor fails, the function returns before the member
// is touched and the former value stays in force.
static void set_str_or_null(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto **ptr = static_cast<StrOrNull **>(object_field_prop_ptr(obj, (const Property *)opaque));
    char *str = nullptr;
    if (!visit_type_str(v, name, &str, errp)) {
        return;
    }
    // The new value takes over the string that the visitor allocated, so it must not be freed
    // here. It goes away with the value, either at the next set or in release_str_or_null.
    auto *value = g_new0(StrOrNull, 1);
    value->type = ZTYPE_ZSTRING;
    value->u.s = str;
    zapi_free_StrOrNull(*ptr);
    *ptr = value;
}

// Frees the value when the property is released, and clears the member so that no dangling pointer
// stays behind in the object.
static void release_str_or_null(Object *obj, const char *, void *opaque)
{
    auto **ptr = static_cast<StrOrNull **>(object_field_prop_ptr(obj, (const Property *)opaque));
    zapi_free_StrOrNull(*ptr);
    *ptr = nullptr;
}

// The default goes through the property machinery as a string, so a member left at its default
// reads as empty, which tls_string treats as not set.
static void set_default_str_or_null(ObjectProperty *op, const Property *)
{
    object_property_set_default_str(op, "");
}

// The type is registered as a property kind of its own because the member is a pointer to a tagged
// union, which needs its own allocation and release.
static const PropertyInfo prop_str_or_null = {
    .type = "StrOrNull",
    .set_default_value = set_default_str_or_null,
    .get = get_str_or_null,
    .set = set_str_or_null,
    .release = release_str_or_null,
};

// ---- The migration object's properties -----------------------------------------------

#define PARAM(f) parameters.f
// Unlike the macros for plain types, this one has to ask for the default itself: set_default makes
// the property code call set_default_str_or_null for the member.
#define TLS_PROP(name, f)                                                                          \
    DEFINE_PROP(name, MigrationState, PARAM(f), prop_str_or_null, StrOrNull *, .set_default = true)
// Pastes the short name onto the enumerator prefix to pick the array element:
// CAP_PROP("x-multifd", MULTIFD) describes capabilities[MIGRATION_CAPABILITY_MULTIFD], off by
// default.
#define CAP_PROP(name, cap)                                                                        \
    DEFINE_PROP_BOOL(name, MigrationState, capabilities[MIGRATION_CAPABILITY_##cap], false)

// Each entry ties a property name to a member of MigrationState with its type and default. The
// table needs static lifetime, since the class goes on using it after registration. Some
// capabilities with an accessor below have no entry: pause-before-switchover, dirty-bitmaps,
// late-block-activate, validate-uuid and zero-copy-send. In this code those change through
// zmp_migrate_set_capabilities alone. Likewise direct_io, local and the bitmap mapping have no
// property default here.
static const Property migration_properties[] = {
    DEFINE_PROP_BOOL("store-global-state", MigrationState, store_global_state, true),
    DEFINE_PROP_BOOL("send-configuration", MigrationState, send_configuration, true),
    DEFINE_PROP_BOOL("send-section-footer", MigrationState, send_section_footer, true),
    DEFINE_PROP_BOOL("send-switchover-start", MigrationState, send_switchover_start, true),
    DEFINE_PROP_BOOL("multifd-flush-after-each-section", MigrationState,
                     multifd_flush_after_each_section, false),
    DEFINE_PROP_UINT8("x-clear-bitmap-shift", MigrationState, clear_bitmap_shift, 18),
    DEFINE_PROP_BOOL("x-preempt-pre-7-2", MigrationState, preempt_pre_7_2, false),
    DEFINE_PROP_BOOL("multifd-clean-tls-termination", MigrationState, multifd_clean_tls_termination,
                     true),
    DEFINE_PROP_BOOL("switchover-ack-legacy", MigrationState, switchover_ack_legacy, false),

    DEFINE_PROP_UINT8("x-throttle-trigger-threshold", MigrationState,
                      PARAM(throttle_trigger_threshold), kDefaultThrottleTriggerThreshold),
    DEFINE_PROP_UINT8("x-cpu-throttle-initial", MigrationState, PARAM(cpu_throttle_initial),
                      kDefaultCpuThrottleInitial),
    DEFINE_PROP_UINT8("x-cpu-throttle-increment", MigrationState, PARAM(cpu_throttle_increment),
                      kDefaultCpuThrottleIncrement),
    DEFINE_PROP_BOOL("x-cpu-throttle-tailslow", MigrationState, PARAM(cpu_throttle_tailslow),
                     false),
    DEFINE_PROP_SIZE("x-max-bandwidth", MigrationState, PARAM(max_bandwidth), kDefaultMaxBandwidth),
    DEFINE_PROP_SIZE("avail-switchover-bandwidth", MigrationState,
                     PARAM(avail_switchover_bandwidth), 0),
    DEFINE_PROP_UINT64("x-downtime-limit", MigrationState, PARAM(downtime_limit),
                       kDefaultDowntimeLimit),
    DEFINE_PROP_UINT32("x-checkpoint-delay", MigrationState, PARAM(x_checkpoint_delay),
                       kDefaultCheckpointDelay),
    DEFINE_PROP_UINT8("multifd-channels", MigrationState, PARAM(multifd_channels),
                      kDefaultMultifdChannels),
    DEFINE_PROP_SIGNED("multifd-compression", MigrationState, PARAM(multifd_compression),
                       MULTIFD_COMPRESSION_NONE, zdev_prop_multifd_compression, MultiFDCompression),
    DEFINE_PROP_UINT8("multifd-zlib-level", MigrationState, PARAM(multifd_zlib_level),
                      kDefaultMultifdLevel),
    DEFINE_PROP_UINT8("multifd-qatzip-level", MigrationState, PARAM(multifd_qatzip_level),
                      kDefaultMultifdLevel),
    DEFINE_PROP_UINT8("multifd-zstd-level", MigrationState, PARAM(multifd_zstd_level),
                      kDefaultMultifdLevel),
    DEFINE_PROP_SIZE("xbzrle-cache-size", MigrationState, PARAM(xbzrle_cache_size),
                     kDefaultXbzrleCacheSize),
    DEFINE_PROP_SIZE("max-postcopy-bandwidth", MigrationState, PARAM(max_postcopy_bandwidth), 0),
    DEFINE_PROP_UINT8("max-cpu-throttle", MigrationState, PARAM(max_cpu_throttle),
                      kDefaultMaxCpuThrottle),
    DEFINE_PROP_SIZE("announce-initial", MigrationState, PARAM(announce_initial),
                     kDefaultAnnounceInitial),
    DEFINE_PROP_SIZE("announce-max", MigrationState, PARAM(announce_max), kDefaultAnnounceMax),
    DEFINE_PROP_SIZE("announce-rounds", MigrationState, PARAM(announce_rounds),
                     kDefaultAnnounceRounds),
    DEFINE_PROP_SIZE("announce-step", MigrationState, PARAM(announce_step), kDefaultAnnounceStep),
    TLS_PROP("tls-creds", tls_creds),
    TLS_PROP("tls-hostname", tls_hostname),
    TLS_PROP("tls-authz", tls_authz),
    DEFINE_PROP_UINT64("x-vcpu-dirty-limit-period", MigrationState,
                       PARAM(x_vcpu_dirty_limit_period), kDefaultDirtyLimitPeriod),
    DEFINE_PROP_UINT64("vcpu-dirty-limit", MigrationState, PARAM(vcpu_dirty_limit),
                       kDefaultVcpuDirtyLimit),
    DEFINE_PROP_SIGNED("mode", MigrationState, PARAM(mode), MIG_MODE_NORMAL, zdev_prop_mig_mode,
                       MigMode),
    DEFINE_PROP_SIGNED("zero-page-detection", MigrationState, PARAM(zero_page_detection),
                       ZERO_PAGE_DETECTION_MULTIFD, zdev_prop_zero_page_detection, ZeroPageDetection),
    DEFINE_PROP_UINT64("x-rdma-chunk-size", MigrationState, PARAM(x_rdma_chunk_size),
                       kDefaultRdmaChunkSize),

    CAP_PROP("x-xbzrle", XBZRLE),
    CAP_PROP("x-rdma-pin-all", RDMA_PIN_ALL),
    CAP_PROP("x-auto-converge", AUTO_CONVERGE),
    CAP_PROP("x-postcopy-ram", POSTCOPY_RAM),
    CAP_PROP("x-colo", X_COLO),
    CAP_PROP("x-release-ram", RELEASE_RAM),
    CAP_PROP("x-return-path", RETURN_PATH),
    CAP_PROP("x-multifd", MULTIFD),
    CAP_PROP("x-background-snapshot", BACKGROUND_SNAPSHOT),
    CAP_PROP("x-postcopy-preempt", POSTCOPY_PREEMPT),
    CAP_PROP("x-switchover-ack", SWITCHOVER_ACK),
    CAP_PROP("x-dirty-limit", DIRTY_LIMIT),
    CAP_PROP("mapped-ram", MAPPED_RAM),
    CAP_PROP("x-events", EVENTS),
    CAP_PROP("postcopy-blocktime", POSTCOPY_BLOCKTIME),
    CAP_PROP("x-ignore-shared", X_IGNORE_SHARED),
};
// Taken from the array at compile time, so it follows the table when entries are added or removed.
const size_t migration_properties_count = ARRAY_SIZE(migration_properties);

// Has to run while the class is being initialised, before an object of it exists, because the
// defaults are applied to each object as it is created.
void migration_class_set_props(DeviceClass *dc)
{
    device_class_set_props(dc, migration_properties);
}

// ---- Accessors -----------------------------------------------------------------------

static MigrationState *ms(void)
{
    // The accessors fetch the record anew on each call and cache nothing, so a change made by a
    // command is visible to the next read.
    return migrate_get_current();
}

// The index is not range-checked; callers pass an enumerator, or a loop counter kept below
// MIGRATION_CAPABILITY__MAX.
static bool capability(MigrationCapability cap)
{
    return ms()->capabilities[cap];
}

// Generates one reader per capability. Each returns the flag as stored and applies no rule between
// capabilities; keeping the stored set consistent is the work of migrate_caps_check.
#define CAP_ACCESSOR(fn, cap)                                                                      \
    bool fn(void)                                                                                  \
    {                                                                                              \
        return capability(MIGRATION_CAPABILITY_##cap);                                             \
    }
CAP_ACCESSOR(migrate_xbzrle, XBZRLE)
CAP_ACCESSOR(migrate_rdma_pin_all, RDMA_PIN_ALL)
CAP_ACCESSOR(migrate_auto_converge, AUTO_CONVERGE)
CAP_ACCESSOR(migrate_events, EVENTS)
CAP_ACCESSOR(migrate_postcopy_ram, POSTCOPY_RAM)
CAP_ACCESSOR(migrate_colo, X_COLO)
CAP_ACCESSOR(migrate_release_ram, RELEASE_RAM)
CAP_ACCESSOR(migrate_return_path, RETURN_PATH)
CAP_ACCESSOR(migrate_pause_before_switchover, PAUSE_BEFORE_SWITCHOVER)
CAP_ACCESSOR(migrate_multifd, MULTIFD)
CAP_ACCESSOR(migrate_dirty_bitmaps, DIRTY_BITMAPS)
CAP_ACCESSOR(migrate_postcopy_blocktime, POSTCOPY_BLOCKTIME)
CAP_ACCESSOR(migrate_late_block_activate, LATE_BLOCK_ACTIVATE)
CAP_ACCESSOR(migrate_ignore_shared, X_IGNORE_SHARED)
CAP_ACCESSOR(migrate_validate_uuid, VALIDATE_UUID)
CAP_ACCESSOR(migrate_background_snapshot, BACKGROUND_SNAPSHOT)
CAP_ACCESSOR(migrate_zero_copy_send, ZERO_COPY_SEND)
CAP_ACCESSOR(migrate_postcopy_preempt, POSTCOPY_PREEMPT)
CAP_ACCESSOR(migrate_switchover_ack, SWITCHOVER_ACK)
CAP_ACCESSOR(migrate_dirty_limit, DIRTY_LIMIT)
CAP_ACCESSOR(migrate_mapped_ram, MAPPED_RAM)

bool migrate_postcopy(void)
{
    // Postcopy in the wide sense: either RAM or dirty bitmaps may be sent after the switchover.
    // Code that cares about RAM pages alone has to ask migrate_postcopy_ram.
    return migrate_postcopy_ram() || migrate_dirty_bitmaps();
}

bool migrate_store_global_state(void)
{
    return ms()->store_global_state;
}

bool migrate_send_section_footer(void)
{
    return ms()->send_section_footer;
}

bool migrate_send_configuration(void)
{
    return ms()->send_configuration;
}

bool migrate_send_switchover_start(void)
{
    return ms()->send_switchover_start;
}

bool migrate_multifd_flush_after_each_section(void)
{
    return ms()->multifd_flush_after_each_section;
}

bool migrate_switchover_ack_legacy(void)
{
    return ms()->switchover_ack_legacy;
}

// This flag lives beside the parameters and differs from parameters.has_block_bitmap_mapping,
// which migrate_params_init turns on for every record. Only this one tells whether a user ever
// supplied a mapping.
bool migrate_has_block_bitmap_mapping(void)
{
    return ms()->has_block_bitmap_mapping;
}

bool migrate_rdma(void)
{
    return ms()->rdma_migration;
}

AnnounceParameters *migrate_announce_params(void)
{
    // One static record is refilled on each call, so the caller must not free it, and a pointer
    // kept from an earlier call shows the values of the latest one.
    static AnnounceParameters ap;
    const MigrationParameters *p = &ms()->parameters;
    // The parameters are unsigned and the result is signed. Values that passed
    // migrate_params_check are at most 100000, far below where the conversion would change them.
    ap.initial = int64_t(p->announce_initial);
    ap.max = int64_t(p->announce_max);
    ap.rounds = int64_t(p->announce_rounds);
    ap.step = int64_t(p->announce_step);
    return &ap;
}

// Generates readers that return the stored member by value. For the bitmap mapping that value is a
// pointer to a list still owned by the record: it must not be freed, and it is no longer valid
// once zmp_migrate_set_parameters replaces the parameters.
#define PARAM_ACCESSOR(type, fn, member)                                                           \
    type fn(void)                                                                                  \
    {                                                                                              \
        return ms()->parameters.member;                                                            \
    }
PARAM_ACCESSOR(uint64_t, migrate_avail_switchover_bandwidth, avail_switchover_bandwidth)
PARAM_ACCESSOR(const BitmapMigrationNodeAliasList *, migrate_block_bitmap_mapping,
               block_bitmap_mapping)
PARAM_ACCESSOR(uint32_t, migrate_checkpoint_delay, x_checkpoint_delay)
PARAM_ACCESSOR(uint8_t, migrate_cpu_throttle_increment, cpu_throttle_increment)
PARAM_ACCESSOR(uint8_t, migrate_cpu_throttle_initial, cpu_throttle_initial)
PARAM_ACCESSOR(bool, migrate_cpu_throttle_tailslow, cpu_throttle_tailslow)
PARAM_ACCESSOR(uint64_t, migrate_downtime_limit, downtime_limit)
PARAM_ACCESSOR(bool, migrate_local, local)
PARAM_ACCESSOR(uint64_t, migrate_max_bandwidth, max_bandwidth)
PARAM_ACCESSOR(uint8_t, migrate_max_cpu_throttle, max_cpu_throttle)
PARAM_ACCESSOR(uint64_t, migrate_max_postcopy_bandwidth, max_postcopy_bandwidth)
PARAM_ACCESSOR(int, migrate_multifd_channels, multifd_channels)
PARAM_ACCESSOR(uint8_t, migrate_multifd_qatzip_level, multifd_qatzip_level)
PARAM_ACCESSOR(uint8_t, migrate_multifd_zlib_level, multifd_zlib_level)
PARAM_ACCESSOR(uint8_t, migrate_multifd_zstd_level, multifd_zstd_level)
PARAM_ACCESSOR(uint8_t, migrate_throttle_trigger_threshold, throttle_trigger_threshold)
PARAM_ACCESSOR(uint64_t, migrate_vcpu_dirty_limit_period, x_vcpu_dirty_limit_period)
PARAM_ACCESSOR(uint64_t, migrate_xbzrle_cache_size, xbzrle_cache_size)
PARAM_ACCESSOR(ZeroPageDetection, migrate_zero_page_detection, zero_page_detection)

MultiFDCompression migrate_multifd_compression(void)
{
    MultiFDCompression c = ms()->parameters.multifd_compression;
    // The __MAX enumerator is a count and not a method, so a value at or beyond it means the
    // record is corrupt, and the process stops here instead of handing it on.
    assert(c < MULTIFD_COMPRESSION__MAX);
    return c;
}

MigMode migrate_mode(void)
{
    // A process started as a checkpoint-restart destination is in that mode.
    if (cpr_get_incoming_mode() != -1) {
        // The mode from the process start takes precedence over the mode parameter, which is not
        // even looked at in this case; -1 stands for no such mode.
        return MigMode(cpr_get_incoming_mode());
    }
    MigMode mode = ms()->parameters.mode;
    assert(mode >= 0 && mode < MIG_MODE__MAX);
    return mode;
}

// The string of a TLS member, or null when it is empty.
static const char *tls_string(const StrOrNull *v)
{
    // Three cases count as not set: no value at all, a value of null type, and an empty string.
    // The order matters, since the string may be read only once the type is known to be a string.
    if (!v || v->type != ZTYPE_ZSTRING || !*v->u.s) {
        return nullptr;
    }
    return v->u.s;
}

bool migrate_tls(void)
{
    // The credentials alone decide whether TLS is on; a hostname or an authz setting without them
    // has no such effect.
    return tls_string(ms()->parameters.tls_creds) != nullptr;
}

// The result points into the parameter record, as it does for the two accessors below, so it is
// borrowed and lasts only until the parameters are next replaced.
const char *migrate_tls_creds(void)
{
    return tls_string(ms()->parameters.tls_creds);
}

const char *migrate_tls_authz(void)
{
    return tls_string(ms()->parameters.tls_authz);
}

const char *migrate_tls_hostname(void)
{
    const char *h = tls_string(ms()->parameters.tls_hostname);
    // Without a tls-hostname setting, the hostname kept in the migration record is used. That may
    // itself be null, so callers must be ready for a null result.
    return h ? h : ms()->hostname;
}

bool migrate_direct_io(void)
{
    const MigrationParameters *p = &ms()->parameters;
    // The parameter has an effect only together with both mapped-ram and multifd; with either of
    // them off, this returns false whatever was set.
    return p->direct_io && migrate_mapped_ram() && migrate_multifd();
}

uint64_t migrate_rdma_chunk_size(void)
{
    uint64_t size = ms()->parameters.x_rdma_chunk_size;
    // The same range that migrate_params_check enforces on a set, repeated for the reader: 4 MiB
    // passes, while 3 MiB is no power of two and 2048 MiB is over the limit.
    assert(is_power_of_2(size) && size >= kDefaultRdmaChunkSize && size <= kMaxRdmaChunkSize);
    return size;
}

// ---- Capability rules ------------------------------------------------------------------

static bool incoming_started(void)
{
    // A non-null transport_data is the sign that the incoming side has begun. From then on multifd
    // and postcopy-preempt can no longer be switched on.
    return migration_incoming_get_current()->transport_data != nullptr;
}

// Works on the array it is given and not on the stored capabilities, so a proposed set can be
// tested before it is applied. The first conflict found is the one reported.
bool migrate_rdma_caps_check(const bool *caps, Error **errp)
{
    if (caps[MIGRATION_CAPABILITY_XBZRLE]) {
        error_setg(errp, "RDMA and XBZRLE can't be used together");
        return false;
    }
    if (caps[MIGRATION_CAPABILITY_MULTIFD]) {
        error_setg(errp, "RDMA and multifd can't be used together");
        return false;
    }
    if (caps[MIGRATION_CAPABILITY_POSTCOPY_RAM]) {
        error_setg(errp, "RDMA and postcopy-ram can't be used together");
        return false;
    }
    return true;
}

// Judges a complete proposed set against the rules without changing anything. NEW_CAPS holds every
// capability, not just the ones being altered, so a conflict between a new flag and one set
// earlier is found too. OLD_CAPS serves only to tell which flags are newly switched on.
bool migrate_caps_check(const bool *old_caps, const bool *new_caps, Error **errp)
{
    auto on = [&](MigrationCapability c) { return new_caps[c]; };
    // For rules about the moment of change: a flag that was on already does not count, so
    // repeating it in a later command is not refused.
    auto switched_on = [&](MigrationCapability c) { return new_caps[c] && !old_caps[c]; };

    if (on(MIGRATION_CAPABILITY_X_COLO) && !on(MIGRATION_CAPABILITY_RETURN_PATH)) {
        error_setg(errp, "Capability 'x-colo' requires capability 'return-path'");
        return false;
    }
    if (on(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        // The host is probed only on a destination waiting for its migration, and only when the
        // flag goes from off to on; a source can enable postcopy without this test.
        if (switched_on(MIGRATION_CAPABILITY_POSTCOPY_RAM) && runstate_check(RUN_STATE_INMIGRATE)) {
            // A local error is needed so that the prefix can be put before the reason before both
            // are passed to the caller.
            Error *local = nullptr;
            if (!postcopy_ram_supported_by_host(migration_incoming_get_current(), &local)) {
                error_propagate_prepend(errp, local, "Postcopy is not supported: ");
                return false;
            }
        }
        if (on(MIGRATION_CAPABILITY_X_IGNORE_SHARED)) {
            error_setg(errp, "Postcopy is not compatible with ignore-shared");
            return false;
        }
    }
    // This capability, like zero-copy-send below, is refused whatever else is set, so a set that
    // contains it cannot pass.
    if (on(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT)) {
        error_setg(errp, "Background-snapshot is not supported by host kernel");
        return false;
    }
    if (on(MIGRATION_CAPABILITY_ZERO_COPY_SEND)) {
        error_setg(errp, "Zero copy currently only available on Linux");
        return false;
    }
    if (on(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        if (!on(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
            error_setg(errp, "Postcopy preempt requires postcopy-ram");
            return false;
        }
        // Turning the flag on is refused once the incoming side has started; turning it off is not
        // caught by this test.
        if (switched_on(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT) && incoming_started()) {
            error_setg(errp, "Postcopy preempt must be set before incoming starts");
            return false;
        }
    }
    if (switched_on(MIGRATION_CAPABILITY_MULTIFD) && incoming_started()) {
        error_setg(errp, "Multifd must be set before incoming starts");
        return false;
    }
    if (on(MIGRATION_CAPABILITY_SWITCHOVER_ACK) && !on(MIGRATION_CAPABILITY_RETURN_PATH)) {
        error_setg(errp, "Capability 'switchover-ack' requires capability 'return-path'");
        return false;
    }
    // Both branches refuse the capability, and the test inside only picks the message. An
    // auto-converge conflict is named first, as the user can clear that one by changing the set.
    if (on(MIGRATION_CAPABILITY_DIRTY_LIMIT)) {
        if (on(MIGRATION_CAPABILITY_AUTO_CONVERGE)) {
            error_setg(errp, "dirty-limit conflicts with auto-converge"
                             " either of then available currently");
        } else {
            error_setg(errp, "dirty-limit requires KVM with accelerator"
                             " property 'dirty-ring-size' set");
        }
        return false;
    }
    if (on(MIGRATION_CAPABILITY_MULTIFD)) {
        if (on(MIGRATION_CAPABILITY_XBZRLE)) {
            error_setg(errp, "Multifd is not compatible with xbzrle");
            return false;
        }
        // Mapped-ram with postcopy-ram is what the messages call fast snapshot load. It is ruled
        // out together with multifd, but allowed without it under the conditions in the next
        // branch.
        if (on(MIGRATION_CAPABILITY_MAPPED_RAM) && on(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
            error_setg(errp, "Multifd is not supported with fast snapshot load");
            return false;
        }
    } else if (on(MIGRATION_CAPABILITY_MAPPED_RAM)) {
        // Reached with multifd off only. With multifd on, xbzrle has already been refused by the
        // branch above, so the pair is caught either way.
        if (on(MIGRATION_CAPABILITY_XBZRLE)) {
            error_setg(errp, "Mapped-ram migration is incompatible with xbzrle");
            return false;
        }
        if (on(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
            if (on(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
                error_setg(errp, "Postcopy Preempt is incompatible with fast snapshot load");
                return false;
            }
            // Registered postcopy notifiers stand for vhost-user devices here, so the list must be
            // empty for this combination.
            if (!postcopy_notifier_list_empty()) {
                error_setg(errp, "vhost-user is not supported with fast snapshot load");
                return false;
            }
        }
    }
    // The RDMA rules apply only when the current migration is marked as RDMA; for other transports
    // the same combinations are judged by the rules above alone.
    if (ms()->rdma_migration && !migrate_rdma_caps_check(new_caps, errp)) {
        return false;
    }
    return true;
}

// ---- Parameter rules -------------------------------------------------------------------

bool migrate_params_check(const MigrationParameters *p, Error **errp)
{
    // Each test is guarded by its has_ flag, so a member that is absent is skipped and not judged
    // by whatever value it holds. The checks stop at the first failure, and nothing is modified on
    // the way.
    if (p->has_throttle_trigger_threshold &&
        (p->throttle_trigger_threshold < 1 || p->throttle_trigger_threshold > 100)) {
        error_setg(errp, "Option throttle-trigger-threshold expects an integer in the range of "
                         "1 to 100");
        return false;
    }
    if (p->has_cpu_throttle_initial &&
        (p->cpu_throttle_initial < 1 || p->cpu_throttle_initial > 99)) {
        error_setg(errp, "Option cpu-throttle-initial expects an integer in the range of 1 to 99");
        return false;
    }
    if (p->has_cpu_throttle_increment &&
        (p->cpu_throttle_increment < 1 || p->cpu_throttle_increment > 99)) {
        error_setg(errp,
                   "Option cpu-throttle-increment expects an integer in the range of 1 to 99");
        return false;
    }
    // Zero is accepted, and as the member is unsigned only the upper end needs a test.
    if (p->has_downtime_limit && p->downtime_limit > kMaxDowntimeLimit) {
        error_setg(errp, "Option downtime-limit expects an integer in the range of 0 to "
                         "(2000 * 1000) ms");
        return false;
    }
    // Only zero has to be refused: the member is 8 bits wide, so the upper end of 255 holds by its
    // type.
    if (p->has_multifd_channels && p->multifd_channels < 1) {
        error_setg(errp, "Option multifd-channels expects a value between 1 and 255");
        return false;
    }
    if (p->has_multifd_zlib_level && p->multifd_zlib_level > kMaxZlibLevel) {
        error_setg(errp, "Option multifd-zlib-level expects a value between 0 and 9");
        return false;
    }
    // Here 0 is refused, unlike for zlib and zstd, where level 0 is accepted.
    if (p->has_multifd_qatzip_level &&
        (p->multifd_qatzip_level < 1 || p->multifd_qatzip_level > kMaxQatzipLevel)) {
        error_setg(errp, "Option multifd-qatzip-level expects a value between 1 and 9");
        return false;
    }
    if (p->has_multifd_zstd_level && p->multifd_zstd_level > kMaxZstdLevel) {
        error_setg(errp, "Option multifd-zstd-level expects a value between 0 and 20");
        return false;
    }
    // With 4096-byte pages, 4096 and 8192 pass, 6144 fails as no power of two, and 0 fails the
    // size comparison.
    if (p->has_xbzrle_cache_size &&
        (p->xbzrle_cache_size < TARGET_PAGE_SIZE || !is_power_of_2(p->xbzrle_cache_size))) {
        error_setg(errp, "Option xbzrle-cache-size expects a power of two no less than the "
                         "target page size");
        return false;
    }
    // A rule between two members: the ceiling may not lie below the starting value. It reads
    // cpu_throttle_initial without looking at its flag, so the record must have that member filled
    // in, as a merged record does. With an initial value of 20, a maximum of 10 is refused and 20
    // is accepted.
    if (p->has_max_cpu_throttle &&
        (p->max_cpu_throttle < p->cpu_throttle_initial || p->max_cpu_throttle > 99)) {
        error_setg(errp, "Option max-cpu-throttle expects an integer in the range of "
                         "cpu-throttle-initial to 99");
        return false;
    }
    if (p->has_announce_initial && p->announce_initial > kMaxAnnounceTime) {
        error_setg(errp, "Option announce-initial expects a value between 0 and 100000");
        return false;
    }
    if (p->has_announce_max && p->announce_max > kMaxAnnounceTime) {
        error_setg(errp, "Option announce-max expects a value between 0 and 100000");
        return false;
    }
    if (p->has_announce_rounds && p->announce_rounds > kMaxAnnounceRounds) {
        error_setg(errp, "Option announce-rounds expects a value between 0 and 1000");
        return false;
    }
    if (p->has_announce_step && (p->announce_step < 1 || p->announce_step > kMaxAnnounceStep)) {
        error_setg(errp, "Option announce-step expects a value between 0 and 10000");
        return false;
    }
    // The flag is on in records set up by migrate_params_init, so the helper is also called with
    // an empty list, which is a null pointer. The prefix is added to the error the helper has set.
    if (p->has_block_bitmap_mapping &&
        !check_dirty_bitmap_mig_alias_map(p->block_bitmap_mapping, errp)) {
        error_prepend(errp, "Invalid mapping given for block-bitmap-mapping: ");
        return false;
    }
    if (migrate_mapped_ram() &&
        (migrate_multifd_compression() != MULTIFD_COMPRESSION_NONE || migrate_tls())) {
        error_setg(errp, "Mapped-ram only available for non-compressed non-TLS multifd migration");
        return false;
    }
    if (p->has_x_vcpu_dirty_limit_period &&
        (p->x_vcpu_dirty_limit_period < 1 || p->x_vcpu_dirty_limit_period > 1000)) {
        error_setg(errp, "Option x-vcpu-dirty-limit-period expects a value between 1 and 1000");
        return false;
    }
    if (p->has_vcpu_dirty_limit && p->vcpu_dirty_limit < 1) {
        error_setg(errp, "Parameter 'vcpu-dirty-limit' must be greater than 1 MB/s");
        return false;
    }
    // Only a request for true is refused; an explicit false passes.
    if (p->has_direct_io && p->direct_io) {
        error_setg(errp, "No build-time support for direct-io");
        return false;
    }
    if (p->has_x_rdma_chunk_size &&
        (!is_power_of_2(p->x_rdma_chunk_size) || p->x_rdma_chunk_size < kDefaultRdmaChunkSize ||
         p->x_rdma_chunk_size > kMaxRdmaChunkSize)) {
        error_setg(errp,
                   "Option x_rdma_chunk_size expects a power of 2 in the range 1MiB to 1024MiB");
        return false;
    }
    return true;
}

// Goes by migrate_mode, so a process started as a checkpoint-restart destination is refused even
// when its mode parameter says normal.
bool migrate_can_snapshot(Error **errp)
{
    if (migrate_mode() != MIG_MODE_NORMAL) {
        error_setg(errp, "Snapshots are not compatible with migration mode %s",
                   zapi_enum_lookup(&MigMode_lookup, migrate_mode()));
        return false;
    }
    if (migrate_multifd()) {
        error_setg(errp, "Snapshots are not compatible with %s", "multifd");
        return false;
    }
    return true;
}

// ---- Parameter records -----------------------------------------------------------------

void migrate_params_init(MigrationParameters *p)
{
    // Marks the optional members as present. The visitors skip a member whose flag is off, so one
    // left out here would be missing from query replies and from the base that
    // migrate_params_merge builds on. A new optional parameter needs its flag added. The TLS
    // members have no flag, as their pointer being non-null marks them present.
    p->has_announce_initial = p->has_announce_max = p->has_announce_rounds = true;
    p->has_announce_step = p->has_throttle_trigger_threshold = true;
    p->has_cpu_throttle_initial = p->has_cpu_throttle_increment = true;
    p->has_cpu_throttle_tailslow = p->has_max_bandwidth = true;
    p->has_avail_switchover_bandwidth = p->has_downtime_limit = true;
    p->has_x_checkpoint_delay = p->has_multifd_channels = p->has_xbzrle_cache_size = true;
    p->has_max_postcopy_bandwidth = p->has_max_cpu_throttle = true;
    p->has_multifd_compression = p->has_multifd_zlib_level = true;
    p->has_multifd_qatzip_level = p->has_multifd_zstd_level = true;
    p->has_block_bitmap_mapping = p->has_x_vcpu_dirty_limit_period = true;
    p->has_vcpu_dirty_limit = p->has_mode = p->has_zero_page_detection = true;
    p->has_direct_io = p->has_x_rdma_chunk_size = p->has_cpr_exec_command = true;
    p->has_local = true;
}

void migrate_params_free(MigrationParameters *p)
{
    // The deallocating visitor walks the members and frees what they own, but not P itself, which
    // may be embedded in a larger object. The pointers must not be used afterwards;
    // zmp_migrate_set_parameters overwrites the whole record straight away.
    Visitor *v = zapi_dealloc_visitor_new();
    visit_type_MigrationParameters_members(v, p, nullptr);
    visit_free(v);
}

// Members that are not present get no key, which is what lets migrate_params_merge tell a change
// from an omission. The caller owns the returned dictionary and drops it with zobject_unref; null
// means the conversion failed.
ZDict *migrate_params_to_dict(const MigrationParameters *p)
{
    ZObject *out = nullptr;
    Visitor *v = zobject_output_visitor_new(&out);
    // The visitor interface takes a non-const pointer because it also serves input; an output
    // visitor only reads the record.
    auto *src = const_cast<MigrationParameters *>(p);
    if (!visit_type_MigrationParameters(v, nullptr, &src, nullptr)) {
        visit_free(v);
        return nullptr;
    }
    // The result is handed to OUT only here, so this has to come before the visitor is freed.
    visit_complete(v, &out);
    visit_free(v);
    return zobject_to(ZDict, out);
}

// A null TLS member switches TLS off: it becomes the empty string.
static void tls_null_to_empty(StrOrNull **v)
{
    // A null pointer means the member was not given and is left alone, so the value in force
    // survives the merge. The string is allocated because the record's release will free it.
    if (*v && (*v)->type == ZTYPE_ZNULL) {
        (*v)->type = ZTYPE_ZSTRING;
        (*v)->u.s = g_strdup("");
    }
}

// Lays the given members over the ones in force and returns a full new record, which the caller
// owns, or null with ERRP set. If the input holds just max-bandwidth, the changes dictionary has
// that one key, and each other member keeps its current value. The stored parameters are not
// touched.
static MigrationParameters *migrate_params_merge(const MigrationParameters *input, Error **errp)
{
    ZDict *current = migrate_params_to_dict(&ms()->parameters);
    ZDict *changes = migrate_params_to_dict(input);
    if (!current || !changes) {
        error_setg(errp, "Could not convert the migration parameters");
        zobject_unref(current);
        zobject_unref(changes);
        return nullptr;
    }
    for (const ZDictEntry *e = zdict_first(changes); e; e = zdict_next(changes, e)) {
        // Storing in a dictionary takes over a reference, and CHANGES is dropped after the loop,
        // so each value needs a reference of its own. An existing key has its value replaced.
        zdict_put_obj(current, e->key, zobject_ref(e->value));
    }
    zobject_unref(changes);
    MigrationParameters *merged = nullptr;
    Visitor *v = zobject_input_visitor_new(ZOBJECT(current));
    // Parsing the dictionary yields a record with allocations of its own, sharing no string or
    // list with the stored one. That is why the old parameters can be freed while this one is
    // kept.
    visit_type_MigrationParameters(v, nullptr, &merged, errp);
    visit_free(v);
    zobject_unref(current);
    return merged;
}

// ---- Commands --------------------------------------------------------------------------

MigrationCapabilityStatusList *zmp_query_migrate_capabilities(Error **)
{
    MigrationCapabilityStatusList *head = nullptr;
    // TAIL points at the link to fill next, at first the head itself. The list is thereby built in
    // enumerator order without a special case for the first node.
    MigrationCapabilityStatusList **tail = &head;
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
        auto *st = g_new0(MigrationCapabilityStatus, 1);
        st->capability = MigrationCapability(i);
        st->state = capability(MigrationCapability(i));
        auto *node = g_new0(MigrationCapabilityStatusList, 1);
        node->value = st;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

// Applies all the changes or none: they are tried on a copy first, and the stored flags are
// written only after the copy has passed the rules.
void zmp_migrate_set_capabilities(MigrationCapabilityStatusList *params, Error **errp)
{
    MigrationState *s = ms();
    // COLO is tested separately, so that the flags stay fixed in that state too.
    if (migration_is_running() || s->state == MIGRATION_STATUS_COLO) {
        error_setg(errp, "There's a migration process in progress");
        return;
    }
    bool new_caps[MIGRATION_CAPABILITY__MAX];
    memcpy(new_caps, s->capabilities, sizeof(new_caps));
    for (auto *c = params; c; c = c->next) {
        // When a capability is listed twice, the later entry wins. The loop that stores them runs
        // in the same order, so what is stored is what was checked.
        new_caps[c->value->capability] = c->value->state;
    }
    if (!migrate_caps_check(s->capabilities, new_caps, errp)) {
        return;
    }
    for (auto *c = params; c; c = c->next) {
        s->capabilities[c->value->capability] = c->value->state;
    }
}

MigrationParameters *zmp_query_migrate_parameters(Error **)
{
    // A deep copy: the caller frees the reply, and the change made to it below does not reach the
    // stored parameters.
    MigrationParameters *p = ZAPI_CLONE(MigrationParameters, &ms()->parameters);
    if (!ms()->has_block_bitmap_mapping) {
        // Never set: left out of the reply.
        zapi_free_BitmapMigrationNodeAliasList(p->block_bitmap_mapping);
        // The list was just freed, so the pointer is cleared and the flag turned off; otherwise
        // freeing the reply would release the list a second time.
        p->block_bitmap_mapping = nullptr;
        p->has_block_bitmap_mapping = false;
    }
    return p;
}

// Merges, checks, stores, and then passes the new values to a migration under way. A failed merge
// or check returns before anything in force has changed.
void zmp_migrate_set_parameters(MigrationParameters *params, Error **errp)
{
    MigrationState *s = ms();
    // Done in place on the caller's record before the merge, so the stored parameters and the
    // checks meet strings only.
    tls_null_to_empty(&params->tls_creds);
    tls_null_to_empty(&params->tls_hostname);
    tls_null_to_empty(&params->tls_authz);

    MigrationParameters *merged = migrate_params_merge(params, errp);
    if (!merged) {
        return;
    }
    // The merged record is checked and not the input alone, so rules between members see the
    // values in force. If max-cpu-throttle is 50, a command that sets just cpu-throttle-initial to
    // 60 is refused.
    if (!migrate_params_check(merged, errp)) {
        zapi_free_MigrationParameters(merged);
        return;
    }
    // Compared with the size in force, so resized before it is stored; a
    // failure leaves the old cache in use and the new size stored.
    Error *resize_err = nullptr;
    if (params->has_xbzrle_cache_size) {
        // The size has already passed the check as part of the merged record, so it is a power of
        // two no smaller than a page.
        xbzrle_cache_resize(params->xbzrle_cache_size, &resize_err);
    }
    migrate_params_free(&s->parameters);
    // A plain structure copy moves the strings and lists of MERGED into the stored record, so only
    // the outer allocation is freed next. Freeing MERGED with its members would leave the stored
    // pointers dangling.
    s->parameters = *merged;
    g_free(merged);

    // The rate is changed at once only if an outgoing stream exists and the migration is in the
    // phase this limit governs. A new max-bandwidth given during postcopy is stored without
    // altering the current rate, and the same holds the other way round for the postcopy limit
    // below.
    if (params->has_max_bandwidth && s->to_dst_file && !migration_in_postcopy()) {
        migration_rate_set(s->parameters.max_bandwidth);
    }
    if (params->has_max_postcopy_bandwidth && s->to_dst_file && migration_in_postcopy()) {
        migration_rate_set(s->parameters.max_postcopy_bandwidth);
    }
    if (params->has_x_checkpoint_delay) {
        // Comes after the store, so that migrate_checkpoint_delay already returns the new value.
        colo_checkpoint_delay_set();
    }
    if (params->has_block_bitmap_mapping) {
        // Supplying a mapping counts even if the list is empty, and this command does not clear
        // the flag again, so later queries include the mapping.
        s->has_block_bitmap_mapping = true;
    }
    // Reported last, so a failed cache resize does not keep the other settings from taking effect:
    // the command then returns an error although the parameters have been stored.
    if (resize_err) {
        error_propagate(errp, resize_err);
    }
}
