// Key-code tables against the kernel's own header and the USB HID usage
// tables, key numbers, and the set-1 bytes of the scancode conversion.
#include <gtest/gtest.h>

#include "ui/input.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-ui.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zstring.h"

#include <fstream>
#include <map>
#include <string>

namespace
{
// KEY_ names of the kernel header to their values.
const std::map<std::string, int> &kernel_keys()
{
    // The lambda fills the map once, on the first call, and later calls share it. A header that
    // cannot be opened leaves the map empty instead of failing here, which is why the first test
    // checks its size.
    static std::map<std::string, int> keys = [] {
        std::map<std::string, int> m;
        std::ifstream f("/usr/include/linux/input-event-codes.h");
        std::string line;
        while (std::getline(f, line)) {
            // "#define KEY_NAME value", the value a number (not another name).
            char name[64], value[32];
            // The widths 63 and 31 leave room for the terminator in the two buffers. A define
            // without a value scans fewer than two fields, and an alias such as KEY_HANGUEL, whose
            // value is KEY_HANGEUL, fails the digit test.
            if (sscanf(line.c_str(), "#define %63s %31s", name, value) != 2 ||
                strncmp(name, "KEY_", 4) != 0 || !isdigit(static_cast<unsigned char>(value[0]))) {
                continue;
            }
            // Base 0 takes decimal and hexadecimal alike, as the header writes some codes as 0x
            // values.
            m[name] = int(strtoul(value, nullptr, 0));
        }
        return m;
    }();
    return keys;
}

int kernel(const std::string &name)
{
    auto it = kernel_keys().find(name);
    // EXPECT and not ASSERT, because an ASSERT macro needs a function returning void. The failure
    // is recorded and the caller goes on with -1, which is no key code.
    EXPECT_NE(it, kernel_keys().end()) << name << " is not in the kernel header";
    return it == kernel_keys().end() ? -1 : it->second;
}

std::string upper(std::string s)
{
    for (char &c : s) {
        c = char(toupper(c));
    }
    return s;
}

// The kernel's name of each ZKeyCode whose name does not say it directly.
const std::map<std::string, std::string> zcode_names = {
    {"shift", "KEY_LEFTSHIFT"},
    {"shift_r", "KEY_RIGHTSHIFT"},
    {"alt", "KEY_LEFTALT"},
    {"alt_r", "KEY_RIGHTALT"},
    {"ctrl", "KEY_LEFTCTRL"},
    {"ctrl_r", "KEY_RIGHTCTRL"},
    {"bracket_left", "KEY_LEFTBRACE"},
    {"bracket_right", "KEY_RIGHTBRACE"},
    {"ret", "KEY_ENTER"},
    {"grave_accent", "KEY_GRAVE"},
    {"asterisk", "KEY_KPASTERISK"},
    {"spc", "KEY_SPACE"},
    {"caps_lock", "KEY_CAPSLOCK"},
    {"num_lock", "KEY_NUMLOCK"},
    {"scroll_lock", "KEY_SCROLLLOCK"},
    {"kp_divide", "KEY_KPSLASH"},
    {"kp_multiply", "KEY_KPASTERISK"},
    {"kp_subtract", "KEY_KPMINUS"},
    {"kp_add", "KEY_KPPLUS"},
    {"kp_decimal", "KEY_KPDOT"},
    {"less", "KEY_102ND"},
    {"pgup", "KEY_PAGEUP"},
    {"pgdn", "KEY_PAGEDOWN"},
    {"lf", "KEY_LINEFEED"},
    {"meta_l", "KEY_LEFTMETA"},
    {"meta_r", "KEY_RIGHTMETA"},
    {"henkan", "KEY_HENKAN"},
    {"kp_equals", "KEY_KPEQUAL"},
    {"wake", "KEY_WAKEUP"},
    {"audionext", "KEY_NEXTSONG"},
    {"audioprev", "KEY_PREVIOUSSONG"},
    {"audiostop", "KEY_STOPCD"},
    {"audioplay", "KEY_PLAYPAUSE"},
    {"audiomute", "KEY_MUTE"},
    {"volumeup", "KEY_VOLUMEUP"},
    {"volumedown", "KEY_VOLUMEDOWN"},
    {"mediaselect", "KEY_MEDIA"},
    {"ac_home", "KEY_HOMEPAGE"},
    {"ac_back", "KEY_BACK"},
    {"ac_forward", "KEY_FORWARD"},
    {"ac_refresh", "KEY_REFRESH"},
    {"ac_bookmarks", "KEY_BOOKMARKS"},
    {"lang1", "KEY_HANGEUL"},
    {"lang2", "KEY_HANJA"},
    {"katakanahiragana", "KEY_KATAKANAHIRAGANA"},
    {"kp_comma", "KEY_KPCOMMA"},
    {"print", "KEY_PRINT"},
    {"calculator", "KEY_CALC"},
};

TEST(KeyTables, EveryZKeyCodeIsTheKernelsKeyOfThatName)
{
    // Without this stop an unreadable header would give one failure for each name below instead of
    // a single clear one.
    ASSERT_GT(kernel_keys().size(), 400u);
    EXPECT_EQ(zuvo_input_zcode_to_linux(Z_KEY_CODE_UNMAPPED), 0u);
    // The loop starts at 1, so the unmapped code, which has no kernel key, is checked by itself
    // above.
    for (int z = 1; z < Z_KEY_CODE__MAX; z++) {
        std::string name = zapi_enum_lookup(&ZKeyCode_lookup, ZKeyCode(z));
        // The exception list is asked before the spelling rules, as those would give wrong names
        // for its entries: "kp_add" would become KEY_KPADD where the kernel has KEY_KPPLUS.
        auto it = zcode_names.find(name);
        std::string kname;
        if (it != zcode_names.end()) {
            kname = it->second;
        } else if (name.rfind("kp_", 0) == 0) {
            // The kernel writes keypad names without an underscore, so "kp_0" loses its first
            // three characters and becomes KEY_KP0.
            kname = "KEY_KP" + upper(name.substr(3));
        } else {
            kname = "KEY_" + upper(name);
        }
        EXPECT_EQ(int(zuvo_input_zcode_to_linux(ZKeyCode(z))), kernel(kname)) << name;
    }
    // Back from Linux: every key of a name, the keypad's name for the shared one.
    for (int z = 1; z < Z_KEY_CODE__MAX; z++) {
        unsigned lnx = zuvo_input_zcode_to_linux(ZKeyCode(z));
        ZKeyCode back = zuvo_input_linux_to_zcode(lnx);
        // "asterisk" and "kp_multiply" both stand for KEY_KPASTERISK, so the way back can give
        // just one of them. Every other code must survive the round trip.
        if (z == Z_KEY_CODE_ASTERISK) {
            EXPECT_EQ(back, Z_KEY_CODE_KP_MULTIPLY);
        } else {
            EXPECT_EQ(back, ZKeyCode(z)) << zapi_enum_lookup(&ZKeyCode_lookup, ZKeyCode(z));
        }
    }
    EXPECT_EQ(zuvo_input_linux_to_zcode(525), Z_KEY_CODE_UNMAPPED);
    // One past the last code is not a key, and the lookup must answer 0 for it as it does for the
    // unmapped code.
    EXPECT_EQ(zuvo_input_zcode_to_linux(ZKeyCode(Z_KEY_CODE__MAX)), 0u);
}

TEST(KeyTables, UsbUsagesOfTheKeyboardPage)
{
    // A run of consecutive usages: "usage" belongs to the first key and the key at index i has
    // usage + i. In the run from 30 the digits end with 0, so index 9 puts KEY_0 at usage 39.
    struct Range {
        int usage;
        std::vector<std::string> keys;
    } ranges[] = {
        {4, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
             "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"}},
        {30, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}},
        {40, {"ENTER", "ESC", "BACKSPACE", "TAB", "SPACE"}},
        {58, {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"}},
        {84,
         {"KPSLASH", "KPASTERISK", "KPMINUS", "KPPLUS", "KPENTER", "KP1", "KP2", "KP3", "KP4",
          "KP5", "KP6", "KP7", "KP8", "KP9", "KP0", "KPDOT"}},
        {155, {"CANCEL"}},
        {182, {"KPLEFTPAREN", "KPRIGHTPAREN"}},
        {215, {"KPPLUSMINUS"}},
        {224,
         {"LEFTCTRL", "LEFTSHIFT", "LEFTALT", "LEFTMETA", "RIGHTCTRL", "RIGHTSHIFT", "RIGHTALT",
          "RIGHTMETA"}},
    };
    for (const Range &r : ranges) {
        for (size_t i = 0; i < r.keys.size(); i++) {
            EXPECT_EQ(zuvo_input_map_usb_to_linux[r.usage + i], kernel("KEY_" + r.keys[i]))
                << "usage " << r.usage + i;
        }
    }
    // The letters start at usage 4. In the HID table 0 means no event and 3 is an error code, so
    // neither may yield a key.
    EXPECT_EQ(zuvo_input_map_usb_to_linux[0], 0);
    EXPECT_EQ(zuvo_input_map_usb_to_linux[3], 0);
}

TEST(KeyTables, KeyNumbersAreSetOneMakeCodes)
{
    // Linux took its codes 1 to 83 from the set-1 make codes, so key number and Linux code are
    // equal here in both directions. Entries without a set-1 code are passed over.
    for (unsigned lnx = 1; lnx <= 83; lnx++) {
        if (lnx == 84 || !zuvo_input_map_linux_to_atset1[lnx]) {
            continue;
        }
        EXPECT_EQ(zuvo_input_map_linux_to_key_number[lnx], lnx);
        EXPECT_EQ(zuvo_input_key_number_to_linux(lnx), lnx);
    }
    // Keys whose number cannot be had by the identity above. Keypad Enter sends e0 1c, and 0x1c
    // with bit 7 set is 0x9c; Up sends e0 48 and becomes 0xc8.
    struct Case {
        const char *key;
        unsigned number;
    } cases[] = {{"KEY_KPENTER", 0x9c}, {"KEY_RIGHTCTRL", 0x9d}, {"KEY_UP", 0xc8},
                 {"KEY_DELETE", 0xd3},  {"KEY_SYSRQ", 0x54},     {"KEY_102ND", 0x56}};
    for (const Case &c : cases) {
        int lnx = kernel(c.key);
        EXPECT_EQ(zuvo_input_map_linux_to_key_number[lnx], c.number) << c.key;
        EXPECT_EQ(int(zuvo_input_key_number_to_linux(c.number)), lnx) << c.key;
    }
    // Every key with a set-1 code has the key number of that code.
    for (unsigned lnx = 0; lnx < ZUVO_INPUT_MAP_LINUX_LEN; lnx++) {
        uint16_t s1 = zuvo_input_map_linux_to_atset1[lnx];
        if (!s1) {
            continue;
        }
        // A high byte means a prefixed key: the low seven bits are kept and bit 7 marks the
        // prefix, so 0xe048 gives 0xc8. A plain code such as 0x1e is its own number.
        unsigned expect = s1 & 0xff00 ? (s1 & 0x7f) | 0x80 : s1;
        EXPECT_EQ(zuvo_input_map_linux_to_key_number[lnx], expect) << lnx;
        EXPECT_LT(expect, unsigned(ZUVO_INPUT_MAP_KEY_NUMBER_LEN));
    }
    // Numbers that belong to no key convert to 0, Linux's reserved code.
    EXPECT_EQ(zuvo_input_key_number_to_linux(254), 0u);
    EXPECT_EQ(zuvo_input_key_number_to_linux(0), 0u);
    // The same numbering leads straight to a ZKeyCode: 0xc8 is the prefixed 0x48 of Up, 0x1e the
    // plain code of A.
    EXPECT_EQ(zuvo_input_key_number_to_zcode(0xc8), Z_KEY_CODE_UP);
    EXPECT_EQ(zuvo_input_key_number_to_zcode(0x1e), Z_KEY_CODE_A);
}

TEST(KeyTables, ScancodeBytes)
{
    // A release sets bit 7 of each byte after the prefix: 1d 45 becomes 9d c5 for Pause (119),
    // while e1 stays. A code without a key number still yields one byte, 0x00 pressed and 0x80
    // released.
    struct Case {
        unsigned lnx;
        bool down;
        std::vector<int> bytes;
    } cases[] = {
        {119, true, {0xe1, 0x1d, 0x45}},
        {119, false, {0xe1, 0x9d, 0xc5}},
        {103, true, {0xe0, 0x48}},
        {103, false, {0xe0, 0xc8}},
        {30, true, {0x1e}},
        {30, false, {0x9e}},
        {96, true, {0xe0, 0x1c}},
        {97, false, {0xe0, 0x9d}},
        {525, true, {0x00}},
        {600, false, {0x80}},
        {101, true, {0x00}}, // a key without a number
    };
    for (const Case &c : cases) {
        // Three is the longest sequence, that of Pause. Comparing a vector of the first n entries
        // checks the count and the bytes together.
        int codes[3] = {-1, -1, -1};
        int n = zuvo_input_linux_to_scancode(c.lnx, c.down, codes);
        EXPECT_EQ(std::vector<int>(codes, codes + n), c.bytes) << c.lnx << " " << c.down;
    }
}

TEST(KeyTables, KeyNamesOutsideTheListAreRefused)
{
    for (const char *name : {"kp_0", "ret", "f24"}) {
        ZString *s = zstring_from_str(name);
        Visitor *v = zobject_input_visitor_new(ZOBJECT(s));
        // Starting from the unmapped code makes the name comparison below prove that the visitor
        // stored a value.
        ZKeyCode z = Z_KEY_CODE_UNMAPPED;
        EXPECT_TRUE(visit_type_ZKeyCode(v, "key", &z, &error_abort));
        EXPECT_STREQ(zapi_enum_lookup(&ZKeyCode_lookup, z), name);
        visit_free(v);
        zobject_unref(s);
    }
    ZString *s = zstring_from_str("f25");
    Visitor *v = zobject_input_visitor_new(ZOBJECT(s));
    ZKeyCode z = Z_KEY_CODE_UNMAPPED;
    Error *err = nullptr;
    // A refusal shows in two ways, the false result and an error object that the test then owns
    // and has to free.
    EXPECT_FALSE(visit_type_ZKeyCode(v, "key", &z, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'key' does not accept value 'f25'");
    error_free(err);
    visit_free(v);
    zobject_unref(s);
}
} // namespace
