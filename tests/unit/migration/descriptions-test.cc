// Every device class's state description in the program passes the
// description check that registration runs under the test accelerator.
#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

TEST(DescriptionsTest, EveryDeviceDescriptionIsWellFormed)
{
    zuvo_test_stream_types();
    GSList *classes = object_class_get_list(TYPE_DEVICE, false);
    int checked = 0;
    std::string broken;
    for (GSList *l = classes; l; l = l->next) {
        auto *dc = DEVICE_CLASS(static_cast<ObjectClass *>(l->data));
        if (!dc->vmsd) {
            continue;
        }
        checked++;
        // A broken description aborts: check each in a child to name them all.
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            vmstate_check(dc->vmsd);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            broken += std::string(object_class_get_name(OBJECT_CLASS(dc))) + " ";
        }
    }
    g_slist_free(classes);
    EXPECT_GT(checked, 10);
    EXPECT_EQ(broken, "");
}
