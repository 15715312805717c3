// USB buses and ports: claiming and releasing, speed negotiation, bus
// numbers, companions, the views, "attached", and the saved device state.
#include "usb-fixture.h"
#include "hw/core/zdev-properties.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "zapi/zapi-types-common.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::HasSubstr;

namespace
{
// Gives the text on success and "error: " plus the message on failure, so a test can compare one
// string either way. A null result is taken to mean that err is set.
std::string query_usb()
{
    Error *err = nullptr;
    HumanReadableText *t = zmp_x_query_usb(&err);
    if (!t) {
        // The message belongs to err, so it is copied into s before error_free releases it.
        std::string s = std::string("error: ") + error_get_pretty(err);
        error_free(err);
        return s;
    }
    // Copied for the same reason: the text goes away with t.
    std::string s = t->human_readable_text;
    zapi_free_HumanReadableText(t);
    return s;
}
} // namespace

TEST_F(UsbTest, NamedPortMustBeFreeAndKnown)
{
    // One mask for each port, numbered from 1 in paths but from 0 in ports[], so path "2" is
    // ports[1].
    host = test_usb_host_new({3, 3});
    ASSERT_NE(test_usb_dev_new(host, TYPE_TEST_USB_FULL, "2", &error_abort), nullptr);
    EXPECT_STREQ(host->ports[1].dev->product_desc, "ZUVO test device");
    // "2" is already taken, "7" does not exist and "1.1" would need a hub on port 1. All three get
    // the same message, which is why it ends in a question mark.
    for (const char *path : {"2", "7", "1.1"}) {
        SCOPED_TRACE(path);
        Error *err = nullptr;
        EXPECT_EQ(test_usb_dev_new(host, TYPE_TEST_USB_FULL, path, &err), nullptr);
        EXPECT_EQ(error_text(err), std::string("usb port ") + path + " (bus " +
                                       host->bus.zbus.name + ") not found (in use?)");
    }
    // The refused devices left the free port alone.
    EXPECT_EQ(host->bus.nfree, 1);
    // Only the first device counts as used. The three refused ones must not move a port between
    // the free and used counts, or the "1" below could not be claimed.
    EXPECT_EQ(host->bus.nused, 1);
    ASSERT_NE(test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort), nullptr);
    test_usb_host_free(host);
}

TEST_F(UsbTest, SpeedNegotiation)
{
    // Port 1 offers low and full, port 2 every speed up to super, and port 3 (mask 3) low and full
    // again. The high-speed device further down therefore shares no speed with port 3.
    host = test_usb_host_new({USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL, 0xf, 3});
    TestUSBDev *full = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort);
    EXPECT_EQ(full->parent_obj.speed, USB_SPEED_FULL);
    EXPECT_EQ(full->parent_obj.state, USB_STATE_ATTACHED);
    EXPECT_TRUE(full->parent_obj.attached);
    // The fastest common speed wins.
    TestUSBDev *super = test_usb_dev_new(host, TYPE_TEST_USB_SUPER, "2", &error_abort);
    EXPECT_EQ(super->parent_obj.speed, USB_SPEED_SUPER);
    // The device pointer follows the negotiated speed, so a super-speed attach shows the table
    // with 0x0300.
    EXPECT_EQ(super->parent_obj.device->bcdUSB, 0x0300);

    Error *err = nullptr;
    // The port's mask 3 has bits 0 and 1 set, while high speed is bit 2, so 3 & 4 is 0 and realize
    // has to fail.
    EXPECT_EQ(test_usb_dev_new(host, TYPE_TEST_USB_HIGH, "3", &err), nullptr);
    EXPECT_EQ(error_text(err),
              std::string("Warning: speed mismatch trying to attach usb device \"ZUVO test "
                          "device\" (high speed) to bus \"") +
                  host->bus.zbus.name + "\", port \"3\" (full speed)");
    // A failed realize leaves no port claimed.
    EXPECT_EQ(host->ports[2].dev, nullptr);
    // Ports 1 and 2 are still held by the devices above, so the one free port is port 3, given
    // back after the failure.
    EXPECT_EQ(host->bus.nfree, 1);
    // There is no "attach 3": the speed check comes before the port's attach callback.
    EXPECT_THAT(test_usb_log(), ElementsAre("attach 1", "attach 2"));
    test_usb_host_free(host);
}

TEST_F(UsbTest, SpeedMaskText)
{
    struct {
        unsigned mask;
        const char *text;
    } cases[] = {
        {0, "unknown"},   {1, "unknown"}, {2, "full"},         {3, "full"},
        {6, "full+high"}, {8, "super"},   {0xc, "high+super"}, {0xf, "full+high+super"},
    };
    // Bit 1 is full, bit 2 high and bit 3 super, so 6 = 2 + 4 reads "full+high". Bit 0 has no name
    // of its own: mask 1 gives "unknown" just like 0, and 3 reads the same as 2.
    for (const auto &c : cases) {
        // The longest text, "full+high+super", takes 15 characters and a terminator.
        char buf[32];
        usb_mask_to_str(buf, sizeof(buf), c.mask);
        EXPECT_STREQ(buf, c.text) << c.mask;
    }
}

TEST_F(UsbTest, BusNumbersAreNeverReused)
{
    TestUSBHost *a = test_usb_host_new({3});
    TestUSBHost *b = test_usb_host_new({3});
    int na = a->bus.busnr, nb = b->bus.busnr;
    // Compared with na and not with a fixed number, as buses made earlier in the same process have
    // already used some.
    EXPECT_EQ(nb, na + 1);
    EXPECT_EQ(usb_bus_find(na), &a->bus);
    test_usb_host_free(b);
    EXPECT_EQ(usb_bus_find(nb), nullptr);
    TestUSBHost *c = test_usb_host_new({3});
    // With na = 4 and nb = 5, the new bus gets 6 although 5 was freed just before. A number that
    // once named a bus cannot come to mean another one.
    EXPECT_EQ(c->bus.busnr, nb + 1);
    test_usb_host_free(a);
    test_usb_host_free(c);
}

TEST_F(UsbTest, QueryUsb)
{
    host = test_usb_host_new({3, 3, 3});
    // A controller without devices: empty text, not an error.
    EXPECT_EQ(query_usb(), "");
    TestUSBDev *d2 = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "2", &error_abort);
    // Built by hand to set an id before realize. No port is named, so the bus picks the first free
    // one.
    DeviceState *named = zdev_new(TYPE_TEST_USB_FULL);
    named->id = g_strdup("kbd0");
    ASSERT_TRUE(zdev_realize_and_unref(named, &host->bus.zbus, &error_abort));
    // A reset puts the address back to 0, so the 5 has to be written after it. The second device
    // is left alone and is listed with address 0.
    test_usb_dev_reset(d2);
    d2->parent_obj.addr = 5;
    // The listing prints bus number, dot, address. The bus number is read here because it depends
    // on how many buses were made before.
    int n = host->bus.busnr;
    // Claim order: port 2 first, then the first free port, 1.
    EXPECT_EQ(query_usb(), "  Device " + std::to_string(n) +
                               ".5, Port 2, Speed 12 Mb/s, Product ZUVO test device\n"
                               "  Device " +
                               std::to_string(n) +
                               ".0, Port 1, Speed 12 Mb/s, Product ZUVO test device, ID: kbd0\n");
    test_usb_host_free(host);
}

TEST_F(UsbTest, PathsAndMonitorLine)
{
    host = test_usb_host_new({3, 3});
    TestUSBDev *d = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "2", &error_abort);
    DeviceState *zd = DEVICE(d);
    // The controller has no path of its own: only the port path.
    g_autofree char *path = usb_get_dev_path(zd);
    EXPECT_STREQ(path, "2");
    // The firmware path names the device by type and adds "@" and the port number.
    g_autofree char *fw = usb_get_fw_dev_path(zd);
    EXPECT_STREQ(fw, TYPE_TEST_USB_FULL "@2");
    // A port behind hubs: one "hub@" per level, numbers in hexadecimal.
    USBPort *port = d->parent_obj.port;
    // A bare upstream port with just a path and a hub count filled in. "1.12" means port 12 of the
    // hub on root port 1, which is one hub deep, hence hubcount 1.
    USBPort up = {};
    snprintf(up.path, sizeof(up.path), "%s", "1.12");
    up.hubcount = 1;
    // Writes the new location into the device's real port: the upstream path, a dot and 11, with
    // one more hub than upstream. The device sees it at once, since its paths are built from the
    // port on each call.
    usb_port_location(port, &up, 11);
    EXPECT_STREQ(port->path, "1.12.11");
    EXPECT_EQ(port->hubcount, 2);
    g_autofree char *deep = usb_get_fw_dev_path(zd);
    // Each number but the last becomes a hub: 1 gives "hub@1", 12 gives "hub@c", and the final 11
    // is the device's own "@b".
    EXPECT_STREQ(deep, "hub@1/hub@c/" TYPE_TEST_USB_FULL "@b");
    // With no upstream port this is a root port: the path is the number alone and the hub count 0.
    // It also puts the port back as it was before the host is freed.
    usb_port_location(port, nullptr, 2);
    EXPECT_STREQ(port->path, "2");
    EXPECT_EQ(port->hubcount, 0);
    test_usb_host_free(host);
}

TEST_F(UsbTest, PortPathThatDoesNotFitStops)
{
    USBPort up = {}, down = {};
    // These 13 characters and ".10" make 16, which no longer fits the path field together with its
    // terminator.
    snprintf(up.path, sizeof(up.path), "%s", "1.2.3.4.5.6.7");
    // The call runs in a child process, so the assertion ends that child and not the test program.
    // The pattern is a regular expression, hence the escaped parentheses around int.
    EXPECT_DEATH(usb_port_location(&down, &up, 10), "l < \\(int\\)sizeof");
}

TEST_F(UsbTest, LastFreePortGetsAHub)
{
    host = test_usb_host_new({3, 3});
    // A null path asks for any free port. This device takes port 1, which leaves a single free one
    // for the next call.
    ASSERT_NE(test_usb_dev_new(host, TYPE_TEST_USB_FULL, nullptr, &error_abort), nullptr);
    // Using the last root port directly would leave no way to attach more, so a hub is put there
    // first and the device goes behind it.
    TestUSBDev *second = test_usb_dev_new(host, TYPE_TEST_USB_FULL, nullptr, &error_abort);
    ASSERT_NE(second, nullptr);
    // The hub took root port 2; the device its first port.
    ASSERT_NE(host->ports[1].dev, nullptr);
    EXPECT_STREQ(object_get_typename(OBJECT(host->ports[1].dev)), "usb-hub");
    // "2.1" reads as port 1 of the hub on root port 2, and the one dot matches the hub count of 1.
    EXPECT_STREQ(second->parent_obj.port->path, "2.1");
    EXPECT_EQ(second->parent_obj.port->hubcount, 1);
    // Eight hub ports, one of them used.
    EXPECT_EQ(host->bus.nfree, 7);
    test_usb_host_free(host);
}

TEST_F(UsbTest, NoFreePortLeft)
{
    // An empty mask list makes a host without ports. No hub can help here, since the hub would
    // itself need a port.
    host = test_usb_host_new({});
    Error *err = nullptr;
    EXPECT_EQ(test_usb_dev_new(host, TYPE_TEST_USB_FULL, nullptr, &err), nullptr);
    EXPECT_EQ(error_text(err),
              "tried to attach usb device ZUVO test device to a bus with no free ports");
    test_usb_host_free(host);
}

TEST_F(UsbTest, Companions)
{
    TestUSBHost *plain = test_usb_host_new({3});
    // The second argument makes this bus accept companions; plain is created without it and is
    // refused below.
    TestUSBHost *master = test_usb_host_new({0xf, 0xf}, true);
    USBPort a = {}, b = {};
    USBPort *ports[] = {&a, &b};
    // No device is attached to these ports, so empty callbacks are enough.
    static const USBPortOps ops = {};
    Error *err = nullptr;
    EXPECT_FALSE(usb_register_companion("nowhere.0", ports, 2, 0, nullptr, &ops, 3, &err));
    EXPECT_EQ(error_text(err), "USB bus 'nowhere.0' not found");
    // The bus exists this time, so the lookup succeeds and the refusal comes from the check for
    // companion support, with a message of its own.
    EXPECT_FALSE(usb_register_companion(plain->bus.zbus.name, ports, 2, 0, nullptr, &ops, 3, &err));
    EXPECT_EQ(error_text(err), std::string("Can't use USB bus '") + plain->bus.zbus.name +
                                   "' as masterbus, it doesn't support companion controllers");
    // Two ports, starting at port 4 of the master, with &a as the opaque pointer and speed mask 3.
    EXPECT_TRUE(usb_register_companion(master->bus.zbus.name, ports, 2, 4, &a, &ops, 3, &err));
    // Path and index come from the place in the ports array: b is element 1, so its index is 1 and
    // its path "2". The first port, 4, has no part in this and only reaches the master's callback,
    // logged as "companion 2 4".
    EXPECT_STREQ(b.path, "2");
    EXPECT_EQ(b.index, 1);
    EXPECT_EQ(b.speedmask, 3);
    EXPECT_EQ(b.opaque, &a);
    EXPECT_THAT(test_usb_log(), ElementsAre("companion 2 4"));
    test_usb_host_free(plain);
    test_usb_host_free(master);
}

TEST_F(UsbTest, AttachedProperty)
{
    host = test_usb_host_new({3, 3});
    TestUSBDev *fixed = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort);
    TestUSBDev *settable = test_usb_dev_new(host, TYPE_TEST_USB_ATTACHABLE, "2", &error_abort);
    Error *err = nullptr;
    // This type does not allow the write, so the call fails with an error and the device stays
    // attached.
    EXPECT_FALSE(object_property_set_bool(OBJECT(fixed), "attached", false, &err));
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_TRUE(fixed->parent_obj.attached);

    // Creating the two devices logged their attaches. Clearing the log leaves just the effect of
    // the property writes.
    test_usb_log().clear();
    // Writing the current value does nothing.
    EXPECT_TRUE(object_property_set_bool(OBJECT(settable), "attached", true, &error_abort));
    EXPECT_TRUE(object_property_set_bool(OBJECT(settable), "attached", false, &error_abort));
    EXPECT_FALSE(object_property_get_bool(OBJECT(settable), "attached", &error_abort));
    EXPECT_EQ(settable->parent_obj.state, USB_STATE_NOTATTACHED);
    // A detached device keeps its port.
    EXPECT_EQ(host->ports[1].dev, &settable->parent_obj);
    EXPECT_TRUE(object_property_set_bool(OBJECT(settable), "attached", true, &error_abort));
    EXPECT_EQ(settable->parent_obj.state, USB_STATE_ATTACHED);
    // Three writes but two entries, since the first one changed nothing.
    EXPECT_THAT(test_usb_log(), ElementsAre("detach 2", "attach 2"));
    test_usb_host_free(host);
}

TEST_F(UsbTest, PortResetAndFindDevice)
{
    host = test_usb_host_new({3});
    TestUSBDev *d = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort);
    USBDevice *u = &d->parent_obj;
    // Attached but not reset: no packets, no address match.
    EXPECT_EQ(usb_find_device(&host->ports[0], 0), nullptr);
    // Non-zero values, so that the checks after the reset show both being cleared.
    u->addr = 9;
    u->remote_wakeup = 1;
    test_usb_dev_reset(d);
    EXPECT_EQ(u->state, USB_STATE_DEFAULT);
    EXPECT_EQ(u->addr, 0);
    EXPECT_EQ(u->remote_wakeup, 0);
    EXPECT_EQ(usb_find_device(&host->ports[0], 0), u);
    EXPECT_EQ(usb_find_device(&host->ports[0], 1), nullptr);
    // The first entry comes from creating the device. The reset is the pair after it: the port is
    // detached and attached again.
    EXPECT_THAT(test_usb_log(), ElementsAre("attach 1", "detach 1", "attach 1"));
    test_usb_host_free(host);
}

TEST_F(UsbTest, WakeupOnlyOnceTheMachineIsReady)
{
    USBDevice *u = ready_dev();
    // Set directly here; in the guest's hands it is the SET_FEATURE request that turns it on.
    u->remote_wakeup = 1;
    test_usb_log().clear();
    // Remote wakeup is enabled, yet the call is dropped because the machine has not reached its
    // ready phase.
    usb_wakeup(&u->ep_in[0], 0);
    EXPECT_TRUE(test_usb_log().empty());
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
          PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
        // Phases are taken in order, and one that is already reached is skipped. The phase belongs
        // to the whole process, not to this host, and the test does not turn it back.
        if (!phase_check(p)) {
            phase_advance(p);
        }
    }
    usb_wakeup(&u->ep_in[0], 0);
    EXPECT_THAT(test_usb_log(), ElementsAre("wakeup 1"));
    u->remote_wakeup = 0;
    // The machine is ready now, so only the cleared remote_wakeup can hold this call back. The log
    // still has its single entry.
    usb_wakeup(&u->ep_in[0], 0);
    EXPECT_EQ(test_usb_log().size(), 1u);
    test_usb_host_free(host);
}

// A capture file that cannot be created fails realize with its error, and
// nothing is left claimed or attached.
TEST_F(UsbTest, PcapThatCannotBeCreatedFailsRealize)
{
    host = test_usb_host_new({3});
    // Built by hand, because the capture file name has to be set before realize.
    DeviceState *d = zdev_new(TYPE_TEST_USB_FULL);
    zdev_prop_set_string(d, "port", "1");
    zdev_prop_set_string(d, "pcap", "no-such-dir/capture.pcap");
    // zdev_realize_and_unref drops the caller's reference even when it fails. Without this extra
    // one, d could be gone before the cleanup below.
    object_ref(OBJECT(d));
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(d, &host->bus.zbus, &err));
    EXPECT_EQ(error_text(err),
              "Could not create 'no-such-dir/capture.pcap': No such file or directory");
    // Takes the failed device out of its parent first, then gives back the reference taken above.
    object_unparent(OBJECT(d));
    object_unref(OBJECT(d));
    EXPECT_EQ(host->bus.nfree, 1);
    // The port was attached before the file was opened, so the failure has to undo it. Hence a
    // detach and not an empty log.
    EXPECT_THAT(test_usb_log(), ElementsAre("attach 1", "detach 1"));
    test_usb_host_free(host);
}

// The saved "USBDevice" record: addr, state, remote_wakeup, setup_state,
// setup_len, setup_index (32-bit big-endian each after the byte) and the
// eight setup bytes.
static std::vector<uint8_t> device_record(uint8_t addr, int32_t state, int32_t setup_state,
                                          int32_t setup_len, int32_t setup_index)
{
    std::vector<uint8_t> b = {addr};
    // remote_wakeup is fixed at 1, as no case varies it.
    for (int32_t v : {state, 1, setup_state, setup_len, setup_index}) {
        for (int s = 24; s >= 0; s -= 8) {
            // The cast to unsigned comes before the shift, so negative values give plain bytes: -1
            // becomes ff ff ff ff and 4097 becomes 00 00 10 01, high byte first.
            b.push_back((uint8_t)((uint32_t)v >> s));
        }
    }
    // Distinct values, a0 to a7, so a loaded byte shows which position it came from.
    for (int i = 0; i < 8; i++) {
        b.push_back((uint8_t)(0xa0 + i));
    }
    return b;
}

TEST_F(UsbTest, SavedStateRoundTripAndChecks)
{
    USBDevice *u = ready_dev();
    u->addr = 7;
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, &vmstate_usb_device, u, nullptr, &error_abort); });
    // One address byte, five 32-bit fields and eight setup bytes: 29 in all.
    EXPECT_EQ(saved.size(), 1u + 5 * 4 + 8);

    // The accepted records touch the limits: length and index both 4096, and setup state 4. The
    // refused ones step just over them. The last case has an index below its length, -8 against
    // -4, so comparing the two with each other is not enough and negative values must be refused
    // as well.
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"default state", device_record(3, 3, 0, 0, 0), true},
        {"attached, data stage", device_record(3, 1, 2, 4096, 4096), true},
        {"detached", device_record(0, 0, 4, 10, 3), true},
        {"state 2", device_record(3, 2, 0, 0, 0), false},
        {"state -1", device_record(3, -1, 0, 0, 0), false},
        {"setup state 5", device_record(3, 3, 5, 0, 0), false},
        {"setup state -1", device_record(3, 3, -1, 0, 0), false},
        {"length 4097", device_record(3, 3, 2, 4097, 0), false},
        {"index above length", device_record(3, 3, 2, 8, 9), false},
        {"negative index", device_record(3, 3, 2, 8, -1), false},
        {"negative length", device_record(3, 3, 2, -4, -8), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each load, so a true value afterwards can only come from the load itself.
        u->attached = false;
        ZUVOFile *f = zuvo_test_input(c.bytes);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_usb_device, u, 1, &err);
        zuvo_fclose(f);
        EXPECT_EQ(ret == 0, c.ok) << (err ? error_get_pretty(err) : "");
        error_free(err);
        if (c.ok) {
            // The record has no field for attached; loading derives it from the state. Byte 0 is
            // the address and bytes 1 to 4 the state, so byte 4 is its low byte: 3 and 1 mean
            // attached, 0 detached.
            EXPECT_EQ(u->attached, c.bytes[4] != 0);
            EXPECT_EQ(u->setup_buf[7], 0xa7);
        }
    }
    test_usb_host_free(host);
}
