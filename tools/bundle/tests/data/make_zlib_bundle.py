#!/usr/bin/env python3
"""Writes zlib.hex: a bundle whose payload is made by Python's zlib, so the
reader and the tool are checked against a deflate stream they did not write.
Content: "phish base\n" repeated 40 times."""
import struct
import zlib

content = b"phish base\n" * 40
payload = zlib.compress(content, 9)
header = b"ZBND" + struct.pack("<III", 1, 1, zlib.crc32(content)) + struct.pack("<QQ", len(content), len(payload))
data = header + payload
with open("zlib.hex", "w") as out:
    out.write("# Made by make_zlib_bundle.py: \"phish base\\n\" x 40, deflated by Python's zlib.\n")
    for i in range(0, len(data), 16):
        out.write(" ".join("%02x" % b for b in data[i:i + 16]) + "\n")
