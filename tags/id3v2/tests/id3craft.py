#!/usr/bin/python3
"""Puts ID3v2 tags with frames our reader cannot read in front of an MP3:
a zlib-compressed comment and an encrypted user text, in a version 2.3 and
a version 2.4 tag (their own flag layouts), for the tests that check such
frames are written back as they were.

  id3craft.py AUDIO OUT23 OUT24
"""
import sys
import zlib


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame(fid, body, version, format_flags):
    size = syncsafe(len(body)) if version == 4 else len(body).to_bytes(4, "big")
    return fid + size + bytes([0, format_flags]) + body


def main():
    audio = open(sys.argv[1], "rb").read()
    comment = b"\x00eng\x00Packed comment"
    packed = zlib.compress(comment)
    for version, out in ((3, sys.argv[2]), (4, sys.argv[3])):
        frames = frame(b"TIT2", b"\x00Old", version, 0)
        if version == 3:
            # Compression: the decompressed size first; encryption: the method byte.
            frames += frame(b"COMM", len(comment).to_bytes(4, "big") + packed, 3, 0x80)
            frames += frame(b"TXXX", b"\x80secret bytes", 3, 0x40)
        else:
            # Compression with its data-length indicator; encryption.
            frames += frame(b"COMM", syncsafe(len(comment)) + packed, 4, 0x09)
            frames += frame(b"TXXX", b"\x80secret bytes", 4, 0x04)
        with open(out, "wb") as f:
            f.write(b"ID3" + bytes([version, 0, 0]) + syncsafe(len(frames)) + frames + audio)


if __name__ == "__main__":
    main()
