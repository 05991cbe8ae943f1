#!/usr/bin/python3
"""Makes the small hand-built ID3v2 fixtures of this folder (tags that the
tools we test against do not write): version 2.2, unsynchronised tags,
extended headers, compressed frames, and version 2.4 tags whose sizes are
plain 32-bit numbers. Run it in this folder to make them again."""
import struct
import zlib


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsync(data):
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def header(major, flags, body):
    return b"ID3" + bytes([major, 0, flags]) + syncsafe(len(body)) + body


def f22(fid, body):
    return fid + struct.pack(">I", len(body))[1:] + body


def f23(fid, body, flags=0):
    return fid + struct.pack(">IH", len(body), flags) + body


def f24(fid, body, status=0, fmt=0):
    return fid + syncsafe(len(body)) + bytes([status, fmt]) + body


IMAGE = bytes([0xFF, 0xD8, 0xFF, 0xE0]) + bytes(range(16))

v22 = (f22(b"TT2", b"\x00Title22\x00")
       + f22(b"TP1", b"\x00Ann/Bob")
       + f22(b"COM", b"\x00engdesc\x00c22")
       + f22(b"TDA", b"\x000102")
       + f22(b"PIC", b"\x00JPG\x03front\x00" + IMAGE)
       + f22(b"PIC", b"\x00BMP\x04\x00" + IMAGE)
       + f22(b"TCO", b"\x00(17)")
       + b"\x00" * 20)
open("v22.id3", "wb").write(header(2, 0, v22))

# Latin-1 "y-diaeresis a-grave" is FF E0: unsynchronised over the whole tag.
v22u = f22(b"TT2", b"\x00\xff\xe0!\x00") + f22(b"TAL", b"\x00Album")
open("v22unsync.id3", "wb").write(header(2, 0x80, unsync(v22u)))

# A frame of 255 bytes puts FF into its size field, followed by the flags.
body255 = b"\x00" + b"x" * 250 + b"\xff\xe1\xff\x00"
v23u = f23(b"TIT2", body255) + f23(b"TALB", b"\x00Album\xff")
open("v23unsync.id3", "wb").write(header(3, 0x80, unsync(v23u)))

ext23 = struct.pack(">IHI", 6, 0, 0)
v23e = ext23 + f23(b"TIT2", b"\x00Extended") + b"\x00" * 10
open("v23ext.id3", "wb").write(header(3, 0x40, v23e))

packed = zlib.compress(b"\x00Compressed album")
v23c = (f23(b"TIT2", b"\x00Before")
        + f23(b"TALB", struct.pack(">I", 17) + packed, flags=0x0080)
        + f23(b"TPE1", b"\x00After"))
open("v23compressed.id3", "wb").write(header(3, 0, v23c))

# Version 2.4 in name, but sizes written as plain numbers: 200 is 00 00 00 C8.
long_title = b"\x00" + b"L" * 199
v24p = f23(b"TIT2", long_title) + f23(b"TPE1", b"\x00Plain")
open("v24plain.id3", "wb").write(header(4, 0, v24p))

# Extended header, one frame unsynchronised with a data-length indicator,
# one with the indicator alone, one the tag would have to drop (read only).
ext24 = syncsafe(6) + b"\x01\x00"
raw = b"\x00\xff\xe0\xff"
v24u = (ext24
        + f24(b"TIT2", syncsafe(len(raw)) + unsync(raw), fmt=0x03)
        + f24(b"TALB", syncsafe(6) + b"\x00Album", fmt=0x01)
        + f24(b"TPE1", b"\x00Gone", status=0x10)
        + f24(b"TCON", b"\x00Rock"))
open("v24unsync.id3", "wb").write(header(4, 0x40, v24u))

# A compressed version 2.4 frame: the tag is read again as version 2.3.
v24c = (f24(b"TIT2", b"\x00Kept")
        + f24(b"TALB", syncsafe(17) + zlib.compress(b"\x00Compressed album"), fmt=0x09))
open("v24compressed.id3", "wb").write(header(4, 0, v24c))
