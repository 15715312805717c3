// GuestRPC over backdoor command 30: guest tools open a channel, send a
// text request four bytes per port access and read the reply back the same
// way.  Only "info-set"/"info-get" of "guestinfo." keys and "log" lines are
// executed here; everything else is answered "0 Unknown command".
//
// Cookies are random (the guest random source, so "-seed" repeats them),
// never 0 and unique among the open channels, so a process cannot guess
// another's channel.  The guest-set table is capped in keys and bytes.
#include "util/osdep.h"
#include "hw/i386/vmport-internal.h"

#include "util/error.h"
#include "util/host-facts.h"

#include <cstring>

static int64_t vmport_default_clock(void)
{
    return g_get_monotonic_time();
}

static VMPortClockFunc vmport_clock = vmport_default_clock;

void vmport_set_clock(VMPortClockFunc clock)
{
    vmport_clock = clock ? clock : vmport_default_clock;
}

static void channel_free(VMPortGuestRPCChannel *ch)
{
    g_free(ch->request);
    g_free(ch->reply);
    *ch = VMPortGuestRPCChannel{};
}

void vmport_guestrpc_reset_runtime(VMPortState *s)
{
    for (VMPortGuestRPCChannel &ch : s->guestrpc) {
        channel_free(&ch);
    }
    s->guestrpc_runtime.next_cookie = 0;
}

void vmport_guestinfo_free(VMPortState *s)
{
    if (s->guestinfo) {
        g_hash_table_destroy(s->guestinfo);
        s->guestinfo = nullptr;
    }
    s->guestinfo_bytes = 0;
}

void vmport_guestrpc_format_line(GString *dst, const char *prefix, const uint8_t *msg, size_t len)
{
    g_string_append(dst, prefix);
    for (size_t i = 0; i < len; i++) {
        uint8_t c = msg[i];
        if (c == '\n') {
            g_string_append(dst, "\\n");
        } else if (c == '\r') {
            g_string_append(dst, "\\r");
        } else if (c == '\t') {
            g_string_append(dst, "\\t");
        } else if (c < 0x20 || c == 0x7f) {
            g_string_append_printf(dst, "\\x%02x", c);
        } else {
            g_string_append_c(dst, (char)c);
        }
    }
}

static void debug_line(const char *prefix, const uint8_t *msg, size_t len)
{
    GString *line = g_string_new(nullptr);
    vmport_guestrpc_format_line(line, prefix, msg, len);
    fprintf(stderr, "%s\n", line->str);
    fflush(stderr);
    g_string_free(line, true);
}

static bool cookie_in_use(const VMPortState *s, uint32_t cookie)
{
    for (const VMPortGuestRPCChannel &ch : s->guestrpc) {
        if (ch.state.open && ch.state.uses_cookie && ch.state.cookie == cookie) {
            return true;
        }
    }
    return false;
}

// A fresh cookie: random, never 0, not held by another open channel.
static uint32_t new_cookie(VMPortState *s)
{
    uint32_t cookie = 0;
    do {
        zuvo_guest_getrandom_nofail(&cookie, sizeof(cookie));
    } while (cookie == 0 || cookie_in_use(s, cookie));
    s->guestrpc_runtime.next_cookie = cookie;
    return cookie;
}

// Stores KEY = VALUE unless the table would outgrow its caps; the reply.
static const char *guestinfo_set(VMPortState *s, const char *key, const char *value)
{
    if (!s->guestinfo) {
        s->guestinfo = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    }
    size_t old_bytes = 0;
    const char *old = static_cast<const char *>(g_hash_table_lookup(s->guestinfo, key));
    if (old) {
        old_bytes = strlen(key) + strlen(old);
    } else if (g_hash_table_size(s->guestinfo) >= VMPORT_GUESTINFO_MAX_KEYS) {
        return "0 Too many guestinfo keys";
    }
    size_t new_bytes = strlen(key) + strlen(value);
    if (s->guestinfo_bytes - old_bytes + new_bytes > VMPORT_GUESTINFO_MAX_BYTES) {
        return "0 guestinfo table full";
    }
    s->guestinfo_bytes = s->guestinfo_bytes - old_bytes + new_bytes;
    g_hash_table_insert(s->guestinfo, g_strdup(key), g_strdup(value));
    return "1 ";
}

static char *guestrpc_execute(VMPortState *s, const char *text, const uint8_t *request,
                              uint32_t size)
{
    static constexpr const char *kUnknown = "0 Unknown command";
    static constexpr const char *kPrefix = "guestinfo.";
    bool debug = vmport_guestrpc_debug_enabled();
    if (g_str_has_prefix(text, "info-get ")) {
        const char *key = text + 9;
        if (strlen(key) <= 9 || !g_str_has_prefix(key, kPrefix)) {
            return g_strdup(kUnknown);
        }
        if (!strcmp(key, "guestinfo.svga.wddm.buildType")) {
            return g_strdup("1 release");
        }
        const char *value = s->guestinfo
                                ? static_cast<const char *>(g_hash_table_lookup(s->guestinfo, key))
                                : nullptr;
        return value ? g_strdup_printf("1 %s", value) : g_strdup("0 No value found");
    }
    if (g_str_has_prefix(text, "info-set ")) {
        const char *rest = text + 9;
        const char *sep = strchr(rest, ' ');
        if (!sep || sep == rest || strlen(rest) <= 9 || !g_str_has_prefix(rest, kPrefix)) {
            return g_strdup(kUnknown);
        }
        char *key = g_strndup(rest, sep - rest);
        char *reply = g_strdup(guestinfo_set(s, key, sep + 1));
        g_free(key);
        return reply;
    }
    if (size >= 4 && !memcmp(request, "log ", 4)) {
        if (debug) {
            debug_line("vmport-log: ", request + 4, size - 4);
        }
        return g_strdup("1 ");
    }
    return g_strdup(kUnknown);
}

// Runs the channel's complete request and makes its answer the reply.
static void vmport_guestrpc_finish_request(VMPortState *s, VMPortGuestRPCChannel *ch)
{
    uint32_t size = ch->state.request_size;
    const uint8_t *req = ch->request ? ch->request : reinterpret_cast<const uint8_t *>("");
    char *text = g_strndup(reinterpret_cast<const char *>(req), size);
    bool is_log = size >= 4 && !memcmp(req, "log ", 4);
    bool debug = vmport_guestrpc_debug_enabled();
    if (!is_log && debug) {
        debug_line("vmport-rpc: ", req, size);
    }
    char *reply = guestrpc_execute(s, text, req, size);
    g_free(text);
    g_free(ch->reply);
    ch->reply = reply;
    ch->state.reply_size = (uint32_t)strlen(reply);
    ch->state.reply_pos = 0;
    if (!is_log && debug) {
        debug_line("vmport-rpc-reply: ", reinterpret_cast<const uint8_t *>(reply),
                   ch->state.reply_size);
    }
}

static void set_status(CPUX86State *env, uint32_t status)
{
    env->regs[R_ECX] = (env->regs[R_ECX] & 0xffff) | (status << 16);
}

static void set_edx_high(CPUX86State *env, uint32_t v)
{
    env->regs[R_EDX] = (env->regs[R_EDX] & 0xffff) | (v << 16);
}

static bool guestrpc_open(VMPortState *s, CPUX86State *env, int64_t now)
{
    uint32_t ebx = (uint32_t)env->regs[R_EBX];
    if ((ebx & 0x7fffffff) != VMPORT_GUESTRPC_OPEN_MAGIC) {
        return false;
    }
    int id = 0;
    while (id < VMPORT_GUESTRPC_MAX_CHANNELS && s->guestrpc[id].state.open) {
        id++;
    }
    if (id == VMPORT_GUESTRPC_MAX_CHANNELS) {
        return false;
    }
    VMPortGuestRPCChannel *ch = &s->guestrpc[id];
    channel_free(ch);
    bool uses_cookie = ebx & 0x80000000u;
    uint32_t cookie = uses_cookie ? new_cookie(s) : 0;
    ch->state.open = true;
    ch->state.uses_cookie = uses_cookie;
    ch->state.cookie = cookie;
    ch->state.last_activity = now;
    set_edx_high(env, (uint32_t)id + 1);
    env->regs[R_EDI] = cookie & 0xffff;
    env->regs[R_ESI] = cookie >> 16;
    set_status(env, 1);
    return true;
}

// The open channel the registers name (id and cookie), or null.
static VMPortGuestRPCChannel *checked_channel(VMPortState *s, CPUX86State *env)
{
    uint32_t id = (uint32_t)env->regs[R_EDX] >> 16;
    if (id < 1 || id > VMPORT_GUESTRPC_MAX_CHANNELS) {
        return nullptr;
    }
    VMPortGuestRPCChannel *ch = &s->guestrpc[id - 1];
    if (!ch->state.open) {
        return nullptr;
    }
    uint32_t presented = ((uint32_t)env->regs[R_ESI] << 16) | ((uint32_t)env->regs[R_EDI] & 0xffff);
    if (ch->state.uses_cookie && presented != ch->state.cookie) {
        return nullptr;
    }
    return ch;
}

static bool guestrpc_channel_call(VMPortState *s, CPUX86State *env, uint32_t sub, int64_t now)
{
    VMPortGuestRPCChannel *ch = checked_channel(s, env);
    if (!ch) {
        return false;
    }
    VMPortGuestRPCChannelState *st = &ch->state;
    st->last_activity = now;
    uint32_t ebx = (uint32_t)env->regs[R_EBX];
    switch (sub) {
    case VMPORT_GUESTRPC_SENDSIZE:
        if (ebx > VMPORT_GUESTRPC_MAX_REQUEST) {
            return false;
        }
        g_free(ch->request);
        g_free(ch->reply);
        ch->request = nullptr;
        ch->reply = nullptr;
        st->request_size = ebx;
        st->request_pos = 0;
        st->reply_size = st->reply_pos = 0;
        if (ebx == 0) {
            vmport_guestrpc_finish_request(s, ch);
        } else {
            ch->request = static_cast<uint8_t *>(g_try_malloc(ebx));
            if (!ch->request) {
                st->request_size = 0;
                return false;
            }
        }
        set_status(env, 1);
        return true;
    case VMPORT_GUESTRPC_SENDPAYLOAD: {
        if (!ch->request || st->request_pos >= st->request_size) {
            return false;
        }
        uint32_t n = MIN(4u, st->request_size - st->request_pos);
        for (uint32_t i = 0; i < n; i++) {
            ch->request[st->request_pos++] = (uint8_t)(ebx >> (8 * i));
        }
        if (st->request_pos == st->request_size) {
            vmport_guestrpc_finish_request(s, ch);
        }
        set_status(env, 1);
        return true;
    }
    case VMPORT_GUESTRPC_RECVSIZE:
        if (!ch->reply) {
            set_status(env, 1);
            return true;
        }
        st->reply_pos = 0;
        env->regs[R_EBX] = st->reply_size;
        set_status(env, 3);
        set_edx_high(env, 1);
        return true;
    case VMPORT_GUESTRPC_RECVPAYLOAD: {
        if (!ch->reply || st->reply_pos >= st->reply_size) {
            return false;
        }
        uint32_t n = MIN(4u, st->reply_size - st->reply_pos);
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++) {
            v |= (uint32_t)(uint8_t)ch->reply[st->reply_pos++] << (8 * i);
        }
        env->regs[R_EBX] = v;
        set_status(env, 1);
        set_edx_high(env, 2);
        return true;
    }
    case VMPORT_GUESTRPC_RECVSTATUS:
        set_status(env, 1);
        return true;
    case VMPORT_GUESTRPC_CLOSE:
        channel_free(ch);
        set_status(env, 5);
        return true;
    default:
        return false;
    }
}

uint32_t vmport_cmd_message(void *opaque, uint32_t)
{
    VMPortState *s = static_cast<VMPortState *>(opaque);
    CPUX86State *env = vmport_cpu_env();
    int64_t now = vmport_clock();
    for (VMPortGuestRPCChannel &ch : s->guestrpc) {
        if (ch.state.open && now - ch.state.last_activity > VMPORT_GUESTRPC_IDLE_US) {
            channel_free(&ch);
        }
    }
    uint32_t sub = (uint32_t)env->regs[R_ECX] >> 16;
    bool ok;
    if (sub == VMPORT_GUESTRPC_OPEN) {
        ok = guestrpc_open(s, env, now);
    } else if (sub <= VMPORT_GUESTRPC_CLOSE) {
        ok = guestrpc_channel_call(s, env, sub, now);
    } else {
        ok = false;
    }
    if (!ok) {
        set_status(env, 0);
    }
    return (uint32_t)env->regs[R_EAX];
}
