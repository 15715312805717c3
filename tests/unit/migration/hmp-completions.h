// What a human-monitor completion function offers for TEXT as argument
// NB_ARGS (the command name counting as 1).
#pragma once

#include "util/osdep.h"
#include "monitor/hmp.h"
#include "util/readline.h"

#include <string>
#include <vector>

inline std::vector<std::string> hmp_test_completions(HMPCompletion *fn, int nb_args,
                                                     const char *text)
{
    ReadLineState *rs = readline_init(nullptr, nullptr, nullptr, nullptr);
    fn(rs, nb_args, text);
    std::vector<std::string> out;
    for (int i = 0; i < rs->nb_completions; i++) {
        out.push_back(rs->completions[i]);
        g_free(rs->completions[i]);
    }
    readline_free(rs);
    return out;
}
