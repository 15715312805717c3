// Streaming JSON reader for connections: bytes go in as they arrive and every
// complete top-level value, or an error, comes back through a callback.
// Limits on token size, token count and nesting protect against hostile
// peers; after an error the reader resynchronises at the message end.
#pragma once

#include "zobject/zobject.h"

typedef struct Error Error;

typedef enum json_token_type {
    JSON_ERROR = 0,
    JSON_MIN = 100,
    JSON_LCURLY = JSON_MIN,
    JSON_RCURLY,
    JSON_LSQUARE,
    JSON_RSQUARE,
    JSON_COLON,
    JSON_COMMA,
    JSON_INTEGER,
    JSON_FLOAT,
    JSON_KEYWORD,
    JSON_STRING,
    JSON_INTERP,
    JSON_END_OF_INPUT,
    JSON_MAX = JSON_END_OF_INPUT,
} JSONTokenType;
static_assert(JSON_END_OF_INPUT == 111);

typedef struct JSONToken {
    JSONTokenType type = JSON_ERROR;
    int x = 0;
    int y = 0;
    const char *str = nullptr;   // lent; strings keep their quotes
} JSONToken;

typedef struct JSONLexer {
    int start_state = 0;
    int state = 0;
    GString *token = nullptr;
    int x = 0, y = 0;            // position of the token being read
    int cur_x = 0, cur_y = 0;
    bool skipping = false;       // the rest of a token cut off at the size limit
} JSONLexer;

typedef struct JSONParserContext {
    Error *err = nullptr;        // until handed to the caller of json_parser_feed
    bool failed = false;         // the current message has failed (err handed over)
    GQueue *stack = nullptr;     // of JSONParserStackEntry, top at the tail
    va_list *ap = nullptr;
} JSONParserContext;

typedef struct JSONMessageParser {
    void (*emit)(void *opaque, ZObject *json, Error *err) = nullptr;
    void *opaque = nullptr;
    JSONLexer lexer;
    JSONParserContext parser;
    uint32_t brace_count = 0;
    uint32_t bracket_count = 0;
    uint32_t token_count = 0;
    bool error = false;
    uint64_t token_size = 0;
} JSONMessageParser;

void json_message_parser_init(JSONMessageParser *parser,
                              void (*emit)(void *opaque, ZObject *json, Error *err),
                              void *opaque, va_list *ap);
void json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size);
void json_message_parser_flush(JSONMessageParser *parser);
void json_message_parser_destroy(JSONMessageParser *parser);
