// Programs of the Linux side started from inside Wine: exit statuses,
// arguments that need quoting, a program that is not there or takes too
// long, and scripts/plot-levels drawing a levels CSV as `--plot` will.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/os/files_win32.h"
#include "host/plot/unix_program_win32.h"

namespace {

std::wstring tempFile(const wchar_t* prefix) {
  WCHAR folder[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  // Passing 0 as the unique number makes Windows pick a free name and create the empty file, so
  // each caller has to delete it.
  GetTempFileNameW(folder, prefix, 0, path);
  return path;
}

TEST(UnixProgram, GivesTheExitStatus) {
  for (int status : {0, 3, 255}) {
    std::string error;
    const auto code = host::runUnixProgram({"/bin/sh", "-c", "exit " + std::to_string(status)}, 10000, &error);
    ASSERT_TRUE(code) << error;
    EXPECT_EQ(*code, status);
  }
  std::string error;
  const auto missing = host::runUnixProgram({"/no/such/program"}, 10000, &error);
  ASSERT_TRUE(missing) << error;
  // A missing program still yields a value, 127 as a shell reports it, so an empty result is not
  // how this failure shows.
  EXPECT_EQ(*missing, 127);
  const auto byName = host::runUnixProgram({"true"}, 10000, &error);
  ASSERT_TRUE(byName) << error;
  EXPECT_EQ(*byName, 0);
}

TEST(UnixProgram, PassesEveryArgumentAsItIs) {
  const std::wstring out = tempFile(L"arg");
  const std::string outUnix = host::unixPath(out);
  ASSERT_FALSE(outUnix.empty());
  // Backslashes at the end or before a quote test Windows command-line quoting; $HOME, * and ;exit
  // 9 would change if a shell expanded them.
  const std::vector<std::string> args = {"a b", "q\"uote", "back\\slash\\", "\\\"", "$HOME", "tab\tx",
                                         "",    "*",       ";exit 9"};
  // The last "sh" becomes $0; without it "a b" would be taken as $0 and drop out of "$@". printf
  // repeats its format per argument, so "a b" prints [a b] and the empty one [].
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf '[%s]\\n' \"$@\" > " + outUnix, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  const auto code = host::runUnixProgram(argv, 10000, &error);
  ASSERT_TRUE(code) << error;
  EXPECT_EQ(*code, 0);
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  std::stringstream got;
  std::ifstream file{std::filesystem::path(out)};
  got << file.rdbuf();
  EXPECT_EQ(got.str(), expected);
  file.close();
  DeleteFileW(out.c_str());
}

TEST(UnixProgram, OneThatTakesTooLongIsLeftRunning) {
  std::string error;
  // The sleep lasts 1000 ms against a limit of 300, which the message gives as 0.3 s. It ends by
  // itself soon afterwards.
  EXPECT_FALSE(host::runUnixProgram({"/bin/sleep", "1"}, 300, &error));
  EXPECT_EQ(error, "/bin/sleep did not finish within 0.3 s");
}

// What `dsphost run --plot` needs: the script draws the host's CSV into a
// PNG, from inside Wine.
TEST(UnixProgram, PlotLevelsDrawsACsv) {
  const std::wstring png = tempFile(L"plt");
  const std::string source = KLANG_SOURCE_DIR;
  std::string error;
  const auto code = host::runUnixProgram(
      {source + "/scripts/plot-levels", source + "/tests/plot/levels.csv", host::unixPath(png)}, 30000, &error);
  ASSERT_TRUE(code) << error;
  EXPECT_EQ(*code, 0);
  std::ifstream file(std::filesystem::path(png), std::ios::binary);
  // tempFile already created the PNG path empty, so only content proves drawing; the zeros make a
  // short read compare unequal.
  char signature[8] = {};
  file.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1A\n", 8));
  file.close();
  DeleteFileW(png.c_str());
}

}  // namespace
