// The "-incoming" option.
#pragma once

// Stores one "-incoming" text by its channel type (a bad channel ends the
// process); returns the main channel's text, or null when none was given.
const char *incoming_option_parse(const char *optarg);
// Starts the incoming migration of the main channel unless it is
// "defer"; a failure ends the process with status 1.
void incoming_option_start(void);
// The channel given for TYPE in JSON or key-value form, or null.
typedef struct MigrationChannel MigrationChannel;
MigrationChannel *incoming_option_channel(int type);
