#!/usr/bin/python3
"""Writes ID3v2 tags with mutagen and reads tags back with mutagen and eyeD3,
printing what each reader sees as sorted "key=value" lines, so that the tag
tests can compare our reading and writing with two independent readers.

  id3peer.py mutagen-write FILE VERSION [FILE VERSION ...]   (VERSION 3 or 4)
  id3peer.py read FILE ...   ("== mutagen FILE" and "== eyed3 FILE" sections)
"""
import sys
import zlib

PICTURE = bytes(range(256)) * 8


def mutagen_write(path, version):
    from mutagen.id3 import (ID3, APIC, COMM, MCDI, POPM, TALB, TBPM, TCMP, TCOM, TCON, TCOP,
                             TDOR, TDRC, TDRL, TENC, TEXT, TIPL, TIT1, TIT2, TIT3, TKEY, TLAN,
                             TLEN, TMCL, TMED, TOAL, TOPE, TOWN, TPE1, TPE2, TPE3, TPE4, TPOS,
                             TPUB, TRCK, TRSN, TRSO, TSO2, TSOA, TSOC, TSOP, TSOT, TSRC, TSSE,
                             TSST, TXXX, USLT, WCOM, WCOP, WOAF, WOAR, WOAS, WORS, WPAY, WPUB,
                             WXXX, PRIV, Encoding)
    tags = ID3()
    utf8 = Encoding.UTF8
    add = tags.add
    add(TIT1(encoding=utf8, text=["Group"]))
    add(TIT2(encoding=utf8, text=["Caf\u00e9 \u20ac"]))
    add(TIT3(encoding=utf8, text=["Sub"]))
    add(TSST(encoding=utf8, text=["Set sub"]))
    add(TALB(encoding=utf8, text=["\u0410\u043b\u044c\u0431\u043e\u043c"]))
    add(TSRC(encoding=utf8, text=["USRC17607839"]))
    add(TENC(encoding=utf8, text=["Enc"]))
    add(TCOP(encoding=utf8, text=["2001 Label"]))
    add(TPUB(encoding=utf8, text=["Label A", "Label B"]))
    add(TOWN(encoding=utf8, text=["Owner"]))
    add(TRSN(encoding=utf8, text=["Radio"]))
    add(TRSO(encoding=utf8, text=["Radio owner"]))
    add(TSSE(encoding=utf8, text=["lame"]))
    add(TBPM(encoding=utf8, text=["120"]))
    add(TMED(encoding=utf8, text=["CD"]))
    add(TKEY(encoding=utf8, text=["Am"]))
    add(TSOT(encoding=utf8, text=["Title sort"]))
    add(TSOP(encoding=utf8, text=["Artist sort"]))
    add(TSOA(encoding=utf8, text=["Album sort"]))
    add(TSO2(encoding=utf8, text=["AA sort"]))
    add(TSOC(encoding=utf8, text=["Composer sort"]))
    add(TLEN(encoding=utf8, text=["1000"]))
    add(TLAN(encoding=utf8, text=["eng"]))
    add(USLT(encoding=utf8, lang="eng", desc="", text="Line one\nLine two"))
    add(TCON(encoding=utf8, text=["Rock", "(17)"] if version == 4 else ["Rock", "Pop"]))
    add(WCOM(url="http://example.com/buy"))
    add(WCOP(url="http://example.com/copy"))
    add(WOAF(url="http://example.com/file"))
    add(WOAR(url="http://example.com/artist"))
    add(WOAS(url="http://example.com/source"))
    add(WORS(url="http://example.com/radio"))
    add(WPAY(url="http://example.com/pay"))
    add(WPUB(url="http://example.com/pub"))
    add(TCMP(encoding=utf8, text=["1"]))
    add(TDRC(encoding=utf8, text=["2004-05-06"]))
    add(TDOR(encoding=utf8, text=["1999"]))
    add(TDRL(encoding=utf8, text=["2005-01-02"]))
    add(TIPL(encoding=utf8, people=[["producer", "P"]]))
    add(TMCL(encoding=utf8, people=[["guitar", "G"]]))
    add(TRCK(encoding=utf8, text=["3/12"]))
    add(TPOS(encoding=utf8, text=["1/2"]))
    add(TOPE(encoding=utf8, text=["Orig"]))
    add(TOAL(encoding=utf8, text=["Orig album"]))
    add(TPE1(encoding=utf8, text=["One", "Two"]))
    add(TPE2(encoding=utf8, text=["Album artist"]))
    add(TPE3(encoding=utf8, text=["Conductor"]))
    add(TPE4(encoding=utf8, text=["Remixer"]))
    add(TCOM(encoding=utf8, text=["Composer"]))
    add(TEXT(encoding=utf8, text=["Lyricist"]))
    add(POPM(email="Windows Media Player 9 Series", rating=196, count=0))
    add(COMM(encoding=utf8, lang="eng", desc="", text=["Plain comment"]))
    add(COMM(encoding=utf8, lang="eng", desc="iTunNORM", text=[" 0000044E 00000061"]))
    add(TXXX(encoding=utf8, desc="Mood", text=["Calm"]))
    add(TXXX(encoding=utf8, desc="replaygain_track_gain", text=["-6.5 dB"]))
    add(TXXX(encoding=utf8, desc="Soloist", text=["Ann/Bob"] if version == 3 else ["Ann", "Bob"]))
    add(WXXX(encoding=utf8, desc="Shop", url="http://example.com/shop"))
    add(MCDI(data=b"\x00\x12\x01\x02"))
    add(PRIV(owner="owner@example.com", data=b"\x01\x02"))
    add(APIC(encoding=utf8, mime="image/png", type=3, desc="Front", data=PICTURE))
    add(APIC(encoding=utf8, mime="image/jpeg", type=4, desc="Back", data=PICTURE[:100]))
    if version == 3:
        tags.update_to_v23()
    tags.save(path, v2_version=version, v1=0)


def picture_line(kind, mime, desc, data):
    return "APIC:%d=%s|%s|%08x|%d" % (kind, mime, desc, zlib.crc32(data), len(data))


def mutagen_read(path):
    from mutagen.id3 import ID3
    tags = ID3(path)
    lines = ["version=2.%d" % tags.version[1]]
    for frame in tags.values():
        fid = frame.FrameID
        if fid == "APIC":
            lines.append(picture_line(int(frame.type), frame.mime, frame.desc, frame.data))
        elif fid == "COMM":
            lines.append("COMM:%s=%s" % (frame.desc, "|".join(frame.text)))
        elif fid == "USLT":
            lines.append("USLT=%s" % frame.text.replace("\n", "\\n"))
        elif fid == "TXXX":
            lines.append("TXXX:%s=%s" % (frame.desc, "|".join(frame.text)))
        elif fid == "WXXX":
            lines.append("WXXX:%s=%s" % (frame.desc, frame.url))
        elif fid == "POPM":
            lines.append("POPM=%d" % frame.rating)
        elif fid.startswith("W"):
            lines.append("%s=%s" % (fid, frame.url))
        elif fid in ("TIPL", "TMCL", "IPLS"):
            lines.append("%s=%s" % (fid, "|".join("%s|%s" % tuple(p) for p in frame.people)))
        elif fid.startswith("T"):
            lines.append("%s=%s" % (fid, "|".join(str(t) for t in frame.text)))
    return sorted(lines)


def eyed3_read(path):
    import logging
    import eyed3
    logging.getLogger("eyed3").setLevel(logging.ERROR)
    audio = eyed3.load(path)
    tag = audio.tag
    lines = ["version=%d.%d" % (tag.version[0], tag.version[1])]
    # Shown the way mutagen shows them: several user texts or comments of
    # one description as one list, a version 2.3 year and date as TDRC.
    merged = {}
    for fid_bytes, frames in tag.frame_set.items():
        fid = fid_bytes.decode("ascii")
        for frame in frames:
            if fid == "APIC":
                lines.append(picture_line(frame.picture_type, frame.mime_type.decode("ascii")
                                          if isinstance(frame.mime_type, bytes) else frame.mime_type,
                                          frame.description, frame.image_data))
            elif fid in ("COMM", "TXXX"):
                merged.setdefault("%s:%s" % (fid, frame.description), []).append(
                    frame.text.replace("\x00", "|"))
            elif fid == "USLT":
                lines.append("USLT=%s" % frame.text.replace("\n", "\\n"))
            elif fid == "WXXX":
                url = frame.url.decode("latin-1") if isinstance(frame.url, bytes) else frame.url
                lines.append("WXXX:%s=%s" % (frame.description, url))
            elif fid == "POPM":
                lines.append("POPM=%d" % frame.rating)
            elif fid.startswith("W"):
                url = frame.url.decode("latin-1") if isinstance(frame.url, bytes) else frame.url
                lines.append("%s=%s" % (fid, url))
            elif fid in ("TYER", "TDAT", "TIME"):
                continue
            elif fid.startswith("T"):
                lines.append("%s=%s" % (fid, frame.text.replace("\x00", "|")))
    if tag.version[1] == 3 and tag.recording_date:
        lines.append("TDRC=%s" % tag.recording_date)
    for key, texts in merged.items():
        lines.append("%s=%s" % (key, "|".join(texts)))
    return sorted(lines)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "mutagen-write":
        for path, version in zip(args[0::2], args[1::2]):
            mutagen_write(path, int(version))
    elif cmd == "read":
        for path in args:
            for name, reader in (("mutagen", mutagen_read), ("eyed3", eyed3_read)):
                print("== %s %s" % (name, path))
                print("\n".join(reader(path)))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
