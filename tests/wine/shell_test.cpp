// The header, the module table and the exports, as the player reaches them.
#include <gtest/gtest.h>

#include <string>

#include "shell/dsp_abi.h"
#include "tests/wine/loaded_library.h"

namespace {

using testsupport::LoadedLibrary;

// Addresses are compared, not contents: two direct calls and the pointer the host holds must be
// one record. A library that built a fresh record for each call would fail here even with equal
// fields.
TEST_F(LoadedLibrary, HeaderIsTheSameRecordOnEveryCall) {
  const auto getHeader = exported<DspGetHeaderFn>("winampDSPGetHeader2");
  ASSERT_NE(getHeader, nullptr);
  DspHeader* header = getHeader();
  EXPECT_EQ(header, getHeader());
  EXPECT_EQ(header, host.header());
  EXPECT_EQ(header->version, 0x20);
  EXPECT_STREQ(header->description, "DSP - Plugin");
}

TEST_F(LoadedLibrary, LookupOffersThreeModulesInTableOrder) {
  const char* const descriptions[] = {"DSP Testmodul 0 (-10dB)", "DSP Testmodul 1 (RMS)",
                                      "DSP Testmodul 2 (Audiograbber)"};
  ASSERT_EQ(host.modules().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    DspModule* m = host.header()->getModule(i);
    EXPECT_EQ(m, host.modules()[static_cast<size_t>(i)]);
    EXPECT_STREQ(m->description, descriptions[i]);
    // Right after loading the host has written nothing yet.
    EXPECT_EQ(m->parentWindow, nullptr) << i;
    EXPECT_EQ(m->instance, nullptr) << i;
    EXPECT_EQ(m->userData, nullptr) << i;
  }
  EXPECT_NE(host.modules()[0], host.modules()[1]);
  EXPECT_NE(host.modules()[1], host.modules()[2]);
  // Just past the last index 2, below zero, and both ends of the 32-bit range: a check of the
  // upper bound alone would let -1 read in front of the table.
  for (int index : {3, -1, 1000, INT32_MIN, INT32_MAX}) EXPECT_EQ(host.header()->getModule(index), nullptr) << index;
}

TEST_F(LoadedLibrary, ValidationHookAnswers) {
  const struct { int32_t value, answer; } rows[] = {{0, 13293}, {1, 1103528539}, {2, 59560133}, {-1, -1043981697}};
  const auto exportedSF = exported<DspValidateFn>("SF");
  // Both ways in are one function, so the calls through the record below cover the export too.
  ASSERT_EQ(exportedSF, host.header()->validate);
  for (const auto& row : rows) EXPECT_EQ(host.header()->validate(row.value), row.answer) << row.value;
}

TEST_F(LoadedLibrary, ExportsAreTheFunctionsTheRecordsPointTo) {
  const auto& m = host.modules();
  EXPECT_EQ(exported<DspInitFn>("INIT0"), m[0]->init);
  EXPECT_EQ(exported<DspInitFn>("INIT1"), m[1]->init);
  EXPECT_EQ(exported<DspInitFn>("INIT2"), m[2]->init);
  EXPECT_EQ(exported<DspModifyFn>("MODIFY0"), m[0]->modifySamples);
  EXPECT_EQ(exported<DspModifyFn>("MODIFY2"), m[2]->modifySamples);
  // The suffix counts argument bytes in 32-bit stdcall: window, message, wParam and lParam, 4
  // bytes each, make 16.
  EXPECT_NE(exported<void*>("DLGPROC@16"), nullptr);
  for (const DspModule* module : m) {
    EXPECT_NE(module->config, nullptr);
    EXPECT_NE(module->init, nullptr);
    EXPECT_NE(module->modifySamples, nullptr);
    EXPECT_NE(module->quit, nullptr);
  }
}

TEST_F(LoadedLibrary, HostWritesItsWindowAndTheInstanceBeforeInit) {
  // The lookup test finds these fields null right after loading; once init has returned they must
  // hold the host's window and the library's handle.
  ASSERT_TRUE(host.init(2));
  EXPECT_EQ(host.modules()[2]->parentWindow, host.mainWindow());
  EXPECT_EQ(host.modules()[2]->instance, host.library());
  host.quit(2);
}

}  // namespace
