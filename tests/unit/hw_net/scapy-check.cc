// Sent frames checked by scapy.
#include "scapy-check.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

// Dumps the frames as one line of hex each, has a Python script rebuild their checksums with
// scapy, and turns each True or False it prints into one entry, in frame order. No frames give an
// empty result, and so does a popen that fails.
std::vector<bool> scapy_checksums_valid(const std::vector<std::vector<uint8_t>> &frames)
{
    std::string path = zuvo_test_tmpdir() + "/frames.hex";
    {
        // The inner block ends the stream's life, so the file is flushed and closed before Python
        // opens it.
        std::ofstream out(path);
        for (const std::vector<uint8_t> &f : frames) {
            for (uint8_t b : f) {
                char hex[3];
                snprintf(hex, sizeof(hex), "%02x", b);
                out << hex;
            }
            out << "\n";
        }
    }
    // Deleting a checksum field makes scapy compute it afresh when the packet is turned into
    // bytes. Parsing those bytes again gives the values to compare with the ones sent.
    static const char script[] = "import sys\n"
                                 "from scapy.all import Ether, IP, TCP, UDP\n"
                                 "for line in open(sys.argv[1]):\n"
                                 "    p = Ether(bytes.fromhex(line.strip()))\n"
                                 "    l4 = TCP if TCP in p else UDP\n"
                                 "    ic, lc = p[IP].chksum, p[l4].chksum\n"
                                 "    del p[IP].chksum\n"
                                 "    del p[l4].chksum\n"
                                 "    q = Ether(bytes(p))\n"
                                 "    print(ic == q[IP].chksum and lc == q[l4].chksum)\n";
    std::string spath = zuvo_test_tmpdir() + "/check.py";
    std::ofstream(spath) << script;
    // Errors from Python join its output, so a traceback line reaches the failure branch below.
    std::string cmd = std::string(ZUVO_PYTHON) + " " + spath + " " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<bool> res;
    char line[256];
    while (p && fgets(line, sizeof(line), p)) {
        if (!strncmp(line, "True", 4)) {
            res.push_back(true);
        } else if (!strncmp(line, "False", 5)) {
            res.push_back(false);
        } else {
            ADD_FAILURE() << "scapy: " << line;
        }
    }
    if (p) {
        pclose(p);
    }
    return res;
}
