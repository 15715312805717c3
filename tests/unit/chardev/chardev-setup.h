// Character devices for the tests and benchmarks: the object types and the
// "-chardev" option group registered once, and devices made from "-chardev"
// text.  Free of the test framework, so that benchmarks can include it.
#pragma once

#include "util/osdep.h"
#include "chardev/char.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/module.h"

#include <string>

// The object types and the "-chardev" option group, once per program.
inline void chardev_test_register()
{
    static bool ready;
    if (!ready) {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_add_opts(&zuvo_chardev_opts);
        ready = true;
    }
}

inline Chardev *chardev_test_create(const std::string &text, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_parse(&zuvo_chardev_opts, text.c_str(), true, &error_abort);
    Chardev *chr = zuvo_chr_new_from_opts(opts, nullptr, errp);
    zuvo_opts_del(opts);
    return chr;
}
