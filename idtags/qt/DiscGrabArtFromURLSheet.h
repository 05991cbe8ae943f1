// The address sheet on screen: the address being fetched, a busy bar and
// Cancel (Escape too), over the editor's window until the download ends.
#pragma once

#include <functional>
#include <string>

class QWidget;

// Shows the sheet and starts the download; `done` gets the picture's bytes
// when there is one (never after Cancel). A failed download tells the user.
void BeginArtFromURLSheet(QWidget* parent, const std::string& address, std::function<void(const std::string&)> done);
