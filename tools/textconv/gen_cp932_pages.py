#!/usr/bin/env python3
"""Generates textconv/cp932_pages.h, the Unicode to Shift-JIS page table of the text converter.

The table is derived from the code page 932 decoder of the C library's iconv: every single-byte and
double-byte code is decoded, the codes are grouped by the Unicode value they decode to, and one code
is chosen per value:

  1. a JIS X 0208 code (rows 1-8 and 16-84), else
  2. an NEC row-13 code (0x8740-0x879C), else
  3. an IBM extension code (0xFA40-0xFC4B), else
  4. an NEC-selected IBM extension code (0xED40-0xEEFC).

U+0000, U+0080-U+00FF, the user-defined area U+E000-U+E757 and U+F8F0-U+F8F3 get no entry. The
override rows below then replace or add entries; they are data the converter has always carried and
stay exactly as listed, including the Shift_JIS-2004 codes among them.

Run it by hand after changing the rule or the overrides; the build never runs it:
    tools/textconv/gen_cp932_pages.py            writes textconv/cp932_pages.h
    tools/textconv/gen_cp932_pages.py --check    fails when the committed file differs (.ci/run runs it)
"""

import ctypes
import ctypes.util
import os
import sys

# (unit, table code, code the selection rule gives or None)
OVERRIDES = [
    (0x2211, 0x83B0, 0x8794), (0x3094, 0x8394, None), (0x4EE1, 0xED4D, 0xFA69),
    (0x4EFC, 0xED4E, 0xFA6A), (0x4F00, 0xED4F, 0xFA6B), (0x4F03, 0xED50, 0xFA6C),
    (0x4F39, 0xED51, 0xFA6D), (0x51BE, 0xED65, 0xFA82), (0x52A6, 0xED69, 0xFA86),
    (0x53B2, 0xED71, 0xFA8E), (0x53DD, 0xED72, 0xFA8F), (0x58B2, 0xED82, 0xFA9E),
    (0x6C5C, 0xEDDA, 0xFAF6), (0x7868, 0xED44, None), (0x7934, 0xED51, None),
    (0x7AA0, 0xED72, None), (0x7AD1, 0xEE67, 0xFB84), (0x7B6F, 0xED81, None),
    (0x7CDD, 0xED98, None), (0x7FBF, 0xEDBB, None), (0x8160, 0xEDCE, None),
    (0x828E, 0xEDDC, None), (0x82C6, 0xEDE5, None), (0x8301, 0xEE76, 0xFB93),
    (0x833A, 0xEDEE, None), (0x8351, 0xEDF1, None), (0x8355, 0xEDF2, None),
    (0x837D, 0xEDF3, None), (0x8473, 0xEE4A, None), (0x866C, 0xEE71, None),
    (0x8AD0, 0xEEA8, None), (0x8B46, 0xEEAF, None), (0x9277, 0xEEB1, 0xFBCD),
    (0x9327, 0xFB49, None), (0x936B, 0xFB51, None), (0x93C6, 0xEEC6, 0xFBE2),
    (0x9445, 0xEECA, 0xFBE6), (0x9755, 0xEED7, 0xFBF3), (0x980D, 0xFBB1, None),
    (0x98B8, 0xFBC2, None),
]

EXPECTED_PAGES = 98
EXPECTED_CODES = 7530
EXAMPLES = {0x2252: 0x81E0, 0x2160: 0x8754, 0xFFE2: 0x81CA, 0x2170: 0xFA40, 0x7E8A: 0xFA5C}

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "textconv", "cp932_pages.h")


class Decoder:
    """Code page 932 to UTF-16LE through the C library's iconv."""

    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.iconv_open.restype = ctypes.c_void_p
        libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        libc.iconv.restype = ctypes.c_size_t
        pp = ctypes.POINTER(ctypes.c_char_p)
        sp = ctypes.POINTER(ctypes.c_size_t)
        libc.iconv.argtypes = [ctypes.c_void_p, pp, sp, pp, sp]
        self.libc = libc
        self.cd = libc.iconv_open(b"UTF-16LE", b"CP932")
        if self.cd in (None, ctypes.c_void_p(-1).value):
            sys.exit("iconv has no CP932 converter")

    def decode(self, raw):
        """The units of one code, or None when iconv refuses it."""
        self.libc.iconv(self.cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(raw, len(raw))
        outbuf = ctypes.create_string_buffer(16)
        inp = ctypes.c_char_p(ctypes.addressof(inbuf))
        outp = ctypes.c_char_p(ctypes.addressof(outbuf))
        inleft = ctypes.c_size_t(len(raw))
        outleft = ctypes.c_size_t(16)
        r = self.libc.iconv(self.cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp),
                            ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0:
            return None
        out = outbuf.raw[:16 - outleft.value]
        return [int.from_bytes(out[i:i + 2], "little") for i in range(0, len(out), 2)]


def all_codes():
    for b in range(0x100):
        yield b, bytes([b])
    for lead in list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD)):
        for trail in list(range(0x40, 0x7F)) + list(range(0x80, 0xFD)):
            yield lead << 8 | trail, bytes([lead, trail])


def rank(code):
    """Preference of a code under the selection rule; lower wins."""
    if code < 0x100:
        return 0
    if 0x8740 <= code <= 0x879C:
        return 2
    if 0xFA40 <= code <= 0xFC4B:
        return 3
    if 0xED40 <= code <= 0xEEFC:
        return 4
    return 1  # JIS X 0208


def excluded(unit):
    return unit == 0 or 0x80 <= unit <= 0xFF or 0xE000 <= unit <= 0xE757 or 0xF8F0 <= unit <= 0xF8F3


def build_table():
    decoder = Decoder()
    groups = {}
    for code, raw in all_codes():
        units = decoder.decode(raw)
        if units is None or len(units) != 1:
            continue
        groups.setdefault(units[0], []).append(code)
    table = {}
    for unit, codes in groups.items():
        if excluded(unit):
            continue
        table[unit] = min(codes, key=lambda c: (rank(c), c))
    for unit, code, by_rule in OVERRIDES:
        if table.get(unit) != by_rule:
            sys.exit("U+%04X: the rule gives %s, the override row says %s" % (
                unit, "none" if unit not in table else "0x%04X" % table[unit],
                "none" if by_rule is None else "0x%04X" % by_rule))
        table[unit] = code
    return table


def check(table):
    errors = []
    pages = {u >> 8 for u in table}
    if len(pages) != EXPECTED_PAGES:
        errors.append("%d pages, expected %d" % (len(pages), EXPECTED_PAGES))
    if len(table) != EXPECTED_CODES:
        errors.append("%d codes, expected %d" % (len(table), EXPECTED_CODES))
    for unit, code in EXAMPLES.items():
        if table.get(unit) != code:
            errors.append("U+%04X gives %s, expected 0x%04X" % (unit, table.get(unit), code))
    for unit in range(0x01, 0x80):
        if table.get(unit) != unit:
            errors.append("U+%04X does not map to itself" % unit)
    for unit in range(0xFF61, 0xFFA0):
        if table.get(unit) != unit - 0xFEC0:
            errors.append("U+%04X does not map to 0x%02X" % (unit, unit - 0xFEC0))
    for unit in table:
        if excluded(unit) and unit not in {o[0] for o in OVERRIDES}:
            errors.append("U+%04X is in an excluded range" % unit)
    if errors:
        sys.exit("page table check failed:\n  " + "\n  ".join(errors))


def render(table):
    pages = sorted({u >> 8 for u in table})
    slot = {p: i + 1 for i, p in enumerate(pages)}
    out = []
    out.append("// Unicode to Shift-JIS page table of the text converter (code page 932).")
    out.append("//")
    out.append("// Generated by tools/textconv/gen_cp932_pages.py from the C library's code page 932 decoder;")
    out.append("// do not edit. A page holds the code of each low byte of a unit: 0 for no mapping, a value")
    out.append("// below 0x100 for a single byte, else a double-byte code. Included by textconv/conv.cpp only.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    out.append("namespace cp932_pages {")
    out.append("")
    out.append("inline constexpr int k_page_count = %d;" % len(pages))
    out.append("inline constexpr int k_code_count = %d;" % len(table))
    out.append("")
    out.append("// The page of each high byte: 0 for none, else its index in k_pages plus one.")
    out.append("// clang-format off")
    out.append("inline constexpr uint8_t k_page_slot[256] = {")
    for row in range(0, 256, 16):
        out.append("    " + " ".join("%d," % slot.get(h, 0) for h in range(row, row + 16)))
    out.append("};")
    out.append("")
    out.append("inline constexpr uint16_t k_pages[k_page_count][256] = {")
    for p in pages:
        out.append("    // U+%02X00" % p)
        out.append("    {")
        for row in range(0, 256, 8):
            cells = ["0x%04X," % table.get(p << 8 | lo, 0) for lo in range(row, row + 8)]
            out.append("        " + " ".join(cells))
        out.append("    },")
    out.append("};")
    out.append("// clang-format on")
    out.append("")
    out.append("constexpr int count_codes() {")
    out.append("    int n = 0;")
    out.append("    for (const auto& page : k_pages)")
    out.append("        for (uint16_t code : page) n += code != 0;")
    out.append("    return n;")
    out.append("}")
    out.append("static_assert(count_codes() == k_code_count, \"page table holds the wrong number of codes\");")
    out.append("")
    out.append("}  // namespace cp932_pages")
    return "\n".join(out) + "\n"


def main():
    table = build_table()
    check(table)
    text = render(table)
    if "--check" in sys.argv[1:]:
        with open(OUTPUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("textconv/cp932_pages.h is out of date; run tools/textconv/gen_cp932_pages.py")
        print("textconv/cp932_pages.h is up to date")
        return
    with open(OUTPUT, "w", encoding="utf-8") as f:
        f.write(text)
    print("wrote %s: %d pages, %d codes" % (os.path.normpath(OUTPUT), EXPECTED_PAGES, EXPECTED_CODES))


if __name__ == "__main__":
    main()
