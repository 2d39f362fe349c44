#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "host/run/capture_report.h"
#include "host/plugin/dsp_host_win32.h"

namespace host {
namespace {

using WineGetUnixFileName = char*(CDECL*)(const WCHAR*);

std::set<std::string> captureNames() {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((std::string(kCaptureDirectory) + "\\WAaudio*.wav").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// The capture number in "WAaudio<N>.wav", for ordering several new files.
uint64_t captureNumber(const std::string& name) { return std::strtoull(name.c_str() + 7, nullptr, 10); }

}  // namespace

std::string unixPath(const std::string& dosPath) {
  static const auto toUnix = reinterpret_cast<WineGetUnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return "";
  WCHAR wide[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, dosPath.c_str(), -1, wide, MAX_PATH) == 0) return "";
  char* path = toUnix(wide);
  if (!path) return "";
  std::string result(path);
  HeapFree(GetProcessHeap(), 0, path);
  // Wine answers through the prefix's drive link (dosdevices/c:); the
  // directory a user browses to is drive_c, which the link points at in
  // every ordinary prefix.
  const size_t link = result.find("/dosdevices/c:/");
  if (link != std::string::npos) {
    const std::string direct = result.substr(0, link) + "/drive_c/" + result.substr(link + 15);
    if (GetFileAttributesA(windowsPath(direct).c_str()) != INVALID_FILE_ATTRIBUTES) return direct;
  }
  return result;
}

CaptureWatch::CaptureWatch() : before_(captureNames()) {}

bool CaptureWatch::report(const wav::Audio& played, std::string* error) const {
  std::string fresh;
  for (const std::string& name : captureNames()) {
    if (before_.count(name) == 0 && (fresh.empty() || captureNumber(name) < captureNumber(fresh))) fresh = name;
  }
  if (fresh.empty()) {
    *error = std::string("no capture appeared in ") + kCaptureDirectory;
    return false;
  }
  const std::string path = std::string(kCaptureDirectory) + "\\" + fresh;
  const std::string onLinux = unixPath(path);
  std::printf("capture: %s\n", path.c_str());
  std::printf("capture on Linux: %s\n", onLinux.empty() ? "(not under Wine)" : onLinux.c_str());
  std::fflush(stdout);

  wav::Audio captured;
  std::string why;
  if (!wav::readFile(path, &captured, &why)) {
    *error = "capture " + path + " cannot be read: " + why;
    return false;
  }
  if (!(captured.format == played.format)) {
    *error = "capture " + path + " says " + std::to_string(captured.format.channels) + " ch, " +
             std::to_string(captured.format.rate) + " Hz, " + std::to_string(captured.format.bits) +
             " bits; played was " + std::to_string(played.format.channels) + " ch, " +
             std::to_string(played.format.rate) + " Hz, " + std::to_string(played.format.bits) + " bits";
    return false;
  }
  if (captured.data != played.data) {
    size_t at = 0;
    while (at < captured.data.size() && at < played.data.size() && captured.data[at] == played.data[at]) ++at;
    *error = "capture " + path + " differs from what was played: " + std::to_string(captured.data.size()) +
             " bytes captured, " + std::to_string(played.data.size()) + " played, first difference at byte " +
             std::to_string(at);
    return false;
  }
  std::printf("capture data: %zu bytes, equal to what was played\n", captured.data.size());
  return true;
}

}  // namespace host
