# The corpora of bench_tag_read, made once into a folder:
#   tag_read_fixtures.py FOLDER MP3_COUNT OTHER_COUNT
# FOLDER must hold base.wav (audio), base.mp3 (lame), base.m4a, base.flac,
# base.ogg (Vorbis) and base.aiff; cover.jpg (500 KB of JPEG-like bytes) is
# made when missing. Every tenth file carries the cover; the MP3 files
# are tagged in turn by lame itself, by mutagen (ID3v2.4 and 2.3) and by
# eyeD3 (2.3 and 2.4), the others by mutagen. Writes FOLDER/done at the end.
import base64
import logging
import os
import random
import shutil
import subprocess
import sys

import eyed3
from mutagen.aiff import AIFF
from mutagen.flac import FLAC, Picture
from mutagen.id3 import (APIC, COMM, ID3, TALB, TCOM, TCON, TDRC, TIT2, TPE1, TPE2, TPOS, TRCK, TXXX, USLT)
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
from mutagen.oggvorbis import OggVorbis
from mutagen.oggopus import OggOpus
from mutagen.wave import WAVE

logging.getLogger("eyed3").setLevel(logging.ERROR)

folder, mp3_count, other_count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cover_path = os.path.join(folder, "cover.jpg")
if not os.path.exists(cover_path):
    # JPEG markers first, then entropy-coded bytes, where FF is always
    # followed by 0 (so ID3v2.4 writers unsynchronise the picture).
    rng = random.Random(5)
    body = bytearray()
    while len(body) < 500 * 1024 - 16:
        b = rng.randrange(256)
        body.append(b)
        if b == 0xFF:
            body.append(0)
    open(cover_path, "wb").write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(body) + b"\xff\xd9")
cover = open(cover_path, "rb").read()


def fields(i):
    return {
        "title": "Song number %d (Remastered)" % i,
        "artist": "The Artist %d" % (i % 97),
        "album": "An Album of Some Length %d" % (i % 31),
        "albumartist": "The Artist %d" % (i % 97),
        "composer": "Composer \u2013 %d" % (i % 13),
        "genre": ["Rock", "Pop", "Jazz", "Classical"][i % 4],
        "date": "%d" % (1970 + i % 50),
        "track": "%d/12" % (i % 12 + 1),
        "disc": "1/1",
        "comment": "Ripped and checked, secure mode",
        "gain": "%.2f dB" % (-(i % 90) / 10.0),
        "mbid": "4f1e4c0a-1b5b-4a8e-9f3d-%012d" % i,
    }


def id3_frames(tags, f, encoding):
    tags.add(TIT2(encoding=encoding, text=f["title"]))
    tags.add(TPE1(encoding=encoding, text=f["artist"]))
    tags.add(TALB(encoding=encoding, text=f["album"]))
    tags.add(TPE2(encoding=encoding, text=f["albumartist"]))
    tags.add(TCOM(encoding=encoding, text=f["composer"]))
    tags.add(TCON(encoding=encoding, text=f["genre"]))
    tags.add(TDRC(encoding=encoding, text=f["date"]))
    tags.add(TRCK(encoding=encoding, text=f["track"]))
    tags.add(TPOS(encoding=encoding, text=f["disc"]))
    tags.add(COMM(encoding=encoding, lang="eng", desc="", text=f["comment"]))
    tags.add(USLT(encoding=encoding, lang="eng", desc="", text="First line\nSecond line\nThird line"))
    tags.add(TXXX(encoding=encoding, desc="replaygain_track_gain", text=f["gain"]))
    tags.add(TXXX(encoding=encoding, desc="MusicBrainz Album Id", text=f["mbid"]))


def apic(encoding):
    return APIC(encoding=encoding, mime="image/jpeg", type=3, desc="Cover", data=cover)


def make_mp3(i, path):
    f = fields(i)
    with_cover = i % 10 == 5
    tool = i % 3
    if tool == 0:
        # lame encodes and tags (ID3v2.3 and ID3v1); the cover by mutagen.
        subprocess.run(["lame", "--quiet", "-b", "128", "--add-id3v2", "--tt", f["title"], "--ta", f["artist"],
                        "--tl", f["album"], "--ty", f["date"], "--tn", f["track"], "--tg", f["genre"],
                        "--tc", f["comment"], "--tv", "TPE2=" + f["albumartist"],
                        "--tv", "TXXX=replaygain_track_gain=" + f["gain"],
                        os.path.join(folder, "base.wav"), path], check=True)
        if with_cover:
            tags = ID3(path)
            tags.add(apic(0))
            tags.save(v2_version=3)
    elif tool == 1:
        shutil.copyfile(os.path.join(folder, "base.mp3"), path)
        tags = ID3()
        version = 4 if i % 2 else 3
        encoding = 3 if version == 4 else 1
        id3_frames(tags, f, encoding)
        if with_cover:
            tags.add(apic(encoding))
        tags.save(path, v2_version=version)
    else:
        shutil.copyfile(os.path.join(folder, "base.mp3"), path)
        audio = eyed3.load(path)
        audio.initTag(version=(2, 4, 0) if i % 2 else (2, 3, 0))
        t = audio.tag
        t.title, t.artist, t.album, t.album_artist = f["title"], f["artist"], f["album"], f["albumartist"]
        t.composer, t.genre, t.recording_date = f["composer"], f["genre"], f["date"]
        t.track_num = (i % 12 + 1, 12)
        t.disc_num = (1, 1)
        t.comments.set(f["comment"])
        t.lyrics.set("First line\nSecond line\nThird line")
        t.user_text_frames.set(f["gain"], "replaygain_track_gain")
        t.user_text_frames.set(f["mbid"], "MusicBrainz Album Id")
        if with_cover:
            t.images.set(3, cover, "image/jpeg", "Cover")
        t.save()


def make_m4a(i, path):
    f = fields(i)
    shutil.copyfile(os.path.join(folder, "base.m4a"), path)
    m = MP4(path)
    m["\xa9nam"], m["\xa9ART"], m["\xa9alb"], m["aART"] = f["title"], f["artist"], f["album"], f["albumartist"]
    m["\xa9wrt"], m["\xa9gen"], m["\xa9day"], m["\xa9cmt"] = f["composer"], f["genre"], f["date"], f["comment"]
    m["\xa9lyr"] = "First line\nSecond line\nThird line"
    m["trkn"] = [(i % 12 + 1, 12)]
    m["disk"] = [(1, 1)]
    m["----:com.apple.iTunes:replaygain_track_gain"] = [MP4FreeForm(f["gain"].encode())]
    m["----:com.apple.iTunes:MusicBrainz Album Id"] = [MP4FreeForm(f["mbid"].encode())]
    if i % 10 == 5:
        m["covr"] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
    m.save()


def make_flac(i, path):
    f = fields(i)
    shutil.copyfile(os.path.join(folder, "base.flac"), path)
    m = FLAC(path)
    for key, value in [("title", f["title"]), ("artist", f["artist"]), ("album", f["album"]),
                       ("albumartist", f["albumartist"]), ("composer", f["composer"]), ("genre", f["genre"]),
                       ("date", f["date"]), ("tracknumber", f["track"]), ("discnumber", f["disc"]),
                       ("comment", f["comment"]), ("lyrics", "First line\nSecond line\nThird line"),
                       ("replaygain_track_gain", f["gain"]), ("musicbrainz_albumid", f["mbid"])]:
        m[key] = value
    if i % 10 == 5:
        p = Picture()
        p.type, p.mime, p.desc, p.data = 3, "image/jpeg", "Cover", cover
        m.add_picture(p)
    m.save()


def make_ogg(i, path, base="base.ogg", kind=OggVorbis):
    f = fields(i)
    shutil.copyfile(os.path.join(folder, base), path)
    m = kind(path)
    for key, value in [("title", f["title"]), ("artist", f["artist"]), ("album", f["album"]),
                       ("albumartist", f["albumartist"]), ("composer", f["composer"]), ("genre", f["genre"]),
                       ("date", f["date"]), ("tracknumber", f["track"]), ("discnumber", f["disc"]),
                       ("comment", f["comment"]), ("lyrics", "First line\nSecond line\nThird line"),
                       ("replaygain_track_gain", f["gain"]), ("musicbrainz_albumid", f["mbid"])]:
        m[key] = value
    if i % 10 == 5:
        p = Picture()
        p.type, p.mime, p.desc, p.data = 3, "image/jpeg", "Cover", cover
        m["metadata_block_picture"] = [base64.b64encode(p.write()).decode("ascii")]
    m.save()


def make_chunked(kind, base, i, path):
    shutil.copyfile(os.path.join(folder, base), path)
    m = kind(path)
    m.add_tags()
    id3_frames(m.tags, fields(i), 1)
    if i % 10 == 5:
        m.tags.add(apic(1))
    m.save(v2_version=3)


def make(sub, count, ext, maker):
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for i in range(count):
        maker(i, os.path.join(folder, sub, "%05d.%s" % (i, ext)))


make("mp3", mp3_count, "mp3", make_mp3)
make("m4a", other_count, "m4a", make_m4a)
make("ogg", other_count, "ogg", make_ogg)
make("opus", other_count, "opus", lambda i, p: make_ogg(i, p, "base.opus", OggOpus))
make("flac", other_count, "flac", make_flac)
make("wav", other_count, "wav", lambda i, p: make_chunked(WAVE, "base.wav", i, p))
make("aiff", other_count, "aiff", lambda i, p: make_chunked(AIFF, "base.aiff", i, p))
open(os.path.join(folder, "done"), "w").close()
