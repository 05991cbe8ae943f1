#!/usr/bin/python3
"""Makes the self test's vector set: one short two-tone signal encoded by
Debian's encoders, the Monkey's Audio and Musepack SV7 files of the
repository's fixtures, two DSF files of our own writer, the two pictures,
beside each vector its manifest ("Wave.wav": "Wave.txt"), and a PROVENANCE
file that says where the fixtures come from.

Every expected length and MD5 comes from a reference decoder's output (flac,
wvunpack, mpg123, oggdec, opusdec, faad, mpcdec, ffmpeg), never from the
program's own decoders.  A manifest holds the MD5 only where the program
hands on the decoded samples as that decoder puts them out (16-bit PCM,
without resampling, rounding or trimming of its own), and the frame count
only where it keeps the rate and the frames; otherwise the length in ms.

The set is made in a new folder beside the destination and takes its place
whole, so that an interrupted run leaves the old set or none.

Usage: make_vectors.py <destination folder> <repository root> <make_dsf>
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The manifest's keys a vector gets from its reference decode.
FULL = ("numSamples", "lenMS", "md5")
FRAMES = ("numSamples", "lenMS")
LENGTH = ("lenMS",)

FFMPEG = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
# No version strings or dates in what ffmpeg writes: the same tools make the
# same bytes.
BITEXACT = ["-fflags", "+bitexact", "-flags:a", "+bitexact"]


def ffmpeg_encode(*codec):
    return lambda src, out: FFMPEG + ["-i", src] + BITEXACT + list(codec) + [out]


def ffmpeg_decode(src, out):
    return FFMPEG + ["-i", src, "-map", "0:a"] + BITEXACT + ["-c:a", "pcm_s16le", "-f", "wav", out]


# name, how it is made from the tone (a command) or which fixture it is (a
# path under tests/fixtures), its reference decode into a WAVE file, and the
# manifest's keys.  "Decode HE-AAC (M4A)" has no vector: Debian main has no
# encoder of it.
VECTORS = [
    ("Wave.wav", lambda src, out: ["cp", src, out], ffmpeg_decode, FULL),
    ("Wave64.w64", ffmpeg_encode("-c:a", "pcm_s16le", "-f", "w64"), ffmpeg_decode, FULL),
    ("AIFF.aiff", ffmpeg_encode("-c:a", "pcm_s16be", "-f", "aiff"), ffmpeg_decode, FULL),
    ("WavPack.wv", lambda src, out: ["wavpack", "-q", "-y", src, "-o", out],
     lambda src, out: ["wvunpack", "-q", "-y", src, "-o", out], FULL),
    ("FLAC.flac", lambda src, out: ["flac", "-s", "-f", src, "-o", out],
     lambda src, out: ["flac", "-d", "-s", "-f", src, "-o", out], FULL),
    ("ALAC.m4a", ffmpeg_encode("-c:a", "alac", "-f", "ipod"), ffmpeg_decode, FULL),
    ("MP3.mp3", lambda src, out: ["lame", "--quiet", src, out],
     lambda src, out: ["mpg123", "-q", "-w", out, src], FULL),
    ("Vorbis.ogg", lambda src, out: ["oggenc", "-Q", "--serial", "1", src, "-o", out],
     lambda src, out: ["oggdec", "-Q", "-b", "16", "-o", out, src], FULL),
    # The program resamples to the rate the encoder was given, as opusdec
    # does, but with a resampler of its own: the same frames, other samples.
    ("Opus.opus", lambda src, out: ["opusenc", "--quiet", "--serial", "1", src, out],
     lambda src, out: ["opusdec", "--quiet", "--no-dither", src, out], FRAMES),
    # faad's front end drops the first frame of 1024, which the program
    # hands on: the length in ms is the check.
    ("AAC.m4a", ffmpeg_encode("-c:a", "aac", "-b:a", "96k", "-f", "ipod"),
     lambda src, out: ["faad", "-q", "-b", "1", "-o", out, src], LENGTH),
    ("AAC-ADTS.aac", ffmpeg_encode("-c:a", "aac", "-b:a", "96k", "-f", "adts"),
     lambda src, out: ["faad", "-q", "-b", "1", "-o", out, src], LENGTH),
    # mpcdec rounds the library's samples to 16 bits otherwise than the
    # program does (they differ by one step here and there).
    ("Musepack-SV7.mpc", "taglib/click.mpc", lambda src, out: ["mpcdec", src, out], FRAMES),
    ("Musepack-SV8.mpc", lambda src, out: ["mpcenc", "--silent", "--overwrite", src, out],
     lambda src, out: ["mpcdec", src, out], FRAMES),
    ("ape-1.ape", "beets/empty.ape", ffmpeg_decode, FULL),
    ("ape-2.ape", "beets/full.ape", ffmpeg_decode, FULL),
    ("ape-3.ape", "taglib/mac-399.ape", ffmpeg_decode, FULL),
    # The program turns DSD into PCM by its own filters, at a rate of its
    # choice.
    ("DSD.dsf", ("dsf", 2822400, 400), ffmpeg_decode, LENGTH),
    ("DSD512.dsf", ("dsf", 22579200, 200), ffmpeg_decode, LENGTH),
    ("CAF.caf", ffmpeg_encode("-c:a", "pcm_s16be", "-f", "caf"), ffmpeg_decode, FULL),
]

PICTURES = [
    ("JPEG.jpeg", ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", "-f", "mjpeg"]),
    ("PNG.png", ["-f", "lavfi", "-i", "smptebars=size=64x48:rate=1", "-frames:v", "1", "-f", "image2",
                 "-c:v", "png"]),
]


class Failure(Exception):
    pass


def run(command, env, cwd):
    result = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0:
        output = result.stdout.decode("utf-8", "replace").strip()
        raise Failure("%s failed (%d)%s" % (" ".join(command), result.returncode,
                                            ": " + output if output else ""))


def wave_audio(path):
    """(channels, rate, block align, data) of a WAVE file, chunk by chunk."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Failure("%s: not a WAVE file" % path)
    at = 12
    fmt = None
    while at + 8 <= len(data):
        key = data[at:at + 4]
        size = struct.unpack_from("<I", data, at + 4)[0]
        body = at + 8
        if key == b"fmt " and size >= 16:
            _, channels, rate, _, align = struct.unpack_from("<HHIIH", data, body)
            fmt = (channels, rate, align)
        elif key == b"data":
            if fmt is None or fmt[1] == 0 or fmt[2] == 0:
                break
            # A writer on a pipe cannot go back to fill in the size.
            end = len(data) if size == 0xFFFFFFFF else min(len(data), body + size)
            audio = data[body:end]
            return fmt + (audio[:len(audio) - len(audio) % fmt[2]],)
        at = body + size + (size & 1)
    raise Failure("%s: no format or no audio" % path)


def manifest(decoded, keys):
    channels, rate, align, audio = decoded
    frames = len(audio) // align
    if frames == 0:
        raise Failure("the reference decode holds no audio")
    values = {
        "numSamples": str(frames),
        # As the self test rounds its own length.
        "lenMS": str((frames * 1000 + rate // 2) // rate),
        "md5": hashlib.md5(audio).hexdigest(),
    }
    return "".join("%s:%s\n" % (key, values[key]) for key in keys)


def write_provenance(folder, root):
    """The files taken from other projects' test data travel with that
    data's own PROVENANCE note."""
    lines = ["The vectors not named below and the two pictures are made at build time from a generated",
             "signal by Debian's encoders (ui/selftest/vectors/make_vectors.py).", ""]
    for name, source, _, _ in VECTORS:
        if not isinstance(source, str):
            continue
        fixtures = os.path.join(root, "tests", "fixtures")
        with open(os.path.join(fixtures, os.path.dirname(source), "PROVENANCE"), encoding="utf-8") as f:
            note = f.read().strip()
        lines += ["%s is %s of the repository's tests/fixtures." % (name, source), note, ""]
    with open(os.path.join(folder, "PROVENANCE"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def make(folder, root, make_dsf, env):
    tone = os.path.join(folder, "tone.wav")
    # 0.4 s of 440 Hz left and 660 Hz right, 16-bit, without dither (which
    # would make every run differ).
    run(["sox", "-V1", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", tone,
         "synth", "0.4", "sine", "440", "sine", "660", "vol", "0.5"], env, folder)
    reference = os.path.join(folder, "reference.wav")
    for name, source, decode, keys in VECTORS:
        out = os.path.join(folder, name)
        try:
            if isinstance(source, str):
                shutil.copyfile(os.path.join(root, "tests", "fixtures", source), out)
            elif isinstance(source, tuple):
                run([make_dsf, str(source[1]), str(source[2]), out], env, folder)
            else:
                run(source(tone, out), env, folder)
            if os.path.exists(reference):
                os.unlink(reference)
            run(decode(out, reference), env, folder)
            text = manifest(wave_audio(reference), keys)
        except (Failure, OSError) as e:
            raise Failure("%s: %s" % (name, e))
        with open(os.path.join(folder, name[:name.rindex(".")] + ".txt"), "w", encoding="utf-8") as f:
            f.write(text)
    for name, args in PICTURES:
        run(FFMPEG + args + ["-fflags", "+bitexact", "-flags", "+bitexact", os.path.join(folder, name)], env, folder)
    write_provenance(folder, root)
    os.unlink(tone)
    os.unlink(reference)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: make_vectors.py <destination folder> <repository root> <make_dsf>\n")
        return 2
    destination, root, make_dsf = (os.path.abspath(a) for a in argv[1:])
    parent = os.path.dirname(destination)
    os.makedirs(parent, exist_ok=True)
    # The encoders see no locale, no settings of the person building, and
    # a search path even in a bare environment.
    env = {"PATH": os.environ.get("PATH") or "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C"}
    work = tempfile.mkdtemp(prefix=".TestVectors-", dir=parent)
    env["HOME"] = work
    env["TMPDIR"] = work
    try:
        make(work, root, make_dsf, env)
        os.chmod(work, 0o755)
        # The old set goes aside first: a rename cannot replace a folder
        # that has files.
        old = None
        if os.path.lexists(destination):
            old = tempfile.mkdtemp(prefix=".TestVectors-old-", dir=parent)
            os.rename(destination, os.path.join(old, "set"))
        os.rename(work, destination)
        work = None
        if old:
            shutil.rmtree(old)
    except Failure as e:
        sys.stderr.write("make_vectors: %s\n" % e)
        return 1
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
