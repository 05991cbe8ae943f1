// Puts the compressed-format modules into the decoder table. The program and
// the tests call it once before the first decoder host is used (a static
// initialiser in a static library would be dropped by the linker).
#pragma once

void RegisterCodecModules();
