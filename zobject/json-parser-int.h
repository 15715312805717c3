// The three layers of the JSON reader: the table-driven lexer, the streamer
// that enforces the limits and cuts messages, and the push-down parser.
#pragma once

#include "zobject/json-streamer.h"

// Lexer
void json_lexer_init(JSONLexer *lexer, bool enable_interpolation);
void json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size);
void json_lexer_flush(JSONLexer *lexer);
void json_lexer_destroy(JSONLexer *lexer);

// Streamer: receives every token of the lexer.
void json_message_process_token(JSONLexer *lexer, GString *input, JSONTokenType type, int x,
                                int y);

// Parser
void json_parser_init(JSONParserContext *ctxt, va_list *ap);
void json_parser_reset(JSONParserContext *ctxt);
void json_parser_destroy(JSONParserContext *ctxt);
ZObject *json_parser_feed(JSONParserContext *ctxt, const JSONToken *token, Error **errp);
