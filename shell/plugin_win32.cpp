// The library entry, the header and the module table.
#include <windows.h>

#include "shell/callbacks.h"
#include "shell/lifecycle.h"
#include "shell/validation.h"

namespace {

DspHeader Header;
DspModule Modules[dsp_abi::kModuleCount];

void fillRecord(DspModule& m, const char* description, DspConfigFn config, DspInitFn init, DspModifyFn modify,
                DspQuitFn quit) {
  // userData is left as the loader zeroed it: it belongs to the module.
  m.description = description;
  m.parentWindow = nullptr;
  m.instance = nullptr;
  m.config = config;
  m.init = init;
  m.modifySamples = modify;
  m.quit = quit;
}

void fillRecords() {
  Header.version = dsp_abi::kHeaderVersion;
  Header.description = "DSP - Plugin";
  Header.getModule = GETMODULE;
  Header.validate = SF;
  fillRecord(Modules[0], "DSP Testmodul 0 (-10dB)", CONFIG0, INIT0, MODIFY0, QUIT0);
  fillRecord(Modules[1], "DSP Testmodul 1 (RMS)", CONFIG1, INIT1, MODIFY1, QUIT1);
  fillRecord(Modules[2], "DSP Testmodul 2 (Audiograbber)", CONFIG2, INIT2, MODIFY2, QUIT2);
}

}  // namespace

DspModule& shell::moduleRecord(int index) { return Modules[index]; }

extern "C" DspHeader* DSP_CDECL winampDSPGetHeader2() noexcept { return &Header; }

extern "C" DspModule* DSP_CDECL GETMODULE(int32_t index) noexcept {
  return index >= 0 && index < dsp_abi::kModuleCount ? &Modules[index] : nullptr;
}

extern "C" int32_t DSP_CDECL SF(int32_t value) noexcept { return shell::validationAnswer(value); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    shell::libraryStartup();
    fillRecords();
  } else if (reason == DLL_PROCESS_DETACH) {
    // Null when FreeLibrary unloads us, not when the process ends.
    shell::libraryShutdown(reserved == nullptr);
  }
  return TRUE;
}
