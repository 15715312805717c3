// Test helper: switches LC_NUMERIC to a locale whose decimal separator is a
// comma, built with localedef into the test's temporary directory (the host
// need not have one installed), and back to "C" when it goes.
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "test-util.h"

class CommaLocale {
public:
    CommaLocale()
    {
        std::string dir = zuvo_test_tmpdir() + "/locales";
        std::string src = zuvo_test_tmpdir() + "/comma.def";
        std::ofstream(src) << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                              "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\n"
                              "grouping -1\nEND LC_NUMERIC\n";
        std::string cmd = "mkdir -p '" + dir + "' && localedef -c -i '" + src +
                          "' -f ANSI_X3.4-1968 '" + dir + "/comma' >/dev/null 2>&1";
        // localedef warns about the categories left out and exits non-zero.
        (void)system(cmd.c_str());
        setenv("LOCPATH", dir.c_str(), 1);
        active_ = setlocale(LC_NUMERIC, "comma") != nullptr &&
                  localeconv()->decimal_point[0] == ',';
    }
    ~CommaLocale()
    {
        setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
    }
    // Whether the comma locale is in force (the test asserts it).
    bool active() const { return active_; }

private:
    bool active_ = false;
};
