// Collects the log lines of the trace points matching a pattern while an
// object lives; text() stops the capture and returns what was written.
#pragma once

#include "util/osdep.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

#include <string>

// The constructor names the log file, turns the trace log on and only then switches on the events
// the pattern matches. They stay on until text() or the destructor reaches stop(), which switches
// the events off before the log. Event states and the log are shared by the whole program, so
// captures should not overlap.
class TraceCapture
{
  public:
    explicit TraceCapture(const char *pattern, const char *file = "trace-capture.log")
        : pattern_(pattern), file_(file)
    {
        module_call_init(MODULE_INIT_TRACE);
        zuvo_set_log_filename(file_.c_str(), &error_abort);
        zuvo_set_log(LOG_TRACE, &error_abort);
        set_events(true);
    }
    ~TraceCapture() { stop(); }

    std::string text()
    {
        stop();
        char *contents = nullptr;
        gsize len = 0;
        std::string r;
        if (g_file_get_contents(file_.c_str(), &contents, &len, nullptr)) {
            r.assign(contents, len);
            g_free(contents);
        }
        // A log file that cannot be read gives an empty string, the same as a capture without
        // output.
        return r;
    }

  private:
    void set_events(bool on)
    {
        TraceEventIter iter;
        trace_event_iter_init_pattern(&iter, pattern_.c_str());
        while (TraceEvent *ev = trace_event_iter_next(&iter)) {
            trace_event_set_state_dynamic(ev, on);
        }
    }
    void stop()
    {
        if (stopped_) {
            return;
        }
        // Set once, so the destructor after text() leaves later log settings alone.
        stopped_ = true;
        set_events(false);
        zuvo_set_log(0, &error_abort);
    }

    std::string pattern_;
    std::string file_;
    bool stopped_ = false;
};
