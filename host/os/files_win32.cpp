/*
 * Does the file work of a Windows program under Wine by calling Linux directly, so that names,
 * links and error texts are those a Linux user knows. Names in Windows form are translated first;
 * failed calls give negated errno values that are turned into text. InputFile reads a descriptor
 * through a buffer. OutputFile goes from create through write and seek to commit: a regular file
 * grows under a temporary name until commit puts it in the target's place, while a stream gets its
 * bytes at once. A table of temporary names lets an abnormal exit delete what is unfinished.
 */
#include "host/os/files_win32.h"

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "host/os/linux_call_win32.h"
#include "host/os/text_win32.h"

namespace host {
namespace {

namespace lx = linux_call;

using WineGetDosFileName = WCHAR*(CDECL*)(const char*);
using WineGetUnixFileName = char*(CDECL*)(const WCHAR*);

// Looked up at run time because only Wine's kernel32 has these functions: on Windows the result is
// null, and linking to them would keep the program from loading.
template <typename Fn>
Fn kernelExport(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

constexpr size_t kAbnormalExitSlots = 8;
// Reads and writes go to the system in pieces of this size.
constexpr size_t kBufferBytes = size_t{1} << 20;
// The longest name a Linux file system takes for one file.
constexpr size_t kNameMax = 255;
// Symbolic links followed to an output's target, as the kernel does.
constexpr int kMostLinks = 40;
// Linux's values of F_DUPFD_CLOEXEC, W_OK and SEEK_SET.
constexpr long kFdDupCloseOnExec = 1030, kWritable = 2, kSeekSet = 0;
// Pointers into the strings of their owners, not copies. A null slot is free; the slots are atomic
// so that they can be claimed and emptied without a lock.
std::atomic<const char*> AbnormalExitFiles[kAbnormalExitSlots];

// Purely textual: "a/b.wav" gives "a", "b.wav" gives "." and "/b.wav" gives "/".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// At most `most` bytes of a UTF-8 name, not ending inside a character.
std::string cut(const std::string& text, size_t most) {
  if (text.size() <= most) return text;
  // Steps back while the first byte left out is a UTF-8 continuation byte (10xxxxxx). "aé" is
  // three bytes; cut to 2 it would split the é, so end falls to 1 and "a" remains.
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Returns a descriptor of 3 or above, or a negated errno. Descriptors are closed on exec, so child
// processes do not inherit them.
long openLinux(const std::string& path, long flags, long mode = 0) {
  long fd;
  do {
    fd = lx::call(lx::kOpen, reinterpret_cast<long>(path.c_str()), flags | lx::kOpenCloseOnExec | lx::kOpenLargeFile,
                  mode);
  } while (fd == -lx::kEintr);
  // With standard output or error closed, a new file could take its number,
  // and what the process writes there would land in the file.
  if (fd >= 0 && fd < 3) {
    // Asks for the lowest free number from 3 up. The low number is given back whether or not that
    // worked, and a failure is passed on as the result.
    const long moved = lx::call(lx::kFcntl64, fd, kFdDupCloseOnExec, 3);
    lx::call(lx::kClose, fd);
    return moved;
  }
  return fd;
}

void closeLinux(int fd) {
  if (fd >= 0) lx::call(lx::kClose, fd);
}

// Takes the offset in two 32-bit halves because long has 32 bits here: 5 GiB is high 1, low
// 0x40000000. Returns 0 or a negated errno; the new position in `at` is not needed.
long seekLinux(int fd, uint64_t offset) {
  uint64_t at = 0;
  return lx::call(lx::kLlseek, fd, static_cast<long>(offset >> 32), static_cast<long>(offset & 0xFFFFFFFFu),
                  reinterpret_cast<long>(&at), kSeekSet);
}

// All of the bytes, or the negated errno of the call that failed (a write
// that takes nothing is a full device).
long writeAll(int fd, const uint8_t* at, size_t left) {
  while (left > 0) {
    // Pieces of at most 1 GiB keep the count positive in a 32-bit long. The kernel may take less
    // than asked, so the loop goes on from what was written.
    const long n = lx::call(lx::kWrite, fd, reinterpret_cast<long>(at),
                            static_cast<long>(std::min<size_t>(left, 1u << 30)));
    if (n == -lx::kEintr) continue;
    if (n < 0) return n;
    if (n == 0) return -lx::kEnospc;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Where a name leads through symbolic links of its last part: the file an
// output replaces is the link's target, as for sox and cp.
std::string followLinks(std::string path) {
  for (int hop = 0; hop < kMostLinks; ++hop) {
    lx::Status status;
    // The false asks about the link itself rather than its target. A name that does not exist ends
    // the walk too, so a dangling link yields the place where its target would be.
    if (lx::stat(path, &status, false) != 0 || !status.link()) return path;
    char to[4096];
    const long n = lx::call(lx::kReadlink, reinterpret_cast<long>(path.c_str()), reinterpret_cast<long>(to),
                            sizeof to);
    if (n <= 0) return path;
    const std::string link(to, static_cast<size_t>(n));
    // A relative link counts from the directory that holds it: "out/a.wav" linking to "b.wav"
    // leads to "out/b.wav". An absolute link, or a path without a directory, is simply replaced.
    if (link[0] == '/' || path.find('/') == std::string::npos)
      path = link;
    else
      path = parentOf(path) + "/" + link;
  }
  return path;
}

}  // namespace

// True for "C:\x", "C:/x" and names starting with two backslashes. "C:x" does not count and is
// taken as a Linux name.
bool isWindowsForm(const std::string& name) {
  const bool drive = name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
                     (name[2] == '\\' || name[2] == '/');
  return drive || name.rfind("\\\\", 0) == 0;
}

// Gives "" when a Windows name cannot be translated; callers treat that as a file that does not
// exist.
std::string linuxName(const std::string& name) {
  if (!isWindowsForm(name)) return name;
  return unixPath(widen(name));
}

// Joins without tidying "." or "..". An empty path stays empty, and if the current directory
// cannot be read the relative path comes back unchanged.
std::string absoluteLinuxPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> here(4096);
  const long n = lx::call(lx::kGetcwd, reinterpret_cast<long>(here.data()), static_cast<long>(here.size()));
  if (n <= 0) return path;
  return std::string(here.data()) + "/" + path;
}

// The opposite way to linuxName, for handing a name to Windows functions. Wherever Wine's
// translation is not to be had, the name is passed on as it stands.
std::wstring systemPath(const std::string& name) {
  if (name.empty() || isWindowsForm(name) || !lx::underWine()) return widen(name);
  static const auto toDos = kernelExport<WineGetDosFileName>("wine_get_dos_file_name");
  if (!toDos) return widen(name);
  WCHAR* dos = toDos(absoluteLinuxPath(name).c_str());
  if (!dos) return widen(name);
  std::wstring result(dos);
  // Wine allocates the result on the process heap and leaves it to the caller to free, so it is
  // copied first. The same holds in unixPath.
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

// Checks a Linux path part by part for what Windows cannot name, and returns the first obstacle as
// text, or nothing if there is none. Empty parts, "." and ".." are passed over, so double slashes
// do no harm.
std::optional<std::string> withoutWindowsPath(const std::string& path) {
  for (size_t start = 0; start < path.size();) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty() || part == "." || part == "..") continue;
    for (const char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*<>?|\\", c))
        return "'" + part + "' holds a character Windows names cannot (" +
               (static_cast<unsigned char>(c) < 0x20 ? std::string("a control character") : std::string(1, c)) + ")";
    }
    if (part.back() == '.' || part.back() == ' ') return "'" + part + "' ends in a dot or a blank, which Windows drops";
    // Windows sees a device whatever follows the first dot and in any case: "nul.txt" has the stem
    // "NUL" and is reported, while "COM10" is not, as only four characters count as numbered.
    std::string stem = part.substr(0, part.find('.'));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool numbered = stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
                          stem[3] >= '1' && stem[3] <= '9';
    if (numbered || stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
      return "'" + part + "' is a device in Windows";
  }
  return std::nullopt;
}

// Words common Windows errors as Linux does, so that a message reads the same whichever side
// failed. Other codes get the system's own text with the number behind it.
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
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA: return "Broken pipe";
    case ERROR_INVALID_HANDLE: return "Bad file descriptor";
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
  // Without IGNORE_INSERTS a message holding %1 would look for arguments that are not passed. The
  // system allocates the text, hence the LocalFree.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = narrow(text);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return (message.empty() ? "error" : message) + " (error " + std::to_string(error) + ")";
}

// Device and inode together name a file whatever path leads to it, so two names can be compared.
// Links are followed; a missing file gives nothing.
std::optional<FileIdentity> identity(const std::string& name) {
  const std::string path = linuxName(name);
  lx::Status status;
  if (path.empty() || lx::stat(path, &status) != 0) return std::nullopt;
  return FileIdentity{status.device, status.inode};
}

bool makeDirectories(const std::string& name, std::string* error) {
  const std::string path = linuxName(name);
  auto fail = [&](long code) {
    *error = "cannot create directory " + name + ": " + lx::errorText(code);
    return false;
  };
  if (path.empty()) return fail(-lx::kEnoent);
  // Makes each parent in turn, starting after a leading slash: "/a/b/c" makes "/a", then "/a/b".
  // Results are ignored, since existing parents fail with EEXIST and a real obstacle makes the
  // last mkdir fail too.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    lx::call(lx::kMkdir, reinterpret_cast<long>(path.substr(0, at).c_str()), 0777);
  const long made = lx::call(lx::kMkdir, reinterpret_cast<long>(path.c_str()), 0777);
  if (made == 0) return true;
  lx::Status status;
  if (lx::stat(path, &status) == 0 && status.directory()) return true;
  // The name exists but the stat above showed no directory, so "File exists" would mislead.
  return fail(made == -lx::kEexist ? -lx::kEnotdir : made);
}

// Names come in the order the kernel gives them, unsorted. An empty directory gives an empty list,
// and only a failure gives none at all.
std::optional<std::vector<std::string>> directoryNames(const std::string& name, std::string* error) {
  const std::string path = linuxName(name);
  const long fd = path.empty() ? -lx::kEnoent : openLinux(path, lx::kOpenRead | lx::kOpenDirectory);
  if (fd < 0) {
    *error = "cannot read directory " + name + ": " + lx::errorText(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::vector<uint8_t> entries(1 << 16);
  for (;;) {
    const long n = lx::call(lx::kGetdents64, fd, reinterpret_cast<long>(entries.data()),
                            static_cast<long>(entries.size()));
    if (n == -lx::kEintr) continue;
    if (n < 0) {
      closeLinux(static_cast<int>(fd));
      *error = "cannot read directory " + name + ": " + lx::errorText(n);
      return std::nullopt;
    }
    if (n == 0) break;
    // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
    for (long at = 0; at < n;) {
      uint16_t length = 0;
      std::memcpy(&length, entries.data() + at + 16, sizeof length);
      const std::string entry(reinterpret_cast<const char*>(entries.data() + at + 19));
      if (entry != "." && entry != "..") names.push_back(entry);
      // Records vary in size, padding included, so only the stored length leads to the next one.
      at += length;
    }
  }
  closeLinux(static_cast<int>(fd));
  return names;
}

bool removeFile(const std::string& name, std::string* error) {
  const std::string path = linuxName(name);
  const long r = path.empty() ? -lx::kEnoent : lx::call(lx::kUnlink, reinterpret_cast<long>(path.c_str()));
  if (r == 0) return true;
  *error = "cannot remove " + name + ": " + lx::errorText(r);
  return false;
}

// Standard input is not owned and stays open for whoever reads on.
InputFile::~InputFile() {
  if (owned_) closeLinux(fd_);
}

bool InputFile::open(const std::string& name, std::string* error) {
  // read compares against this size to choose direct reads, so it has to be set before the first
  // one.
  buffer_.resize(kBufferBytes);
  lx::Status status;
  if (name == "-") {
    const long r = lx::fstat(0, &status);
    if (r != 0) {
      *error = "cannot open standard input: " + lx::errorText(r);
      return false;
    }
    if (status.directory()) {
      // Wine opens the current directory when it starts, and with standard
      // input closed that is the number it gets.
      lx::Status here;
      const bool closed = lx::stat(".", &here) == 0 && here.device == status.device && here.inode == status.inode;
      *error = std::string("cannot open standard input: ") + (closed ? "Bad file descriptor" : "Is a directory");
      return false;
    }
    // Read from where it stands: what came before may be another reader's.
    fd_ = 0;
    // Even when a regular file is redirected in, since offsets would count from the file's start
    // rather than from where reading began.
    seekable_ = false;
    return true;
  }
  const std::string linux = linuxName(name);
  const long fd = linux.empty() ? -lx::kEnoent : openLinux(linux, lx::kOpenRead | lx::kOpenNoTty);
  if (fd < 0) {
    *error = "cannot open " + name + ": " + lx::errorText(fd);
    return false;
  }
  fd_ = static_cast<int>(fd);
  // Set before the checks below, so that the destructor closes the descriptor when they fail.
  owned_ = true;
  if (const long r = lx::fstat(fd_, &status); r != 0 || status.directory()) {
    *error = "cannot open " + name + ": " + (r != 0 ? lx::errorText(r) : std::string("Is a directory"));
    return false;
  }
  seekable_ = status.regular();
  path_ = systemPath(linux);
  return true;
}

// Only regular files have one: for a pipe, a terminal or a file not yet open there is nothing an
// output could overwrite.
std::optional<FileIdentity> InputFile::identity() const {
  lx::Status status;
  if (fd_ < 0 || lx::fstat(fd_, &status) != 0 || !status.regular()) return std::nullopt;
  return FileIdentity{status.device, status.inode};
}

// Goes on until n bytes are there or the input ends, as a pipe may give less per call. Fewer than
// n means the end or an error after some bytes; -1 means an error before the first. position_
// counts the bytes handed out, not those buffered.
int64_t InputFile::read(uint8_t* buffer, size_t n) {
  size_t given = 0;
  while (given < n) {
    // The buffer is used up before anything new is read, which keeps direct reads in order with
    // buffered ones.
    if (bufferAt_ == bufferEnd_) {
      // Large reads go straight to the caller; small ones through the buffer.
      const bool direct = n - given >= buffer_.size();
      uint8_t* into = direct ? buffer + given : buffer_.data();
      const size_t want = direct ? std::min<size_t>(n - given, 1u << 30) : buffer_.size();
      long got;
      do {
        got = lx::call(lx::kRead, fd_, reinterpret_cast<long>(into), static_cast<long>(want));
      } while (got == -lx::kEintr);
      if (got < 0) {
        error_ = lx::errorText(got);
        // Bytes already copied are not lost: they are returned now, and error_ holds the reason.
        return given > 0 ? static_cast<int64_t>(given) : -1;
      }
      if (got == 0) break;
      if (direct) {
        given += static_cast<size_t>(got);
        position_ += static_cast<size_t>(got);
        continue;
      }
      bufferAt_ = 0;
      bufferEnd_ = static_cast<size_t>(got);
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
  if (const long r = seekLinux(fd_, offset); r != 0) {
    error_ = lx::errorText(r);
    return false;
  }
  // What is buffered belongs to the old place and must not be handed out after the move.
  bufferAt_ = bufferEnd_ = 0;
  position_ = offset;
  return true;
}

// Nothing for a stream, whose length cannot be known beforehand.
std::optional<uint64_t> InputFile::size() const {
  lx::Status status;
  if (!seekable_ || lx::fstat(fd_, &status) != 0) return std::nullopt;
  return static_cast<uint64_t>(status.size);
}

// An output that was never committed leaves no trace; after a commit there is nothing left to
// discard.
OutputFile::~OutputFile() { discard(); }

bool OutputFile::openStandardOutput(const std::string& name, std::string* error) {
  name_ = name;
  // Standard output is this file's alone from now on: the file keeps its
  // own handle to it, and what anything else in the process writes there
  // (a plug-in's printf) goes to standard error instead.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE mine = INVALID_HANDLE_VALUE;
  if (out == INVALID_HANDLE_VALUE || out == nullptr) {
    *error = "cannot write " + name_ + ": Bad file descriptor";
    return false;
  }
  if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    *error = "cannot write " + name_ + ": " + reason(GetLastError());
    return false;
  }
  // Text still held by the C runtime has to reach the real standard output before descriptor 1 is
  // turned to standard error. The runtime's descriptor and the Windows handle are separate, so
  // both are redirected.
  std::fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  standardOutput_ = mine;
  stream_ = toStandardOutput_ = true;
  return true;
}

// Ends in one of three states: standard output, a FIFO or device opened as a stream, or a
// temporary file whose target is untouched until commit. Everything that can be refused is checked
// here, before time goes into producing the output.
bool OutputFile::create(const std::string& name, std::string* error) {
  buffer_.reserve(kBufferBytes);
  if (name == "-") return openStandardOutput("standard output", error);
  name_ = name;
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + name + ": " + why;
    return false;
  };
  const std::string linux = linuxName(name);
  if (linux.empty()) return fail("No such file or directory");
  lx::Status status;
  long r = lx::stat(linux, &status);
  if (r == 0 && !status.directory() && !status.regular()) {
    // /dev/stdout, or the pipe standard output is, by any name.
    lx::Status out;
    if (lx::fstat(1, &out) == 0 && out.device == status.device && out.inode == status.inode)
      return openStandardOutput(name, error);
    // A FIFO or a device takes the output as a stream, as standard output
    // does; there is nothing beside it to write first. (Opened by the name
    // given: /dev/fd/N is a link only the kernel can follow.)
    const long fd = openLinux(linux, lx::kOpenWrite | lx::kOpenNoTty);
    if (fd < 0) return fail(lx::errorText(fd));
    target_ = linux;
    fd_ = static_cast<int>(fd);
    stream_ = true;
    return true;
  }
  // For a dangling link r still holds ENOENT, so the output is created where the link points.
  // Otherwise the status is read again for the target itself.
  target_ = followLinks(linux);
  if (r == 0) r = lx::stat(target_, &status);
  if (r == 0) {
    if (status.directory()) return fail("Is a directory");
    // Replacing a read-only file would take away what its owner protected.
    if ((status.mode & 0222) == 0) return fail("Permission denied");
    if (const long w = lx::call(lx::kAccess, reinterpret_cast<long>(target_.c_str()), kWritable); w != 0)
      return fail(lx::errorText(w));
    existing_ = FileIdentity{status.device, status.inode};
    links_ = status.links;
  } else if (r != -lx::kEnoent) {
    return fail(lx::errorText(r));
  } else if (!target_.empty() && target_.back() == '/') {
    return fail("Is a directory");
  }
  const std::string directory = parentOf(target_);
  lx::Status folder;
  if (const long r = lx::stat(directory, &folder); r != 0) return fail(lx::errorText(r));
  if (!folder.directory()) return fail("Not a directory");

  LARGE_INTEGER seed;
  QueryPerformanceCounter(&seed);
  // The process ID makes two processes that start at the same moment unlikely to try the same
  // names. A clash costs only another attempt, as the file is opened exclusively.
  uint32_t state = static_cast<uint32_t>(seed.QuadPart) ^ (GetCurrentProcessId() << 16);
  // ".NAME.XXXXXXXX.part", with NAME cut where the whole would be too long.
  std::string stem = (directory == "/" ? std::string() : directory) + "/." +
                     cut(baseOf(target_), kNameMax - std::strlen("..XXXXXXXX.part")) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    state = state * 1664525u + 1013904223u;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(state));
    const std::string candidate = stem + tag + ".part";
    // Exclusive creation never opens a file or link that is already there. The file lies beside
    // its target because a rename works only within one file system.
    const long fd = openLinux(candidate, lx::kOpenWrite | lx::kOpenCreate | lx::kOpenExclusive | lx::kOpenNoFollow,
                              0666);
    if (fd == -lx::kEexist) continue;
    // A file that may be written in a directory that takes no new file is
    // rewritten in place at the end, as cp would write it; until then the
    // output waits in the temporary directory.
    if ((fd == -lx::kEacces || fd == -lx::kEperm) && existing_ && !inPlace_) {
      wchar_t folder[MAX_PATH];
      const std::string temp = GetTempPathW(MAX_PATH, folder) ? unixPath(folder) : std::string();
      if (!temp.empty()) {
        stem = temp + (temp.back() == '/' ? "" : "/") + ".dsphost-output.";
        inPlace_ = true;
        // The loop's increment makes this 0, giving the new directory all hundred attempts.
        // inPlace_ is set by now, so the switch happens once at most.
        attempt = -1;
        continue;
      }
    }
    if (fd < 0) return fail(lx::errorText(fd));
    fd_ = static_cast<int>(fd);
    temporary_ = candidate;
    removeAtAbnormalExit(temporary_);
    if (existing_) {
      // The replacement is the file its owner had: owner, group and mode
      // (the set-ID bits only where the owner could be kept).
      const bool owned = lx::call(lx::kFchown32, fd_, status.owner, status.group) == 0;
      lx::call(lx::kFchmod, fd_, status.mode & (owned ? 07777 : 0777));
    }
    return true;
  }
  return fail("no free name for a temporary file beside it");
}

// Lets a caller see whether the output would replace a file it is reading. Empty for a new file or
// a stream.
std::optional<FileIdentity> OutputFile::targetIdentity() const { return existing_; }

// Writes everything or fails with error_ set. Standard output has a Windows handle and goes
// through WriteFile; every other output has a Linux descriptor.
bool OutputFile::put(const uint8_t* at, size_t left) {
  if (standardOutput_ != INVALID_HANDLE_VALUE) {
    while (left > 0) {
      DWORD written = 0;
      if (!WriteFile(standardOutput_, at, static_cast<DWORD>(std::min<size_t>(left, 1u << 30)), &written, nullptr) ||
          written == 0) {
        const DWORD code = GetLastError();
        // A write that takes nothing without giving an error counts as a full device, as in
        // writeAll.
        error_ = reason(code == ERROR_SUCCESS ? ERROR_DISK_FULL : code);
        return false;
      }
      at += written;
      left -= written;
    }
    return true;
  }
  const long r = writeAll(fd_, at, left);
  if (r == 0) return true;
  error_ = lx::errorText(r);
  return false;
}

bool OutputFile::flush() {
  if (buffer_.empty()) return true;
  const bool written = put(buffer_.data(), buffer_.size());
  // Emptied after a failure too, so a later flush does not write the same bytes twice.
  buffer_.clear();
  return written;
}

bool OutputFile::flush(std::string* error) {
  if (flush()) return true;
  *error = "cannot write " + name_ + ": " + error_;
  return false;
}

bool OutputFile::write(const uint8_t* bytes, size_t n) {
  // A stream's reader (a player, a pipe) gets each piece as it comes.
  if (stream_) return put(bytes, n);
  // Earlier bytes go out first so that the order holds. With 1,000,000 bytes buffered, another
  // 100,000 would pass 1,048,576 and cause a flush.
  if (buffer_.size() + n > kBufferBytes && !flush()) return false;
  // A piece as large as the buffer is written at once instead of waiting there.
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
  // Buffered bytes belong to the old position, so they must be written before it moves.
  if (!flush()) return false;
  if (const long r = seekLinux(fd_, offset); r != 0) {
    error_ = lx::errorText(r);
    return false;
  }
  return true;
}

// A file with other hard links keeps them, as when cp or sox write it: the
// finished output is copied over it, and only then removed. Should that
// copy fail, the complete output stays where it was written.
bool OutputFile::replaceInPlace(std::string* why) {
  const long in = openLinux(temporary_, lx::kOpenRead);
  // The target is opened without truncating, so a failure to open leaves it as it was. The first
  // error is carried along in out and r.
  const long out = in < 0 ? in : openLinux(target_, lx::kOpenWrite | lx::kOpenNoTty);
  long r = out < 0 ? out : 0;
  uint64_t length = 0;
  std::vector<uint8_t> piece(kBufferBytes);
  while (r == 0) {
    const long n = lx::call(lx::kRead, in, reinterpret_cast<long>(piece.data()), static_cast<long>(piece.size()));
    if (n == -lx::kEintr) continue;
    if (n <= 0) {
      r = n;
      break;
    }
    r = writeAll(static_cast<int>(out), piece.data(), static_cast<size_t>(n));
    length += static_cast<uint64_t>(n);
  }
  // Cuts off the old file's tail where the new output is shorter. The length goes in two halves,
  // low first, as 32-bit x86 expects.
  if (r == 0)
    r = lx::call(lx::kFtruncate64, out, static_cast<long>(length & 0xFFFFFFFFu), static_cast<long>(length >> 32));
  // Closing can bring up a write error that was held back, so success is not claimed before it. An
  // earlier error in r is kept.
  if (out >= 0 && lx::call(lx::kClose, out) != 0 && r == 0) r = -lx::kEnospc;
  if (in >= 0) closeLinux(static_cast<int>(in));
  if (r != 0) {
    *why = lx::errorText(r) + (out >= 0 ? "; it is partly rewritten, and the whole output is in " + temporary_ : "");
    return false;
  }
  lx::call(lx::kUnlink, reinterpret_cast<long>(temporary_.c_str()));
  return true;
}

// Makes the output final; until then the target keeps its old content. On failure the temporary
// file is removed, except when an in-place copy broke off and it holds the only whole output.
bool OutputFile::commit(std::string* error) {
  if (fd_ < 0 && standardOutput_ == INVALID_HANDLE_VALUE) return false;
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + name_ + ": " + why;
    discard();
    return false;
  };
  if (!flush()) return fail(error_);
  if (stream_) {
    // The reader sees the end now, not when the process ends.
    if (standardOutput_ != INVALID_HANDLE_VALUE) CloseHandle(standardOutput_);
    standardOutput_ = INVALID_HANDLE_VALUE;
    closeLinux(fd_);
    fd_ = -1;
    return true;
  }
  const long closed = lx::call(lx::kClose, fd_);
  // Cleared before the result is looked at, so that discard does not close the same number again.
  fd_ = -1;
  if (closed != 0) return fail(lx::errorText(closed));
  // A rename would give the name a new inode and part it from its other hard links; with inPlace_
  // the directory takes no new file either.
  if (links_ > 1 || inPlace_) {
    std::string why;
    if (!replaceInPlace(&why)) {
      *error = "cannot write " + name_ + ": " + why;
      // The message names the temporary file only when the target may be partly rewritten.
      // Clearing temporary_ then keeps discard from deleting that copy.
      if (why.find(temporary_) != std::string::npos) {
        keepAtAbnormalExit(temporary_);
        temporary_.clear();
      }
      discard();
      return false;
    }
  } else if (const long r = lx::call(lx::kRename, reinterpret_cast<long>(temporary_.c_str()),
                                     reinterpret_cast<long>(target_.c_str()));
             r != 0) {
    return fail(lx::errorText(r));
  }
  // After the rename, so there is no moment when an abnormal exit would leave the file behind;
  // unlinking a name already gone does nothing. It must precede clear, since slots are found by
  // the string's pointer.
  keepAtAbnormalExit(temporary_);
  temporary_.clear();
  return true;
}

// May be called repeatedly and in any state: each handle and name is reset once dealt with.
void OutputFile::discard() {
  buffer_.clear();
  if (standardOutput_ != INVALID_HANDLE_VALUE) CloseHandle(standardOutput_);
  standardOutput_ = INVALID_HANDLE_VALUE;
  closeLinux(fd_);
  fd_ = -1;
  if (temporary_.empty()) return;
  lx::call(lx::kUnlink, reinterpret_cast<long>(temporary_.c_str()));
  keepAtAbnormalExit(temporary_);
  temporary_.clear();
}

// The string must stay alive and unchanged until keepAtAbnormalExit is called for it, as the slot
// holds only its pointer. When all eight slots are taken, the file is not registered.
void removeAtAbnormalExit(const std::string& path) {
  for (auto& slot : AbnormalExitFiles) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path.c_str())) return;
  }
}

// Compares pointers, not text, so it needs the very string that was registered; an equal copy
// would match no slot.
void keepAtAbnormalExit(const std::string& path) {
  for (auto& slot : AbnormalExitFiles) {
    const char* mine = path.c_str();
    slot.compare_exchange_strong(mine, nullptr);
  }
}

void removeAbnormalExitFiles() {
  for (auto& slot : AbnormalExitFiles) {
    // The exchange empties the slot as it takes the path, so each file is removed once even if two
    // threads get here.
    if (const char* path = slot.exchange(nullptr)) lx::call(lx::kUnlink, reinterpret_cast<long>(path));
  }
}

}  // namespace host
