// The migration capabilities and parameters: the accessors the migration
// code reads them with, and the rules and records behind the commands.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-migration.h"

typedef struct DeviceClass DeviceClass;
typedef struct Error Error;
typedef struct ZDict ZDict;
typedef struct AnnounceParameters AnnounceParameters;

// The migration object's properties (capabilities, parameters and
// compatibility switches).
void migration_class_set_props(DeviceClass *dc);
extern const size_t migration_properties_count;

// Capabilities.
bool migrate_xbzrle(void);
bool migrate_rdma_pin_all(void);
bool migrate_auto_converge(void);
bool migrate_events(void);
bool migrate_postcopy_ram(void);
bool migrate_colo(void);
bool migrate_release_ram(void);
bool migrate_return_path(void);
bool migrate_pause_before_switchover(void);
bool migrate_multifd(void);
bool migrate_dirty_bitmaps(void);
bool migrate_postcopy_blocktime(void);
bool migrate_late_block_activate(void);
bool migrate_ignore_shared(void);
bool migrate_validate_uuid(void);
bool migrate_background_snapshot(void);
bool migrate_zero_copy_send(void);
bool migrate_postcopy_preempt(void);
bool migrate_switchover_ack(void);
bool migrate_dirty_limit(void);
bool migrate_mapped_ram(void);
// postcopy-ram or dirty-bitmaps: anything that can use postcopy.
bool migrate_postcopy(void);

// Compatibility switches of the migration object.
// Whether the run state travels with the stream ("store-global-state").
bool migrate_store_global_state(void);
// Whether section records end with a footer ("send-section-footer").
bool migrate_send_section_footer(void);
// Whether the stream carries the sending machine's configuration.
bool migrate_send_configuration(void);
// Whether the source announces the switchover ("send-switchover-start").
bool migrate_send_switchover_start(void);
bool migrate_multifd_flush_after_each_section(void);
bool migrate_switchover_ack_legacy(void);
bool migrate_has_block_bitmap_mapping(void);
bool migrate_rdma(void);

// Parameters.
uint64_t migrate_avail_switchover_bandwidth(void);
const BitmapMigrationNodeAliasList *migrate_block_bitmap_mapping(void);
uint32_t migrate_checkpoint_delay(void);
uint8_t migrate_cpu_throttle_increment(void);
uint8_t migrate_cpu_throttle_initial(void);
bool migrate_cpu_throttle_tailslow(void);
uint64_t migrate_downtime_limit(void);
bool migrate_local(void);
uint64_t migrate_max_bandwidth(void);
uint8_t migrate_max_cpu_throttle(void);
uint64_t migrate_max_postcopy_bandwidth(void);
int migrate_multifd_channels(void);
MultiFDCompression migrate_multifd_compression(void);
uint8_t migrate_multifd_qatzip_level(void);
uint8_t migrate_multifd_zlib_level(void);
uint8_t migrate_multifd_zstd_level(void);
uint8_t migrate_throttle_trigger_threshold(void);
uint64_t migrate_vcpu_dirty_limit_period(void);
uint64_t migrate_xbzrle_cache_size(void);
ZeroPageDetection migrate_zero_page_detection(void);
// The migration mode in force.
MigMode migrate_mode(void);
// "tls-creds" is a non-empty string.
bool migrate_tls(void);
// The strings, or null when empty; the host name falls back to the last
// inet destination's.
const char *migrate_tls_creds(void);
const char *migrate_tls_authz(void);
const char *migrate_tls_hostname(void);
// "direct-io" with "mapped-ram" and "multifd".
bool migrate_direct_io(void);
uint64_t migrate_rdma_chunk_size(void);

// The rules: the first that fails sets its message.
bool migrate_caps_check(const bool *old_caps, const bool *new_caps, Error **errp);
bool migrate_rdma_caps_check(const bool *caps, Error **errp);
bool migrate_params_check(const MigrationParameters *params, Error **errp);
bool migrate_can_snapshot(Error **errp);

// Parameter records: every presence flag set; members freed; the
// dictionary form the merge uses.
void migrate_params_init(MigrationParameters *params);
void migrate_params_free(MigrationParameters *params);
ZDict *migrate_params_to_dict(const MigrationParameters *params);
