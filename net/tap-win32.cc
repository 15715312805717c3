// The "tap" back end on a TAP-Windows adapter: the adapter is found in the
// registry by its connection name, its device file is opened for overlapped
// I/O, and a reader thread fills a pool of 32 frame buffers that the main
// loop hands to the network, one per count of the back end's semaphore.
// Each back end has its own pool, thread and handle, so several adapters
// can be used at once and one can be removed and added again.
#include "net/tap.h"

#include "compat/win32/file.h"
#include "compat/win32/registry.h"
#include "compat/win32/sync.h"
#include "compat/win32/tap.h"
#include "compat/win32/volume.h"
#include "net/eth.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{

#define NETWORK_CONNECTIONS_KEY                                                                    \
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
#define ADAPTER_KEY                                                                                \
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
#define USERMODEDEVICEDIR "\\\\.\\Global\\"
#define TAP_WIN32_SUFFIX ".tap"

constexpr int TUN_MAX_BUFFER_COUNT = 32;
constexpr int TUN_BUFFER_SIZE = 1560;
constexpr int TAP_FRAME_MAX = 4096;

typedef struct tun_buffer_s {
    unsigned char buffer[TUN_BUFFER_SIZE];
    uint32_t read_size;
    struct tun_buffer_s *next;
} tun_buffer_t;

typedef struct tap_win32_overlapped {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE read_event = nullptr;
    HANDLE write_event = nullptr;
    HANDLE output_queue_semaphore = nullptr;
    HANDLE free_list_semaphore = nullptr;
    HANDLE tap_semaphore = nullptr;
    CRITICAL_SECTION output_queue_cs = {};
    CRITICAL_SECTION free_list_cs = {};
    OVERLAPPED read_overlapped = {};
    OVERLAPPED write_overlapped = {};
    tun_buffer_t buffers[TUN_MAX_BUFFER_COUNT] = {};
    tun_buffer_t *free_list = nullptr;
    tun_buffer_t *output_queue_front = nullptr;
    tun_buffer_t *output_queue_back = nullptr;
    // Ends the reader: signalled by the cleanup.
    HANDLE stop_event = nullptr;
    ZuvoThread thread = {};
    bool thread_started = false;
    std::atomic<bool> reading{false};
} tap_win32_overlapped_t;

typedef struct TAPState {
    NetClientState nc;
    tap_win32_overlapped_t *handle;
    uint64_t dropped;
    bool write_warned;
} TAPState;

// ---- Registry lookup ----

bool reg_string(HKEY key, const char *value, char *buf, DWORD size)
{
    DWORD type = 0, len = size;
    return RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<uint8_t *>(buf), &len) ==
               ERROR_SUCCESS &&
           type == REG_SZ;
}

// Is GUID a TAP adapter: an entry of the adapter class names it.
bool is_tap_win32_dev(const char *guid)
{
    HKEY netcard_key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ADAPTER_KEY, 0, KEY_READ, &netcard_key) !=
        ERROR_SUCCESS) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; !found; i++) {
        char enum_name[256];
        DWORD len = sizeof(enum_name);
        if (RegEnumKeyExA(netcard_key, i, enum_name, &len, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        HKEY unit_key;
        if (RegOpenKeyExA(netcard_key, enum_name, 0, KEY_READ, &unit_key) != ERROR_SUCCESS) {
            continue;
        }
        char component_id[256], net_cfg_instance_id[256];
        if (reg_string(unit_key, "ComponentId", component_id, sizeof(component_id)) &&
            reg_string(unit_key, "NetCfgInstanceId", net_cfg_instance_id,
                       sizeof(net_cfg_instance_id)) &&
            strcmp(net_cfg_instance_id, guid) == 0) {
            found = true;
        }
        RegCloseKey(unit_key);
    }
    RegCloseKey(netcard_key);
    return found;
}

// The GUID of the TAP adapter whose connection is NAME (any, when NAME is
// empty; NAME then takes the connection's name).
bool get_device_guid(char *name, int name_size, char *actual_name, int actual_name_size)
{
    HKEY control_net_key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, NETWORK_CONNECTIONS_KEY, 0, KEY_READ, &control_net_key) !=
        ERROR_SUCCESS) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; !found; i++) {
        char enum_name[256];
        DWORD len = sizeof(enum_name);
        if (RegEnumKeyExA(control_net_key, i, enum_name, &len, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS) {
            break;
        }
        char connection_string[512];
        snprintf(connection_string, sizeof(connection_string), "%s\\%s\\Connection",
                 NETWORK_CONNECTIONS_KEY, enum_name);
        HKEY connection_key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, connection_string, 0, KEY_READ, &connection_key) !=
            ERROR_SUCCESS) {
            continue;
        }
        char name_data[256];
        bool named = reg_string(connection_key, "Name", name_data, sizeof(name_data));
        RegCloseKey(connection_key);
        if (!named || !is_tap_win32_dev(enum_name)) {
            continue;
        }
        if (name[0] && strcmp(name, name_data) != 0) {
            continue;
        }
        snprintf(name, name_size, "%s", enum_name);
        if (actual_name) {
            snprintf(actual_name, actual_name_size, "%s", name_data);
        }
        found = true;
    }
    RegCloseKey(control_net_key);
    return found;
}

// ---- The shared object ----

void tap_win32_free_buffer(tap_win32_overlapped_t *o, tun_buffer_t *b)
{
    EnterCriticalSection(&o->free_list_cs);
    b->next = o->free_list;
    o->free_list = b;
    LeaveCriticalSection(&o->free_list_cs);
    ReleaseSemaphore(o->free_list_semaphore, 1, nullptr);
}

tun_buffer_t *get_buffer_from_free_list(tap_win32_overlapped_t *o)
{
    EnterCriticalSection(&o->free_list_cs);
    tun_buffer_t *b = o->free_list;
    o->free_list = b->next;
    LeaveCriticalSection(&o->free_list_cs);
    b->next = nullptr;
    return b;
}

void put_buffer_on_output_queue(tap_win32_overlapped_t *o, tun_buffer_t *b)
{
    EnterCriticalSection(&o->output_queue_cs);
    if (!o->output_queue_front) {
        o->output_queue_front = o->output_queue_back = b;
    } else {
        b->next = nullptr;
        o->output_queue_back->next = b;
        o->output_queue_back = b;
    }
    LeaveCriticalSection(&o->output_queue_cs);
    ReleaseSemaphore(o->output_queue_semaphore, 1, nullptr);
}

tun_buffer_t *get_buffer_from_output_queue_immediate(tap_win32_overlapped_t *o)
{
    if (WaitForSingleObject(o->output_queue_semaphore, 0) != WAIT_OBJECT_0) {
        return nullptr;
    }
    EnterCriticalSection(&o->output_queue_cs);
    tun_buffer_t *b = o->output_queue_front;
    o->output_queue_front = b->next;
    if (!o->output_queue_front) {
        o->output_queue_back = nullptr;
    }
    LeaveCriticalSection(&o->output_queue_cs);
    return b;
}

void tap_win32_overlapped_init(tap_win32_overlapped_t *o, HANDLE handle)
{
    o->handle = handle;
    o->read_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    o->write_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    o->read_overlapped.hEvent = o->read_event;
    o->write_overlapped.hEvent = o->write_event;
    o->stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&o->output_queue_cs);
    InitializeCriticalSection(&o->free_list_cs);
    o->output_queue_semaphore = CreateSemaphoreA(nullptr, 0, TUN_MAX_BUFFER_COUNT, nullptr);
    if (!o->output_queue_semaphore) {
        fprintf(stderr, "error creating output queue semaphore!\n");
    }
    o->free_list_semaphore =
        CreateSemaphoreA(nullptr, TUN_MAX_BUFFER_COUNT, TUN_MAX_BUFFER_COUNT, nullptr);
    if (!o->free_list_semaphore) {
        fprintf(stderr, "error creating free list semaphore!\n");
    }
    o->free_list = o->output_queue_front = o->output_queue_back = nullptr;
    for (int i = 0; i < TUN_MAX_BUFFER_COUNT; i++) {
        tun_buffer_t *b = &o->buffers[i];
        b->next = o->free_list;
        o->free_list = b;
    }
    o->tap_semaphore = CreateSemaphoreA(nullptr, 0, TUN_MAX_BUFFER_COUNT, nullptr);
    if (!o->tap_semaphore) {
        fprintf(stderr, "error creating tap_semaphore.\n");
    }
}

void tap_win32_overlapped_free(tap_win32_overlapped_t *o)
{
    for (HANDLE *h : {&o->read_event, &o->write_event, &o->stop_event, &o->output_queue_semaphore,
                      &o->free_list_semaphore, &o->tap_semaphore}) {
        if (*h) {
            CloseHandle(*h);
        }
    }
    DeleteCriticalSection(&o->output_queue_cs);
    DeleteCriticalSection(&o->free_list_cs);
    if (o->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(o->handle);
    }
    delete o;
}

// ---- The reader thread ----

// One frame into B: TRUE with its size, FALSE when reading ended (a stop,
// or an error the caller reports).
BOOL read_frame(tap_win32_overlapped_t *o, tun_buffer_t *b, DWORD *read_size)
{
    for (;;) {
        BOOL ok = ReadFile(o->handle, b->buffer, sizeof(b->buffer), read_size, &o->read_overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            WaitForSingleObject(o->read_event, INFINITE);
            ok = GetOverlappedResult(o->handle, &o->read_overlapped, read_size, FALSE);
        }
        if (!ok) {
            return FALSE;
        }
        if (*read_size > 0) {
            return TRUE;
        }
    }
}

void *tap_win32_thread_entry(void *param)
{
    tap_win32_overlapped_t *o = static_cast<tap_win32_overlapped_t *>(param);
    for (;;) {
        // At most 32 frames ahead of the main loop: wait for a free buffer.
        HANDLE waits[2] = {o->stop_event, o->free_list_semaphore};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            break;
        }
        tun_buffer_t *b = get_buffer_from_free_list(o);
        DWORD read_size = 0;
        if (!read_frame(o, b, &read_size)) {
            DWORD err = GetLastError();
            tap_win32_free_buffer(o, b);
            if (err != ERROR_OPERATION_ABORTED &&
                WaitForSingleObject(o->stop_event, 0) != WAIT_OBJECT_0) {
                // A failing device would fail every read: stop reading.
                warn_report("tap: reading from the adapter failed (error %u); "
                            "no more frames are received from it",
                            (unsigned)err);
            }
            break;
        }
        b->read_size = read_size;
        put_buffer_on_output_queue(o, b);
        ReleaseSemaphore(o->tap_semaphore, 1, nullptr);
    }
    o->reading = false;
    return nullptr;
}

// ---- The network client ----

ssize_t tap_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    TAPState *s = reinterpret_cast<TAPState *>(nc);
    tap_win32_overlapped_t *o = s->handle;
    DWORD written = 0;
    BOOL ok = WriteFile(o->handle, buf, (DWORD)size, &written, &o->write_overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        WaitForSingleObject(o->write_event, INFINITE);
        ok = GetOverlappedResult(o->handle, &o->write_overlapped, &written, FALSE);
    }
    if (!ok) {
        // The frame is dropped, not left for a flush that never comes.
        s->dropped++;
        if (!s->write_warned) {
            s->write_warned = true;
            warn_report("tap: writing a frame to the adapter failed (error %u); "
                        "frames the adapter does not take are dropped",
                        (unsigned)GetLastError());
        }
        return (ssize_t)size;
    }
    return (ssize_t)written;
}

void tap_win32_send(void *opaque)
{
    TAPState *s = static_cast<TAPState *>(opaque);
    tap_win32_overlapped_t *o = s->handle;
    tun_buffer_t *b = get_buffer_from_output_queue_immediate(o);
    if (!b) {
        return;
    }
    const uint8_t *buf = b->buffer;
    size_t size = b->read_size < (uint32_t)TAP_FRAME_MAX ? b->read_size : TAP_FRAME_MAX;
    // Short frames are padded where they reach a NIC, by the network core.
    zuvo_send_packet(&s->nc, buf, (int)size);
    tap_win32_free_buffer(o, b);
}

void tap_cleanup(NetClientState *nc)
{
    TAPState *s = reinterpret_cast<TAPState *>(nc);
    tap_win32_overlapped_t *o = s->handle;
    if (!o) {
        return;
    }
    zuvo_del_wait_object(o->tap_semaphore, tap_win32_send, s);
    // Stop the reader wherever it waits: on a free buffer or in a read.
    SetEvent(o->stop_event);
    CancelIoEx(o->handle, nullptr);
    if (o->thread_started) {
        zuvo_thread_join(&o->thread);
    }
    tap_win32_overlapped_free(o);
    s->handle = nullptr;
}

const NetClientInfo net_tap_win32_info = {
    .type = NET_CLIENT_DRIVER_TAP,
    .size = sizeof(TAPState),
    .receive = tap_receive,
    .cleanup = tap_cleanup,
};

// Opens the adapter of connection PREFERRED_NAME: the shared object with
// its reader running, or null.
tap_win32_overlapped_t *tap_win32_open(const char *preferred_name)
{
    char device_guid[256];
    char name_buffer[256];
    snprintf(device_guid, sizeof(device_guid), "%s", preferred_name);
    if (!get_device_guid(device_guid, sizeof(device_guid), name_buffer, sizeof(name_buffer))) {
        return nullptr;
    }
    char device_path[512];
    snprintf(device_path, sizeof(device_path), "%s%s%s", USERMODEDEVICEDIR, device_guid,
             TAP_WIN32_SUFFIX);
    HANDLE handle =
        CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    DWORD len;
    uint32_t info[3] = {};
    if (!DeviceIoControl(handle, TAP_IOCTL_GET_VERSION, info, sizeof(info), info, sizeof(info),
                         &len, nullptr)) {
        CloseHandle(handle);
        return nullptr;
    }
    uint32_t status = 1;
    if (!DeviceIoControl(handle, TAP_IOCTL_SET_MEDIA_STATUS, &status, sizeof(status), &status,
                         sizeof(status), &len, nullptr)) {
        CloseHandle(handle);
        return nullptr;
    }
    tap_win32_overlapped_t *o = new tap_win32_overlapped_t;
    tap_win32_overlapped_init(o, handle);
    o->reading = true;
    zuvo_thread_create(&o->thread, "tap-reader", tap_win32_thread_entry, o, ZUVO_THREAD_JOINABLE);
    o->thread_started = true;
    return o;
}

} // namespace

int tap_enable(NetClientState *)
{
    return -ENOTSUP;
}

int tap_disable(NetClientState *)
{
    return -ENOTSUP;
}

int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **)
{
    const NetdevTapOptions *tap = &netdev->u.tap;
    if (!tap->ifname) {
        error_report("tap: no interface name");
        return -1;
    }
    tap_win32_overlapped_t *o = tap_win32_open(tap->ifname);
    if (!o) {
        printf("tap: Could not open '%s'\n", tap->ifname);
        fflush(stdout);
        return -1;
    }
    NetClientState *nc = zuvo_new_net_client(&net_tap_win32_info, peer, "tap", name);
    TAPState *s = reinterpret_cast<TAPState *>(nc);
    s->handle = o;
    zuvo_set_info_str(nc, "tap: ifname=%s", tap->ifname);
    zuvo_add_wait_object(o->tap_semaphore, tap_win32_send, s);
    return 0;
}

int tap_win32_frames_waiting(NetClientState *nc)
{
    tap_win32_overlapped_t *o = reinterpret_cast<TAPState *>(nc)->handle;
    int n = 0;
    EnterCriticalSection(&o->output_queue_cs);
    for (tun_buffer_t *b = o->output_queue_front; b; b = b->next) {
        n++;
    }
    LeaveCriticalSection(&o->output_queue_cs);
    return n;
}

bool tap_win32_reader_running(NetClientState *nc)
{
    return reinterpret_cast<TAPState *>(nc)->handle->reading;
}
