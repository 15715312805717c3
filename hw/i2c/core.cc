// The I2C bus: which slaves take part in the current transfer, the start,
// send, receive, NACK and finish steps that reach them, and the queue of
// masters waiting to own the bus.  Everything here runs under the BZL.
#include "util/osdep.h"
#include "hw/i2c/i2c.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "util/error.h"
#include "util/bitops.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "trace/trace-hw_i2c.h"

#define I2C_BROADCAST 0x00

static const VMStateField vmstate_i2c_bus_fields[] = {
    VMSTATE_UINT8(saved_address, I2CBus),
    VMSTATE_END_OF_LIST(),
};

int i2c_bus_pre_save(I2CBus *bus)
{
    bus->saved_address = 0xff;
    if (!ZLIST_EMPTY(&bus->current_devs)) {
        bus->saved_address =
            bus->broadcast ? I2C_BROADCAST : ZLIST_FIRST(&bus->current_devs)->elt->address;
    }
    return 0;
}

static int i2c_bus_pre_save_cb(void *opaque)
{
    return i2c_bus_pre_save(static_cast<I2CBus *>(opaque));
}

static const VMStateDescription vmstate_i2c_bus = {
    .name = "i2c_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_save = i2c_bus_pre_save_cb,
    .fields = vmstate_i2c_bus_fields,
};

static void i2c_bus_init(Object *obj)
{
    I2CBus *bus = I2C_BUS(obj);
    ZLIST_INIT(&bus->current_devs);
    ZSIMPLEQ_INIT(&bus->pending_masters);
}

I2CBus *i2c_init_bus(DeviceState *parent, const char *name)
{
    I2CBus *bus = I2C_BUS(zbus_new(TYPE_I2C_BUS, parent, name));
    vmstate_register_with_alias_id(nullptr, (uint32_t)VMSTATE_INSTANCE_ID_ANY, &vmstate_i2c_bus,
                                   bus, -1, 0, nullptr);
    return bus;
}

void i2c_slave_set_address(I2CSlave *dev, uint8_t address)
{
    dev->address = address;
}

int i2c_bus_busy(I2CBus *bus)
{
    return !ZLIST_EMPTY(&bus->current_devs) || bus->bh;
}

bool i2c_scan_bus(I2CBus *bus, uint8_t address, bool broadcast, I2CNodeList *current_devs)
{
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->zbus.children, sibling)
    {
        I2CSlave *candidate = I2C_SLAVE(kid->child);
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(candidate);
        if (sc->match_and_add(candidate, address, broadcast, current_devs) && !broadcast) {
            return true;
        }
    }
    return broadcast;
}

static const char *i2c_event_name(enum i2c_event event)
{
    switch (event) {
    case I2C_START_RECV:
    case I2C_START_SEND:
        return "start";
    case I2C_START_SEND_ASYNC:
        return "start_async";
    case I2C_FINISH:
        return "finish";
    case I2C_NACK:
        return "nack";
    }
    return "?";
}

static int i2c_do_start_transfer(I2CBus *bus, uint8_t address, enum i2c_event event)
{
    if (address == I2C_BROADCAST) {
        bus->broadcast = true;
    }
    bool bus_scanned = false;
    if (ZLIST_EMPTY(&bus->current_devs)) {
        i2c_scan_bus(bus, address, bus->broadcast, &bus->current_devs);
        if (ZLIST_EMPTY(&bus->current_devs)) {
            return 1;
        }
        bus_scanned = true;
    }
    I2CNode *node;
    ZLIST_FOREACH(node, &bus->current_devs, next)
    {
        I2CSlave *s = node->elt;
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(s);
        trace_i2c_event(i2c_event_name(event), s->address);
        if (!sc->event) {
            continue;
        }
        int rv = sc->event(s, event);
        if (rv && !bus->broadcast) {
            if (bus_scanned) {
                i2c_end_transfer(bus);
            }
            return rv;
        }
    }
    return 0;
}

int i2c_start_transfer(I2CBus *bus, uint8_t address, bool is_recv)
{
    return i2c_do_start_transfer(bus, address, is_recv ? I2C_START_RECV : I2C_START_SEND);
}

int i2c_start_recv(I2CBus *bus, uint8_t address)
{
    return i2c_do_start_transfer(bus, address, I2C_START_RECV);
}

int i2c_start_send(I2CBus *bus, uint8_t address)
{
    return i2c_do_start_transfer(bus, address, I2C_START_SEND);
}

int i2c_start_send_async(I2CBus *bus, uint8_t address)
{
    return i2c_do_start_transfer(bus, address, I2C_START_SEND_ASYNC);
}

void i2c_end_transfer(I2CBus *bus)
{
    I2CNode *node, *next;
    ZLIST_FOREACH_SAFE(node, &bus->current_devs, next, next)
    {
        I2CSlave *s = node->elt;
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(s);
        if (sc->event) {
            trace_i2c_event("finish", s->address);
            sc->event(s, I2C_FINISH);
        }
        ZLIST_REMOVE(node, next);
        delete node;
    }
    bus->broadcast = false;
}

int i2c_send(I2CBus *bus, uint8_t data)
{
    int ret = 0;
    I2CNode *node;
    ZLIST_FOREACH(node, &bus->current_devs, next)
    {
        I2CSlave *s = node->elt;
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(s);
        if (!sc->zuvo_send_wrap) {
            ret = -1;
        } else if (!ret) {
            trace_i2c_send(s->address, data);
            ret = sc->zuvo_send_wrap(s, data);
        }
    }
    return ret ? -1 : 0;
}

int i2c_send_async(I2CBus *bus, uint8_t data)
{
    I2CNode *node = ZLIST_FIRST(&bus->current_devs);
    if (!node) {
        return -1;
    }
    I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
    if (!sc->send_async) {
        return -1;
    }
    trace_i2c_send_async(node->elt->address, data);
    sc->send_async(node->elt, data);
    return 0;
}

uint8_t i2c_recv(I2CBus *bus)
{
    uint8_t data = 0xff;
    I2CNode *node = ZLIST_FIRST(&bus->current_devs);
    if (node && !bus->broadcast) {
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (sc->zuvo_recv_wrap) {
            data = sc->zuvo_recv_wrap(node->elt);
            trace_i2c_recv(node->elt->address, data);
        }
    }
    return data;
}

void i2c_nack(I2CBus *bus)
{
    I2CNode *node;
    ZLIST_FOREACH(node, &bus->current_devs, next)
    {
        I2CSlaveClass *sc = I2C_SLAVE_GET_CLASS(node->elt);
        if (sc->event) {
            trace_i2c_event("nack", node->elt->address);
            sc->event(node->elt, I2C_NACK);
        }
    }
}

void i2c_ack(I2CBus *bus)
{
    if (!bus->bh) {
        return;
    }
    trace_i2c_ack();
    zuvo_bh_schedule(bus->bh);
}

void i2c_bus_master(I2CBus *bus, ZUVOBH *bh)
{
    I2CPendingMaster *node = new I2CPendingMaster{};
    node->bh = bh;
    ZSIMPLEQ_INSERT_TAIL(&bus->pending_masters, node, entry);
}

void i2c_schedule_pending_master(I2CBus *bus)
{
    if (i2c_bus_busy(bus)) {
        return;
    }
    I2CPendingMaster *node = ZSIMPLEQ_FIRST(&bus->pending_masters);
    if (!node) {
        return;
    }
    bus->bh = node->bh;
    ZSIMPLEQ_REMOVE_HEAD(&bus->pending_masters, entry);
    delete node;
    zuvo_bh_schedule(bus->bh);
}

void i2c_bus_release(I2CBus *bus)
{
    bus->bh = nullptr;
    i2c_schedule_pending_master(bus);
}

// ---- Slaves -------------------------------------------------------------------------------

int i2c_slave_post_load(I2CSlave *dev)
{
    I2CBus *bus = I2C_BUS(zdev_get_parent_bus(DEVICE(dev)));
    if (bus->saved_address == dev->address || bus->saved_address == I2C_BROADCAST) {
        I2CNode *node = new I2CNode{};
        node->elt = dev;
        ZLIST_INSERT_HEAD(&bus->current_devs, node, next);
    }
    return 0;
}

static int i2c_slave_post_load_cb(void *opaque, int)
{
    return i2c_slave_post_load(static_cast<I2CSlave *>(opaque));
}

static const VMStateField vmstate_i2c_slave_fields[] = {
    VMSTATE_UINT8(address, I2CSlave),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_i2c_slave = {
    .name = "I2CSlave",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = i2c_slave_post_load_cb,
    .fields = vmstate_i2c_slave_fields,
};

I2CSlave *i2c_slave_new(const char *name, uint8_t addr)
{
    DeviceState *dev = zdev_new(name);
    zdev_prop_set_uint8(dev, "address", addr);
    return I2C_SLAVE(dev);
}

bool i2c_slave_realize_and_unref(I2CSlave *dev, I2CBus *bus, Error **errp)
{
    return zdev_realize_and_unref(&dev->zdev, &bus->zbus, errp);
}

I2CSlave *i2c_slave_create_simple(I2CBus *bus, const char *name, uint8_t addr)
{
    I2CSlave *dev = i2c_slave_new(name, addr);
    i2c_slave_realize_and_unref(dev, bus, &error_abort);
    return dev;
}

static bool i2c_slave_match(I2CSlave *candidate, uint8_t address, bool broadcast,
                            I2CNodeList *current_devs)
{
    if (candidate->address != address && !broadcast) {
        return false;
    }
    I2CNode *node = new I2CNode{};
    node->elt = candidate;
    ZLIST_INSERT_HEAD(current_devs, node, next);
    return true;
}

static const Property i2c_props[] = {
    DEFINE_PROP_UINT8("address", I2CSlave, address, 0),
};

static void i2c_slave_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    I2CSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    set_bit(DEVICE_CATEGORY_MISC, k->categories);
    k->bus_type = TYPE_I2C_BUS;
    device_class_set_props(k, i2c_props);
    sc->match_and_add = i2c_slave_match;
}

static void i2c_slave_register_types(void)
{
    static const TypeInfo i2c_bus_info = {
        .name = TYPE_I2C_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(I2CBus),
        .instance_init = i2c_bus_init,
    };
    static const TypeInfo i2c_slave_type_info = {
        .name = TYPE_I2C_SLAVE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(I2CSlave),
        .abstract = true,
        .class_size = sizeof(I2CSlaveClass),
        .class_init = i2c_slave_class_init,
    };
    type_register_static(&i2c_bus_info);
    type_register_static(&i2c_slave_type_info);
}

type_init(i2c_slave_register_types)
