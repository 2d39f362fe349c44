#include "host/os/files_win32.h"

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "host/os/text_win32.h"

namespace host {
namespace {

using WineGetDosFileName = WCHAR*(CDECL*)(const char*);
using WineGetUnixFileName = char*(CDECL*)(const WCHAR*);

template <typename Fn>
Fn kernelExport(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

std::wstring parentOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  if (slash == 0 || (slash == 2 && path[1] == L':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::wstring baseOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

constexpr size_t kAbnormalExitSlots = 8;
// Reads and writes go to the system in pieces of this size.
constexpr size_t kBufferBytes = size_t{1} << 20;
std::atomic<const wchar_t*> AbnormalExitFiles[kAbnormalExitSlots];

}  // namespace

std::wstring systemPath(const std::string& name) {
  if (name.empty() || name[0] != '/') return widen(name);
  static const auto toDos = kernelExport<WineGetDosFileName>("wine_get_dos_file_name");
  if (!toDos) return widen(name);
  WCHAR* dos = toDos(name.c_str());
  if (!dos) return widen(name);
  std::wstring result(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return result;
}

std::string unixPath(const std::wstring& path) {
  static const auto toUnix = kernelExport<WineGetUnixFileName>("wine_get_unix_file_name");
  if (!toUnix) return "";
  char* unix = toUnix(path.c_str());
  if (!unix) return "";
  std::string result(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

std::string reason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE: return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "File is in use by another process";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    case ERROR_DIRECTORY: return "Not a directory";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return "Broken pipe";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return "Cannot allocate memory";
    case ERROR_INVALID_PARAMETER: return "Invalid argument";
    case ERROR_MOD_NOT_FOUND: return "a DLL it needs cannot be found";
    case ERROR_PROC_NOT_FOUND: return "a function it imports cannot be found";
    case ERROR_DLL_INIT_FAILED: return "its initialisation failed";
    case ERROR_BAD_EXE_FORMAT: return "not a valid Windows image";
    default: break;
  }
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = narrow(text);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return (message.empty() ? "error" : message) + " (error " + std::to_string(error) + ")";
}

std::optional<FileIdentity> identity(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

InputFile::~InputFile() {
  if (owned_ && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool InputFile::open(const std::string& name, std::string* error) {
  buffer_.resize(kBufferBytes);
  if (name == "-") {
    file_ = GetStdHandle(STD_INPUT_HANDLE);
    seekable_ = false;
    if (file_ == nullptr || file_ == INVALID_HANDLE_VALUE) {
      *error = "cannot open standard input: Bad file descriptor";
      return false;
    }
    return true;
  }
  path_ = systemPath(name);
  const DWORD attributes = GetFileAttributesW(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "cannot open " + name + ": Is a directory";
    return false;
  }
  file_ = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + name + ": " + reason(GetLastError());
    return false;
  }
  owned_ = true;
  seekable_ = GetFileType(file_) == FILE_TYPE_DISK;
  return true;
}

int64_t InputFile::read(uint8_t* buffer, size_t n) {
  size_t given = 0;
  while (given < n) {
    if (bufferAt_ == bufferEnd_) {
      // Large reads go straight to the caller; small ones through the buffer.
      const bool direct = n - given >= buffer_.size();
      uint8_t* into = direct ? buffer + given : buffer_.data();
      const DWORD want = static_cast<DWORD>(direct ? std::min<size_t>(n - given, 1u << 30) : buffer_.size());
      DWORD got = 0;
      if (!ReadFile(file_, into, want, &got, nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_HANDLE_EOF && code != ERROR_BROKEN_PIPE) {
          error_ = reason(code);
          return given > 0 ? static_cast<int64_t>(given) : -1;
        }
        got = 0;
      }
      if (got == 0) break;
      if (direct) {
        given += got;
        position_ += got;
        continue;
      }
      bufferAt_ = 0;
      bufferEnd_ = got;
    }
    const size_t take = std::min(n - given, bufferEnd_ - bufferAt_);
    std::memcpy(buffer + given, buffer_.data() + bufferAt_, take);
    bufferAt_ += take;
    given += take;
    position_ += take;
  }
  return static_cast<int64_t>(given);
}

bool InputFile::seek(uint64_t offset) {
  if (!seekable_) {
    error_ = "Illegal seek";
    return false;
  }
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) {
    error_ = reason(GetLastError());
    return false;
  }
  bufferAt_ = bufferEnd_ = 0;
  position_ = offset;
  return true;
}

std::optional<uint64_t> InputFile::size() const {
  LARGE_INTEGER size{};
  if (!seekable_ || !GetFileSizeEx(file_, &size)) return std::nullopt;
  return static_cast<uint64_t>(size.QuadPart);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& name, std::string* error) {
  name_ = name;
  buffer_.reserve(kBufferBytes);
  if (name == "-") {
    // Standard output is this file's alone from now on: the file keeps its
    // own handle to it, and what anything else in the process writes there
    // (a plug-in's printf) goes to standard error instead.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE mine = INVALID_HANDLE_VALUE;
    if (out == INVALID_HANDLE_VALUE || out == nullptr ||
        !DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      *error = "cannot write standard output: " + reason(GetLastError());
      return false;
    }
    std::fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    file_ = mine;
    stream_ = true;
    return true;
  }
  target_ = systemPath(name);
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + name + ": " + why;
    return false;
  };
  const DWORD attributes = GetFileAttributesW(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail("Is a directory");
    // Replacing a read-only file would take away what its owner protected.
    if (attributes & FILE_ATTRIBUTE_READONLY) return fail("Permission denied");
  }
  const std::wstring directory = parentOf(target_);
  const DWORD directoryAttributes = GetFileAttributesW(directory.c_str());
  if (directoryAttributes == INVALID_FILE_ATTRIBUTES) return fail(reason(GetLastError()));
  if (!(directoryAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("Not a directory");

  LARGE_INTEGER seed;
  QueryPerformanceCounter(&seed);
  uint32_t state = static_cast<uint32_t>(seed.QuadPart) ^ (GetCurrentProcessId() << 16);
  const std::wstring stem = (directory.back() == L'\\' || directory.back() == L'/' ? directory : directory + L"\\") +
                            L"." + baseOf(target_) + L".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    state = state * 1664525u + 1013904223u;
    wchar_t tag[16];
    std::swprintf(tag, 16, L"%08x", state);
    const std::wstring candidate = stem + tag + L".part";
    // Shared for deletion, so that an abnormal end can remove it while open.
    file_ = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ != INVALID_HANDLE_VALUE) {
      temporary_ = candidate;
      removeAtAbnormalExit(temporary_);
      return true;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return fail(reason(code));
  }
  return fail("no free name for a temporary file beside it");
}

bool OutputFile::flush() {
  const uint8_t* at = buffer_.data();
  size_t left = buffer_.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(file_, at, static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), &written, nullptr) ||
        written == 0) {
      const DWORD code = GetLastError();
      error_ = reason(code == ERROR_SUCCESS ? ERROR_DISK_FULL : code);
      buffer_.clear();
      return false;
    }
    at += written;
    left -= written;
  }
  buffer_.clear();
  return true;
}

bool OutputFile::flush(std::string* error) {
  if (flush()) return true;
  *error = "cannot write " + name_ + ": " + error_;
  return false;
}

bool OutputFile::write(const uint8_t* bytes, size_t n) {
  if (buffer_.size() + n > kBufferBytes && !flush()) return false;
  if (n >= kBufferBytes) {
    buffer_.assign(bytes, bytes + n);
    return flush();
  }
  buffer_.insert(buffer_.end(), bytes, bytes + n);
  return true;
}

bool OutputFile::seek(uint64_t offset) {
  if (stream_) {
    error_ = "Illegal seek";
    return false;
  }
  if (!flush()) return false;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) return true;
  error_ = reason(GetLastError());
  return false;
}

bool OutputFile::commit(std::string* error) {
  if (file_ == INVALID_HANDLE_VALUE) return false;
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + name_ + ": " + why;
    discard();
    return false;
  };
  if (!flush()) return fail(error_);
  if (stream_) {
    // The reader sees the end now, not when the process ends.
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return true;
  }
  const bool closed = CloseHandle(file_) != 0;
  file_ = INVALID_HANDLE_VALUE;
  if (!closed || !MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(reason(GetLastError()));
  keepAtAbnormalExit(temporary_);
  temporary_.clear();
  return true;
}

void OutputFile::discard() {
  buffer_.clear();
  if (stream_) {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return;
  }
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  if (temporary_.empty()) return;
  DeleteFileW(temporary_.c_str());
  keepAtAbnormalExit(temporary_);
  temporary_.clear();
}

void removeAtAbnormalExit(const std::wstring& path) {
  for (auto& slot : AbnormalExitFiles) {
    const wchar_t* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path.c_str())) return;
  }
}

void keepAtAbnormalExit(const std::wstring& path) {
  for (auto& slot : AbnormalExitFiles) {
    const wchar_t* mine = path.c_str();
    slot.compare_exchange_strong(mine, nullptr);
  }
}

void removeAbnormalExitFiles() {
  for (auto& slot : AbnormalExitFiles) {
    if (const wchar_t* path = slot.exchange(nullptr)) DeleteFileW(path);
  }
}

}  // namespace host
