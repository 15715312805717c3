// Shared set-up of the device-core tests: the test types, the machine
// containers, and helpers that create test devices on test buses.
#pragma once

#include "util/osdep.h"
#include "test-devtypes.h"
#include "hw/core/sysbus.h"
#include "util/error.h"

#include <gtest/gtest.h>

class ZdevTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        test_devtypes_machine();
        test_devtypes_log().clear();
    }

    // A realized bus-less test device that provides a bus of TYPE.
    static BusState *new_bus(const char *type = TYPE_TEST_BUS, const char *name = nullptr)
    {
        DeviceState *host = zdev_new(TYPE_TEST_BUSLESS_DEV);
        BusState *bus = zbus_new(type, host, name);
        EXPECT_TRUE(zdev_realize(host, nullptr, &error_abort));
        object_unref(OBJECT(host));
        return bus;
    }

    static TestDev *new_dev(const char *id = nullptr, const char *type = TYPE_TEST_DEV)
    {
        DeviceState *dev = zdev_new(type);
        dev->id = g_strdup(id);
        return TEST_DEV(dev);
    }

    // The message, freeing the error and clearing the pointer for reuse.
    static std::string error_text(Error *&err)
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        err = nullptr;
        return s;
    }

    // One row of a property table: VALUE is refused with ERROR, or (ERROR
    // null) accepted and read back as PRINTED.  Each row gets a new device.
    struct PropCase {
        const char *prop, *value;
        const char *error;
        const char *printed;
    };
    static void check_prop_cases(const char *type, const std::vector<PropCase> &cases)
    {
        for (const PropCase &c : cases) {
            SCOPED_TRACE(std::string(c.prop) + "=" + c.value);
            DeviceState *dev = zdev_new(type);
            Error *err = nullptr;
            bool ok = object_property_parse(OBJECT(dev), c.prop, c.value, &err);
            if (c.error) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(error_text(err), c.error);
            } else {
                EXPECT_TRUE(ok) << error_text(err);
                g_autofree char *s = object_property_print(OBJECT(dev), c.prop, false, nullptr);
                EXPECT_STREQ(s, c.printed);
            }
            object_unref(OBJECT(dev));
        }
    }

    static std::vector<std::string> log_take()
    {
        std::vector<std::string> l = test_devtypes_log();
        test_devtypes_log().clear();
        return l;
    }
};
