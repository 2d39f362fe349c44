#include "host/os/console_win32.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/os/lock_win32.h"
namespace host::console {
namespace {

SlimLock Lock;
bool ProgressWanted = false;
bool ResultsOnStderr = false;
size_t ProgressWidth = 0;  // characters of the progress line now on screen

void write(HANDLE stream, const std::string& bytes) {
  DWORD written = 0;
  for (size_t at = 0; at < bytes.size(); at += written) {
    if (!WriteFile(stream, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr) || written == 0)
      return;  // a closed pipe: the reader has gone, nothing more to say
  }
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
}

void out(const std::string& line) {
  std::lock_guard<SlimLock> guard(Lock);
  clearLocked();
  write(ResultsOnStderr ? stderrHandle() : stdoutHandle(), line + "\n");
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
  write(stdoutHandle(), text);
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
