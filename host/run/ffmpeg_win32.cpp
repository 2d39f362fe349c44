#include "host/run/ffmpeg_win32.h"

#include <cstdio>
#include <cstring>

#include "host/os/text_win32.h"

namespace host {
namespace {

// Before the caller's commands: the program is looked for first (a missing
// one must not leave a FIFO that nobody opens), then the FIFO is made, and
// beside it a plain file that says it is there (Wine gives no attributes
// for a FIFO).
constexpr const char* kPrologue =
    "f=$1; e=$2; x=$3; shift 3\n"
    "command -v \"$x\" >/dev/null 2>&1 || exit 127\n"
    "mkfifo -m 600 \"$f\" && : > \"$f.ready\" || exit 126\n";

// After the program: the FIFO opened once more, both ways (which does not
// wait), so that the run, should it still wait in open() for the program's
// end of it, is let through to the end of the stream; only while it is
// still there, since the open would make a plain file of a name the run
// has removed.
constexpr const char* kEpilogue =
    "s=$?\n"
    "[ -p \"$f\" ] && exec 3<>\"$f\"\n"
    "exit $s\n";

constexpr DWORD kStartMilliseconds = 20000;
constexpr size_t kStreamBuffer = 64 * 1024;

}  // namespace

bool FfmpegPipe::start(const std::string& commands, const std::vector<std::string>& arguments,
                       const std::string& doing, std::string* error) {
  doing_ = doing;
  wchar_t name[256] = L"";
  const DWORD n = GetEnvironmentVariableW(L"DSPHOST_FFMPEG", name, 256);
  if (n > 0 && n < 256) programName_ = narrow(name);
  WCHAR folder[MAX_PATH], base[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"dsp", 0, base)) {
    *error = "no temporary file to " + doing + " it through";
    return false;
  }
  base_ = base;
  fifo_ = base_ + L".wav";
  log_ = base_ + L".log";
  ready_ = fifo_ + L".ready";
  for (const std::wstring* path : {&base_, &fifo_, &log_, &ready_}) removeAtAbnormalExit(unixPath(*path));
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string(kPrologue) + commands + kEpilogue, "sh",
                                   unixPath(fifo_), unixPath(log_), programName_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  for (const std::string& arg : argv) {
    if (arg.empty()) {
      *error = "the Linux side cannot be reached from here to " + doing + " it";
      return false;
    }
  }
  if (!program_.start(argv, error)) return false;
  started_ = true;
  const ULONGLONG end = GetTickCount64() + kStartMilliseconds;
  while (GetFileAttributesW(ready_.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (const auto code = program_.status()) {
      *error = reason(*code);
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

std::string FfmpegPipe::reason(int status) const {
  if (status == 0) return "";
  if (status == 127)
    return doing_.substr(0, doing_.size() - 1) + "ing it needs " + programName_ +
           ", which is not installed (scripts/bootstrap installs ffmpeg)";
  if (status == 126) return "no FIFO could be made to " + doing_ + " it through";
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
  return programName_ + " cannot " + doing_ + " it" + (last.empty() ? " (status " + std::to_string(status) + ")" : ": " + last);
}

std::string FfmpegPipe::finish(DWORD milliseconds) {
  std::string why;
  const auto code = program_.wait(milliseconds, &why);
  return code ? reason(*code) : why;
}

FfmpegPipe::~FfmpegPipe() {
  // A run that ended early (interrupted, or failed) has closed its end of the
  // FIFO by now, and ffmpeg ends at once; its status is taken, so that the
  // file it is written to does not stay behind.
  if (started_ && !program_.status()) {
    std::string ignored;
    program_.wait(3000, &ignored);
  }
  // By their Linux names: Wine does not delete a FIFO.
  for (const std::wstring* path : {&fifo_, &ready_, &log_, &base_}) {
    if (path->empty()) continue;
    const std::string name = unixPath(*path);
    std::string ignored;
    removeFile(name, &ignored);
    keepAtAbnormalExit(name);  // nothing left there to remove
  }
}

bool FfmpegInput::start(const std::string& path, std::string* error) {
  if (!pipe_.start("\"$x\" -nostdin -hide_banner -v error -i \"$1\" -map 0:a:0 -c:a pcm_f64le -fflags +bitexact "
                   "-f wav -y \"$f\" 2>\"$e\" </dev/null\n",
                   {path}, "decode", error))
    return false;
  return file_.open(unixPath(pipe_.fifo()), error);
}

// Wine opens a FIFO without waiting for its writer, and reading it before
// ffmpeg has opened its end gives the end at once: until the first bytes
// come, an end only counts once ffmpeg has ended.
int64_t FfmpegInput::read(uint8_t* buffer, size_t n) {
  for (;;) {
    const int64_t got = file_.read(buffer, n);
    if (got != 0 || started_ || pipe_.status()) {
      started_ = started_ || got > 0;
      return got;
    }
    Sleep(2);
  }
}

bool FfmpegOutput::start(const std::string& muxer, const std::string& path, std::string* error) {
  if (!pipe_.start("\"$x\" -nostdin -hide_banner -v error -f wav -i \"$f\" -f \"$1\" -y \"$2\" 2>\"$e\" "
                   "</dev/null\n",
                   {muxer, path}, "encode", error))
    return false;
  // Opening a FIFO to write fails until its reader has opened it.
  const ULONGLONG end = GetTickCount64() + kStartMilliseconds;
  for (;;) {
    fifo_ = CreateFileW(pipe_.fifo().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (fifo_ != INVALID_HANDLE_VALUE) break;
    if (const auto code = pipe_.status()) {
      *error = pipe_.reason(*code);
      return false;
    }
    if (GetTickCount64() >= end) {
      *error = "ffmpeg did not open its input within 20 s";
      return false;
    }
    Sleep(5);
  }
  buffer_.reserve(kStreamBuffer);
  return true;
}

bool FfmpegOutput::flush() {
  for (size_t done = 0; done < buffer_.size();) {
    DWORD wrote = 0;
    if (!WriteFile(fifo_, buffer_.data() + done, static_cast<DWORD>(buffer_.size() - done), &wrote, nullptr) ||
        wrote == 0) {
      close();
      const std::string why = pipe_.finish(5000);
      error_ = why.empty() ? "ffmpeg stopped taking the audio" : why;
      return false;
    }
    done += wrote;
  }
  buffer_.clear();
  return true;
}

bool FfmpegOutput::write(const uint8_t* bytes, size_t n) {
  if (fifo_ == INVALID_HANDLE_VALUE) {
    error_ = "the stream to ffmpeg is closed";
    return false;
  }
  while (n > 0) {
    const size_t room = kStreamBuffer - buffer_.size();
    const size_t take = n < room ? n : room;
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    bytes += take;
    n -= take;
    if (buffer_.size() == kStreamBuffer && !flush()) return false;
  }
  return true;
}

void FfmpegOutput::close() {
  if (fifo_ != INVALID_HANDLE_VALUE) CloseHandle(fifo_);
  fifo_ = INVALID_HANDLE_VALUE;
}

std::string FfmpegOutput::finish() {
  const bool flushed = fifo_ != INVALID_HANDLE_VALUE && flush();
  close();
  const std::string why = pipe_.finish(120000);
  if (!why.empty()) return why;
  return flushed ? "" : error_;
}

FfmpegOutput::~FfmpegOutput() { close(); }

}  // namespace host
