// The overlay's windows and dialogs before they are built: they draw
// nothing.  A request to open a dialog is taken as the frame that would
// open it takes it, so that a dialog that cannot be shown never keeps the
// overlay in use (and the guest's input away from it).
#include "util/osdep.h"
#include "ui/ombrix-ui.h"

void ombrix_ui_render_help_dialogs(void)
{
    ombrix_ui_show_restart_warning = false;
    ombrix_ui_show_diagnostic_restart_warning = false;
}
