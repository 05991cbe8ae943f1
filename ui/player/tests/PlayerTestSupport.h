// What the player's tests share: sound files made once per program by
// Debian's tools, the recording null sinks on a hand-moved clock, and the
// wait for a playback thread to have looked at its commands again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "codecs/frame/CodecModules.h"
#include "platform/audio/tests/AudioTestSinks.h"
#include "platform/tests/TestDir.h"
#include "ui/player/AudioPlayer.h"

namespace playertest {

inline bool Shell(const std::string& command) {
    return std::system(("set -e; " + command).c_str()) == 0;
}

// Files made once for the whole program.
inline const TestDir& Files() {
    static TestDir* dir = [] {
        auto* d = new TestDir;
        const std::string cmd =
            "cd '" + d->path() +
            "' && sox -n -r 44100 -c 2 -b 16 tone.wav synth 4 sine 440 sine 660 vol 0.5"
            " && sox -n -r 44100 -c 2 -b 16 sine1k.wav synth 1 sine 1000 vol 0.5"
            " && sox -n -r 48000 -c 2 -b 24 sox24.wav synth 1.5 sine 300 sine 500 vol 0.6"
            " && sox -n -r 44100 -c 2 -b 16 src.wav synth 3 sine 440 sine 880 vol 0.5"
            " && flac -s -f --best src.wav -o flac.flac"
            " && lame --quiet -b 192 src.wav lame.mp3"
            " && oggenc -Q -q 4 src.wav -o oggenc.ogg"
            // For the playlist's texts: 3:25 of lossless audio with two
            // artists, a tagless MP3 at 320 kbps (no Info frame, whose
            // bytes the rate would count; made without dither, so that
            // every run encodes the same samples), a file no module takes,
            // one its module refuses, and a FLAC file whose name is not
            // UTF-8 ("caf" and the Latin-1 byte of an accented e).
            " && sox -n -r 8000 -c 1 -b 16 long.wav synth 205 sine 500 vol 0.3"
            " && flac -s -f -T ARTIST=A -T ARTIST=B -T TITLE=T long.wav -o entry.flac"
            " && sox -D -n -r 44100 -c 2 -b 16 plain.wav synth 3 sine 440 vol 0.5"
            " && lame --quiet -t -b 320 plain.wav cbr320.mp3"
            " && printf 'just text' > notes.xyz && printf 'fLaC but nothing more' > broken.flac"
            " && cp flac.flac \"$(printf 'caf\\351.flac')\"";
        if (!Shell(cmd))
            ADD_FAILURE() << "the sound files could not be made";
        return d;
    }();
    return *dir;
}

inline std::string File(const std::string& name) {
    return Files() / name;
}

// Waits until the playback thread has begun two more rounds of its loop,
// so that it took in every command and every change of the output made
// before (each round waits at most 250 ms).
inline void Settle(clAudioPlayer& player) {
    const uint64_t seen = player.LoopCount();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (player.LoopCount() < seen + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Null sinks on a hand-moved clock; every playback thread has ended
// before they go.
class PlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterCodecModules(); }
    void TearDown() override {
        EXPECT_TRUE(clAudioPlayer::WaitForThreads(20000)) << "a playback thread did not end";
    }
    czaudiotest::RecordingSinks sinks;
};

}  // namespace playertest
