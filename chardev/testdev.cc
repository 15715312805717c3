// "testdev": a guest test program writes "<number> q" to end the emulator
// with exit status number * 2 + 1.  The number is guest input: it is
// accumulated in unsigned arithmetic, so any length of digits is defined
// (only the low bits reach the exit status anyway), and a full buffer
// without a command character is discarded so that writes never stall.
#include "util/osdep.h"

#include "chardev/char.h"
#include "util/module.h"

#define TYPE_CHARDEV_TESTDEV "chardev-testdev"

enum { BUF_SIZE = 32 };

struct TestdevChardev {
    Chardev parent;
    uint8_t in_buf[BUF_SIZE] = {};
    int in_buf_used = 0;
};
typedef struct TestdevChardev TestdevChardev;

DECLARE_INSTANCE_CHECKER(TestdevChardev, TESTDEV_CHARDEV, TYPE_CHARDEV_TESTDEV)

static bool is_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Interprets the commands at the start of BUF; returns the bytes consumed.
static int interpret(const uint8_t *buf, int len)
{
    int i = 0;
    while (i < len && is_space(buf[i])) {
        i++;
    }
    uint32_t arg = 0;
    while (i < len && buf[i] >= '0' && buf[i] <= '9') {
        arg = arg * 10 + (uint32_t)(buf[i] - '0');
        i++;
    }
    while (i < len && is_space(buf[i])) {
        i++;
    }
    if (i == len) {
        return 0; // no command character yet
    }
    if (buf[i] == 'q') {
        exit((int)((arg << 1) | 1));
    }
    return i + 1;
}

static int testdev_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    TestdevChardev *t = TESTDEV_CHARDEV(chr);
    int orig_len = len;

    while (len > 0) {
        int tocopy = MIN(len, BUF_SIZE - t->in_buf_used);
        memcpy(t->in_buf + t->in_buf_used, buf, (size_t)tocopy);
        t->in_buf_used += tocopy;
        buf += tocopy;
        len -= tocopy;

        for (;;) {
            int eaten = interpret(t->in_buf, t->in_buf_used);
            if (eaten == 0) {
                break;
            }
            t->in_buf_used -= eaten;
            memmove(t->in_buf, t->in_buf + eaten, (size_t)t->in_buf_used);
        }
        if (t->in_buf_used == BUF_SIZE) {
            // 32 bytes of blanks and digits: no command can follow them.
            t->in_buf_used = 0;
        }
    }
    return orig_len;
}

static void char_testdev_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_write = testdev_chr_write;
}

static const TypeInfo char_testdev_type_info = {
    .name = TYPE_CHARDEV_TESTDEV,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(TestdevChardev),
    .class_init = char_testdev_class_init,
};

static void register_types(void)
{
    type_register_static(&char_testdev_type_info);
}

type_init(register_types);
