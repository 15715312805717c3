// The registry of display front ends, indexed by display type, and the
// start-up steps that pick, initialise and clean up the chosen one.
#include "util/osdep.h"

#include "ui/console.h"
#include "util/error-report.h"
#include "zapi/util.h"

namespace
{
ZuvoDisplay *dpys[DISPLAY_TYPE__MAX];

const char *display_name(DisplayType type)
{
    return zapi_enum_lookup(&DisplayType_lookup, type);
}
} // namespace

void zuvo_display_register(ZuvoDisplay *ui)
{
    g_assert(ui->type < DISPLAY_TYPE__MAX);
    dpys[ui->type] = ui;
}

void zuvo_display_forget_for_test(DisplayType type)
{
    g_assert(type < DISPLAY_TYPE__MAX);
    dpys[type] = nullptr;
}

bool zuvo_display_find_default(DisplayOptions *opts)
{
    // Only the window front end is ever chosen without being asked for.
    if (dpys[DISPLAY_TYPE_SDL]) {
        opts->type = DISPLAY_TYPE_SDL;
        return true;
    }
    return false;
}

void zuvo_display_early_init(DisplayOptions *opts)
{
    g_assert(opts->type < DISPLAY_TYPE__MAX);
    if (opts->type == DISPLAY_TYPE_NONE) {
        return;
    }
    ZuvoDisplay *ui = dpys[opts->type];
    if (!ui) {
        error_report("Display '%s' is not available.", display_name(opts->type));
        exit(1);
    }
    if (ui->early_init) {
        ui->early_init(opts);
    }
}

void zuvo_display_init(DisplayState *ds, DisplayOptions *opts)
{
    g_assert(opts->type < DISPLAY_TYPE__MAX);
    if (opts->type == DISPLAY_TYPE_NONE) {
        return;
    }
    g_assert(dpys[opts->type]);
    dpys[opts->type]->init(ds, opts);
}

const char *zuvo_display_get_vc(DisplayOptions *opts)
{
    g_assert(opts->type < DISPLAY_TYPE__MAX);
    ZuvoDisplay *ui = dpys[opts->type];
    if (ui && ui->vc) {
        return ui->vc;
    }
    return "vc:80Cx24C";
}

void zuvo_display_help(void)
{
    printf("Available display backend types:\n");
    printf("none\n");
    for (int idx = DISPLAY_TYPE_NONE + 1; idx < DISPLAY_TYPE__MAX; idx++) {
        if (dpys[idx]) {
            printf("%s\n", display_name(DisplayType(idx)));
        }
    }
    printf("\n"
           "Some display backends support suboptions, which can be set with\n"
           "   -display backend,option=value,option=value...\n"
           "For a short list of the suboptions for each display, see the top-level -help "
           "output; more detail is in the documentation.\n");
}

void zuvo_display_cleanup(void)
{
    for (ZuvoDisplay *ui : dpys) {
        if (ui && ui->cleanup) {
            ui->cleanup();
        }
    }
}
