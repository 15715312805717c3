// The descriptor store: set ids and their reuse, removal texts, listing
// order, the named descriptors of a monitor (refused names, replacement,
// closing, and closing at finalisation), number parameters, and the socket
// import's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "monitor/monitor-internal.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "zapi/zapi-commands-misc.h"
#include "zapi/zapi-commands-misc-host.h"
#include "zom/zom-test-util.h"

namespace
{

#define TYPE_MONITOR_FDS_TEST "monitor-test-fds"

void fds_class_init(ObjectClass *, const void *) {}

class MonitorFdsTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        static const TypeInfo info = {
            .name = TYPE_MONITOR_FDS_TEST,
            .parent = TYPE_MONITOR,
            .instance_size = sizeof(Monitor),
            .class_init = fds_class_init,
        };
        zom_test_init();
        zom_test_register_static_once(&info);
        mon = MONITOR(object_new(TYPE_MONITOR_FDS_TEST));
        // zmp_getfd and zmp_closefd take no monitor argument, so they act on the current one; this
        // makes it mon.
        monitor_set_cur(zuvo_coroutine_self(), mon);
    }
    void TearDown() override
    {
        // Cleared before the unref so that the current monitor never points at a freed object.
        monitor_set_cur(zuvo_coroutine_self(), nullptr);
        object_unref(OBJECT(mon));
    }
    static int new_fd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
    // Tests the number, not the file behind it. Once a descriptor is closed, the next open may get
    // the same number, so this has to be asked before new_fd is called again.
    static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
    // Copies the text before freeing the error that owns it, then resets the pointer so that the
    // same variable can serve the next call. An unset error gives "", which fails a comparison
    // with any expected message.
    static std::string take(Error **err)
    {
        std::string s = *err ? error_get_pretty(*err) : "";
        error_free(*err);
        *err = nullptr;
        return s;
    }

    Monitor *mon = nullptr;
};

TEST_F(MonitorFdsTest, SetIdsListingAndRemoval)
{
    int fds[4];
    for (int i = 0; i < 3; i++) {
        fds[i] = new_fd();
        AddfdInfo *info = monitor_fdset_add_fd(fds[i], false, 0, nullptr, &error_abort);
        EXPECT_EQ(info->fdset_id, i);
        zapi_free_AddfdInfo(info);
    }
    // Without a descriptor number the whole set goes, and its descriptors are closed.
    zmp_remove_fd(1, false, 0, &error_abort);
    EXPECT_FALSE(is_open(fds[1]));
    fds[3] = new_fd();
    AddfdInfo *info = monitor_fdset_add_fd(fds[3], false, 0, "again", &error_abort);
    // Sets 0 and 2 remain, so the lowest free id is 1 and not 3.
    EXPECT_EQ(info->fdset_id, 1);
    zapi_free_AddfdInfo(info);

    Error *err = nullptr;
    EXPECT_EQ(monitor_fdset_add_fd(new_fd(), true, -1, nullptr, &err), nullptr);
    EXPECT_EQ(take(&err), "Parameter 'fdset-id' expects a non-negative value");
    int five_a = new_fd(), five_b = new_fd();
    zapi_free_AddfdInfo(monitor_fdset_add_fd(five_a, true, 5, "a", &error_abort));
    zapi_free_AddfdInfo(monitor_fdset_add_fd(five_b, true, 5, "b", &error_abort));

    FdsetInfoList *list = zmp_query_fdsets(&error_abort);
    // Builds one word per set from the opaque texts, with "-" where there is none: set 5 holding
    // "a" and "b" becomes "5:ab ".
    std::string shown;
    for (FdsetInfoList *l = list; l; l = l->next) {
        shown += std::to_string(l->value->fdset_id) + ":";
        for (FdsetFdInfoList *f = l->value->fds; f; f = f->next) {
            shown += f->value->opaque ? f->value->opaque : "-";
        }
        shown += " ";
    }
    zapi_free_FdsetInfoList(list);
    // Highest set first, each oldest descriptor first.
    EXPECT_EQ(shown, "5:ab 2:- 1:again 0:- ");

    // Set 5 exists but lacks this descriptor, so the message names both; for the missing set 9 no
    // descriptor was given, and only the set is named.
    zmp_remove_fd(5, true, 12345, &err);
    EXPECT_EQ(take(&err), "File descriptor named 'fdset-id:5, fd:12345' not found");
    zmp_remove_fd(9, false, 0, &err);
    EXPECT_EQ(take(&err), "File descriptor named 'fdset-id:9' not found");
    zmp_remove_fd(5, true, five_a, &error_abort);
    EXPECT_FALSE(is_open(five_a));
    EXPECT_TRUE(is_open(five_b));
    // The sets belong to no particular monitor, so TearDown would not remove them. Set 5 is still
    // present here because five_b remained in it.
    for (int id : {0, 1, 2, 5}) {
        zmp_remove_fd(id, false, 0, &error_abort);
    }
    EXPECT_FALSE(is_open(five_b));
    EXPECT_EQ(zmp_query_fdsets(&error_abort), nullptr);

    zmp_add_fd(false, 0, nullptr, &err);
    EXPECT_EQ(take(&err), "No file descriptor supplied via SCM_RIGHTS");
    zmp_getfd("g", &err);
    EXPECT_EQ(take(&err), "No file descriptor supplied via SCM_RIGHTS");
    EXPECT_EQ(monitor_get_fd(mon, "g", &err), -1);
    EXPECT_EQ(take(&err), "File descriptor named 'g' has not been found");
    EXPECT_EQ(monitor_fdset_dup_fd_add(0, 0, &err), -ENOENT);
    EXPECT_EQ(take(&err), "Platform does not support fd passing (fdset)");
}

TEST_F(MonitorFdsTest, NamedDescriptors)
{
    Error *err = nullptr;
    int digit = new_fd();
    // The call takes over the descriptor even when it refuses the name, so the caller must not
    // close it afterwards.
    monitor_add_fd(mon, digit, "1abc", &err);
    EXPECT_EQ(take(&err), "Parameter 'fdname' expects a name not starting with a digit");
    EXPECT_FALSE(is_open(digit));

    int first = new_fd(), second = new_fd();
    monitor_add_fd(mon, first, "x", &error_abort);
    monitor_add_fd(mon, second, "x", &error_abort);
    // The name now holds the new descriptor; the old one is closed.
    EXPECT_FALSE(is_open(first));
    // Fetching a descriptor also removes its name and hands ownership to the caller. That is why
    // the second lookup fails and the test closes the descriptor itself.
    EXPECT_EQ(monitor_get_fd(mon, "x", &error_abort), second);
    EXPECT_EQ(monitor_get_fd(mon, "x", &err), -1);
    EXPECT_EQ(take(&err), "File descriptor named 'x' has not been found");
    close(second);

    int closing = new_fd();
    monitor_add_fd(mon, closing, "c", &error_abort);
    zmp_closefd("c", &error_abort);
    EXPECT_FALSE(is_open(closing));
    zmp_closefd("c", &err);
    EXPECT_EQ(take(&err), "File descriptor named 'c' not found");

    EXPECT_EQ(monitor_fd_param(mon, "7", &error_abort), 7);
    // A leading digit means the text is parsed as a number and not looked up as a name, which is
    // why stored names may not start with one. With no monitor there are no names to search, so
    // even "name" is treated as a number.
    EXPECT_EQ(monitor_fd_param(mon, "7x", &err), -1);
    EXPECT_EQ(take(&err), "Invalid file descriptor number '7x'");
    EXPECT_EQ(monitor_fd_param(nullptr, "name", &err), -1);
    EXPECT_EQ(take(&err), "Invalid file descriptor number 'name'");

    // Descriptors a monitor still holds are closed with it.
    Monitor *other = MONITOR(object_new(TYPE_MONITOR_FDS_TEST));
    int held = new_fd();
    monitor_add_fd(other, held, "held", &error_abort);
    // This drops the only reference, so finalisation runs before the check that follows.
    object_unref(OBJECT(other));
    EXPECT_FALSE(is_open(held));
}

TEST_F(MonitorFdsTest, SocketImportChecks)
{
    Error *err = nullptr;
    // One byte less than the 628 used further down: this size is refused as an invalid value,
    // while 628 gets as far as the import itself.
    std::string short_info(627, 'q');
    g_autofree char *b64_short =
        g_base64_encode(reinterpret_cast<const guchar *>(short_info.data()), short_info.size());
    zmp_get_win32_socket(b64_short, "s", &err);
    EXPECT_EQ(take(&err), "Invalid WSAPROTOCOL_INFOW value");

    zmp_get_win32_socket("@@not base64", "s", &err);
    // The wording comes from the base64 decoding, so the test only requires that some error is
    // reported.
    EXPECT_NE(take(&err), "");

    std::string info(628, 'q');
    g_autofree char *b64 =
        g_base64_encode(reinterpret_cast<const guchar *>(info.data()), info.size());
    zmp_get_win32_socket(b64, "s", &err);
    EXPECT_EQ(take(&err), "Couldn't import socket: The request is not supported.");
    // A failed import must not leave the name "s" behind.
    EXPECT_EQ(monitor_get_fd(mon, "s", &err), -1);
    error_free(err);
}

} // namespace
