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

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // "cannot open NAME: REASON" in *error when it cannot be read.
  bool open(const std::string& name, std::string* error);
  // Bytes read (0 at the end); -1 with the reason on failure.
  int64_t read(void* buffer, int64_t bytes, std::string* error);
  bool seek(uint64_t offset);
  uint64_t size() const;
  const std::wstring& path() const { return path_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::wstring path_;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discards what was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Checks that the target can be replaced and creates the new file beside
  // it, exclusively, under a name no other file has. "cannot write NAME:
  // REASON" in *error otherwise.
  bool create(const std::string& name, std::string* error);
  bool write(const void* bytes, int64_t count, std::string* error);
  bool seek(uint64_t offset, std::string* error);
  // Closes the new file and renames it over the target.
  bool commit(std::string* error);
  // Removes the new file; the target stays as it was.
  void discard();
  const std::wstring& target() const { return target_; }

 private:
  std::string name_;
  std::wstring target_, temporary_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Files to remove if the process has to end at once (a fault, a signal).
// Safe to call from any thread, also from an exception filter.
void removeAtAbnormalExit(const std::wstring& path);
void keepAtAbnormalExit(const std::wstring& path);
void removeAbnormalExitFiles();

}  // namespace host
