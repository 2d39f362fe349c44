/* Resource and control IDs of the level window, shared by the resource
   script and the code (plain defines: the resource compiler reads this too). */
#pragma once

#define IDD_LEVEL_WINDOW 1000
#define IDC_LEVEL_TEXT 1002
