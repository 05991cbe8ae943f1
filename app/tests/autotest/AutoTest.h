// The scripted replay of the test build: "cadenzio --autotest FLOW.json"
// runs the program as usual and, once the first window is shown, plays the
// flow's steps on it (click, wait, type, keys, real keys by xdotool,
// checks, screenshots); the program then ends with 0 when every step held,
// 1 with the failed step on standard error.
#pragma once

#include <string>

// Reads the flow and sets it to start after the first window is shown;
// false (and why on standard error) when the file cannot be read.
bool StartAutoTest(const std::string& flowFile);
