// Pictures of windows as the user sees them: frame, caption and controls,
// read from the pixels the window has painted, never from the screen.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host/shots/png_codec.h"

namespace shots {

// Waits up to 500 ms for the window and its controls to finish painting,
// then reads the whole window, frame included. A window that is not shown
// has no picture. Any thread may call this; it sends the window nothing.
bool captureWindow(HWND window, Image* image, std::string* error);

// captureWindow, written as a PNG (a new file, or over an old one).
bool shootWindow(HWND window, const std::wstring& pngPath, std::string* error);

// The bytes as the file of that name (UTF-8, a Unix or a Windows path),
// which is replaced only once they are all written. "cannot write NAME:
// REASON" in *error otherwise.
bool writeFileBytes(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string* error);

}  // namespace shots
