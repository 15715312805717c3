// The option group of "-trace": implied "enable", plus "events" and "file".
#pragma once

#include "util/option.h"

extern ZuvoOptsList zuvo_trace_opts;
