// The shipped file as a player's loader sees it: read from disk, not taken
// from the linker's word.
#include <gtest/gtest.h>

#include "host/plugin/pe_image.h"
#include "tests/wine/dll_path.h"

namespace {

TEST(LibraryFile, IsA32BitDll) {
  std::string error;
  const auto image = pe::readImage(testsupport::dllPath(), &error);
  // An unreadable file ends the test here with the reader's message, before image is dereferenced
  // below.
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->machine, pe::kMachineI386);
  EXPECT_TRUE(image->pe32);
  EXPECT_TRUE(image->dll);
}

TEST(LibraryFile, ExportsExactlyTheEightNamesInOrdinalOrder) {
  std::string error;
  const auto image = pe::readImage(testsupport::dllPath(), &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->exportName, "dsp_Klangtest.dll");
  // The whole vector is compared, so an extra, missing, renamed or renumbered export fails, and so
  // does one listed out of order.
  const std::vector<pe::Export> expected = {
      {1, "DLGPROC@16"}, {2, "INIT0"},   {3, "INIT1"}, {4, "INIT2"},
      {5, "MODIFY0"},    {6, "MODIFY2"}, {7, "SF"},    {8, "winampDSPGetHeader2"},
  };
  EXPECT_EQ(image->exports, expected);
}

TEST(LibraryFile, ImportsOnlyKernel32User32AndMsvcrt) {
  std::string error;
  const auto image = pe::readImage(testsupport::dllPath(), &error);
  ASSERT_TRUE(image) << error;
  std::vector<std::string> dlls;
  for (std::string name : image->importDlls) {
    // The case of a DLL name does not matter to the loader, so "msvcrt.dll" and "MSVCRT.DLL" must
    // compare equal. The cast to unsigned char keeps toupper defined for a negative char.
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    dlls.push_back(name);
  }
  // Sorting makes the order of the import table irrelevant.
  std::sort(dlls.begin(), dlls.end());
  EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL"}));
}

}  // namespace
