// JSON streamer: counts brackets to find where a message ends, enforces the
// limits that bound what one message may cost, and after an error skips the
// rest of the failed message before parsing resumes.
#include "util/osdep.h"

#include "util/error.h"
#include "zobject/json-parser-int.h"

// Passes each token to the parser, hands finished values or errors to the emit callback, and
// starts afresh once a message is over. The lexer calls json_message_process_token, which finds
// its parser object from the embedded lexer, updates the counts, checks the limits and then feeds
// the token. Init must come before feed; flush passes on to the lexer.
#define MAX_TOKEN_SIZE (64ULL << 20)
#define MAX_TOKEN_COUNT (2ULL << 20)
#define MAX_NESTING (1 << 10)

// container_of computes with the offset of the lexer member, which is only sure to be defined for
// a standard-layout type.
static_assert(std::is_standard_layout_v<JSONMessageParser>);

void json_message_process_token(JSONLexer *lexer, GString *input, JSONTokenType type, int x,
                                int y)
{
    JSONMessageParser *parser = container_of(lexer, JSONMessageParser, lexer);
    Error *err = nullptr;
    // The text is borrowed from the lexer's buffer and the parser must copy what it keeps.
    JSONToken token = { .type = type, .x = x, .y = y, .str = input->str };

    parser->token_size += input->len;
    parser->token_count++;

    switch (type) {
    case JSON_LCURLY:
        parser->brace_count++;
        break;
    case JSON_RCURLY:
        if (parser->brace_count) {
            parser->brace_count--;
        } else {
            // A closer without an opener ends the message: both counts go to zero, so the reset
            // below runs after the parser has reported the token.
            parser->brace_count = parser->bracket_count = 0;
        }
        break;
    case JSON_LSQUARE:
        parser->bracket_count++;
        break;
    case JSON_RSQUARE:
        if (parser->bracket_count) {
            parser->bracket_count--;
        } else {
            parser->brace_count = parser->bracket_count = 0;
        }
        break;
    case JSON_ERROR:
        parser->brace_count = parser->bracket_count = 0;
        break;
    default:
        break;
    }

    if (!parser->error) {
        if (parser->token_size > MAX_TOKEN_SIZE - 1) {
            error_setg(&err, "JSON token size limit exceeded");
        } else if (parser->token_count > MAX_TOKEN_COUNT) {
            error_setg(&err, "JSON token count limit exceeded");
        } else if ((uint64_t)parser->brace_count + parser->bracket_count > MAX_NESTING) {
            // 1024 open brackets of both kinds together pass; the 1025th fails before the parser
            // can push it.
            error_setg(&err, "JSON nesting depth limit exceeded");
        } else {
            ZObject *json = json_parser_feed(&parser->parser, &token, &err);
            if (json) {
                // Nothing is released after emit, so the callback takes over the value, and
                // likewise the error below.
                parser->emit(parser->opaque, json, nullptr);
            }
        }
        if (err) {
            parser->emit(parser->opaque, nullptr, err);
            // Later tokens are only counted. In [1 2, 3] the error comes at 2, and the rest is
            // skipped up to the closing bracket.
            parser->error = true;
        }
    }

    // Runs after a lone scalar too, as it never raises a count.
    if ((parser->brace_count == 0 && parser->bracket_count == 0) || type == JSON_END_OF_INPUT) {
        json_parser_reset(&parser->parser);
        parser->error = false;
        parser->brace_count = 0;
        parser->bracket_count = 0;
        parser->token_count = 0;
        parser->token_size = 0;
    }
}

void json_message_parser_init(JSONMessageParser *parser,
                              void (*emit)(void *opaque, ZObject *json, Error *err),
                              void *opaque, va_list *ap)
{
    parser->emit = emit;
    parser->opaque = opaque;
    parser->error = false;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->token_count = 0;
    parser->token_size = 0;

    json_parser_init(&parser->parser, ap);
    json_lexer_init(&parser->lexer, !!ap);
}

void json_message_parser_feed(JSONMessageParser *parser, const char *buffer, size_t size)
{
    json_lexer_feed(&parser->lexer, buffer, size);
}

void json_message_parser_flush(JSONMessageParser *parser)
{
    json_lexer_flush(&parser->lexer);
}

void json_message_parser_destroy(JSONMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_parser_destroy(&parser->parser);
}
