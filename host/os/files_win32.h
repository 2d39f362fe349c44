// Files as dsphost opens them: by the user's name (a Unix path, a relative
// path or a Windows path), with wide-character calls, and with the system's
// reason when something cannot be done. An output is never written in
// place: it goes to a new file beside the target, which replaces the
// target only when the run has succeeded.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"

namespace host {

// The path the Win32 calls take for a name as the user gave it: an absolute
// Unix path becomes the Windows path Wine maps it to.
std::wstring systemPath(const std::string& name);
// The Unix path of a Windows path under Wine; empty where there is none.
std::string unixPath(const std::wstring& path);

// "No such file or directory", "Permission denied", ...: the system's reason
// for an error code, in the words a Unix user knows.
std::string reason(DWORD error);

struct FileIdentity {
  DWORD volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file a name leads to (through links), if it exists.
std::optional<FileIdentity> identity(const std::wstring& path);

// A file, or standard input when the name is "-", read through a buffer.
class InputFile final : public audio::ByteSource {
 public:
  InputFile() = default;
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // "cannot open NAME: REASON" in *error when it cannot be read.
  bool open(const std::string& name, std::string* error);
  const std::wstring& path() const { return path_; }  // empty for standard input

  int64_t read(uint8_t* buffer, size_t n) override;
  bool seekable() const override { return seekable_; }
  bool seek(uint64_t offset) override;
  std::optional<uint64_t> size() const override;
  std::string error() const override { return error_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool owned_ = false, seekable_ = false;
  std::wstring path_;
  std::string error_;
  std::vector<uint8_t> buffer_;
  size_t bufferAt_ = 0, bufferEnd_ = 0;
  uint64_t position_ = 0;  // of the next byte read() hands out
};

// An output that replaces its target only when it is complete: the bytes
// go to a new file beside it, renamed over the target by commit(). The name
// "-" is standard output, written as it comes.
class OutputFile final : public audio::ByteSink {
 public:
  OutputFile() = default;
  ~OutputFile() override;  // discards what was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Checks that the target can be replaced and creates the new file beside
  // it, exclusively, under a name no other file has. "cannot write NAME:
  // REASON" in *error otherwise.
  bool create(const std::string& name, std::string* error);
  const std::wstring& target() const { return target_; }

  bool write(const uint8_t* bytes, size_t n) override;
  bool seekable() const override { return !stream_; }
  bool seek(uint64_t offset) override;
  std::string error() const override { return error_; }

  // Hands what is buffered to the system now: a full disk shows here.
  bool flush(std::string* error);
  // Writes out what is buffered, closes the new file and renames it over
  // the target. "cannot write NAME: REASON" in *error otherwise.
  bool commit(std::string* error);
  // Removes the new file; the target stays as it was.
  void discard();

 private:
  bool flush();

  std::string name_;
  std::wstring target_, temporary_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool stream_ = false;
  std::string error_;
  std::vector<uint8_t> buffer_;
};

// Files to remove if the process has to end at once (a fault, a signal).
// Safe to call from any thread, also from an exception filter.
void removeAtAbnormalExit(const std::wstring& path);
void keepAtAbnormalExit(const std::wstring& path);
void removeAbnormalExitFiles();

}  // namespace host
