// The display commands of both monitors and the display-client hand-over
// that the "add_client" command uses.
#pragma once

#include "util/osdep.h"
#include "ui/console.h"

// The D-Bus display's hooks, which it puts in place when it starts.
typedef struct ZuvoDBusDisplayOps {
    bool (*add_client)(int csock, Error **errp) = nullptr;
} ZuvoDBusDisplayOps;

extern ZuvoDBusDisplayOps zuvo_dbus_display;
extern bool zuvo_dbus_display_in_use;

// Hand a connected socket to the remote display or the D-Bus display; false
// (with ERRP set) leaves closing FD to the caller.
bool zmp_add_client_spice(int fd, bool has_skipauth, bool skipauth, bool has_tls, bool tls,
                          Error **errp);
bool zmp_add_client_dbus_display(int fd, bool has_skipauth, bool skipauth, bool has_tls, bool tls,
                                 Error **errp);

typedef struct PCIDevice PCIDevice;
// Appends "/ss.f" for DEV and every bridge above it; false when BUF is full.
bool append_pci_address(char *buf, size_t size, PCIDevice *dev);
// Writes the console's device address ("pci/0000/02.0") into BUF.
bool zuvo_console_fill_device_address(ZuvoConsole *con, char *buf, size_t size, Error **errp);
