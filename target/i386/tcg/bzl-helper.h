// Running a device call with the BZL held from a helper, which normally
// runs without it; a caller that already holds it (a test standing in for
// device code) keeps it.
#pragma once

#include "system/bzl.h"

template <typename Fn> auto with_bzl(Fn fn)
{
    bool take = !bzl_locked();
    if (take) {
        bzl_lock();
    }
    auto ret = fn();
    if (take) {
        bzl_unlock();
    }
    return ret;
}
