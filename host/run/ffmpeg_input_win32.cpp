#include "host/run/ffmpeg_input_win32.h"

#include <windows.h>

#include <cstdio>

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"

namespace host {
namespace {

// Makes the FIFO (and beside it a plain file that says it is there: Wine
// gives no attributes for a FIFO), then lets ffmpeg write a WAV stream into
// it.
constexpr const char* kScript =
    "f=$1; e=$2; i=$3; x=$4\n"
    "mkfifo -m 600 \"$f\" && : > \"$f.ready\" || exit 126\n"
    "command -v \"$x\" >/dev/null 2>&1 || exit 127\n"
    "exec \"$x\" -nostdin -hide_banner -v error -i \"$i\" -map 0:a:0 -c:a pcm_f64le -fflags +bitexact -f wav -y "
    "\"$f\" 2>\"$e\" </dev/null\n";

constexpr DWORD kStartMilliseconds = 20000;

}  // namespace

bool FfmpegInput::start(const std::wstring& input, std::string* error) {
  wchar_t name[64] = L"";
  const DWORD n = GetEnvironmentVariableW(L"DSPHOST_FFMPEG", name, 64);
  if (n > 0 && n < 64) programName_ = narrow(name);
  WCHAR folder[MAX_PATH], base[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"dsp", 0, base)) {
    *error = "no temporary file to decode it through";
    return false;
  }
  base_ = base;
  fifo_ = base_ + L".wav";
  log_ = base_ + L".log";
  ready_ = fifo_ + L".ready";
  for (const std::wstring* path : {&base_, &fifo_, &log_, &ready_}) removeAtAbnormalExit(*path);
  fifoUnix_ = unixPath(fifo_);
  const std::string inputUnix = unixPath(input);
  if (fifoUnix_.empty() || inputUnix.empty()) {
    *error = "the Linux side cannot be reached from here to decode it";
    return false;
  }
  if (!program_.start({"/bin/sh", "-c", kScript, "sh", fifoUnix_, unixPath(log_), inputUnix, programName_}, error))
    return false;
  const ULONGLONG end = GetTickCount64() + kStartMilliseconds;
  while (GetFileAttributesW(ready_.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (const auto status = program_.status()) {
      *error = reason(*status);
      return false;
    }
    if (GetTickCount64() >= end) {
      *error = programName_ + " did not start within 20 s";
      return false;
    }
    Sleep(5);
  }
  return true;
}

std::string FfmpegInput::reason(int status) {
  if (status == 0) return "";
  if (status == 127)
    return "decoding it needs " + programName_ + ", which is not installed (scripts/bootstrap installs ffmpeg)";
  if (status == 126) return "no FIFO could be made to decode it through";
  std::string last;
  if (FILE* file = _wfopen(log_.c_str(), L"rb")) {
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) last = text;
    }
    std::fclose(file);
  }
  return programName_ + " cannot decode it" + (last.empty() ? " (status " + std::to_string(status) + ")" : ": " + last);
}

bool FfmpegInput::open(std::string* error) { return file_.open(fifoUnix_, error); }

// Wine opens a FIFO without waiting for its writer, and reading it before
// ffmpeg has opened its end gives the end at once: until the first bytes
// come, an end only counts once ffmpeg has ended.
int64_t FfmpegInput::read(uint8_t* buffer, size_t n) {
  for (;;) {
    const int64_t got = file_.read(buffer, n);
    if (got != 0 || started_ || program_.status()) {
      started_ = started_ || got > 0;
      return got;
    }
    Sleep(2);
  }
}

std::string FfmpegInput::finish() {
  std::string why;
  const auto status = program_.wait(30000, &why);
  if (!status) return why;
  return reason(*status);
}

FfmpegInput::~FfmpegInput() {
  for (const std::wstring* path : {&fifo_, &ready_, &log_, &base_}) {
    if (!path->empty()) DeleteFileW(path->c_str());
  }
}

}  // namespace host
