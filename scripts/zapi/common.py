"""Naming rules shared by every generator pass."""
import re

# Keywords of the languages the declarations are compiled in, plus two
# identifiers the C library claims.
RESERVED = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr
constinit const_cast continue co_await co_return co_yield decltype default
delete do double dynamic_cast else enum explicit export extern false float for
friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast
requires restrict return short signed sizeof static static_assert static_cast
struct switch template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while xor xor_eq
_Bool _Complex _Imaginary errno unix
'''.split())


def c_name(name):
    """Every character other than a letter, digit or underscore becomes '_'."""
    return re.sub(r'[^A-Za-z0-9_]', '_', name)


def c_member(name):
    """Code name of a member, branch or argument."""
    n = c_name(name)
    if n in RESERVED or n[0].isdigit():
        return 'z_' + n
    return n


def _upper(c):
    return 'A' <= c <= 'Z'


def camel_to_upper(value):
    """Enumerator prefix of an enumeration name (OnOffAuto -> ON_OFF_AUTO)."""
    out = value[0]
    for i in range(1, len(value)):
        c, prev = value[i], value[i - 1]
        if _upper(c) == _upper(prev):
            out += c
        elif _upper(prev):
            if len(out) > 2 and out[-2].isalnum():
                out = out[:-1] + '_' + out[-1]
            out += c
        else:
            if out[-1].isalnum():
                out += '_'
            out += c
    return c_name(out.upper()).lstrip('_')


def c_enum_const(prefix, value):
    return prefix + '_' + c_name(value).upper()


def c_string(s):
    """A C string literal."""
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


class Out:
    """Collects generated lines with simple indentation."""

    def __init__(self):
        self.lines = []
        self.level = 0

    def __call__(self, text=''):
        for line in text.split('\n'):
            self.lines.append(('    ' * self.level + line) if line else '')

    def indent(self):
        self.level += 1

    def dedent(self):
        self.level -= 1

    def text(self):
        return '\n'.join(self.lines) + '\n'
