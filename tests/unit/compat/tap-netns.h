// A private network namespace for the TAP tests: created with "ip netns
// add", entered by the test process (with its own mount namespace and a
// sysfs of the new network namespace on /sys, as "ip netns exec" does), so
// the interfaces the tests create are theirs alone; the name is removed at
// the end, even on failure, and the namespace goes with the process.
// Without root or /dev/net/tun the tests skip with the message below.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tap_netns
{

inline const char kSkip[] = "TAP tests need root and /dev/net/tun (CI runs them)";

inline std::string &ns_name()
{
    static std::string name;
    return name;
}

// Runs a shell command; its exit status.
inline int sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// Runs a shell command; its standard output.
inline std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    pclose(p);
    return out;
}

inline void remove_namespace()
{
    if (!ns_name().empty()) {
        sh("ip netns del " + ns_name());
        ns_name().clear();
    }
}

// Enters a fresh namespace once per process; false (with WHY) when this
// host cannot run the tests.
inline bool enter(std::string *why)
{
    static int state = 0; // 0 not tried, 1 inside, -1 unavailable
    static std::string reason;
    if (state == 0) {
        state = -1;
        reason = kSkip;
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || sh("ip -V") != 0) {
            *why = reason;
            return false;
        }
        // Names left by test processes that died before their clean-up.
        std::string left = sh_out("ip netns list 2>/dev/null");
        for (size_t at = left.find("zuvo-tap-"); at != std::string::npos;
             at = left.find("zuvo-tap-", at + 1)) {
            std::string pid =
                left.substr(at + 9, left.find_first_not_of("0123456789", at + 9) - (at + 9));
            if (!pid.empty() && kill(std::stoi(pid), 0) != 0) {
                sh("ip netns del zuvo-tap-" + pid);
            }
        }
        std::string name = "zuvo-tap-" + std::to_string(getpid());
        if (sh("ip netns add " + name) != 0) {
            reason = std::string(kSkip) + ": ip netns add failed";
            *why = reason;
            return false;
        }
        ns_name() = name;
        atexit(remove_namespace);
        int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  setns(fd, CLONE_NEWNET) == 0 && umount2("/sys", MNT_DETACH) == 0 &&
                  mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            reason = std::string(kSkip) + ": cannot enter the namespace";
            remove_namespace();
            *why = reason;
            return false;
        }
        sh("ip link set lo up");
        state = 1;
    }
    if (state < 0) {
        *why = reason;
        return false;
    }
    return true;
}

// A persistent TAP interface NAME, up, without IPv6 chatter.
inline bool add_tap(const std::string &name)
{
    if (sh("ip tuntap add dev " + name + " mode tap") != 0) {
        return false;
    }
    sh("echo 1 > /proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
    return sh("ip link set " + name + " up") == 0;
}

inline void del_link(const std::string &name)
{
    sh("ip link del " + name);
}

// Sends FRAMES (hex strings) on interface IF with scapy's sendp.
inline bool sendp(const std::string &ifname, const std::vector<std::string> &frames)
{
    std::string list;
    for (const std::string &f : frames) {
        list += "bytes.fromhex(\"" + f + "\"),";
    }
    std::string prog = "from scapy.all import sendp, Raw, conf; conf.verb = 0; "
                       "[sendp(Raw(f), iface=\"" +
                       ifname + "\") for f in [" + list + "]]";
    return sh("/usr/bin/python3 -c '" + prog + "'") == 0;
}

inline std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char x[3];
    for (uint8_t c : b) {
        snprintf(x, sizeof(x), "%02x", c);
        s += x;
    }
    return s;
}

// A frame of SIZE bytes with the local experimental EtherType and SEQ in
// its payload, so the kernel's own frames on an interface can be told apart.
inline std::vector<uint8_t> test_frame(size_t size, uint8_t seq)
{
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++) {
        f[i] = (uint8_t)(i * 13 + seq);
    }
    const uint8_t head[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xb5};
    memcpy(f.data(), head, 14);
    return f;
}

inline bool is_test_frame(const std::vector<uint8_t> &f)
{
    return f.size() >= 14 && f[12] == 0x88 && f[13] == 0xb5;
}

} // namespace tap_netns

#define TAP_NETNS_REQUIRED()                                                                       \
    do {                                                                                           \
        std::string why_;                                                                          \
        if (!tap_netns::enter(&why_)) {                                                            \
            GTEST_SKIP() << why_;                                                                  \
        }                                                                                          \
    } while (0)
