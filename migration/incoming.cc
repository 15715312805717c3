// The incoming migration record and the destination's return-path
// messages.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/zuvo-file.h"
#include "util/lockable.h"

MigrationIncomingState *migration_incoming_get_current(void)
{
    static MigrationIncomingState *mis = [] {
        auto *m = new MigrationIncomingState;
        zuvo_mutex_init(&m->rp_mutex);
        zuvo_event_init(&m->main_thread_load_event, false);
        return m;
    }();
    return mis;
}

int migrate_send_rp_message(MigrationIncomingState *mis, MigRPMessageType type, uint16_t len,
                            const uint8_t *data)
{
    ZUVO_LOCK_GUARD(&mis->rp_mutex);
    if (!mis->to_src_file) {
        return -EIO;
    }
    zuvo_put_be16(mis->to_src_file, type);
    zuvo_put_be16(mis->to_src_file, len);
    if (len) {
        zuvo_put_buffer(mis->to_src_file, data, len);
    }
    return zuvo_fflush(mis->to_src_file);
}

int migrate_send_rp_pong(MigrationIncomingState *mis, uint32_t value)
{
    uint8_t buf[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8),
                      (uint8_t)value};
    return migrate_send_rp_message(mis, MIG_RP_MSG_PONG, sizeof(buf), buf);
}

int migrate_send_rp_switchover_ack(MigrationIncomingState *mis)
{
    return migrate_send_rp_message(mis, MIG_RP_MSG_SWITCHOVER_ACK, 0, nullptr);
}
