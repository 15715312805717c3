// Traffic capture of a USB device ("pcap" property).  This build has no
// capture writer: a device asked to capture fails to realize instead of
// running without the file the user expects, and packets record nothing.
#include "util/osdep.h"
#include "hw/usb/usb.h"
#include "util/error.h"

bool usb_pcap_open(USBDevice *, Error **errp)
{
    error_setg(errp, "USB traffic capture is not available in this build");
    return false;
}

void usb_pcap_close(USBDevice *dev)
{
    dev->pcap = nullptr;
}

void usb_pcap_ctrl(USBPacket *, bool) {}

void usb_pcap_data(USBPacket *, bool) {}
