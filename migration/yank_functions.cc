// The hooks that let the "yank" command cut a hanging migration channel.
#include "util/osdep.h"
#include "migration/yank_functions.h"
#include "io/channel.h"
#include "migration/zuvo-file.h"
#include "util/yank.h"
#include "zapi/zapi-types-yank.h"

// Registers a shutdown hook for each channel that supports shutdown, and removes it by the same
// instance, function and channel pointer.
const YankInstance *migration_yank_instance(void)
{
    static const YankInstance instance = [] {
        YankInstance i = {};
        i.type = YANK_INSTANCE_TYPE_MIGRATION;
        return i;
    }();
    return &instance;
}

void migration_yank_iochannel(void *opaque)
{
    // The null error pointer drops a failed shutdown's message, as this hook returns nothing.
    zio_channel_shutdown(static_cast<ZIOChannel *>(opaque), ZIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

void migration_ioc_register_yank(ZIOChannel *ioc)
{
    if (zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yank_register_function(migration_yank_instance(), migration_yank_iochannel, ioc);
    }
}

void migration_ioc_unregister_yank(ZIOChannel *ioc)
{
    // The same feature test as at registration, so a channel that was skipped there is skipped
    // here too.
    if (zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN)) {
        yank_unregister_function(migration_yank_instance(), migration_yank_iochannel, ioc);
    }
}

void migration_ioc_unregister_yank_from_file(ZUVOFile *file)
{
    // Borrows the file's channel without a new reference, so this must run before zuvo_fclose
    // frees the file.
    ZIOChannel *ioc = zuvo_file_get_ioc(file);
    if (ioc) {
        migration_ioc_unregister_yank(ioc);
    }
}
