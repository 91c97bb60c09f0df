#!/usr/bin/env python3
"""Writes cp936_reference.txt, the code page 936 two-byte table as Python's
cp936 codec sees it, for the conversion tests to compare against.

Format: one line per lead byte 81..FE, "LL:" followed by blank-separated
tokens that cover the trail bytes 40..FE in order:
  XXXX      the unit decodes to code point XXXX
  XXXX+N    N+1 units decode to XXXX, XXXX+1, ..., XXXX+N
  -N        N units decode to nothing (not mapped)
  uN        N units inside a user-defined area (left to their own test)
Units whose character encodes back to other bytes are listed afterwards as
"E LLTT BBBB" (BBBB = what the codec writes for that character).
Run: /usr/bin/python3 gen_cp936.py > cp936_reference.txt
"""
import sys


def user_defined(lead, trail):
    return ((0xAA <= lead <= 0xAF and trail >= 0xA1) or
            (0xF8 <= lead <= 0xFE and trail >= 0xA1) or
            (0xA1 <= lead <= 0xA7 and trail <= 0xA0))


def decode_unit(lead, trail):
    try:
        s = bytes([lead, trail]).decode("cp936")
    except UnicodeDecodeError:
        return None
    # a unit that falls apart into two characters is not a two-byte mapping
    return ord(s) if len(s) == 1 else None


def main():
    out = sys.stdout
    out.write("# code page 936 two-byte units per Python cp936; see gen_cp936.py\n")
    exceptions = []
    for lead in range(0x81, 0xFF):
        cells = []
        for trail in range(0x40, 0xFF):
            if user_defined(lead, trail):
                cells.append("u")
                continue
            cp = decode_unit(lead, trail)
            cells.append(cp)
            if cp is not None:
                back = chr(cp).encode("cp936")
                if back != bytes([lead, trail]):
                    exceptions.append((lead, trail, back))
        tokens = []
        i = 0
        while i < len(cells):
            c = cells[i]
            j = i + 1
            if c is None or c == "u":
                while j < len(cells) and cells[j] == c:
                    j += 1
                tokens.append(("-" if c is None else "u") + str(j - i))
            else:
                while j < len(cells) and isinstance(cells[j], int) and cells[j] == c + (j - i):
                    j += 1
                tokens.append("%04X" % c + ("" if j - i == 1 else "+%d" % (j - i - 1)))
            i = j
        out.write("%02X: %s\n" % (lead, " ".join(tokens)))
    for lead, trail, back in exceptions:
        out.write("E %02X%02X %s\n" % (lead, trail, back.hex().upper()))


if __name__ == "__main__":
    main()
