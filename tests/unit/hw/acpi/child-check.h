// A check inside a death-test child: a failed condition ends the child with
// status 1 and names itself on standard error, where the parent's match
// shows it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHILD_CHECK(cond)                                                                         \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            fprintf(stderr, "check failed: %s\n", #cond);                                         \
            exit(1);                                                                              \
        }                                                                                         \
    } while (0)
