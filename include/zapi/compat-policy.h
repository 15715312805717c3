// The compatibility policy: how deprecated, unstable and insecure schema
// elements are treated.
#pragma once

#include "zapi/zapi-types-compat.h"
#include "util/error.h"

// Zero (accept everything) until the command line sets it.
extern CompatPolicy compat_policy;

bool compat_policy_input_ok(const CompatPolicy *policy, uint64_t features,
                            ErrorClass error_class, const char *kind, const char *name,
                            Error **errp);
bool compat_policy_security_ok(const CompatPolicy *policy, bool is_secure,
                               const char *typename_, Error **errp);
