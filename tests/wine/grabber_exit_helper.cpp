// grabber_exit_helper DLL: starts a capture with module 2, plays one block of
// 1000 frames of 16-bit stereo at 44100 Hz and returns from main with the
// library still loaded and the capture open, as a player that exits without
// stopping the plug-in does.
#include <windows.h>

#include <vector>

#include "shell/dsp_abi.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) return 3;
  const auto getHeader =
      reinterpret_cast<DspGetHeaderFn>(reinterpret_cast<void*>(GetProcAddress(library, "winampDSPGetHeader2")));
  if (!getHeader) return 4;
  DspModule* grabber = getHeader()->getModule(2);
  if (!grabber || grabber->init(grabber) != 0) return 5;
  std::vector<uint8_t> block(4000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  if (grabber->modifySamples(grabber, block.data(), 1000, 16, 2, 44100) != 1000) return 6;
  return 0;
}
