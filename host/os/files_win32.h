// Files as dsphost opens them: by the user's name, exactly as Linux knows
// it. A name is a Linux path (relative to the current directory, any bytes
// Linux allows, letter case as typed) unless it is written as a Windows path
// (C:\..., \\?\...), which goes through Wine's drive mapping as Windows would
// see it. The files themselves are opened, read and written with the
// kernel's own calls, so a name such as aux.wav, Mix.wav beside mix.wav or
// "a?b.wav" is that file and no other, FIFOs and devices are what Linux
// says they are, and new files get the caller's umask.
//
// An output that is a regular file is never written in place: it goes to a
// new file beside its target (the target of a symbolic link), which replaces
// the target only when the run has succeeded, with the target's mode and
// owner. A target with other hard links, or in a directory that takes no
// new file, is rewritten in place once the output is complete, as cp would
// write it. A FIFO or a device (/dev/null) is written as a stream.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/byte_io.h"

namespace host {

// True for a name the user wrote as a Windows path: a drive letter with a
// colon and a slash or backslash, or a name starting with two backslashes.
bool isWindowsForm(const std::string& name);
// The Linux path a name leads to (relative names stay relative to the
// current directory); empty for a Windows path Wine cannot map.
std::string linuxName(const std::string& name);
// The absolute Linux path of a Linux path.
std::string absoluteLinuxPath(const std::string& path);

// The path the Win32 calls take for a name as the user gave it (a DLL to
// load, for one): a Linux path becomes the Windows path Wine maps it to.
std::wstring systemPath(const std::string& name);
// The Unix path of a Windows path under Wine; empty where there is none.
std::string unixPath(const std::wstring& path);

// Why a Linux path has no Windows path that Win32 calls can open (one of its
// parts holds a character Windows names cannot, ends in a dot or a blank,
// or is a DOS device name), or nothing when it has one.
std::optional<std::string> withoutWindowsPath(const std::string& path);

// "No such file or directory", "Permission denied", ...: the system's reason
// for a Win32 error code, in the words a Unix user knows.
std::string reason(DWORD error);

struct FileIdentity {
  uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The file a name leads to (through links), if it exists.
std::optional<FileIdentity> identity(const std::string& name);

// Makes a directory and its parents (mode 0777 less the umask); "cannot
// create directory NAME: REASON" in *error otherwise.
bool makeDirectories(const std::string& name, std::string* error);
// The names in a directory (without . and ..), or nothing with the reason.
std::optional<std::vector<std::string>> directoryNames(const std::string& name, std::string* error);
// Removes a file; false with the reason when it cannot.
bool removeFile(const std::string& name, std::string* error);

// A file, or standard input when the name is "-", read through a buffer.
class InputFile final : public audio::ByteSource {
 public:
  InputFile() = default;
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // "cannot open NAME: REASON" in *error when it cannot be read.
  bool open(const std::string& name, std::string* error);
  // The Windows path of the file (for LoadLibrary); empty for standard input.
  const std::wstring& path() const { return path_; }
  // The file this is, when it is a regular file (standard input included).
  std::optional<FileIdentity> identity() const;

  int64_t read(uint8_t* buffer, size_t n) override;
  bool seekable() const override { return seekable_; }
  bool seek(uint64_t offset) override;
  std::optional<uint64_t> size() const override;
  std::string error() const override { return error_; }

 private:
  int fd_ = -1;
  bool owned_ = false, seekable_ = false;
  std::wstring path_;
  std::string error_;
  std::vector<uint8_t> buffer_;
  size_t bufferAt_ = 0, bufferEnd_ = 0;
  uint64_t position_ = 0;  // of the next byte read() hands out
};

// An output that replaces its target only when it is complete: the bytes
// go to a new file beside it, renamed over the target by commit(). The name
// "-" is standard output, and a FIFO or a device is written as it comes.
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
  // The file that will be replaced (links followed), when it exists now.
  std::optional<FileIdentity> targetIdentity() const;
  // The Linux path of the target, links followed.
  const std::string& target() const { return target_; }
  // The Linux path of the new file (empty for a stream), for a program that
  // writes it in place of write().
  const std::string& temporary() const { return temporary_; }

  bool write(const uint8_t* bytes, size_t n) override;
  bool seekable() const override { return !stream_; }
  // True when this writes to the process's standard output (by "-" or any
  // other name of it): nothing else may go there meanwhile.
  bool standardOutput() const { return toStandardOutput_; }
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
  bool put(const uint8_t* bytes, size_t n);
  bool openStandardOutput(const std::string& name, std::string* error);
  bool replaceInPlace(std::string* why);

  std::string name_;               // as the user gave it, for messages
  std::string target_, temporary_;  // Linux paths
  std::optional<FileIdentity> existing_;
  uint32_t links_ = 0;
  int fd_ = -1;
  HANDLE standardOutput_ = INVALID_HANDLE_VALUE;
  bool stream_ = false, toStandardOutput_ = false;
  bool inPlace_ = false;  // the target is rewritten at commit, not replaced
  std::string error_;
  std::vector<uint8_t> buffer_;
};

// Files (Linux paths) to remove if the process has to end at once (a
// fault, a signal). Safe to call from any thread, also from an exception
// filter; the string must live until it is kept or removed.
void removeAtAbnormalExit(const std::string& path);
void keepAtAbnormalExit(const std::string& path);
void removeAbnormalExitFiles();

}  // namespace host
