// A fixture with the built library loaded by our host, as a player loads it.
#pragma once

#include <gtest/gtest.h>

#include "host/plugin/dsp_host_win32.h"
#include "tests/wine/dll_path.h"

namespace testsupport {

inline host::HostOptions quietHost() {
  host::HostOptions options;
  options.printBoxes = false;
  return options;
}

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.load(dllPath(), &error)) << error;
  }

  template <typename Fn>
  Fn exported(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(host.library(), name)));
  }

  host::DspHost host{quietHost()};
};

}  // namespace testsupport
