// A loop block device over a file of the test's directory, with the sector
// size asked for; detached when the scope ends.  Needs root (as CI runs);
// `path()` is empty when the host would not give one, and `why()` says why.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class ZuvoTestLoopDevice
{
  public:
    ZuvoTestLoopDevice(const std::string &backing, unsigned sector_size)
    {
        if (geteuid() != 0) {
            why_ = "loop devices need root";
            return;
        }
        std::string cmd = "losetup --sector-size " + std::to_string(sector_size) + " --show -f '" +
                          backing + "' 2>&1";
        std::string out = run(cmd);
        if (out.rfind("/dev/", 0) != 0) {
            why_ = "losetup: " + out;
            return;
        }
        path_ = out;
    }
    ~ZuvoTestLoopDevice()
    {
        if (!path_.empty()) {
            run("losetup -d " + path_ + " 2>&1");
        }
    }
    ZuvoTestLoopDevice(const ZuvoTestLoopDevice &) = delete;
    ZuvoTestLoopDevice &operator=(const ZuvoTestLoopDevice &) = delete;

    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }

    // A command's standard output without its last newline.
    static std::string run(const std::string &cmd)
    {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) {
            return out;
        }
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

  private:
    std::string path_;
    std::string why_;
};
