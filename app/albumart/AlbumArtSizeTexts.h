// The two cover limits of the album art options as their pop-ups show them
// ("1000 x 1000", "500 KB") and as the settings keep them (the number).
#pragma once

#include <cstdint>
#include <string>

// Leading number of a pop-up's text: a signed decimal after leading
// spaces, held within int32; 0 without digits ("1200 x 1200" -> 1200,
// "500 KB" -> 500).
int32_t LeadingNumber(const std::string& text);

// The texts of the stored "Art-MaxSize" and "Art-AlbumArtResizeKB"; a value
// below 1 (missing or damaged) shows the default, 1000 pixels and 500 KB.
std::string ArtSizeText(int32_t stored);
std::string ArtKBText(int32_t stored);
