// "rng-egd" on a real character device: it attaches as the device's front
// end, asks in EGD commands of at most 255 bytes, and fills its requests
// from what the device delivers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chardev-test-util.h"
#include "backends/rng.h"
#include "chardev/char-ringbuf.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object_interfaces.h"

namespace
{

std::vector<std::vector<uint8_t>> received;

void receive(void *, const void *data, size_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    received.emplace_back(p, p + size);
}

class RngEgdTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_register();
        received.clear();
    }
    void TearDown() override { zuvo_opts_reset(&zuvo_chardev_opts); }
};

TEST_F(RngEgdTest, AsksAndIsAnsweredThroughTheDevice)
{
    Chardev *chr = zuvo_chr_new("egd", "chardev:none", nullptr);
    EXPECT_EQ(chr, nullptr);
    chr = chardev_test_create("ringbuf,id=egd", &error_abort);
    ASSERT_NE(chr, nullptr);

    ASSERT_TRUE(user_creatable_add_from_str("rng-egd,id=r,chardev=egd", &error_abort));
    Object *obj = object_resolve_path_component(object_get_objects_root(), "r");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(chr->fe, &RNG_EGD(obj)->chr);
    g_autofree char *label = object_property_get_str(obj, "chardev", &error_abort);
    EXPECT_STREQ(label, "egd");

    // A second user of the device is refused.
    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_add_from_str("rng-egd,id=r2,chardev=egd", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "chardev 'egd' is already in use");
    error_free(err);

    rng_backend_request_entropy(RNG_BACKEND(obj), 600, receive, nullptr);
    uint8_t sent[16];
    ASSERT_EQ(ringbuf_chr_read(chr, sent, sizeof(sent)), 6);
    EXPECT_EQ(std::vector<uint8_t>(sent, sent + 6),
              (std::vector<uint8_t>{0x02, 0xFF, 0x02, 0xFF, 0x02, 90}));

    EXPECT_EQ(zuvo_chr_be_can_write(chr), 600);
    std::vector<uint8_t> answer(600);
    for (size_t i = 0; i < answer.size(); i++) {
        answer[i] = (uint8_t)i;
    }
    zuvo_chr_be_write(chr, answer.data(), 400);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(zuvo_chr_be_can_write(chr), 200);
    zuvo_chr_be_write(chr, answer.data() + 400, 200);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], answer);

    // Deleting the object frees the device for another owner.
    EXPECT_TRUE(user_creatable_del("r", &error_abort));
    EXPECT_EQ(chr->fe, nullptr);
    object_unparent(OBJECT(chr));
}

} // namespace
