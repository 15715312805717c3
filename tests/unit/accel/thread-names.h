// The names of this process's threads, as the kernel keeps them (15
// characters at most).
#pragma once

#include <dirent.h>
#include <fstream>
#include <set>
#include <string>

inline std::multiset<std::string> thread_names()
{
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(d);
    return names;
}
