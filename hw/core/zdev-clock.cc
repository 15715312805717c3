// Clock ports of devices: named inputs and outputs, aliases onto another
// device's port, connection before realize, and the clock state description.
#include "util/osdep.h"
#include "hw/core/clock.h"
#include "hw/core/zdev.h"
#include "migration/vmstate.h"
#include "util/error-report.h"

// Keeps a list of named clock ports on each device and looks ports up by name for wiring. A new
// port gets a clock object that is a child of its device, while an alias adds an entry on a second
// device that shares the first one's clock. Creating, aliasing and connecting ports must come
// before the device is realized, and zdev_finalize_clocklist() tears the list down. The state
// description at the end carries a clock's period and, when they matter, its multiplier and
// divider.
static NamedClockList *zdev_init_clocklist(DeviceState *dev, const char *name, bool alias,
                                           bool output, Clock *clk)
{
    // Ports are fixed by the time the device is live.
    assert(!dev->realized && "!dev->realized");
    NamedClockList *ncl = g_new0(NamedClockList, 1);
    ncl->name = g_strdup(name);
    ncl->output = output;
    ncl->alias = alias;
    ncl->clock = clk;
    ZLIST_INSERT_HEAD(&dev->clocks, ncl, node);
    return ncl;
}

void zdev_finalize_clocklist(DeviceState *dev)
{
    NamedClockList *ncl, *next;
    // The safe form of the loop reads the next entry in advance, because the body frees the
    // current one.
    ZLIST_FOREACH_SAFE(ncl, &dev->clocks, node, next)
    {
        ZLIST_REMOVE(ncl, node);
        // An alias entry skips the unref, since its reference belongs to the strong link property
        // made in zdev_alias_clock().
        if (!ncl->alias) {
            // The port's reference; the child property holds the clock too.
            object_unref(OBJECT(ncl->clock));
        }
        g_free(ncl->name);
        g_free(ncl);
    }
}

static Clock *zdev_new_port(DeviceState *dev, const char *name, bool output)
{
    assert(name);
    Clock *clk = clock_new(OBJECT(dev), name);
    // A second reference, held by the list entry on top of the child property's, so the clock
    // outlives whichever of the two goes first.
    object_ref(OBJECT(clk));
    zdev_init_clocklist(dev, name, false, output, clk);
    return clk;
}

Clock *zdev_init_clock_out(DeviceState *dev, const char *name)
{
    return zdev_new_port(dev, name, true);
}

Clock *zdev_init_clock_in(DeviceState *dev, const char *name, ClockCallback *callback, void *opaque,
                          unsigned int events)
{
    Clock *clk = zdev_new_port(dev, name, false);
    if (callback) {
        clock_set_callback(clk, callback, opaque, events);
    }
    return clk;
}

void zdev_init_clocks(DeviceState *dev, const ClockPortInitElem *clocks)
{
    for (const ClockPortInitElem *elem = clocks; elem->name; elem++) {
        assert(elem->offset > sizeof(DeviceState) && "elem->offset > sizeof(DeviceState)");
        // The offset names a Clock pointer field inside the device's own structure. It must lie
        // beyond DeviceState, so a table entry with a forgotten offset of 0 stops at the assertion
        // and doesn't overwrite the base object.
        Clock **clkp = (Clock **)(((char *)dev) + elem->offset);
        if (elem->is_output) {
            *clkp = zdev_init_clock_out(dev, elem->name);
        } else {
            *clkp = zdev_init_clock_in(dev, elem->name, elem->callback, dev, elem->callback_events);
        }
    }
}

static NamedClockList *zdev_get_clocklist(DeviceState *dev, const char *name)
{
    NamedClockList *ncl;
    ZLIST_FOREACH(ncl, &dev->clocks, node)
    {
        if (strcmp(name, ncl->name) == 0) {
            return ncl;
        }
    }
    return nullptr;
}

static Clock *zdev_get_clock(DeviceState *dev, const char *name, bool output)
{
    assert(name);
    NamedClockList *ncl = zdev_get_clocklist(dev, name);
    if (!ncl) {
        // An unknown port name is treated as a programming error in board or device code, so it
        // aborts and callers needn't test for null.
        error_report("Can not find clock-%s '%s' for device type '%s'", output ? "out" : "in", name,
                     object_get_typename(OBJECT(dev)));
        abort();
    }
    // Inputs and outputs share one list and one name space, so a name found with the wrong
    // direction stops here.
    assert(ncl->output == output);
    return ncl->clock;
}

Clock *zdev_get_clock_in(DeviceState *dev, const char *name)
{
    return zdev_get_clock(dev, name, false);
}

Clock *zdev_get_clock_out(DeviceState *dev, const char *name)
{
    return zdev_get_clock(dev, name, true);
}

Clock *zdev_alias_clock(DeviceState *dev, const char *name, DeviceState *alias_dev,
                        const char *alias_name)
{
    NamedClockList *ncl = zdev_get_clocklist(dev, name);
    if (!ncl) {
        error_report("Can not find clock '%s' for device type '%s'", name,
                     object_get_typename(OBJECT(dev)));
        abort();
    }
    NamedClockList *alias =
        zdev_init_clocklist(alias_dev, alias_name, true, ncl->output, ncl->clock);
    // The strong link drops a reference when the property goes; take it here.
    object_ref(OBJECT(ncl->clock));
    // The property keeps the address of the entry's clock field, so the list entry must stay
    // allocated for as long as the property exists.
    object_property_add_link(OBJECT(alias_dev), alias_name, TYPE_CLOCK, (Object **)&alias->clock,
                             nullptr, OBJ_PROP_LINK_STRONG);
    return ncl->clock;
}

void zdev_connect_clock_in(DeviceState *dev, const char *name, Clock *source)
{
    assert(!dev->realized && "!dev->realized");
    clock_set_source(zdev_get_clock_in(dev, name), source);
}

// ---- State description ---------------------------------------------------------------

static bool muldiv_needed(void *opaque)
{
    Clock *clk = static_cast<Clock *>(opaque);
    // The subsection is sent only if a factor differs from 1, so a clock with plain factors
    // produces a stream without it; clock_pre_load() supplies the ones on the receiving side.
    return clk->multiplier != 1 || clk->divider != 1;
}

static int clock_pre_load(void *opaque)
{
    // A stream without the subsection means the factors were 1.
    Clock *clk = static_cast<Clock *>(opaque);
    clk->multiplier = 1;
    clk->divider = 1;
    return 0;
}

static const VMStateField vmstate_muldiv_fields[] = {
    VMSTATE_UINT32(multiplier, Clock),
    VMSTATE_UINT32(divider, Clock),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_muldiv = {
    .name = "clock/muldiv",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = muldiv_needed,
    .fields = vmstate_muldiv_fields,
};

static const VMStateField vmstate_clock_fields[] = {
    VMSTATE_UINT64(period, Clock),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_clock_subsections[] = {
    &vmstate_muldiv,
    nullptr,
};

const VMStateDescription vmstate_clock = {
    .name = "clock",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = clock_pre_load,
    .fields = vmstate_clock_fields,
    .subsections = vmstate_clock_subsections,
};
