#!/usr/bin/python3
"""Puts ID3v2 tags with frames our reader cannot read in front of an MP3.

  id3craft.py AUDIO OUT23 OUT24
    a zlib-compressed comment and an encrypted user text, in a version 2.3
    and a version 2.4 tag (their own flag layouts), for the tests that check
    such frames are written back as they were.

  id3craft.py --unnamed AUDIO OUT23 OUT24
    a grouped frame whose identifier ("XYZ" and a 0 byte, three characters
    as version 2.2 has them) has no four-character name, after a comment of
    more than 127 bytes, a year, a track and a genre: a frame written back
    without its identifier would read as padding, and a version 2.4 reader
    that then takes the sizes for plain numbers reads the long comment over
    the frames after it.
"""
import sys
import zlib


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame(fid, body, version, format_flags):
    size = syncsafe(len(body)) if version == 4 else len(body).to_bytes(4, "big")
    return fid + size + bytes([0, format_flags]) + body


def unreadable(version):
    comment = b"\x00eng\x00Packed comment"
    packed = zlib.compress(comment)
    frames = frame(b"TIT2", b"\x00Old", version, 0)
    if version == 3:
        # Compression: the decompressed size first; encryption: the method byte.
        frames += frame(b"COMM", len(comment).to_bytes(4, "big") + packed, 3, 0x80)
        frames += frame(b"TXXX", b"\x80secret bytes", 3, 0x40)
    else:
        # Compression with its data-length indicator; encryption.
        frames += frame(b"COMM", syncsafe(len(comment)) + packed, 4, 0x09)
        frames += frame(b"TXXX", b"\x80secret bytes", 4, 0x04)
    return frames


def unnamed(version):
    frames = frame(b"TIT2", b"\x00Old", version, 0)
    frames += frame(b"COMM", b"\x00eng\x00" + b"Long comment " * 12, version, 0)
    frames += frame(b"TYER" if version == 3 else b"TDRC", b"\x002004", version, 0)
    frames += frame(b"TRCK", b"\x003/12", version, 0)
    frames += frame(b"TCON", b"\x00Rock", version, 0)
    # Grouped: the group byte comes first (format flag 0x20 in 2.3, 0x40 in 2.4).
    frames += frame(b"XYZ\x00", b"\x07grouped bytes", version, 0x20 if version == 3 else 0x40)
    return frames


def main():
    args = sys.argv[1:]
    make = unreadable
    if args[0] == "--unnamed":
        make = unnamed
        args = args[1:]
    audio = open(args[0], "rb").read()
    for version, out in ((3, args[1]), (4, args[2])):
        frames = make(version)
        with open(out, "wb") as f:
            f.write(b"ID3" + bytes([version, 0, 0]) + syncsafe(len(frames)) + frames + audio)


if __name__ == "__main__":
    main()
