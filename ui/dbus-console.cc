// One exported console, "/org/zuvo/Display1/Console_N": what it is and its
// size (Console), the viewer's input (Keyboard, Mouse, MultiTouch), its
// window hints (UIInfo), and the registration of display listeners on a
// socket the viewer hands over with the call.  Every argument comes from an
// untrusted peer and is checked before it reaches the input layer.
#include "util/osdep.h"

#include <gio/gunixfdlist.h>

#include <cmath>

#include "trace/trace-ui.h"
#include "ui/dbus.h"
#include "ui/input.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error-report.h"
#include "util/error.h"

// GObject instance data, allocated zeroed, so "gone" starts false and the pointers null.
// parent_instance has to stay the first member, since the casts between GObject and this struct
// rely on both having the same address. The object holds one reference to each of its interface
// skeletons and releases them in dispose.
struct DBusDisplayConsole {
    GDBusObjectSkeleton parent_instance;
    // The callbacks get only this member and reach the console object through container_of.
    // dcl.con also tells dispose whether the listener is still registered; it is null afterwards.
    DisplayChangeListener dcl;
    // Stored without taking a reference, so the display has to outlive its consoles.
    DBusDisplay *display;
    // Owns one reference to each attached listener through the array's free function; null once
    // dispose has run.
    GPtrArray *listeners;
    ZuvoDBusDisplay1Console *iface;
    ZuvoDBusDisplay1Keyboard *iface_kbd;
    // Every press and release goes through this state, which is what makes it possible to lift the
    // held keys when the last listener goes.
    ZKbdState *kbd;
    // A non-null notify means the notifier is registered and dispose has to remove it;
    // mouse_mode_notifier follows the same rule.
    Notifier led_notifier;
    ZuvoDBusDisplay1Mouse *iface_mouse;
    ZuvoDBusDisplay1MultiTouch *iface_touch;
    Notifier mouse_mode_notifier;
    ZuvoDBusDisplay1UIInfo *iface_ui_info;
    // Registrations still in their handshake hold a reference and look here
    // before they attach to a console that has gone meanwhile.
    bool gone;
};

struct DBusDisplayConsoleClass {
    GDBusObjectSkeletonClass parent_class;
};

// Generates dbus_display_console_get_type() and dbus_display_console_parent_class, and expects the
// _init and _class_init functions further down under exactly these names.
G_DEFINE_TYPE(DBusDisplayConsole, dbus_display_console, G_TYPE_DBUS_OBJECT_SKELETON)

namespace
{
// Shared by every console, as the slots of one touch screen.
struct touch_slot touch_slots[INPUT_EVENT_SLOTS_MAX];

// Publishes the size of the new surface as properties of the Console interface. Without a surface
// the last published size stands.
void dbus_gfx_switch(DisplayChangeListener *dcl, DisplaySurface *new_surface)
{
    DBusDisplayConsole *ddc = container_of(dcl, DBusDisplayConsole, dcl);
    if (!new_surface) {
        return;
    }
    // g_object_set is variadic, so nothing converts the values: each must already have the width
    // of its property, hence the uint32_t casts.
    g_object_set(ddc->iface, "width", uint32_t(surface_width(new_surface)), "height",
                 uint32_t(surface_height(new_surface)), nullptr);
}

// Empty because this listener tracks only the console's size, which a change of content leaves
// alone.
void dbus_gfx_update(DisplayChangeListener *, int, int, int, int) {}

// The last size stays published until the next surface or scanout brings another.
void dbus_gl_scanout_disable(DisplayChangeListener *) {}

// With a GL scanout there may be no surface switch to take the size from, so w and h of the
// scanout are published instead; the other arguments are not needed for that.
void dbus_gl_scanout_texture(DisplayChangeListener *dcl, uint32_t, bool, uint32_t, uint32_t,
                             uint32_t, uint32_t, uint32_t w, uint32_t h, void *)
{
    DBusDisplayConsole *ddc = container_of(dcl, DBusDisplayConsole, dcl);
    g_object_set(ddc->iface, "width", w, "height", h, nullptr);
}

void dbus_gl_scanout_dmabuf(DisplayChangeListener *dcl, ZuvoDmaBuf *dmabuf)
{
    DBusDisplayConsole *ddc = container_of(dcl, DBusDisplayConsole, dcl);
    g_object_set(ddc->iface, "width", zuvo_dmabuf_get_width(dmabuf), "height",
                 zuvo_dmabuf_get_height(dmabuf), nullptr);
}

void dbus_gl_update(DisplayChangeListener *, uint32_t, uint32_t, uint32_t, uint32_t) {}

// One constant table for all consoles; the callbacks find their own console from the dcl pointer
// they are given.
const DisplayChangeListenerOps dbus_console_dcl_ops = {
    .dpy_name = "dbus-console",
    .dpy_gfx_update = dbus_gfx_update,
    .dpy_gfx_switch = dbus_gfx_switch,
    .dpy_gl_scanout_disable = dbus_gl_scanout_disable,
    .dpy_gl_scanout_texture = dbus_gl_scanout_texture,
    .dpy_gl_scanout_dmabuf = dbus_gl_scanout_dmabuf,
    .dpy_gl_update = dbus_gl_update,
};

ZuvoConsole *ddc_con(DBusDisplayConsole *ddc)
{
    return ddc->dcl.con;
}

// ---- Listeners ----

void listener_vanished_cb(GDBusConnection *, gboolean, GError *, gpointer opaque)
{
    auto *ddl = static_cast<DBusDisplayListener *>(opaque);
    // Fetched before anything is torn down: removing the listener from the array drops the array's
    // reference, after which ddl may no longer exist.
    DBusDisplayConsole *ddc = dbus_display_listener_get_console(ddl);
    trace_dbus_listener_vanished(dbus_display_listener_get_bus_name(ddl));
    // The handler carries ddl as a plain pointer, so it must be off the connection before the
    // reference to ddl is dropped; the connection may live longer than the listener.
    g_signal_handlers_disconnect_by_func(dbus_display_listener_get_connection(ddl),
                                         gpointer(listener_vanished_cb), ddl);
    dbus_display_listener_detach(ddl);
    // Releases the array's reference. The fast variant moves the last element into the gap, so the
    // array keeps no order and no code may depend on one.
    g_ptr_array_remove_fast(ddc->listeners, ddl);
    if (ddc->listeners->len == 0) {
        // Nobody can release what the last viewer held down.
        zkbd_state_lift_all_keys(ddc->kbd);
    }
}

// Carries one registration through its two asynchronous steps: dbus_peer_connection_ready, then
// dbus_listener_ready. Whichever step ends the registration frees it, exactly once.
struct PendingListener {
    DBusDisplayConsole *ddc = nullptr;           // one reference
    GDBusMethodInvocation *invocation = nullptr; // answered once the connection stands
    // Owned copy of the caller's unique name; null on a peer-to-peer connection, where messages
    // have no sender.
    char *bus_name = nullptr;
};

// Leaves the invocation alone: answering a D-Bus call consumes it, and each path that gets here
// has answered already.
void pending_listener_free(PendingListener *pl)
{
    g_object_unref(pl->ddc);
    g_free(pl->bus_name);
    delete pl;
}

// Last step of a registration. A null ddl means the listener could not be set up; the viewer's
// call was answered earlier, so there is only the context to free.
void dbus_listener_ready(DBusDisplayListener *ddl, gpointer opaque)
{
    auto *pl = static_cast<PendingListener *>(opaque);
    DBusDisplayConsole *ddc = pl->ddc;
    if (ddl) {
        // The array takes over the reference that ddl arrives with, and its free function drops it
        // on removal.
        g_ptr_array_add(ddc->listeners, ddl);
        // From here on a closed connection takes the listener out again. Code that removes a
        // listener by another route must disconnect this handler first, as
        // dbus_display_console_drop_listeners does.
        g_signal_connect(dbus_display_listener_get_connection(ddl), "closed",
                         G_CALLBACK(listener_vanished_cb), ddl);
        trace_dbus_registered_listener(pl->bus_name ? pl->bus_name : "p2p");
    }
    // Comes last because it drops the reference that keeps ddc alive during the steps above.
    pending_listener_free(pl);
}

// Second half of RegisterListener, run when the handshake on the viewer's socket has ended. It
// ends in one of three ways: an error reply without a connection, a success reply and a closed
// connection if the console went meanwhile, or a success reply and a listener being built.
void dbus_peer_connection_ready(GDBusConnection *conn, GError *err, gpointer opaque)
{
    auto *pl = static_cast<PendingListener *>(opaque);
    if (!conn) {
        error_report("Failed to setup peer connection: %s", err->message);
        g_dbus_method_invocation_return_error(pl->invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_FAILED,
                                              "Failed to setup peer connection: %s", err->message);
        pending_listener_free(pl);
        return;
    }
    // Success here means that the connection stands, not that a listener is attached: building it
    // starts only afterwards, and a failure there no longer reaches the caller.
    zuvo_dbus_display1_console_complete_register_listener(pl->ddc->iface, pl->invocation, nullptr);
    // The reply consumed the invocation; clearing the pointer keeps it from being answered a
    // second time.
    pl->invocation = nullptr;
    // The reference in pl keeps the object's memory valid, but not its place on the bus: the
    // console may have dropped its listeners during the handshake, and a new one must not be added
    // after that.
    if (pl->ddc->gone) {
        g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
        // The connection's reference belongs to this callback, so on this path it has to be
        // dropped here.
        g_object_unref(conn);
        pending_listener_free(pl);
        return;
    }
    // A connection created with delayed message processing dispatches nothing until this call, so
    // it comes before a listener is built on it.
    g_dbus_connection_start_message_processing(conn);
    dbus_display_listener_new(pl->bus_name, conn, pl->ddc, dbus_listener_ready, pl);
}

// Takes the viewer's socket and starts the handshake; the reply follows from
// dbus_peer_connection_ready. This handler, like the others here, returns true even after an error
// reply: true means the call was dealt with, while false would make GDBus send an error of its own
// for a call already answered.
gboolean dbus_console_register_listener(ZuvoDBusDisplay1Console *,
                                        GDBusMethodInvocation *invocation, GUnixFDList *fd_list,
                                        GVariant *arg_listener, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    g_autoptr(GError) err = nullptr;
    int fd = -1;
    if (!fd_list) {
        g_set_error_literal(&err, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "no file descriptor was passed");
    } else {
        // The argument is not a descriptor but an index into the list sent with the message:
        // handle 0 is the first descriptor passed. The result is a duplicate, so it stays open
        // when the message and its list are freed.
        fd = g_unix_fd_list_get(fd_list, g_variant_get_handle(arg_listener), &err);
    }
    // A message without descriptors skips the conversion and ends in the same error reply as a
    // descriptor that makes no socket.
    GSocket *socket = fd < 0 ? nullptr : dbus_display_stream_socket(fd, &err);
    if (!socket) {
        g_dbus_method_invocation_return_error(invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_FAILED,
                                              "Couldn't make a socket: %s", err->message);
        return true;
    }
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    // The reference on ddc covers the time until the handshake ends, when the console may already
    // have been taken down. The sender's name is copied because it belongs to the invocation.
    auto *pl = new PendingListener{
        .ddc = static_cast<DBusDisplayConsole *>(g_object_ref(ddc)),
        .invocation = invocation,
        .bus_name = g_strdup(sender),
    };
    // From here pl belongs to the callbacks and must not be touched again in this function.
    dbus_display_peer_connect(socket, nullptr, dbus_peer_connection_ready, pl);
    g_object_unref(socket);
    return true;
}

// ---- Window hints ----

gboolean dbus_console_set_ui_info(ZuvoDBusDisplay1Console *, GDBusMethodInvocation *invocation,
                                  guint width_mm, guint height_mm, gint xoff, gint yoff,
                                  guint width, guint height, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    if (!zuvo_console_ui_info_supported(ddc_con(ddc))) {
        g_dbus_method_invocation_return_error(invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_UNSUPPORTED,
                                              "SetUIInfo is not supported");
        return true;
    }
    // Replaces the hints as a whole. The call carries no refresh rate, so it becomes 0, whereas
    // dbus_ui_info_apply starts from the current hints and keeps what the viewer leaves out.
    ZuvoUIInfo info = {
        .width_mm = uint16_t(width_mm),
        .height_mm = uint16_t(height_mm),
        .xoff = xoff,
        .yoff = yoff,
        .width = width,
        .height = height,
        .refresh_rate = 0,
    };
    zuvo_console_set_ui_info(ddc_con(ddc), &info, false);
    zuvo_dbus_display1_console_complete_set_uiinfo(ddc->iface, invocation);
    return true;
}

// The keys of the hint dictionary, with their D-Bus signatures.
enum class UIInfoField { width_mm, height_mm, xoff, yoff, width, height, refresh_rate };
// One row per hint, used in both directions: Get walks the rows to build its answer, Apply to look
// up and check what it was sent.
struct UIInfoKey {
    const char *key;
    const char *signature;
    UIInfoField field;
};
// Each signature must agree with the accessors in ui_info_value and ui_info_store: "q" is uint16,
// "i" int32, "u" uint32. A new hint needs an enumerator, a row here and a case in both switches.
constexpr UIInfoKey ui_info_keys[] = {
    {"width_mm", "q", UIInfoField::width_mm},
    {"height_mm", "q", UIInfoField::height_mm},
    {"xoff", "i", UIInfoField::xoff},
    {"yoff", "i", UIInfoField::yoff},
    {"width", "u", UIInfoField::width},
    {"height", "u", UIInfoField::height},
    {"refresh_rate", "u", UIInfoField::refresh_rate},
};

// Returns a floating reference, which the dictionary builder in dbus_ui_info_get takes over; a
// caller that does not pass it on would have to sink and release it.
GVariant *ui_info_value(const ZuvoUIInfo &info, UIInfoField f)
{
    switch (f) {
    case UIInfoField::width_mm:
        return g_variant_new_uint16(info.width_mm);
    case UIInfoField::height_mm:
        return g_variant_new_uint16(info.height_mm);
    case UIInfoField::xoff:
        return g_variant_new_int32(info.xoff);
    case UIInfoField::yoff:
        return g_variant_new_int32(info.yoff);
    case UIInfoField::width:
        return g_variant_new_uint32(info.width);
    case UIInfoField::height:
        return g_variant_new_uint32(info.height);
    case UIInfoField::refresh_rate:
        return g_variant_new_uint32(info.refresh_rate);
    }
    // Each enumerator returns above, so this is reached only by a field that was given no case;
    // the process then aborts.
    g_assert_not_reached();
}

// The value must already have the type named in the hint's row, as the GVariant getters do not
// convert; dbus_ui_info_apply checks that before calling.
void ui_info_store(ZuvoUIInfo &info, UIInfoField f, GVariant *v)
{
    switch (f) {
    case UIInfoField::width_mm:
        info.width_mm = g_variant_get_uint16(v);
        return;
    case UIInfoField::height_mm:
        info.height_mm = g_variant_get_uint16(v);
        return;
    case UIInfoField::xoff:
        info.xoff = g_variant_get_int32(v);
        return;
    case UIInfoField::yoff:
        info.yoff = g_variant_get_int32(v);
        return;
    case UIInfoField::width:
        info.width = g_variant_get_uint32(v);
        return;
    case UIInfoField::height:
        info.height = g_variant_get_uint32(v);
        return;
    case UIInfoField::refresh_rate:
        info.refresh_rate = g_variant_get_uint32(v);
        return;
    }
}

// True means that the error reply has been sent and the invocation is used up: the caller may only
// return.
bool ui_info_unsupported(DBusDisplayConsole *ddc, GDBusMethodInvocation *invocation)
{
    if (zuvo_console_ui_info_supported(ddc_con(ddc))) {
        return false;
    }
    g_dbus_method_invocation_return_error(
        invocation, DBUS_DISPLAY_ERROR, DBUS_DISPLAY_ERROR_UNSUPPORTED, "UIInfo is not supported");
    return true;
}

gboolean dbus_ui_info_get(ZuvoDBusDisplay1UIInfo *, GDBusMethodInvocation *invocation,
                          gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    if (ui_info_unsupported(ddc, invocation)) {
        return true;
    }
    const ZuvoUIInfo *info = zuvo_console_get_ui_info(ddc_con(ddc));
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
    // Every hint is sent, also those that are 0. The "{sv}" format wraps each typed value in a
    // variant, giving entries such as "width" with a uint32 inside.
    for (const UIInfoKey &k : ui_info_keys) {
        g_variant_builder_add(&dict, "{sv}", k.key, ui_info_value(*info, k.field));
    }
    zuvo_dbus_display1_uiinfo_complete_get(ddc->iface_ui_info, invocation,
                                           g_variant_builder_end(&dict));
    return true;
}

// Lays the hints sent over the current ones and hands the result to the console in one go. Sending
// only "width" as uint32 800 changes the width and leaves the other fields as they were. Keys that
// are not in the table are ignored.
gboolean dbus_ui_info_apply(ZuvoDBusDisplay1UIInfo *, GDBusMethodInvocation *invocation,
                            GVariant *ui_info, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    if (ui_info_unsupported(ddc, invocation)) {
        return true;
    }
    // Works on a copy, so nothing reaches the console before the whole dictionary has been
    // checked.
    ZuvoUIInfo info = *zuvo_console_get_ui_info(ddc_con(ddc));
    for (const UIInfoKey &k : ui_info_keys) {
        // No type is asked for on purpose: with one, the lookup would return null for a value of
        // the wrong type too, and a mistake would pass for a hint left out.
        g_autoptr(GVariant) v = g_variant_lookup_value(ui_info, k.key, nullptr);
        if (!v) {
            continue;
        }
        // For example "width" sent as int32 ("i") is refused, because its row says "u", even if
        // the number itself would fit.
        if (!g_variant_is_of_type(v, G_VARIANT_TYPE(k.signature))) {
            g_dbus_method_invocation_return_error(
                invocation, DBUS_DISPLAY_ERROR, DBUS_DISPLAY_ERROR_INVALID,
                "%s must have D-Bus signature %s", k.key, k.signature);
            // Fields stored in earlier rounds are discarded with the local copy, so a refused call
            // changes nothing.
            return true;
        }
        ui_info_store(info, k.field, v);
    }
    zuvo_console_set_ui_info(ddc_con(ddc), &info, false);
    zuvo_dbus_display1_uiinfo_complete_apply(ddc->iface_ui_info, invocation);
    return true;
}

// ---- Keyboard ----

void dbus_kbd_leds_updated(Notifier *notifier, void *)
{
    // The notifier's data is not used; the LED mask is read afresh from the input layer. iface_kbd
    // has to exist while this notifier is registered, which both the constructor and dispose see
    // to by their order.
    DBusDisplayConsole *ddc = container_of(notifier, DBusDisplayConsole, led_notifier);
    zuvo_dbus_display1_keyboard_set_modifiers(ddc->iface_kbd,
                                              zuvo_input_get_leds_mask(ddc_con(ddc)));
}

gboolean dbus_kbd_press(ZuvoDBusDisplay1Keyboard *iface, GDBusMethodInvocation *invocation,
                        guint keycode, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    trace_dbus_kbd_press(keycode);
    // Goes through the key state instead of straight to the input layer, so that a key still down
    // when the last listener leaves is known and can be lifted. The protocol's key number is
    // translated to a Linux key code first.
    zkbd_state_key_event(ddc->kbd, zuvo_input_key_number_to_linux(keycode), true);
    zuvo_dbus_display1_keyboard_complete_press(iface, invocation);
    return true;
}

gboolean dbus_kbd_release(ZuvoDBusDisplay1Keyboard *iface, GDBusMethodInvocation *invocation,
                          guint keycode, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    trace_dbus_kbd_release(keycode);
    // Must take the same route and translation as the press, or the state would go on counting the
    // key as held.
    zkbd_state_key_event(ddc->kbd, zuvo_input_key_number_to_linux(keycode), false);
    zuvo_dbus_display1_keyboard_complete_release(iface, invocation);
    return true;
}

// ---- Mouse ----

void dbus_mouse_mode_change(Notifier *notifier, void *)
{
    // Runs on each change of mode and is also called by hand from the constructor. The cast to
    // gboolean gives the variadic g_object_set the int-sized value that the property expects.
    DBusDisplayConsole *ddc = container_of(notifier, DBusDisplayConsole, mouse_mode_notifier);
    g_object_set(ddc->iface_mouse, "is-absolute", gboolean(zuvo_input_is_absolute(ddc_con(ddc))),
                 nullptr);
}

// Sends the error and thereby uses up the invocation, so the caller must not complete the call as
// well. The literal variant matters: the message may be text from elsewhere, and a percent sign in
// it must not be read as a format.
void return_invalid(GDBusMethodInvocation *invocation, const char *msg)
{
    g_dbus_method_invocation_return_error_literal(invocation, DBUS_DISPLAY_ERROR,
                                                  DBUS_DISPLAY_ERROR_INVALID, msg);
}

// The pointing devices look buttons up in tables of INPUT_BUTTON__MAX.
bool dbus_mouse_button(DBusDisplayConsole *ddc, GDBusMethodInvocation *invocation, guint button,
                       bool down)
{
    // Valid buttons run from 0 to INPUT_BUTTON__MAX - 1. The check has to come before the cast to
    // InputButton; on failure the error reply is sent here and false tells the caller not to
    // complete the call.
    if (button >= INPUT_BUTTON__MAX) {
        return_invalid(invocation, "Invalid mouse button");
        return false;
    }
    zuvo_input_queue_btn(ddc_con(ddc), InputButton(button), down);
    zuvo_input_event_sync();
    return true;
}

gboolean dbus_mouse_press(ZuvoDBusDisplay1Mouse *iface, GDBusMethodInvocation *invocation,
                          guint button, gpointer opaque)
{
    trace_dbus_mouse_press(button);
    // On false the error has already been sent; completing the call too would answer it twice.
    if (dbus_mouse_button(static_cast<DBusDisplayConsole *>(opaque), invocation, button, true)) {
        zuvo_dbus_display1_mouse_complete_press(iface, invocation);
    }
    return true;
}

gboolean dbus_mouse_release(ZuvoDBusDisplay1Mouse *iface, GDBusMethodInvocation *invocation,
                            guint button, gpointer opaque)
{
    trace_dbus_mouse_release(button);
    if (dbus_mouse_button(static_cast<DBusDisplayConsole *>(opaque), invocation, button, false)) {
        zuvo_dbus_display1_mouse_complete_release(iface, invocation);
    }
    return true;
}

gboolean dbus_mouse_rel_motion(ZuvoDBusDisplay1Mouse *iface, GDBusMethodInvocation *invocation,
                               gint dx, gint dy, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    trace_dbus_mouse_rel_motion(dx, dy);
    // The mode may have changed since the viewer last read "is-absolute", so it is checked on
    // every call; dbus_mouse_set_pos does the same for the opposite mode.
    if (zuvo_input_is_absolute(ddc_con(ddc))) {
        return_invalid(invocation, "Mouse is not relative");
        return true;
    }
    // Both axes are queued before the one sync, so the guest gets a diagonal move as one event,
    // not as two steps.
    zuvo_input_queue_rel(ddc_con(ddc), INPUT_AXIS_X, dx);
    zuvo_input_queue_rel(ddc_con(ddc), INPUT_AXIS_Y, dy);
    zuvo_input_event_sync();
    zuvo_dbus_display1_mouse_complete_rel_motion(iface, invocation);
    return true;
}

gboolean dbus_mouse_set_pos(ZuvoDBusDisplay1Mouse *iface, GDBusMethodInvocation *invocation,
                            guint x, guint y, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    trace_dbus_mouse_set_pos(x, y);
    if (!zuvo_input_is_absolute(ddc_con(ddc))) {
        return_invalid(invocation, "Mouse is not absolute");
        return true;
    }
    int width = zuvo_console_get_width(ddc_con(ddc), 0);
    int height = zuvo_console_get_height(ddc_con(ddc), 0);
    // On a 1024x768 console x may be 0 to 1023 and y 0 to 767; x = 1024 is refused. The arguments
    // are unsigned, so there is no negative case, and a console of size 0 refuses every position.
    if (x >= guint(width) || y >= guint(height)) {
        return_invalid(invocation, "Invalid mouse position");
        return true;
    }
    // The position goes along with the range it was measured in, 0 to the console's current size,
    // because an absolute device has a scale of its own.
    zuvo_input_queue_abs(ddc_con(ddc), INPUT_AXIS_X, int(x), 0, width);
    zuvo_input_queue_abs(ddc_con(ddc), INPUT_AXIS_Y, int(y), 0, height);
    zuvo_input_event_sync();
    zuvo_dbus_display1_mouse_complete_set_abs_position(iface, invocation);
    return true;
}

// ---- Touch ----

// A position the input layer can hold: converting anything else to int
// is undefined.
bool touch_position_valid(double v)
{
    // isfinite turns away NaN and the infinities. Both int limits are exact as doubles, so the
    // bounds are inclusive and 2147483647.5 is already refused.
    return std::isfinite(v) && v >= double(INT_MIN) && v <= double(INT_MAX);
}

gboolean dbus_touch_send_event(ZuvoDBusDisplay1MultiTouch *iface, GDBusMethodInvocation *invocation,
                               guint kind, guint64 num_slot, gdouble x, gdouble y, gpointer opaque)
{
    auto *ddc = static_cast<DBusDisplayConsole *>(opaque);
    // Worked out before the trace, because the trace itself converts the position to int; a
    // position that cannot be converted is traced as 0. The slot number is shortened to 32 bits
    // for the trace only.
    bool position_ok = touch_position_valid(x) && touch_position_valid(y);
    trace_dbus_touch_send_event(kind, uint32_t(num_slot), position_ok ? int(x) : 0,
                                position_ok ? int(y) : 0);
    // kind is unsigned, so the upper bound is enough; it must be checked before the cast to
    // InputMultiTouchType below.
    if (kind > INPUT_MULTI_TOUCH_TYPE_CANCEL) {
        return_invalid(invocation, "Invalid touch event kind");
        return true;
    }
    if (!position_ok) {
        return_invalid(invocation, "Invalid touch position");
        return true;
    }
    Error *err = nullptr;
    // Receives the slot number in full and the shared slot table; a refusal comes back in err and
    // becomes an "invalid" reply.
    zuvo_input_touch_event(
        ddc_con(ddc), touch_slots, num_slot, zuvo_console_get_width(ddc_con(ddc), 0),
        zuvo_console_get_height(ddc_con(ddc), 0), x, y, InputMultiTouchType(kind), &err);
    if (err) {
        // The reply is made from the error's text, so the error may be freed only after it.
        return_invalid(invocation, error_get_pretty(err));
        error_free(err);
        return true;
    }
    zuvo_dbus_display1_multi_touch_complete_send_event(iface, invocation);
    return true;
}
} // namespace

// ---- The object ----

static void dbus_display_console_init(DBusDisplayConsole *ddc)
{
    // With this free function, taking a listener out of the array also drops its reference.
    ddc->listeners = g_ptr_array_new_with_free_func(g_object_unref);
    ddc->dcl.ops = &dbus_console_dcl_ops;
}

// GObject may run dispose more than once, so each step checks its field and clears it. What can
// call back into this object is stopped before the interfaces which those callbacks write to are
// released.
static void dbus_display_console_dispose(GObject *obj)
{
    DBusDisplayConsole *ddc = reinterpret_cast<DBusDisplayConsole *>(obj);
    if (ddc->led_notifier.notify) {
        zuvo_input_led_notifier_remove(&ddc->led_notifier);
        ddc->led_notifier.notify = nullptr;
    }
    if (ddc->dcl.con) {
        // Has to happen while the array and the key state still exist: it empties the one and
        // lifts the held keys through the other, and both are freed below.
        dbus_display_console_drop_listeners(ddc);
        zuvo_console_unregister_listener(&ddc->dcl);
        ddc->dcl.con = nullptr;
    }
    if (ddc->mouse_mode_notifier.notify) {
        zuvo_remove_mouse_mode_change_notifier(&ddc->mouse_mode_notifier);
        ddc->mouse_mode_notifier.notify = nullptr;
    }
    g_clear_object(&ddc->iface_ui_info);
    g_clear_object(&ddc->iface_touch);
    g_clear_object(&ddc->iface_mouse);
    g_clear_object(&ddc->iface_kbd);
    g_clear_object(&ddc->iface);
    // Leaves null behind, which dbus_display_console_count_listeners reads as no listeners.
    g_clear_pointer(&ddc->listeners, g_ptr_array_unref);
    g_clear_pointer(&ddc->kbd, zkbd_state_free);
    G_OBJECT_CLASS(dbus_display_console_parent_class)->dispose(obj);
}

static void dbus_display_console_class_init(DBusDisplayConsoleClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = dbus_display_console_dispose;
}

// Builds the object with its five interfaces and hooks it to the console, but does not export it
// on the bus. The caller gets the one reference. Each interface is created before the notifier or
// listener that writes to it is registered.
DBusDisplayConsole *dbus_display_console_new(DBusDisplay *display, ZuvoConsole *con)
{
    g_assert(display && con);
    g_autofree char *label = zuvo_console_get_label(con);
    // The console's index makes the path: index 0 becomes "/org/zuvo/Display1/Console_0".
    g_autofree char *path =
        g_strdup_printf("/org/zuvo/Display1/Console_%d", zuvo_console_get_index(con));
    auto *ddc = static_cast<DBusDisplayConsole *>(
        g_object_new(dbus_display_console_get_type(), "g-object-path", path, nullptr));
    ddc->display = display;
    ddc->dcl.con = con;

    // Starts as an empty string so that the property has a terminated value even if no address is
    // written; errors are not asked for.
    char device_addr[256] = "";
    zuvo_console_fill_device_address(con, device_addr, sizeof(device_addr), nullptr);
    // Has to match the interfaces added to the object below, since viewers learn from it what the
    // console offers.
    static const char *const interfaces[] = {
        "org.zuvo.Display1.Keyboard", "org.zuvo.Display1.Mouse", "org.zuvo.Display1.MultiTouch",
        "org.zuvo.Display1.UIInfo", nullptr};
    ddc->iface = zuvo_dbus_display1_console_skeleton_new();
    // The properties copy their strings, so label and device_addr may go out of scope when this
    // function returns.
    g_object_set(ddc->iface, "label", label, "type",
                 zuvo_console_is_graphic(con) ? "Graphic" : "Text", "head",
                 uint32_t(zuvo_console_get_head(con)), "width",
                 uint32_t(zuvo_console_get_width(con, 0)), "height",
                 uint32_t(zuvo_console_get_height(con, 0)), "device-address", device_addr,
                 "interfaces", interfaces, nullptr);
    g_object_connect(ddc->iface, "signal::handle-register-listener", dbus_console_register_listener,
                     ddc, "signal::handle-set-uiinfo", dbus_console_set_ui_info, ddc, nullptr);
    g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(ddc),
                                         G_DBUS_INTERFACE_SKELETON(ddc->iface));

    ddc->kbd = zkbd_state_init(con);
    ddc->iface_kbd = zuvo_dbus_display1_keyboard_skeleton_new();
    ddc->led_notifier.notify = dbus_kbd_leds_updated;
    // Added only once iface_kbd exists, because the callback writes to it.
    zuvo_input_led_notifier_add(&ddc->led_notifier);
    g_object_connect(ddc->iface_kbd, "signal::handle-press", dbus_kbd_press, ddc,
                     "signal::handle-release", dbus_kbd_release, ddc, nullptr);
    g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(ddc),
                                         G_DBUS_INTERFACE_SKELETON(ddc->iface_kbd));

    ddc->iface_mouse = zuvo_dbus_display1_mouse_skeleton_new();
    g_object_connect(ddc->iface_mouse, "signal::handle-set-abs-position", dbus_mouse_set_pos, ddc,
                     "signal::handle-rel-motion", dbus_mouse_rel_motion, ddc,
                     "signal::handle-press", dbus_mouse_press, ddc, "signal::handle-release",
                     dbus_mouse_release, ddc, nullptr);
    g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(ddc),
                                         G_DBUS_INTERFACE_SKELETON(ddc->iface_mouse));

    ddc->iface_touch = zuvo_dbus_display1_multi_touch_skeleton_new();
    g_object_connect(ddc->iface_touch, "signal::handle-send-event", dbus_touch_send_event, ddc,
                     nullptr);
    // Tells viewers how many slots the touch table has.
    zuvo_dbus_display1_multi_touch_set_max_slots(ddc->iface_touch, INPUT_EVENT_SLOTS_MAX);
    g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(ddc),
                                         G_DBUS_INTERFACE_SKELETON(ddc->iface_touch));
    // A tracking id of -1 marks a slot without a contact, as in the Linux multitouch protocol. The
    // table is common to all consoles, so creating one resets the slots for all of them.
    for (struct touch_slot &slot : touch_slots) {
        slot.tracking_id = -1;
    }

    // From here size changes may arrive, so ddc->iface has to be in place.
    zuvo_console_register_listener(con, &ddc->dcl, &dbus_console_dcl_ops);
    ddc->mouse_mode_notifier.notify = dbus_mouse_mode_change;
    zuvo_add_mouse_mode_change_notifier(&ddc->mouse_mode_notifier);
    // The notifier reports changes only; this call publishes the mode in force at the start.
    dbus_mouse_mode_change(&ddc->mouse_mode_notifier, nullptr);

    ddc->iface_ui_info = zuvo_dbus_display1_uiinfo_skeleton_new();
    // Set once, at creation; the Get and Apply handlers ask the console again on each call.
    zuvo_dbus_display1_uiinfo_set_supported(ddc->iface_ui_info,
                                            zuvo_console_ui_info_supported(con));
    g_object_connect(ddc->iface_ui_info, "signal::handle-get", dbus_ui_info_get, ddc,
                     "signal::handle-apply", dbus_ui_info_apply, ddc, nullptr);
    g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(ddc),
                                         G_DBUS_INTERFACE_SKELETON(ddc->iface_ui_info));
    return ddc;
}

int dbus_display_console_get_index(DBusDisplayConsole *ddc)
{
    return zuvo_console_get_index(ddc->dcl.con);
}

// Hands out the pointer without a reference; null after dispose.
ZuvoConsole *dbus_display_console_get_zuvo_console(DBusDisplayConsole *ddc)
{
    return ddc->dcl.con;
}

guint dbus_display_console_count_listeners(DBusDisplayConsole *ddc)
{
    return ddc->listeners ? ddc->listeners->len : 0;
}

// Detaches all listeners and lifts the held keys. It may be called ahead of dispose, which calls
// it again; the second call finds an empty array.
void dbus_display_console_drop_listeners(DBusDisplayConsole *ddc)
{
    // Set first, and even with no listeners: a registration still in its handshake is not in the
    // array, and this flag is all that stops it from attaching later.
    ddc->gone = true;
    if (!ddc->listeners) {
        return;
    }
    // Takes from the end, so removing an element moves no others.
    while (ddc->listeners->len) {
        auto *ddl = static_cast<DBusDisplayListener *>(
            g_ptr_array_index(ddc->listeners, ddc->listeners->len - 1));
        // Without this a later "closed" signal would run listener_vanished_cb for a listener that
        // is no longer in the array and may have been freed.
        g_signal_handlers_disconnect_by_func(dbus_display_listener_get_connection(ddl),
                                             gpointer(listener_vanished_cb), ddl);
        dbus_display_listener_detach(ddl);
        g_ptr_array_remove_index(ddc->listeners, ddc->listeners->len - 1);
    }
    if (ddc->kbd) {
        zkbd_state_lift_all_keys(ddc->kbd);
    }
}

// Lets code outside ask before attaching to the console; once true it stays true.
bool dbus_display_console_gone(DBusDisplayConsole *ddc)
{
    return ddc->gone;
}
