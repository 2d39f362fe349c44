#include "host/plot/unix_program_win32.h"

#include <cstdio>

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"

namespace host {
namespace {

std::optional<int> fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return std::nullopt;
}

// One argument as the command-line parser splits it again: in quotes, a
// quote escaped with a backslash, backslashes doubled only before a quote.
void appendQuoted(std::wstring* line, const std::wstring& arg) {
  *line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

}  // namespace

// Wine starts a program that is not a Windows program when it is named by
// its path on a drive that maps the Unix tree, but hands back no process
// handle to wait on or to read an exit code from. So the program runs under
// /bin/sh, which then writes its status into a file of ours; the file
// appears whole (written beside, then renamed), and this polls for it.
bool UnixProgram::start(const std::vector<std::string>& argv, std::string* error) {
  auto failed = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (argv.empty()) return failed("no program to run");
  name_ = argv[0];
  const std::wstring shell = systemPath("/bin/sh");
  if (shell.empty() || shell[0] == L'/') return failed("cannot start " + argv[0] + ": not running under Wine");

  WCHAR folder[MAX_PATH], status[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"dsp", 0, status)) {
    return failed("cannot start " + argv[0] + ": no temporary file");
  }
  DeleteFileW(status);
  status_ = status;
  const std::string statusUnix = unixPath(status);
  if (statusUnix.empty()) return failed("cannot start " + argv[0] + ": no Unix path for the temporary file");

  std::wstring line;
  appendQuoted(&line, shell);
  // $0 names the program in the shell's own messages ("not found").
  for (const std::string& arg :
       {std::string("-c"), std::string("s=$1; shift; \"$@\"; echo $? > \"$s.new\" && mv \"$s.new\" \"$s\""), argv[0],
        statusUnix}) {
    line += L' ';
    appendQuoted(&line, widen(arg));
  }
  for (const std::string& arg : argv) {
    line += L' ';
    appendQuoted(&line, widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    return failed("cannot start /bin/sh for " + argv[0]);
  }
  // Wine may fill in handles for the Unix process; none of them can be
  // waited on, and they are not ours to close.
  return true;
}

std::optional<int> UnixProgram::status() {
  if (code_ || status_.empty()) return code_;
  FILE* file = _wfopen(status_.c_str(), L"rb");
  if (!file) return std::nullopt;
  int code = -1;
  if (std::fscanf(file, "%d", &code) != 1) code = -1;
  std::fclose(file);
  DeleteFileW(status_.c_str());
  code_ = code;
  return code_;
}

std::optional<int> UnixProgram::wait(DWORD timeoutMilliseconds, std::string* error) {
  const ULONGLONG end = GetTickCount64() + timeoutMilliseconds;
  for (;;) {
    if (const auto code = status()) {
      if (*code < 0) return fail(error, name_ + ": no exit status");
      return code;
    }
    if (GetTickCount64() >= end) break;
    Sleep(10);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", timeoutMilliseconds / 1000.0);
  return fail(error, name_ + " did not finish within " + seconds + " s");
}

UnixProgram::~UnixProgram() {
  if (!status_.empty() && !code_) DeleteFileW(status_.c_str());
}

std::optional<int> runUnixProgram(const std::vector<std::string>& argv, DWORD timeoutMilliseconds, std::string* error) {
  UnixProgram program;
  if (!program.start(argv, error)) return std::nullopt;
  return program.wait(timeoutMilliseconds, error);
}

}  // namespace host
