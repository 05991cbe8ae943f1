#!/usr/bin/python3
"""Prints the ID3v1 fields of a file as two independent readers see them:
mutagen (the last 128 bytes) and eyeD3 (its ID3v1 reader), one
"reader:field=value" line each."""
import sys

import eyed3
import eyed3.id3
from mutagen.id3 import ParseID3v1

path = sys.argv[1]
eyed3.log.setLevel("ERROR")

with open(path, "rb") as f:
    f.seek(-128, 2)
    frames = ParseID3v1(f.read(128)) or {}
names = {"TIT2": "title", "TPE1": "artist", "TALB": "album", "TDRC": "year", "COMM": "comment", "TRCK": "track"}
for fid, field in names.items():
    if fid in frames:
        print("mutagen:%s=%s" % (field, frames[fid]))
if "TCON" in frames:
    print("mutagen:genre=%s" % frames["TCON"].genres[0])

af = eyed3.load(path, tag_version=eyed3.id3.ID3_V1)
tag = af.tag if af else None
if tag is not None:
    print("eyed3:version=%d.%d" % tag.version[:2] + ".%d" % tag.version[2])
    for field, value in (("title", tag.title), ("artist", tag.artist), ("album", tag.album),
                         ("year", tag.getBestDate()), ("track", tag.track_num[0]),
                         ("comment", tag.comments[0].text if len(tag.comments) else None),
                         ("genre", tag.genre.name if tag.genre else None)):
        if value:
            print("eyed3:%s=%s" % (field, value))
