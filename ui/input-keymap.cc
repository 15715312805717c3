// Key codes: one row per key gives its Linux code, its three AT scan-code
// sets, its ZKeyCode name and its USB HID keyboard usage, so that no two
// tables can drift apart; every table the devices, front ends and commands
// index is built from the rows at compile time.  Set 2 codes are the ones
// the 8042 translates into the set 1 codes of the same row.  A key number
// is the set-1 make code, with 0x80 added for an E0-prefixed key.
#include "util/osdep.h"

#include "ui/input.h"

#include <algorithm>

namespace
{
struct KeyRow {
    uint16_t linux_code;
    uint16_t set1;
    uint16_t set2;
    uint8_t set3;
    ZKeyCode zcode;
    uint8_t usb;
    // A second name of a key: only its ZKeyCode or usage maps to Linux.
    bool alias = false;
};

// clang-format off
constexpr KeyRow key_rows[] = {
    {1, 0x01, 0x76, 0x08, Z_KEY_CODE_ESC, 41}, // Esc
    {2, 0x02, 0x16, 0x16, Z_KEY_CODE_1, 30}, // 1
    {3, 0x03, 0x1e, 0x1e, Z_KEY_CODE_2, 31}, // 2
    {4, 0x04, 0x26, 0x26, Z_KEY_CODE_3, 32}, // 3
    {5, 0x05, 0x25, 0x25, Z_KEY_CODE_4, 33}, // 4
    {6, 0x06, 0x2e, 0x2e, Z_KEY_CODE_5, 34}, // 5
    {7, 0x07, 0x36, 0x36, Z_KEY_CODE_6, 35}, // 6
    {8, 0x08, 0x3d, 0x3d, Z_KEY_CODE_7, 36}, // 7
    {9, 0x09, 0x3e, 0x3e, Z_KEY_CODE_8, 37}, // 8
    {10, 0x0a, 0x46, 0x46, Z_KEY_CODE_9, 38}, // 9
    {11, 0x0b, 0x45, 0x45, Z_KEY_CODE_0, 39}, // 0
    {12, 0x0c, 0x4e, 0x4e, Z_KEY_CODE_MINUS, 45}, // -
    {13, 0x0d, 0x55, 0x55, Z_KEY_CODE_EQUAL, 46}, // =
    {14, 0x0e, 0x66, 0x66, Z_KEY_CODE_BACKSPACE, 42}, // Backspace
    {15, 0x0f, 0x0d, 0x0d, Z_KEY_CODE_TAB, 43}, // Tab
    {16, 0x10, 0x15, 0x15, Z_KEY_CODE_Q, 20}, // Q
    {17, 0x11, 0x1d, 0x1d, Z_KEY_CODE_W, 26}, // W
    {18, 0x12, 0x24, 0x24, Z_KEY_CODE_E, 8}, // E
    {19, 0x13, 0x2d, 0x2d, Z_KEY_CODE_R, 21}, // R
    {20, 0x14, 0x2c, 0x2c, Z_KEY_CODE_T, 23}, // T
    {21, 0x15, 0x35, 0x35, Z_KEY_CODE_Y, 28}, // Y
    {22, 0x16, 0x3c, 0x3c, Z_KEY_CODE_U, 24}, // U
    {23, 0x17, 0x43, 0x43, Z_KEY_CODE_I, 12}, // I
    {24, 0x18, 0x44, 0x44, Z_KEY_CODE_O, 18}, // O
    {25, 0x19, 0x4d, 0x4d, Z_KEY_CODE_P, 19}, // P
    {26, 0x1a, 0x54, 0x54, Z_KEY_CODE_BRACKET_LEFT, 47}, // [
    {27, 0x1b, 0x5b, 0x5b, Z_KEY_CODE_BRACKET_RIGHT, 48}, // ]
    {28, 0x1c, 0x5a, 0x5a, Z_KEY_CODE_RET, 40}, // Enter
    {29, 0x1d, 0x14, 0x11, Z_KEY_CODE_CTRL, 224}, // Left Ctrl
    {30, 0x1e, 0x1c, 0x1c, Z_KEY_CODE_A, 4}, // A
    {31, 0x1f, 0x1b, 0x1b, Z_KEY_CODE_S, 22}, // S
    {32, 0x20, 0x23, 0x23, Z_KEY_CODE_D, 7}, // D
    {33, 0x21, 0x2b, 0x2b, Z_KEY_CODE_F, 9}, // F
    {34, 0x22, 0x34, 0x34, Z_KEY_CODE_G, 10}, // G
    {35, 0x23, 0x33, 0x33, Z_KEY_CODE_H, 11}, // H
    {36, 0x24, 0x3b, 0x3b, Z_KEY_CODE_J, 13}, // J
    {37, 0x25, 0x42, 0x42, Z_KEY_CODE_K, 14}, // K
    {38, 0x26, 0x4b, 0x4b, Z_KEY_CODE_L, 15}, // L
    {39, 0x27, 0x4c, 0x4c, Z_KEY_CODE_SEMICOLON, 51}, // ;
    {40, 0x28, 0x52, 0x52, Z_KEY_CODE_APOSTROPHE, 52}, // '
    {41, 0x29, 0x0e, 0x0e, Z_KEY_CODE_GRAVE_ACCENT, 53}, // `
    {42, 0x2a, 0x12, 0x12, Z_KEY_CODE_SHIFT, 225}, // Left Shift
    {43, 0x2b, 0x5d, 0x5c, Z_KEY_CODE_BACKSLASH, 49}, // Backslash
    {44, 0x2c, 0x1a, 0x1a, Z_KEY_CODE_Z, 29}, // Z
    {45, 0x2d, 0x22, 0x22, Z_KEY_CODE_X, 27}, // X
    {46, 0x2e, 0x21, 0x21, Z_KEY_CODE_C, 6}, // C
    {47, 0x2f, 0x2a, 0x2a, Z_KEY_CODE_V, 25}, // V
    {48, 0x30, 0x32, 0x32, Z_KEY_CODE_B, 5}, // B
    {49, 0x31, 0x31, 0x31, Z_KEY_CODE_N, 17}, // N
    {50, 0x32, 0x3a, 0x3a, Z_KEY_CODE_M, 16}, // M
    {51, 0x33, 0x41, 0x41, Z_KEY_CODE_COMMA, 54}, // ,
    {52, 0x34, 0x49, 0x49, Z_KEY_CODE_DOT, 55}, // .
    {53, 0x35, 0x4a, 0x4a, Z_KEY_CODE_SLASH, 56}, // /
    {54, 0x36, 0x59, 0x59, Z_KEY_CODE_SHIFT_R, 229}, // Right Shift
    {55, 0x37, 0x7c, 0x7e, Z_KEY_CODE_KP_MULTIPLY, 85}, // Keypad *
    {56, 0x38, 0x11, 0x19, Z_KEY_CODE_ALT, 226}, // Left Alt
    {57, 0x39, 0x29, 0x29, Z_KEY_CODE_SPC, 44}, // Space
    {58, 0x3a, 0x58, 0x14, Z_KEY_CODE_CAPS_LOCK, 57}, // Caps Lock
    {59, 0x3b, 0x05, 0x07, Z_KEY_CODE_F1, 58}, // F1
    {60, 0x3c, 0x06, 0x0f, Z_KEY_CODE_F2, 59}, // F2
    {61, 0x3d, 0x04, 0x17, Z_KEY_CODE_F3, 60}, // F3
    {62, 0x3e, 0x0c, 0x1f, Z_KEY_CODE_F4, 61}, // F4
    {63, 0x3f, 0x03, 0x27, Z_KEY_CODE_F5, 62}, // F5
    {64, 0x40, 0x0b, 0x2f, Z_KEY_CODE_F6, 63}, // F6
    {65, 0x41, 0x83, 0x37, Z_KEY_CODE_F7, 64}, // F7
    {66, 0x42, 0x0a, 0x3f, Z_KEY_CODE_F8, 65}, // F8
    {67, 0x43, 0x01, 0x47, Z_KEY_CODE_F9, 66}, // F9
    {68, 0x44, 0x09, 0x4f, Z_KEY_CODE_F10, 67}, // F10
    {69, 0x45, 0x77, 0x76, Z_KEY_CODE_NUM_LOCK, 83}, // Num Lock
    {70, 0x46, 0x7e, 0x5f, Z_KEY_CODE_SCROLL_LOCK, 71}, // Scroll Lock
    {71, 0x47, 0x6c, 0x6c, Z_KEY_CODE_KP_7, 95}, // Keypad 7
    {72, 0x48, 0x75, 0x75, Z_KEY_CODE_KP_8, 96}, // Keypad 8
    {73, 0x49, 0x7d, 0x7d, Z_KEY_CODE_KP_9, 97}, // Keypad 9
    {74, 0x4a, 0x7b, 0x84, Z_KEY_CODE_KP_SUBTRACT, 86}, // Keypad -
    {75, 0x4b, 0x6b, 0x6b, Z_KEY_CODE_KP_4, 92}, // Keypad 4
    {76, 0x4c, 0x73, 0x73, Z_KEY_CODE_KP_5, 93}, // Keypad 5
    {77, 0x4d, 0x74, 0x74, Z_KEY_CODE_KP_6, 94}, // Keypad 6
    {78, 0x4e, 0x79, 0x7c, Z_KEY_CODE_KP_ADD, 87}, // Keypad +
    {79, 0x4f, 0x69, 0x69, Z_KEY_CODE_KP_1, 89}, // Keypad 1
    {80, 0x50, 0x72, 0x72, Z_KEY_CODE_KP_2, 90}, // Keypad 2
    {81, 0x51, 0x7a, 0x7a, Z_KEY_CODE_KP_3, 91}, // Keypad 3
    {82, 0x52, 0x70, 0x70, Z_KEY_CODE_KP_0, 98}, // Keypad 0
    {83, 0x53, 0x71, 0x71, Z_KEY_CODE_KP_DECIMAL, 99}, // Keypad .
    {85, 0x76, 0x5f, 0x00, Z_KEY_CODE_UNMAPPED, 148}, // Zenkaku/Hankaku
    {86, 0x56, 0x61, 0x13, Z_KEY_CODE_LESS, 100}, // 102nd key
    {87, 0x57, 0x78, 0x56, Z_KEY_CODE_F11, 68}, // F11
    {88, 0x58, 0x07, 0x5e, Z_KEY_CODE_F12, 69}, // F12
    {89, 0x73, 0x51, 0x00, Z_KEY_CODE_RO, 135}, // Ro
    {90, 0x78, 0x63, 0x00, Z_KEY_CODE_UNMAPPED, 146}, // Katakana
    {91, 0x77, 0x62, 0x00, Z_KEY_CODE_HIRAGANA, 147}, // Hiragana
    {92, 0x79, 0x64, 0x00, Z_KEY_CODE_HENKAN, 138}, // Henkan
    {93, 0x70, 0x13, 0x00, Z_KEY_CODE_KATAKANAHIRAGANA, 136}, // Katakana/Hiragana
    {94, 0x7b, 0x67, 0x00, Z_KEY_CODE_MUHENKAN, 139}, // Muhenkan
    {95, 0x5c, 0x27, 0x00, Z_KEY_CODE_UNMAPPED, 140}, // Keypad JP comma
    {96, 0xe01c, 0xe05a, 0x79, Z_KEY_CODE_KP_ENTER, 88}, // Keypad Enter
    {97, 0xe01d, 0xe014, 0x58, Z_KEY_CODE_CTRL_R, 228}, // Right Ctrl
    {98, 0xe035, 0xe04a, 0x77, Z_KEY_CODE_KP_DIVIDE, 84}, // Keypad /
    {99, 0x54, 0x84, 0x57, Z_KEY_CODE_SYSRQ, 70}, // SysRq (Print Screen has its own sequences)
    {100, 0xe038, 0xe011, 0x39, Z_KEY_CODE_ALT_R, 230}, // Right Alt
    {101, 0, 0, 0, Z_KEY_CODE_LF, 0}, // Line feed
    {102, 0xe047, 0xe06c, 0x6e, Z_KEY_CODE_HOME, 74}, // Home
    {103, 0xe048, 0xe075, 0x63, Z_KEY_CODE_UP, 82}, // Up
    {104, 0xe049, 0xe07d, 0x6f, Z_KEY_CODE_PGUP, 75}, // Page Up
    {105, 0xe04b, 0xe06b, 0x61, Z_KEY_CODE_LEFT, 80}, // Left
    {106, 0xe04d, 0xe074, 0x6a, Z_KEY_CODE_RIGHT, 79}, // Right
    {107, 0xe04f, 0xe069, 0x65, Z_KEY_CODE_END, 77}, // End
    {108, 0xe050, 0xe072, 0x60, Z_KEY_CODE_DOWN, 81}, // Down
    {109, 0xe051, 0xe07a, 0x6d, Z_KEY_CODE_PGDN, 78}, // Page Down
    {110, 0xe052, 0xe070, 0x67, Z_KEY_CODE_INSERT, 73}, // Insert
    {111, 0xe053, 0xe071, 0x64, Z_KEY_CODE_DELETE, 76}, // Delete
    {113, 0xe020, 0xe023, 0x00, Z_KEY_CODE_AUDIOMUTE, 127}, // Mute
    {114, 0xe02e, 0xe021, 0x00, Z_KEY_CODE_VOLUMEDOWN, 129}, // Volume down
    {115, 0xe030, 0xe032, 0x00, Z_KEY_CODE_VOLUMEUP, 128}, // Volume up
    {116, 0xe05e, 0xe037, 0x00, Z_KEY_CODE_POWER, 102}, // Power
    {117, 0x59, 0x0f, 0x00, Z_KEY_CODE_KP_EQUALS, 103}, // Keypad =
    {118, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 215}, // Keypad plus-minus
    {119, 0xe046, 0xe07e, 0x62, Z_KEY_CODE_PAUSE, 72}, // Pause (its presses have their own sequences)
    {121, 0x7e, 0x6d, 0x00, Z_KEY_CODE_KP_COMMA, 133}, // Keypad comma
    {122, 0xf2, 0xf2, 0x00, Z_KEY_CODE_LANG1, 144}, // Hangeul
    {123, 0xf1, 0xf1, 0x00, Z_KEY_CODE_LANG2, 145}, // Hanja
    {124, 0x7d, 0x6a, 0x00, Z_KEY_CODE_YEN, 137}, // Yen
    {125, 0xe05b, 0xe01f, 0x8b, Z_KEY_CODE_META_L, 227}, // Left Meta
    {126, 0xe05c, 0xe027, 0x8c, Z_KEY_CODE_META_R, 231}, // Right Meta
    {127, 0xe05d, 0xe02f, 0x8d, Z_KEY_CODE_COMPOSE, 101}, // Compose (menu)
    {128, 0xe068, 0xe028, 0x00, Z_KEY_CODE_STOP, 120}, // Stop
    {129, 0, 0, 0, Z_KEY_CODE_AGAIN, 121}, // Again
    {130, 0, 0, 0, Z_KEY_CODE_PROPS, 0}, // Props
    {131, 0, 0, 0, Z_KEY_CODE_UNDO, 122}, // Undo
    {132, 0, 0, 0, Z_KEY_CODE_FRONT, 0}, // Front
    {133, 0, 0, 0, Z_KEY_CODE_COPY, 124}, // Copy
    {134, 0, 0, 0, Z_KEY_CODE_OPEN, 116}, // Open
    {135, 0, 0, 0, Z_KEY_CODE_PASTE, 125}, // Paste
    {136, 0, 0, 0, Z_KEY_CODE_FIND, 126}, // Find
    {137, 0, 0, 0, Z_KEY_CODE_CUT, 123}, // Cut
    {138, 0, 0, 0, Z_KEY_CODE_HELP, 117}, // Help
    {139, 0, 0, 0, Z_KEY_CODE_MENU, 118}, // Menu
    {140, 0xe021, 0xe02b, 0x00, Z_KEY_CODE_CALCULATOR, 0}, // Calculator
    {142, 0xe05f, 0xe03f, 0x00, Z_KEY_CODE_SLEEP, 0}, // Sleep
    {143, 0xe063, 0xe05e, 0x00, Z_KEY_CODE_WAKE, 0}, // Wake up
    {150, 0xe032, 0xe03a, 0x00, Z_KEY_CODE_UNMAPPED, 0}, // WWW
    {155, 0xe06c, 0xe048, 0x00, Z_KEY_CODE_MAIL, 0}, // Mail
    {156, 0xe066, 0xe018, 0x00, Z_KEY_CODE_AC_BOOKMARKS, 0}, // Bookmarks
    {157, 0xe06b, 0xe040, 0x00, Z_KEY_CODE_COMPUTER, 0}, // Computer
    {158, 0xe06a, 0xe038, 0x00, Z_KEY_CODE_AC_BACK, 0}, // Back
    {159, 0xe069, 0xe030, 0x00, Z_KEY_CODE_AC_FORWARD, 0}, // Forward
    {163, 0xe019, 0xe04d, 0x00, Z_KEY_CODE_AUDIONEXT, 0}, // Next song
    {164, 0xe022, 0xe034, 0x00, Z_KEY_CODE_AUDIOPLAY, 0}, // Play/pause
    {165, 0xe010, 0xe015, 0x00, Z_KEY_CODE_AUDIOPREV, 0}, // Previous song
    {166, 0xe024, 0xe03b, 0x00, Z_KEY_CODE_AUDIOSTOP, 0}, // Stop CD
    {172, 0xe032, 0xe03a, 0x00, Z_KEY_CODE_AC_HOME, 0}, // Home page
    {173, 0xe067, 0xe020, 0x00, Z_KEY_CODE_AC_REFRESH, 0}, // Refresh
    {179, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 182}, // Keypad (
    {180, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 183}, // Keypad )
    {183, 0, 0, 0, Z_KEY_CODE_F13, 104}, // F13
    {184, 0, 0, 0, Z_KEY_CODE_F14, 105}, // F14
    {185, 0, 0, 0, Z_KEY_CODE_F15, 106}, // F15
    {186, 0, 0, 0, Z_KEY_CODE_F16, 107}, // F16
    {187, 0, 0, 0, Z_KEY_CODE_F17, 108}, // F17
    {188, 0, 0, 0, Z_KEY_CODE_F18, 109}, // F18
    {189, 0, 0, 0, Z_KEY_CODE_F19, 110}, // F19
    {190, 0, 0, 0, Z_KEY_CODE_F20, 111}, // F20
    {191, 0, 0, 0, Z_KEY_CODE_F21, 112}, // F21
    {192, 0, 0, 0, Z_KEY_CODE_F22, 113}, // F22
    {193, 0, 0, 0, Z_KEY_CODE_F23, 114}, // F23
    {194, 0, 0, 0, Z_KEY_CODE_F24, 115}, // F24
    {210, 0, 0, 0, Z_KEY_CODE_PRINT, 0}, // Print
    {217, 0xe065, 0xe010, 0x00, Z_KEY_CODE_UNMAPPED, 0}, // Search
    {223, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 155}, // Cancel
    {226, 0xe06d, 0xe050, 0x00, Z_KEY_CODE_MEDIASELECT, 0}, // Media
    {353, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 119}, // Select
    // Second names of keys above: only their code to Linux.
    {55, 0, 0, 0, Z_KEY_CODE_ASTERISK, 0, true}, // asterisk
    {43, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 50, true}, // usage 0x32
    {117, 0, 0, 0, Z_KEY_CODE_UNMAPPED, 134, true}, // usage 0x86
};
// clang-format on

constexpr uint16_t key_number_of_set1(uint16_t set1)
{
    return set1 & 0xff00 ? (set1 & 0x7f) | 0x80 : set1;
}

template <size_t N> using Table = std::array<uint16_t, N>;

constexpr ZuvoKeyMap build_map(int set)
{
    ZuvoKeyMap map = {};
    for (const KeyRow &r : key_rows) {
        if (!r.alias) {
            map[r.linux_code] = set == 1 ? r.set1 : set == 2 ? r.set2 : r.set3;
        }
    }
    return map;
}

// FIELD of every row (the first row wins) to the row's Linux code.
template <size_t N, typename F> constexpr Table<N> build_to_linux(F field)
{
    Table<N> t = {};
    for (const KeyRow &r : key_rows) {
        unsigned from = field(r);
        if (from != 0 && from < N && t[from] == 0) {
            t[from] = r.linux_code;
        }
    }
    return t;
}

// The Linux code of every key row to FIELD.
template <typename F> constexpr Table<ZUVO_INPUT_MAP_LINUX_LEN> build_from_linux(F field)
{
    Table<ZUVO_INPUT_MAP_LINUX_LEN> t = {};
    for (const KeyRow &r : key_rows) {
        if (!r.alias && r.linux_code < ZUVO_INPUT_MAP_LINUX_LEN && t[r.linux_code] == 0) {
            t[r.linux_code] = uint16_t(field(r));
        }
    }
    return t;
}

constexpr auto row_key_number = [](const KeyRow &r) { return key_number_of_set1(r.set1); };
constexpr auto row_zcode = [](const KeyRow &r) { return unsigned(r.zcode); };
constexpr auto row_usb = [](const KeyRow &r) { return unsigned(r.usb); };
} // namespace

constexpr ZuvoKeyMap zuvo_input_map_linux_to_atset1 = build_map(1);
constexpr ZuvoKeyMap zuvo_input_map_linux_to_atset2 = build_map(2);
constexpr ZuvoKeyMap zuvo_input_map_linux_to_atset3 = build_map(3);
const size_t zuvo_input_map_linux_to_atset1_len = ZUVO_INPUT_MAP_LINUX_LEN;
const size_t zuvo_input_map_linux_to_atset2_len = ZUVO_INPUT_MAP_LINUX_LEN;
const size_t zuvo_input_map_linux_to_atset3_len = ZUVO_INPUT_MAP_LINUX_LEN;

constexpr Table<ZUVO_INPUT_MAP_USB_LEN> zuvo_input_map_usb_to_linux =
    build_to_linux<ZUVO_INPUT_MAP_USB_LEN>(row_usb);
constexpr Table<ZUVO_INPUT_MAP_KEY_NUMBER_LEN> zuvo_input_map_key_number_to_linux =
    build_to_linux<ZUVO_INPUT_MAP_KEY_NUMBER_LEN>(
        [](const KeyRow &r) { return r.alias ? 0u : unsigned(row_key_number(r)); });
constexpr Table<ZUVO_INPUT_MAP_LINUX_LEN> zuvo_input_map_linux_to_key_number =
    build_from_linux(row_key_number);
constexpr Table<Z_KEY_CODE__MAX> zuvo_input_map_zcode_to_linux =
    build_to_linux<Z_KEY_CODE__MAX>(row_zcode);
constexpr Table<ZUVO_INPUT_MAP_LINUX_LEN> zuvo_input_map_linux_to_zcode =
    build_from_linux(row_zcode);

static_assert(std::all_of(zuvo_input_map_linux_to_atset3.begin(),
                          zuvo_input_map_linux_to_atset3.end(),
                          [](uint16_t c) { return c <= 0xff; }),
              "set 3 codes have no prefix");
static_assert(zuvo_input_map_linux_to_key_number[1] == 1 &&
                  zuvo_input_map_linux_to_key_number[83] == 83,
              "key numbers 1 to 83 are the Linux codes");
static_assert(zuvo_input_map_linux_to_key_number[103] == 0xc8, "cursor up is E0 48");

ZKeyCode zuvo_input_linux_to_zcode(unsigned int lnx)
{
    return lnx < ZUVO_INPUT_MAP_LINUX_LEN ? ZKeyCode(zuvo_input_map_linux_to_zcode[lnx])
                                          : Z_KEY_CODE_UNMAPPED;
}

unsigned int zuvo_input_key_number_to_linux(unsigned int nr)
{
    return nr < ZUVO_INPUT_MAP_KEY_NUMBER_LEN ? zuvo_input_map_key_number_to_linux[nr] : 0;
}

ZKeyCode zuvo_input_key_number_to_zcode(unsigned int nr)
{
    return zuvo_input_linux_to_zcode(zuvo_input_key_number_to_linux(nr));
}

unsigned int zuvo_input_zcode_to_linux(ZKeyCode zcode)
{
    return unsigned(zcode) < Z_KEY_CODE__MAX ? zuvo_input_map_zcode_to_linux[zcode] : 0;
}

int zuvo_input_linux_to_scancode(unsigned int lnx, bool down, int codes[3])
{
    constexpr unsigned int key_pause = 119;
    if (lnx >= ZUVO_INPUT_MAP_LINUX_LEN) {
        codes[0] = down ? 0x00 : 0x80;
        return 1;
    }
    if (lnx == key_pause) {
        codes[0] = 0xe1;
        codes[1] = down ? 0x1d : 0x9d;
        codes[2] = down ? 0x45 : 0xc5;
        return 3;
    }
    unsigned int n = zuvo_input_map_linux_to_key_number[lnx];
    if (n & 0x80) {
        codes[0] = 0xe0;
        codes[1] = down ? int(n & 0x7f) : int(n);
        return 2;
    }
    codes[0] = down ? int(n) : int(n | 0x80);
    return 1;
}
