// How the level window is found and talked to: its title, its template and
// control, and its private message with the three commands.
#pragma once

#include "res/level_window_ids.h"

namespace rms {

constexpr char kWindowTitle[] = "average RMS";
constexpr int kDialogTemplate = IDD_LEVEL_WINDOW;
constexpr int kLevelControl = IDC_LEVEL_TEXT;

// WM_USER + 1. lParam selects the command; append takes the character in
// the low 8 bits of wParam.
constexpr unsigned kLevelMessage = 0x0400 + 1;
enum LevelCommand : long { kAppend = 0, kShow = 1, kClear = 2 };

}  // namespace rms
