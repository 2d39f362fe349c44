// Where the tests find the built library: beside the test program.
#pragma once

#include <windows.h>

#include <string>

namespace testsupport {

inline std::string buildDir() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of("\\/"));
}

inline std::string dllPath() { return buildDir() + "\\dsp_Klangtest.dll"; }

}  // namespace testsupport
