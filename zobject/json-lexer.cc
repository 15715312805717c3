// JSON lexer: one table lookup per byte.  Lexer states and token types share
// one byte-wide number space (states below 100, tokens from 100); an entry
// with LOOKAHEAD ends a token without consuming the byte.  After a lexical
// error the lexer skips to a byte that can start a fresh message.
#include "util/osdep.h"

#include <array>

#include "zobject/json-parser-int.h"

#define MAX_TOKEN_SIZE (64ULL << 20)

enum json_lexer_state {
    IN_RECOVERY = 1,
    IN_DQ_STRING_ESCAPE,
    IN_DQ_STRING,
    IN_SQ_STRING_ESCAPE,
    IN_SQ_STRING,
    IN_ZERO,
    IN_EXP_DIGITS,
    IN_EXP_SIGN,
    IN_EXP_E,
    IN_MANTISSA,
    IN_MANTISSA_DIGITS,
    IN_DIGITS,
    IN_SIGN,
    IN_KEYWORD,
    IN_INTERP,
    IN_START,
    IN_START_INTERP,
    IN_STATE_COUNT,
};

static_assert(IN_START_INTERP == IN_START + 1);
static_assert(IN_STATE_COUNT == 18);
static_assert((int)IN_STATE_COUNT <= (int)JSON_MIN);
static_assert(JSON_MAX <= 0x7F);

#define LOOKAHEAD 0x80

using LexerTable = std::array<std::array<uint8_t, 256>, IN_STATE_COUNT>;

static constexpr void set_range(LexerTable &t, int state, int lo, int hi, int next)
{
    for (int c = lo; c <= hi; c++) {
        t[state][c] = (uint8_t)next;
    }
}

static constexpr void set_all(LexerTable &t, int state, int next)
{
    set_range(t, state, 0, 255, next);
}

static constexpr void set_start(LexerTable &t, int state)
{
    set_all(t, state, JSON_ERROR);
    set_range(t, state, '\t', '\t', IN_START);
    set_range(t, state, '\n', '\n', IN_START);
    set_range(t, state, '\r', '\r', IN_START);
    set_range(t, state, ' ', ' ', IN_START);
    set_range(t, state, '"', '"', IN_DQ_STRING);
    set_range(t, state, '\'', '\'', IN_SQ_STRING);
    set_range(t, state, '0', '0', IN_ZERO);
    set_range(t, state, '1', '9', IN_DIGITS);
    set_range(t, state, '-', '-', IN_SIGN);
    set_range(t, state, 'a', 'z', IN_KEYWORD);
    set_range(t, state, '{', '{', JSON_LCURLY);
    set_range(t, state, '}', '}', JSON_RCURLY);
    set_range(t, state, '[', '[', JSON_LSQUARE);
    set_range(t, state, ']', ']', JSON_RSQUARE);
    set_range(t, state, ',', ',', JSON_COMMA);
    set_range(t, state, ':', ':', JSON_COLON);
}

static constexpr void set_string(LexerTable &t, int state, int escape, char quote)
{
    set_all(t, state, JSON_ERROR);
    set_range(t, state, 0x20, 0xFD, state);
    set_range(t, state, quote, quote, JSON_STRING);
    set_range(t, state, '\\', '\\', escape);
    set_all(t, escape, JSON_ERROR);
    set_range(t, escape, 0x20, 0xFD, state);
}

static constexpr LexerTable make_json_lexer()
{
    LexerTable t{};
    // Row 0 is never a current state: every entry JSON_ERROR (zero).

    set_all(t, IN_RECOVERY, IN_RECOVERY);
    set_range(t, IN_RECOVERY, 0x00, 0x08, IN_START | LOOKAHEAD);
    set_range(t, IN_RECOVERY, 0x0A, 0x1F, IN_START | LOOKAHEAD);
    for (char c : {',', ':', '[', ']', '{', '}'}) {
        set_range(t, IN_RECOVERY, c, c, IN_START | LOOKAHEAD);
    }
    set_range(t, IN_RECOVERY, 0xFE, 0xFF, IN_START | LOOKAHEAD);

    set_string(t, IN_DQ_STRING, IN_DQ_STRING_ESCAPE, '"');
    set_string(t, IN_SQ_STRING, IN_SQ_STRING_ESCAPE, '\'');

    set_all(t, IN_ZERO, JSON_INTEGER | LOOKAHEAD);
    set_range(t, IN_ZERO, '0', '9', JSON_ERROR);
    set_range(t, IN_ZERO, '.', '.', IN_MANTISSA);

    set_all(t, IN_EXP_DIGITS, JSON_FLOAT | LOOKAHEAD);
    set_range(t, IN_EXP_DIGITS, '0', '9', IN_EXP_DIGITS);

    set_all(t, IN_EXP_SIGN, JSON_ERROR);
    set_range(t, IN_EXP_SIGN, '0', '9', IN_EXP_DIGITS);

    set_all(t, IN_EXP_E, JSON_ERROR);
    set_range(t, IN_EXP_E, '-', '-', IN_EXP_SIGN);
    set_range(t, IN_EXP_E, '+', '+', IN_EXP_SIGN);
    set_range(t, IN_EXP_E, '0', '9', IN_EXP_DIGITS);

    set_all(t, IN_MANTISSA_DIGITS, JSON_FLOAT | LOOKAHEAD);
    set_range(t, IN_MANTISSA_DIGITS, '0', '9', IN_MANTISSA_DIGITS);
    set_range(t, IN_MANTISSA_DIGITS, 'e', 'e', IN_EXP_E);
    set_range(t, IN_MANTISSA_DIGITS, 'E', 'E', IN_EXP_E);

    set_all(t, IN_MANTISSA, JSON_ERROR);
    set_range(t, IN_MANTISSA, '0', '9', IN_MANTISSA_DIGITS);

    set_all(t, IN_DIGITS, JSON_INTEGER | LOOKAHEAD);
    set_range(t, IN_DIGITS, '0', '9', IN_DIGITS);
    set_range(t, IN_DIGITS, 'e', 'e', IN_EXP_E);
    set_range(t, IN_DIGITS, 'E', 'E', IN_EXP_E);
    set_range(t, IN_DIGITS, '.', '.', IN_MANTISSA);

    set_all(t, IN_SIGN, JSON_ERROR);
    set_range(t, IN_SIGN, '0', '0', IN_ZERO);
    set_range(t, IN_SIGN, '1', '9', IN_DIGITS);

    set_all(t, IN_KEYWORD, JSON_KEYWORD | LOOKAHEAD);
    set_range(t, IN_KEYWORD, 'a', 'z', IN_KEYWORD);

    set_all(t, IN_INTERP, JSON_INTERP | LOOKAHEAD);
    set_range(t, IN_INTERP, '0', '9', IN_INTERP);
    set_range(t, IN_INTERP, 'A', 'Z', IN_INTERP);
    set_range(t, IN_INTERP, 'a', 'z', IN_INTERP);

    set_start(t, IN_START);
    set_start(t, IN_START_INTERP);
    set_range(t, IN_START_INTERP, '%', '%', IN_INTERP);
    return t;
}

static constexpr LexerTable json_lexer = make_json_lexer();

void json_lexer_init(JSONLexer *lexer, bool enable_interpolation)
{
    lexer->start_state = lexer->state = enable_interpolation ? IN_START_INTERP : IN_START;
    lexer->token = g_string_sized_new(3);
    lexer->x = lexer->y = 1;
    lexer->cur_x = lexer->cur_y = 1;
}

static void json_lexer_feed_char(JSONLexer *lexer, char ch, bool flush)
{
    bool char_consumed = false;

    if (ch == '\n') {
        lexer->cur_y++;
        lexer->cur_x = 1;
    } else {
        lexer->cur_x++;
    }

    // Flushing completes or rejects the pending token until the lexer is
    // back at the start; there is nothing to do when it already is.
    while (flush ? lexer->state != lexer->start_state : !char_consumed) {
        assert(lexer->state > 0 && lexer->state < IN_STATE_COUNT);
        int new_state = json_lexer[lexer->state][(uint8_t)ch];
        char_consumed = !flush && !(new_state & LOOKAHEAD);
        if (char_consumed && !lexer->skipping) {
            g_string_append_c(lexer->token, ch);
        }
        // The end of a token whose head was cut off (and rejected) is
        // dropped: it is not a token of its own.
        if (lexer->skipping) {
            int kind = new_state & ~LOOKAHEAD;
            if (kind == JSON_ERROR) {
                lexer->skipping = false;
                g_string_truncate(lexer->token, 0);
                lexer->state = IN_RECOVERY;
                continue;
            }
            if (kind >= JSON_MIN && kind <= JSON_INTERP) {
                lexer->skipping = false;
                new_state = IN_START | (new_state & LOOKAHEAD);
            }
        }

        switch (new_state & ~LOOKAHEAD) {
        case JSON_LCURLY:
        case JSON_RCURLY:
        case JSON_LSQUARE:
        case JSON_RSQUARE:
        case JSON_COLON:
        case JSON_COMMA:
        case JSON_INTEGER:
        case JSON_FLOAT:
        case JSON_KEYWORD:
        case JSON_STRING:
        case JSON_INTERP:
            json_message_process_token(lexer, lexer->token, (JSONTokenType)(new_state & ~LOOKAHEAD),
                                       lexer->x, lexer->y);
            [[fallthrough]];
        case IN_START:
            g_string_truncate(lexer->token, 0);
            new_state = lexer->start_state;
            lexer->x = lexer->cur_x;
            lexer->y = lexer->cur_y;
            break;
        case JSON_ERROR:
            json_message_process_token(lexer, lexer->token, JSON_ERROR, lexer->x, lexer->y);
            new_state = IN_RECOVERY;
            [[fallthrough]];
        case IN_RECOVERY:
            g_string_truncate(lexer->token, 0);
            break;
        default:
            break;
        }
        lexer->state = new_state;
    }

    // A token longer than the limit is handed over as it is and the
    // streamer rejects it. The rest of that token is then skipped, so that
    // what follows it (the end of the message, the next request) is read as
    // it was written instead of the token's tail being lexed as JSON.
    if (lexer->token->len > MAX_TOKEN_SIZE) {
        json_message_process_token(lexer, lexer->token, (JSONTokenType)lexer->state, lexer->x,
                                   lexer->y);
        g_string_truncate(lexer->token, 0);
        lexer->skipping = true;
    }
}

void json_lexer_feed(JSONLexer *lexer, const char *buffer, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        json_lexer_feed_char(lexer, buffer[i], false);
    }
}

void json_lexer_flush(JSONLexer *lexer)
{
    json_lexer_feed_char(lexer, 0, true);
    assert(lexer->state == lexer->start_state);
    json_message_process_token(lexer, lexer->token, JSON_END_OF_INPUT, lexer->x, lexer->y);
}

void json_lexer_destroy(JSONLexer *lexer)
{
    g_string_free(lexer->token, true);
    lexer->token = nullptr;
}
