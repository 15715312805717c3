// The "-incoming" option: "defer", a migration URI, or a channel in JSON
// or key-value form, kept by channel type until the machine is ready.
#include "util/osdep.h"
#include "migration/incoming-option.h"
#include "migration/channel.h"
#include "migration/migration.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-visit-migration.h"
#include "zapi/zobject-input-visitor.h"

namespace
{
// The text given for each channel type, and the channel read from it
// (none for "defer" or a URI).
const char *incoming_str[MIGRATION_CHANNEL_TYPE__MAX];
MigrationChannel *incoming_channels[MIGRATION_CHANNEL_TYPE__MAX];
} // namespace

const char *incoming_option_parse(const char *optarg)
{
    MigrationChannelType type = MIGRATION_CHANNEL_TYPE_MAIN;
    MigrationChannel *channel = nullptr;
    if (strcmp(optarg, "defer") != 0 && !migrate_is_uri(optarg)) {
        Visitor *v = zobject_input_visitor_new_str(optarg, "channel-type", &error_fatal);
        visit_type_MigrationChannel(v, nullptr, &channel, &error_fatal);
        visit_free(v);
        type = channel->channel_type;
    }
    // A later option of the same type replaces the earlier one.
    zapi_free_MigrationChannel(incoming_channels[type]);
    incoming_channels[type] = channel;
    incoming_str[type] = optarg;
    return incoming_str[MIGRATION_CHANNEL_TYPE_MAIN];
}

void incoming_option_start(void)
{
    const char *text = incoming_str[MIGRATION_CHANNEL_TYPE_MAIN];
    if (!text || !strcmp(text, "defer")) {
        return;
    }
    Error *err = nullptr;
    MigrationChannel *main_ch = incoming_channels[MIGRATION_CHANNEL_TYPE_MAIN];
    if (main_ch) {
        MigrationChannelList list = {nullptr, main_ch};
        zmp_migrate_incoming(nullptr, true, &list, true, true, &err);
    } else {
        zmp_migrate_incoming(text, false, nullptr, true, true, &err);
    }
    if (err) {
        error_reportf_err(err, "-incoming %s: ", text);
        exit(1);
    }
}

MigrationChannel *incoming_option_channel(int type)
{
    return incoming_channels[type];
}
