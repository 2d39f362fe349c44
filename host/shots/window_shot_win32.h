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

bool writeWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes, std::string* error);

std::string utf8(const std::wstring& text);
std::wstring wideFromUtf8(const std::string& text);

// The system's reason for an error code, as one line.
std::string systemMessage(DWORD code);

}  // namespace shots
