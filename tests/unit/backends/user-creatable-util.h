// Helpers of the back-end tests: the error text of creating or deleting a
// user-creatable object.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/error.h"
#include "zom/object_interfaces.h"

// The error text of a failed add ("" when it worked).
inline std::string user_creatable_add_error(const char *text)
{
    Error *err = nullptr;
    bool ok = user_creatable_add_from_str(text, &err);
    EXPECT_EQ(ok, err == nullptr);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

// The error text of a failed delete ("" when it worked).
inline std::string user_creatable_del_error(const char *id)
{
    Error *err = nullptr;
    bool ok = user_creatable_del(id, &err);
    EXPECT_EQ(ok, err == nullptr);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}
