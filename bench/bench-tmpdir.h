// A private temporary folder for the files and sockets of one benchmark
// program, made on first use.
#pragma once

#include <stdlib.h>

#include <string>

inline const std::string &bench_tmpdir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zuvo-bench-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}
