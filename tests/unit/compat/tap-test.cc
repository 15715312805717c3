// The TAP adapter stand-in in a private network namespace: the registry
// view lists exactly the namespace's TAP interfaces, GUIDs round-trip to
// names (16-byte names refused, never truncated), the device file attaches
// to an existing interface only, frames sent on the interface with scapy
// come out of ReadFile whole, WriteFile frames are seen by tcpdump, the two
// control codes, and a cancel releasing a blocked read.
#include "compat/win32/registry.h"
#include "compat/win32/tap.h"
#include "compat/win32/volume.h"
#include "compat/tap-netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using tap_netns::sh;
using tap_netns::sh_out;
using Bytes = std::vector<uint8_t>;

// Key whose subkeys are adapter GUIDs. Below each GUID a Connection subkey holds the interface
// name in its Name value.
const char kConnections[] =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Key whose subkeys are four-digit units counted from 0000. A unit's NetCfgInstanceId carries the
// GUID that also names the adapter's subkey under kConnections, so a caller can join the two.
const char kClass[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

using tap_netns::hex;
using tap_netns::test_frame;

// Builds the path from the GUID, not from the name. A name that has no GUID gives an empty string
// here, so the refusal test spells out the GUID of its 16-byte row by hand.
std::string device_path(const std::string &ifname)
{
    return "\\\\.\\Global\\" + zuvo_win32_tap_guid(ifname) + ".tap";
}

// Opens with share mode 0 and OPEN_EXISTING, for overlapped use. The result is
// INVALID_HANDLE_VALUE on failure, with the reason in GetLastError; otherwise the caller owns the
// handle and must close it, or the next open of the same adapter is denied.
HANDLE open_device(const std::string &path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
}

// Collects subkey names by raising the index from 0 until the layer reports ERROR_NO_MORE_ITEMS.
// The order is kept, because the tests compare whole lists.
std::vector<std::string> enum_keys(HKEY k)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[256];
        // The call reads this as the buffer's capacity and overwrites it with the name's length,
        // so it has to be set again for each index.
        DWORD len = sizeof(name);
        LONG r = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) {
            break;
        }
        EXPECT_EQ(r, (LONG)ERROR_SUCCESS);
        EXPECT_EQ(len, strlen(name));
        names.push_back(name);
    }
    return names;
}

std::string value(HKEY k, const char *name)
{
    char buf[256];
    DWORD type = 0, len = sizeof(buf);
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<uint8_t *>(buf), &len) !=
        ERROR_SUCCESS) {
        return "<none>";
    }
    EXPECT_EQ(type, REG_SZ);
    // A queried string's size counts its terminator, unlike the length that key enumeration
    // returns in enum_keys.
    EXPECT_EQ(len, strlen(buf) + 1);
    return buf;
}

// Names of 1 to 15 bytes survive the trip through a GUID and back; whatever cannot be an interface
// name gives an empty string in either direction.
TEST(TapGuid, RoundTrip)
{
    for (std::string n : {"zt0", "a", "tap-with-15-byt", "x.y_z"}) {
        std::string g = zuvo_win32_tap_guid(n);
        // 32 hex digits, four hyphens and two braces make 38 characters.
        ASSERT_EQ(g.size(), 38u) << n;
        EXPECT_EQ(zuvo_win32_tap_name(g), n);
        std::string lower = g;
        // Lowering touches nothing but the hex letters: {7A74... becomes {7a74..., which must
        // still give the same name.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(zuvo_win32_tap_name(lower), n) << "hex digits in either case";
    }
    // The name's bytes are written in order as hex digits: z is 7A, t is 74 and 0 is 30. The other
    // 13 of the 16 bytes stay zero.
    EXPECT_EQ(zuvo_win32_tap_guid("zt0"), "{7A743000-0000-0000-0000-000000000000}");
    // No name of 16 bytes or more: refused, never cut to 15.
    EXPECT_EQ(zuvo_win32_tap_guid("sixteen-bytes-nm"), "");
    EXPECT_EQ(zuvo_win32_tap_guid(""), "");
    // Sixteen non-zero bytes leave no room for the zero that ends a name.
    EXPECT_EQ(zuvo_win32_tap_name("{41414141-4141-4141-4141-414141414141}"), "");
    // A non-zero byte follows the zero that ended the name. Were it accepted, two different GUIDs
    // would lead to one interface.
    EXPECT_EQ(zuvo_win32_tap_name("{7A743000-0000-0000-0000-000000000001}"), "") << "a hole";
    EXPECT_EQ(zuvo_win32_tap_name("{00000000-0000-0000-0000-000000000000}"), "");
    // G is not a hex digit; the next check drops the braces, which are required.
    EXPECT_EQ(zuvo_win32_tap_name("{7A743000-0000-0000-0000-00000000000G}"), "");
    EXPECT_EQ(zuvo_win32_tap_name("7A743000-0000-0000-0000-000000000000"), "");
}

// Gives each test two TAP interfaces, zt0 and zt1, beside a TUN interface and a veth pair that
// must not be taken for adapters. The name zt9 is cleared but never added, so tests can use it as
// an absent interface.
class TapStandIn : public testing::Test
{
  protected:
    void SetUp() override
    {
        TAP_NETNS_REQUIRED();
        // Links left by a run that ended early would make the additions below fail, so they are
        // removed first.
        for (const char *n : {"zt0", "zt1", "zu0", "zv0", "zt9"}) {
            tap_netns::del_link(n);
        }
        // zt1 is made before zt0 on purpose of order: the listing test expects zt0 first, which
        // creation order alone would not give.
        ASSERT_TRUE(tap_netns::add_tap("zt1"));
        ASSERT_TRUE(tap_netns::add_tap("zt0"));
        ASSERT_EQ(sh("ip tuntap add dev zu0 mode tun"), 0);
        // The peer zv1 disappears together with zv0, so the clean-up lists name one end.
        ASSERT_EQ(sh("ip link add zv0 type veth peer name zv1"), 0);
    }
    void TearDown() override
    {
        for (const char *n : {"zt0", "zt1", "zu0", "zv0", "zt9"}) {
            tap_netns::del_link(n);
        }
    }
};

// Walks both registry keys as a program looking for adapters would, and checks that they agree
// with each other and with the plain interface list.
TEST_F(TapStandIn, RegistryListsTheNamespacesTapInterfaces)
{
    EXPECT_EQ(zuvo_win32_tap_interfaces(), (std::vector<std::string>{"zt0", "zt1"}));
    HKEY net;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConnections, 0, KEY_READ, &net),
              (LONG)ERROR_SUCCESS);
    std::vector<std::string> guids = enum_keys(net);
    EXPECT_EQ(guids,
              (std::vector<std::string>{zuvo_win32_tap_guid("zt0"), zuvo_win32_tap_guid("zt1")}));
    for (const std::string &g : guids) {
        HKEY conn;
        // The subkey is opened relative to the enumerated key and spans two levels, the GUID and
        // Connection.
        ASSERT_EQ(RegOpenKeyExA(net, (g + "\\Connection").c_str(), 0, KEY_READ, &conn),
                  (LONG)ERROR_SUCCESS);
        EXPECT_EQ(value(conn, "Name"), zuvo_win32_tap_name(g));
        EXPECT_EQ(value(conn, "Other"), "<none>");
        RegCloseKey(conn);
    }
    // A short buffer: the size needed, ERROR_MORE_DATA.
    char small[4];
    // Four bytes cannot hold a 38-character GUID, so the call must fail instead of returning a cut
    // name.
    DWORD len = sizeof(small);
    EXPECT_EQ(RegEnumKeyExA(net, 0, small, &len, nullptr, nullptr, nullptr, nullptr),
              (LONG)ERROR_MORE_DATA);
    RegCloseKey(net);

    HKEY cls;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClass, 0, KEY_READ, &cls), (LONG)ERROR_SUCCESS);
    std::vector<std::string> units = enum_keys(cls);
    ASSERT_EQ(units, (std::vector<std::string>{"0000", "0001"}));
    std::vector<std::string> ids;
    for (const std::string &u : units) {
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(cls, u.c_str(), 0, KEY_READ, &k), (LONG)ERROR_SUCCESS);
        EXPECT_EQ(value(k, "ComponentId"), ZWIN32_TAP_COMPONENT_ID);
        ids.push_back(value(k, "NetCfgInstanceId"));
        DWORD type, size = 0;
        // With no data buffer the query succeeds and reports just the size, which lets a caller
        // allocate before reading: 38 characters and the terminator make 39.
        EXPECT_EQ(RegQueryValueExA(k, "NetCfgInstanceId", nullptr, &type, nullptr, &size),
                  (LONG)ERROR_SUCCESS);
        EXPECT_EQ(size, 39u) << "the size with its terminator";
        RegCloseKey(k);
    }
    // Both keys list the adapters in the same order, so unit 0000 belongs to the first GUID.
    EXPECT_EQ(ids, guids);
    RegCloseKey(cls);

    // Everything else: not found; writing: denied.
    HKEY k;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &k),
              (LONG)ERROR_FILE_NOT_FOUND);
    // The GUID for zu0 is well formed, so this refusal comes from the kind of interface and not
    // from parsing.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            (std::string(kConnections) + "\\" + zuvo_win32_tap_guid("zu0")).c_str(),
                            0, KEY_READ, &k),
              (LONG)ERROR_FILE_NOT_FOUND)
        << "a TUN interface is no adapter";
    // Two adapters occupy units 0000 and 0001, which makes 0002 the first one past the end.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kClass) + "\\0002").c_str(), 0,
                            KEY_READ, &k),
              (LONG)ERROR_FILE_NOT_FOUND);
    // The same key opened with KEY_READ above, so it is the requested access that is refused.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConnections, 0, KEY_WRITE, &k),
              (LONG)ERROR_ACCESS_DENIED);
    // Names compare without case.
    std::string lower = kConnections;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, lower.c_str(), 0, KEY_READ, &k),
              (LONG)ERROR_SUCCESS);
    RegCloseKey(k);
}

// Checks what may be opened, then the exclusive use of an adapter, its control codes and its
// release on close.
TEST_F(TapStandIn, DeviceFileAttachesOnlyToAnExistingTapInterface)
{
    struct Row {
        std::string path;
        const char *why;
    };
    const Row refused[] = {
        {device_path("zt9"), "no such interface: never created"},
        {device_path("zu0"), "a TUN interface"},
        {device_path("zv0"), "a veth"},
        {"\\\\.\\Global\\{73697874-6565-6E2D-6279-7465732D6E6D}.tap", "16 bytes: refused"},
        {"\\\\.\\Global\\zt0.tap", "not a GUID"},
    };
    for (const Row &r : refused) {
        // Cleared before each open, so an error left by the previous row cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(open_device(r.path), INVALID_HANDLE_VALUE) << r.why;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << r.why;
    }
    // Attaching through the kernel's TUN/TAP device creates an interface when the name is unknown,
    // so a refusal has to come before the attach. These two checks would find such a leftover.
    EXPECT_NE(access("/sys/class/net/zt9", F_OK), 0) << "nothing was created";
    EXPECT_NE(access("/sys/class/net/sixteen-bytes-n", F_OK), 0) << "nor a truncated name";

    HANDLE h = open_device(device_path("zt0"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The kernel raises a TAP interface's carrier when a descriptor attaches to it, which makes
    // the attach visible from outside the process.
    EXPECT_EQ(sh_out("cat /sys/class/net/zt0/carrier"), "1\n") << "attached";
    // One adapter, one opener.
    SetLastError(0);
    // The error differs from that of a missing interface, so a caller can tell an adapter in use
    // from one that does not exist.
    EXPECT_EQ(open_device(device_path("zt0")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The control codes.
    uint32_t v[3] = {};
    DWORD len = 0;
    // One array serves as input and output. The answer is three 32-bit numbers, hence 12 bytes.
    EXPECT_TRUE(
        DeviceIoControl(h, TAP_IOCTL_GET_VERSION, v, sizeof(v), v, sizeof(v), &len, nullptr));
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(v[0], ZWIN32_TAP_VERSION_MAJOR);
    uint32_t status = 1;
    EXPECT_TRUE(
        DeviceIoControl(h, TAP_IOCTL_SET_MEDIA_STATUS, &status, 4, &status, 4, &len, nullptr));
    // Status 1 was accepted just above; 0 is refused, so the adapter cannot be switched off this
    // way.
    status = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, TAP_IOCTL_SET_MEDIA_STATUS, &status, 4, &status, 4, &len, nullptr));
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, 0x220010, v, sizeof(v), v, sizeof(v), &len, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
    // Closing must detach from the interface, otherwise this open would be denied like the second
    // one above.
    h = open_device(device_path("zt0"));
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "closed, it opens again";
    CloseHandle(h);
}

// Sends frames of several sizes into the interface and expects one unchanged frame from each read,
// in the order sent.
TEST_F(TapStandIn, FramesSentOnTheInterfaceComeOutOfReadFileWhole)
{
    // The device is opened before anything is sent, because the kernel drops frames sent on a TAP
    // interface that has nobody attached.
    HANDLE h = open_device(device_path("zt0"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 1514 bytes is the largest untagged frame at the usual MTU: a 14-byte Ethernet header and
    // 1500 bytes of payload.
    std::vector<Bytes> frames = {test_frame(42, 1), test_frame(100, 2), test_frame(1514, 3)};
    std::vector<std::string> hexes;
    for (const Bytes &f : frames) {
        hexes.push_back(hex(f));
    }
    ASSERT_TRUE(tap_netns::sendp("zt0", hexes));
    // An auto-reset event, unsignalled at first, which the successive reads share.
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    size_t got = 0;
    // Frames from the kernel use up tries as well, so the limit of 50 leaves room for them and
    // still ends the loop if reads return nothing but foreign frames.
    for (int tries = 0; got < frames.size() && tries < 50; tries++) {
        uint8_t buf[2000];
        DWORD n = 0;
        OVERLAPPED ov = {};
        ov.hEvent = ev;
        ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
        if (!tap_netns::is_test_frame(Bytes(buf, buf + n))) {
            continue; // the kernel's own
        }
        // The buffer is larger than the longest frame, so a cut frame or two joined ones would
        // show as a difference here.
        EXPECT_EQ(Bytes(buf, buf + n), frames[got]) << got;
        got++;
    }
    EXPECT_EQ(got, frames.size());
    CloseHandle(ev);
    CloseHandle(h);
}

// Captures with tcpdump what WriteFile puts on the interface and compares the capture file byte
// for byte.
TEST_F(TapStandIn, WriteFileFramesSeenByTcpdump)
{
    HANDLE h = open_device(device_path("zt0"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The process id keeps the files of runs at the same time apart.
    std::string pcap = "/tmp/zuvo-tap-test-" + std::to_string(getpid()) + ".pcap";
    std::string log = pcap + ".log";
    // The shell leaves tcpdump in the background and stores its pid. It exits by itself after two
    // matching frames (-c 2) and flushes each packet to the file (-U); the protocol filter keeps
    // the kernel's own traffic from using up that count.
    ASSERT_EQ(system(("tcpdump -i zt0 -U -c 2 -w " + pcap + " ether proto 0x88b5 >" + log +
                      " 2>&1 & echo $! > " + pcap + ".pid")
                         .c_str()),
              0);
    // A frame written before the capture is running would be missed, so this waits up to 100 times
    // 50 ms, or 5 s, for tcpdump to say that it listens.
    for (int i = 0; i < 100 && sh_out("cat " + log).find("listening") == std::string::npos; i++) {
        usleep(50000);
    }
    std::vector<Bytes> frames = {test_frame(60, 7), test_frame(1514, 8)};
    for (const Bytes &f : frames) {
        DWORD n = 0;
        OVERLAPPED ov = {};
        ASSERT_TRUE(WriteFile(h, f.data(), (DWORD)f.size(), &n, &ov));
        EXPECT_EQ(n, f.size());
    }
    std::string pid = sh_out("cat " + pcap + ".pid");
    // Cuts the trailing newline so the pid can be put into a command: in "123\n" the last other
    // character is at 2, so erasing starts at 3.
    pid.erase(pid.find_last_not_of("\n") + 1);
    // Signal 0 only asks whether the process exists. The loop ends when tcpdump has exited, and
    // the capture file is complete by then.
    for (int i = 0; i < 100 && sh("kill -0 " + pid) == 0; i++) {
        usleep(50000);
    }
    // Ends a tcpdump that did not see both frames; after a normal exit this has nothing to do.
    sh("kill " + pid);
    std::ifstream in(pcap, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> seen;
    // A pcap file has a 24-byte header, and each record a 16-byte header with the captured length
    // at offset 8. For a 60-byte first frame the data runs from 40 to 100, and the next record
    // starts at 100.
    for (size_t at = 24; at + 16 <= file.size();) {
        uint32_t caplen;
        memcpy(&caplen, &file[at + 8], 4);
        at += 16;
        // A record that runs past the end of the file stops the parse, and the comparison below
        // then fails for want of a frame.
        if (at + caplen > file.size()) {
            break;
        }
        seen.emplace_back(file.begin() + at, file.begin() + at + caplen);
        at += caplen;
    }
    EXPECT_EQ(seen, frames) << sh_out("cat " + log);
    unlink(pcap.c_str());
    unlink(log.c_str());
    unlink((pcap + ".pid").c_str());
    CloseHandle(h);
}

// A read blocked in one thread must return when another thread cancels it, or a program could not
// stop its reader.
TEST_F(TapStandIn, CancelReleasesABlockedRead)
{
    HANDLE h = open_device(device_path("zt1"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<int> done{0};
    // Needs no atomic: the reader writes it before it ends, and the test reads it after join.
    DWORD err = 0;
    std::thread reader([&] {
        uint8_t buf[2000];
        DWORD n;
        OVERLAPPED ov = {};
        // Skip whatever the kernel sends; wait for the cancel.
        while (ReadFile(h, buf, sizeof(buf), &n, &ov)) {
        }
        // The last error belongs to the calling thread, so the reader has to fetch it itself.
        err = GetLastError();
        done = 1;
    });
    usleep(200000);
    EXPECT_EQ(done.load(), 0) << "the read blocks on an idle interface";
    // A null OVERLAPPED asks for all pending requests on the handle, so the test needs no access
    // to the reader's own structure.
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    reader.join();
    EXPECT_EQ(err, ERROR_OPERATION_ABORTED);
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(HANDLE(nullptr), nullptr));
    CloseHandle(h);
}

} // namespace
