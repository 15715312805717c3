// Runs the default GLib context for tests that talk to an in-process D-Bus
// peer: until a condition holds, or for a short while.
#pragma once

#include <glib.h>

// Runs the default context until DONE, or false after SECONDS.
template <typename F> bool zuvo_test_pump_until(F done, int seconds = 10)
{
    gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        g_main_context_iteration(nullptr, false);
        g_usleep(200);
    }
    return true;
}

// Runs the default context for MS milliseconds.
inline void zuvo_test_pump_for(int ms = 100)
{
    gint64 until = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < until) {
        g_main_context_iteration(nullptr, false);
        g_usleep(200);
    }
}
