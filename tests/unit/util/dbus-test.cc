// The queued-owners query against a private bus daemon.
#include "util/osdep.h"
#include "util/dbus.h"
#include "util/error.h"

#include <gtest/gtest.h>

namespace {

// A private session bus for one test; skipped when no daemon is installed.
class DBusQueryTest : public testing::Test {
protected:
    // GTEST_SKIP and a failed ASSERT both return from here at once, so bus_ or conn_ can stay
    // null. GoogleTest still calls TearDown after either, which is why that method tests both
    // pointers.
    void SetUp() override
    {
        g_autofree char *daemon = g_find_program_in_path("dbus-daemon");
        if (!daemon) {
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        g_autoptr(GError) err = nullptr;
        // The message-bus flag makes GDBus register with the daemon, which assigns the unique name
        // that OwnedNameListsTheOwner compares against. The connection is private to the fixture,
        // so closing it in one test leaves the others alone.
        conn_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        ASSERT_NE(conn_, nullptr) << err->message;
    }
    void TearDown() override
    {
        // ClosedConnectionFails has already closed the connection, so this second close may fail;
        // its error is ignored by passing null. The client goes before the daemon is brought down.
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        if (bus_) {
            g_test_dbus_down(bus_);
            g_object_unref(bus_);
        }
    }

    // Requests NAME for the test's connection, queued behind any owner.
    void own(const char *name)
    {
        // Flags of 0 ask for neither replacement nor refusal to queue. The check covers the call
        // itself, not the result code inside the reply.
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        ASSERT_NE(r, nullptr);
    }

    GTestDBus *bus_ = nullptr;
    GDBusConnection *conn_ = nullptr;
};

} // namespace

TEST_F(DBusQueryTest, NameWithoutOwnerGivesAnEmptyList)
{
    // With error_abort a failed query ends the process, so the checks below see successful
    // results. No owner is not a failure: it gives an allocated list holding just the terminating
    // null.
    char **owners = zuvo_dbus_get_queued_owners(conn_, "org.zuvo.VMState1", &error_abort);
    ASSERT_NE(owners, nullptr);
    EXPECT_EQ(owners[0], nullptr);
    g_strfreev(owners);
}

TEST_F(DBusQueryTest, OwnedNameListsTheOwner)
{
    own("org.zuvo.VMState1");
    char **owners = zuvo_dbus_get_queued_owners(conn_, "org.zuvo.VMState1", &error_abort);
    ASSERT_NE(owners, nullptr);
    ASSERT_NE(owners[0], nullptr);
    EXPECT_STREQ(owners[0], g_dbus_connection_get_unique_name(conn_));
    EXPECT_EQ(owners[1], nullptr);
    g_strfreev(owners);
}

TEST_F(DBusQueryTest, ClosedConnectionFails)
{
    // Closing does not drop the reference, so conn_ stays a valid object to pass to the query and
    // for TearDown to release.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(zuvo_dbus_get_queued_owners(conn_, "org.zuvo.VMState1", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(g_str_has_prefix(error_get_pretty(err), "Failed to create DBus proxy: "))
        << error_get_pretty(err);
    error_free(err);
}
