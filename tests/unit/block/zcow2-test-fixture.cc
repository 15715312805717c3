// The zcow2 tests' fixture.
#include "zcow2-test.h"
#include "util/coroutine.h"

#include <functional>

// Opens zcow2 images directly through the driver, with an in-memory protocol as the default file
// layer, and collects the corruption events they raise. The list lives here as one shared static:
// watch_event appends to it, and SetUp empties it and installs the watcher for each test.
std::vector<Zcow2Event> &zcow2_events()
{
    static std::vector<Zcow2Event> events;
    return events;
}

namespace
{

void watch_event(ZAPIEvent, ZDict *zmp)
{
    if (strcmp(zdict_get_str(zmp, "event"), "BLOCK_IMAGE_CORRUPTED")) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    Zcow2Event e;
    e.msg = zdict_get_str(data, "msg");
    e.fatal = zdict_get_bool(data, "fatal");
    // Offset, size and node name are optional in the event; when absent, the record keeps its
    // initial values.
    if (zdict_haskey(data, "offset")) {
        e.offset = zdict_get_int(data, "offset");
    }
    if (zdict_haskey(data, "size")) {
        e.size = zdict_get_int(data, "size");
    }
    if (zdict_haskey(data, "node-name")) {
        e.node_name = zdict_get_str(data, "node-name");
    }
    zcow2_events().push_back(e);
}

} // namespace

void Zcow2Test::SetUp()
{
    BlockTest::SetUp();
    // The list head is saved before it is emptied, so tests see only the drivers registered below.
    // TearDown puts it back.
    saved = bdrv_drivers;
    ZLIST_INIT(&bdrv_drivers);
    zcow2_mem_register();
    bdrv_register(&bdrv_zcow2);
    zcow2_mem().reset();
    zcow2_events().clear();
    zapi_event_set_watcher(watch_event);
}

void Zcow2Test::TearDown()
{
    zapi_event_set_watcher(nullptr);
    zcow2_mem().reset();
    bdrv_drivers = saved;
    BlockTest::TearDown();
}

// Takes over extra, which becomes the node's options. The file driver is only a default, but the
// file name is always overwritten. On success the caller must unref o.bs; on failure the node and
// both option dictionaries are released here.
Zcow2Open Zcow2Test::open_image(const std::string &name, int flags, ZDict *extra)
{
    ZDict *options = extra ? extra : zdict_new();
    if (!zdict_haskey(options, "file.driver")) {
        zdict_put_str(options, "file.driver", "zcow2-mem");
    }
    zdict_put_str(options, "file.filename", name.c_str());
    BlockDriverState *bs = bdrv_new();
    bs->open_flags = flags;
    bs->options = options;
    bs->explicit_options = zdict_clone_shallow(options);
    update_options_from_flags(options, flags);

    Zcow2Open o;
    Error *err = nullptr;
    o.ret = bdrv_open_driver(bs, &bdrv_zcow2, nullptr, options, flags, &err);
    o.err = take_error(err);
    if (o.ret < 0) {
        zobject_unref(bs->explicit_options);
        bs->explicit_options = nullptr;
        zobject_unref(bs->options);
        bs->options = nullptr;
        bdrv_unref(bs);
        return o;
    }
    o.bs = bs;
    return o;
}

std::string Zcow2Test::open_error(const std::string &name, int flags, int *ret, ZDict *extra)
{
    Zcow2Open o = open_image(name, flags, extra);
    EXPECT_EQ(o.bs, nullptr) << "opened " << name;
    // An image that opens unexpectedly fails the test but is still released.
    if (o.bs) {
        bdrv_unref(o.bs);
    }
    if (ret) {
        *ret = o.ret;
    }
    return o.err;
}

void Zcow2Test::run_co(const std::function<void()> &fn)
{
    zcow2_run_in_coroutine([&] {
        fn();
        return 0;
    });
}
