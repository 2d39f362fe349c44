#include "host/os/console_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/os/files_win32.h"
#include "host/os/linux_call_win32.h"
#include "host/os/lock_win32.h"

namespace host::console {
namespace {

SlimLock Lock;
bool ProgressWanted = false;
bool ResultsOnStderr = false;
size_t ProgressWidth = 0;  // characters of the progress line now on screen

bool StdoutClosed = false;
std::optional<std::string> Lost;  // why results did not reach stdout
bool LostTold = false;

// False with *why when the stream did not take it all.
bool write(HANDLE stream, const std::string& bytes, std::string* why = nullptr) {
  DWORD written = 0;
  for (size_t at = 0; at < bytes.size(); at += written) {
    if (!WriteFile(stream, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr) ||
        written == 0) {
      const DWORD code = GetLastError();
      if (why) *why = reason(code == ERROR_SUCCESS ? ERROR_DISK_FULL : code);
      return false;  // a closed pipe: the reader has gone, nothing more to say
    }
  }
  return true;
}

HANDLE stdoutHandle() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE stderrHandle() { return GetStdHandle(STD_ERROR_HANDLE); }

void clearLocked() {
  if (ProgressWidth == 0) return;
  write(stderrHandle(), "\r" + std::string(ProgressWidth, ' ') + "\r");
  ProgressWidth = 0;
}

}  // namespace

void setUp() {
  // The C runtime's own streams stay in binary mode too, in case anything
  // prints through them: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  DWORD mode = 0;
  const bool terminal = GetConsoleMode(stderrHandle(), &mode) || _isatty(_fileno(stderr));
  const char* forced = std::getenv("DSPHOST_PROGRESS");
  ProgressWanted = forced ? forced[0] == '1' : terminal;
  // Wine opens the current directory when it starts; with stdout closed,
  // that directory took its number, and Wine's stdout handle writes
  // elsewhere.
  if (linux_call::underWine()) {
    linux_call::Status out, here;
    const long r = linux_call::fstat(1, &out);
    StdoutClosed = r == -linux_call::kEbadf ||
                   (r == 0 && out.directory() && linux_call::stat(".", &here) == 0 && here.device == out.device &&
                    here.inode == out.inode);
  }
}

std::optional<std::string> resultsLost() {
  std::lock_guard<SlimLock> guard(Lock);
  if (!Lost || LostTold) return std::nullopt;
  LostTold = true;
  return Lost;
}

namespace {

void resultLocked(const std::string& text) {
  std::string why = "Bad file descriptor";
  if ((StdoutClosed || !write(stdoutHandle(), text, &why)) && !Lost) Lost = why;
}

}  // namespace

void out(const std::string& line) {
  std::lock_guard<SlimLock> guard(Lock);
  clearLocked();
  if (ResultsOnStderr)
    write(stderrHandle(), line + "\n");
  else
    resultLocked(line + "\n");
}

void resultsToStderr() { ResultsOnStderr = true; }

void err(const std::string& line) {
  std::lock_guard<SlimLock> guard(Lock);
  clearLocked();
  write(stderrHandle(), line + "\n");
}

void raw(const std::string& text) {
  std::lock_guard<SlimLock> guard(Lock);
  clearLocked();
  resultLocked(text);
}

bool progressShown() { return ProgressWanted; }

void progress(const std::string& text) {
  if (!ProgressWanted) return;
  std::lock_guard<SlimLock> guard(Lock);
  // Plain carriage returns and blanks: a terminal needs no escape codes,
  // and Wine's console passes nothing else through unchanged.
  const size_t blanks = ProgressWidth > text.size() ? ProgressWidth - text.size() : 0;
  write(stderrHandle(), "\r" + text + std::string(blanks, ' '));
  ProgressWidth = text.size() + blanks;
}

void clearProgress() {
  std::lock_guard<SlimLock> guard(Lock);
  clearLocked();
}

}  // namespace host::console
