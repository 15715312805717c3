// The "globalstate" section: the source's run state and whether its guest
// was suspended, in a fixed 104-byte layout, taken over by the destination
// after an incoming migration.
#include "util/osdep.h"
#include "migration/global_state.h"
#include "migration/options.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi/util.h"

// Carries one static record through the migration stream. On the source, a store call writes the
// run state's name and the suspended flag into it, and the pre-save hook derives the length just
// before the record is sent. On the destination, the post-load hook turns the name back into a
// RunState and marks the record received. The run state is meaningful to read only after such a
// load has succeeded.
GlobalState global_state;

// Clears the whole field first, so that no bytes of a longer, earlier name are sent. The assertion
// leaves room for the terminator.
static void global_state_do_store(RunState state)
{
    const char *name = zapi_enum_lookup(&RunState_lookup, state);
    size_t len = strlen(name);
    assert(len < sizeof(global_state.runstate) && "a run-state name fits its field");
    memset(global_state.runstate, 0, sizeof(global_state.runstate));
    memcpy(global_state.runstate, name, len);
    global_state.has_vm_was_suspended = true;
    global_state.vm_was_suspended = vm_get_suspended();
    memset(global_state.unused, 0, sizeof(global_state.unused));
}

void global_state_store(void)
{
    global_state_do_store(runstate_get());
}

void global_state_store_running(void)
{
    global_state_do_store(RUN_STATE_RUNNING);
}

bool global_state_received(void)
{
    return global_state.received;
}

RunState global_state_get_runstate(void)
{
    return global_state.state;
}

static bool global_state_needed(void *)
{
    return migrate_store_global_state();
}

static int global_state_pre_save(void *opaque)
{
    auto *s = static_cast<GlobalState *>(opaque);
    // The size includes the terminator: "running" gives 8.
    s->size = (uint32_t)strnlen(reinterpret_cast<char *>(s->runstate), sizeof(s->runstate)) + 1;
    return 0;
}

static int global_state_post_load(void *opaque, int)
{
    auto *s = static_cast<GlobalState *>(opaque);
    s->received = true;
    // The bytes come from the stream and may lack a terminator, which the parser needs to find the
    // end of the name.
    if (!memchr(s->runstate, 0, sizeof(s->runstate))) {
        s->runstate[sizeof(s->runstate) - 1] = 0;
    }
    Error *err = nullptr;
    int r = zapi_enum_parse(&RunState_lookup, reinterpret_cast<char *>(s->runstate), -1, &err);
    if (r == -1) {
        error_report_err(err);
        return -EINVAL;
    }
    s->state = static_cast<RunState>(r);
    // Either sign is enough: the saved flag, or the run state itself.
    vm_set_suspended(s->vm_was_suspended || s->state == RUN_STATE_SUSPENDED);
    return 0;
}

static const VMStateField vmstate_globalstate_fields[] = {
    VMSTATE_UINT32(size, GlobalState),
    VMSTATE_BUFFER(runstate, GlobalState),
    VMSTATE_UINT8(has_vm_was_suspended, GlobalState),
    VMSTATE_UINT8(vm_was_suspended, GlobalState),
    VMSTATE_BUFFER(unused, GlobalState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_globalstate = {
    .name = "globalstate",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = global_state_post_load,
    .pre_save = global_state_pre_save,
    .needed = global_state_needed,
    .fields = vmstate_globalstate_fields,
};

void register_global_state(void)
{
    memset(global_state.runstate, 0, sizeof(global_state.runstate));
    // Stays false if no section arrives; the incoming side then treats the guest as having been
    // running.
    global_state.received = false;
    vmstate_register_with_alias_id(nullptr, 0, &vmstate_globalstate, &global_state, -1, 0, nullptr);
}

void migration_populate_vfio_info(MigrationInfo *) {}

void migration_reset_vfio_bytes_transferred(void) {}
