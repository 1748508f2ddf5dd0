#!/usr/bin/env python3
"""Writes url_keys.tsv: byte strings (hex) and their 64-bit URL keys (hex),
computed with hashlib, independently of the library's MD5."""
import hashlib
import struct

inputs = [
    b"",
    b"a",
    b"a.b",
    b"b.c",
    b"a.b.c",
    b"a.b.c/d",
    b"a.b.c/d/e?f/g",
    b"www.example.com/path/index.html",
    b"%u0020%u005b::1%u005d",
    bytes([0xFF]),
    bytes([0x80, 0x81, 0xFE, 0xFF]),
    bytes(range(256)),
    b"x" * 55,
    b"x" * 56,
    b"x" * 64,
    b"y" * 1000,
]

with open("url_keys.tsv", "w") as out:
    for data in inputs:
        digest = hashlib.md5(data).digest()
        lo, hi = struct.unpack("<QQ", digest)
        out.write("%s\t%016x\n" % (data.hex() or "-", lo ^ hi))
