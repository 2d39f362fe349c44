// dsphost run with module 1: the playback-state script and the texts of the
// level window, as a user sees them on the console.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/wine/dll_path.h"

namespace {

// What a finished run left: its exit code and both output streams in full. An exit code of 255
// with empty texts also stands for a process that could not be started.
struct Finished {
  DWORD exitCode = 0;
  std::string out;
  std::string err;
};

// Reads until ReadFile fails or yields nothing, which happens once the last write handle of the
// pipe is closed. Appending by count keeps zero bytes.
std::string drain(HANDLE pipe) {
  std::string s;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) s.append(buffer, n);
  return s;
}

Finished dsphost(const std::string& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  CreatePipe(&outRead, &outWrite, &inherit, 0);
  CreatePipe(&errRead, &errWrite, &inherit, 0);
  // Both ends were created inheritable; the child needs only the write ends, so the read ends are
  // taken back.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // The quotes keep a build path with spaces together as the program name, since CreateProcessA
  // gets no separate application name.
  std::string command(1, '"');
  command.append(testsupport::buildDir()).append("\\dsphost.exe\" ").append(arguments);
  PROCESS_INFORMATION pi{};
  Finished f;
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child holds its own copies by now. While these stayed open, drain would never see the end
  // of the pipe and would hang.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (started) {
    // The error output is short; reading the output first cannot block it.
    f.out = drain(outRead);
    f.err = drain(errRead);
    // The exit code is final only after the process has ended; closed pipes alone do not prove
    // that.
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &f.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  } else {
    f.exitCode = 255;
  }
  CloseHandle(outRead);
  CloseHandle(errRead);
  return f;
}

TEST(RmsCli, FollowsTheStateScriptAndPrintsTheLevelWindowOncePerStep) {
  const Finished f =
      dsphost("run \"" + testsupport::dllPath() +
              "\" --module 1 --realtime --states playing:1200ms,paused:300ms,stopped:700ms,playing:300ms");
  ASSERT_EQ(f.exitCode, 0u) << f.err;
  size_t at = 0;
  for (const char* line : {"dialog opened: \"average RMS\" (on a thread of the plug-in's own)\n",
                           "playback state: playing (0.00 s to 1.20 s)\n", "level window at 1.20 s: \"-9.01 dB\"\n",
                           "playback state: paused (1.20 s to 1.50 s)\n", "level window at 1.50 s: \"-9.01 dB\"\n",
                           "playback state: stopped (1.50 s to 2.20 s)\n", "playback state: playing (2.20 s to 2.50 s)\n",
                           "played: 88200 frames"}) {
    // Each search starts where the previous line was found, which enforces the order. The expected
    // times are running sums of the script: 1200 ms, then 1500, 2200 and 2500.
    const size_t found = f.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << f.out;
    at = found;
  }
}

TEST(RmsCli, BadStateScriptIsAUsageError) {
  // The first step is valid, so the message must name the second.
  const Finished f = dsphost("run \"" + testsupport::dllPath() + "\" --module 1 --states playing:2s,dancing:1s");
  EXPECT_EQ(f.exitCode, 2u);
  EXPECT_EQ(f.err,
            "dsphost: run: --states: bad step \"dancing:1s\" (expected playing, paused or stopped, a colon and a "
            "duration such as 2s or 500ms)\nusage: dsphost run PLUGIN.dll --module N [OPTION]...\n");
  EXPECT_EQ(f.out, "");
}

}  // namespace
