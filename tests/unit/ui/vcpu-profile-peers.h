// What the profiler tests check its report against: binutils (nm, readelf,
// addr2line) on the test program's own file, and the report's lines taken
// apart.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

// Standard output of the peer program ARGV, or a test failure.
inline std::string prof_peer_output(std::vector<std::string> argv)
{
    std::vector<char *> args;
    for (std::string &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    gchar *out = nullptr;
    gint status = 0;
    GError *err = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      nullptr, &status, &err)) {
        ADD_FAILURE() << argv[0] << ": " << (err ? err->message : "failed");
        g_clear_error(&err);
        return "";
    }
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[0];
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

inline std::string prof_self_path()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

inline std::string prof_base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names of the functions nm lists as defined in the file's code.
inline std::set<std::string> prof_nm_functions(const std::string &path)
{
    std::set<std::string> names;
    std::istringstream in(prof_peer_output({"nm", "--defined-only", path}));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, type, name;
        if (f >> addr >> type >> name &&
            (type == "t" || type == "T" || type == "W" || type == "w" || type == "i")) {
            names.insert(name);
        }
    }
    return names;
}

// The lowest address of the file's loaded segments, as readelf lists them.
inline uint64_t prof_link_base(const std::string &path)
{
    std::istringstream in(prof_peer_output({"readelf", "-lW", path}));
    std::string line;
    uint64_t lowest = UINT64_MAX;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string type, offset, vaddr;
        if (f >> type >> offset >> vaddr && type == "LOAD") {
            lowest = std::min<uint64_t>(lowest, strtoull(vaddr.c_str(), nullptr, 16));
        }
    }
    return lowest & ~(uint64_t)0xfff;
}

// The function addr2line names for each file address: with inlining shown,
// the outermost one (the function whose code it is).
inline std::vector<std::string> prof_addr2line(const std::string &path,
                                               const std::vector<uint64_t> &addrs)
{
    std::vector<std::string> argv = {"addr2line", "-f", "-i", "-a", "-e", path};
    for (uint64_t a : addrs) {
        char hex[32];
        snprintf(hex, sizeof(hex), "0x%llx", (unsigned long long)a);
        argv.push_back(hex);
    }
    std::istringstream in(prof_peer_output(argv));
    std::vector<std::string> names;
    std::string line, last;
    bool any = false;
    // "-a" starts each address's block with the address itself; then
    // function and place lines, innermost first.
    int pos = 0;
    while (std::getline(in, line)) {
        if (line.rfind("0x", 0) == 0 && line.find(':') == std::string::npos) {
            if (any) {
                names.push_back(last);
            }
            any = true;
            pos = 0;
            continue;
        }
        if (pos++ % 2 == 0) {
            last = line;
        }
    }
    if (any) {
        names.push_back(last);
    }
    return names;
}

// The report's lines that start with PREFIX followed by a space.
inline std::vector<std::string> prof_lines(const std::string &report, const std::string &prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix + " ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The value of KEY= in LINE (up to the next space), or "" when missing.
inline std::string prof_field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// The share in a "count(12.5%)" or "12.5%" value.
inline double prof_share(const std::string &value)
{
    size_t open = value.find('(');
    return strtod(value.c_str() + (open == std::string::npos ? 0 : open + 1), nullptr);
}
