#include <windows.h>

#include <cstring>

#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/text_win32.h"
#include "host/run/capture_report.h"

namespace host {
namespace {

constexpr wchar_t kCaptureDirectory[] = L"C:\\WAcapture\\";
constexpr wchar_t kCapturePrefix[] = L"WAaudio";

uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::wstring lower(std::wstring s) {
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// Under Wine the Unix path comes through the prefix's drive link
// (dosdevices/c:); the directory a user browses to is drive_c, which the
// link points at in every ordinary prefix.
std::string browsablePath(const std::wstring& path) {
  std::string result = unixPath(path);
  const size_t link = result.find("/dosdevices/c:/");
  if (link != std::string::npos) {
    const std::string direct = result.substr(0, link) + "/drive_c/" + result.substr(link + 15);
    if (identity(systemPath(direct)) == identity(path)) return direct;
  }
  return result;
}

}  // namespace

uint64_t hashBytes(uint64_t hash, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

std::optional<std::wstring> findCapture(const std::vector<std::wstring>& written) {
  const std::wstring directory = lower(kCaptureDirectory);
  for (const std::wstring& file : written) {
    const std::wstring name = lower(file);
    if (name.rfind(directory, 0) != 0) continue;
    const std::wstring base = name.substr(directory.size());
    if (base.rfind(lower(kCapturePrefix), 0) == 0 && base.size() > 11 && base.compare(base.size() - 4, 4, L".wav") == 0)
      return file;
  }
  return std::nullopt;
}

bool reportCapture(const std::wstring& capture, const PlayedAudio& played, std::string* error) {
  const std::string name = narrow(capture);
  console::out("capture: " + name);
  const std::string onLinux = browsablePath(capture);
  console::out("capture on Linux: " + (onLinux.empty() ? std::string("(not under Wine)") : onLinux));

  InputFile file;
  std::string why;
  if (!file.open(name, &why)) {
    *error = "capture " + why;
    return false;
  }
  uint8_t header[44];
  if (file.read(header, sizeof header, &why) != static_cast<int64_t>(sizeof header) ||
      std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0 ||
      std::memcmp(header + 36, "data", 4) != 0) {
    *error = "capture " + name + " has no complete WAV header";
    return false;
  }
  const wav::Format format{u16(header + 22), static_cast<int32_t>(u32(header + 24)), u16(header + 34)};
  if (!(format == played.format)) {
    *error = "capture " + name + " says " + std::to_string(format.channels) + " ch, " + std::to_string(format.rate) +
             " Hz, " + std::to_string(format.bits) + " bits; played was " + std::to_string(played.format.channels) +
             " ch, " + std::to_string(played.format.rate) + " Hz, " + std::to_string(played.format.bits) + " bits";
    return false;
  }
  uint64_t bytes = 0, hash = kHashStart;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const int64_t n = file.read(buffer.data(), static_cast<int64_t>(buffer.size()), &why);
    if (n < 0) {
      *error = "cannot read capture " + name + ": " + why;
      return false;
    }
    if (n == 0) break;
    hash = hashBytes(hash, buffer.data(), static_cast<size_t>(n));
    bytes += static_cast<uint64_t>(n);
  }
  if (bytes != played.bytes || hash != played.hash) {
    *error = "capture " + name + " differs from what was played: " + std::to_string(bytes) + " bytes captured, " +
             std::to_string(played.bytes) + " played";
    return false;
  }
  console::out("capture data: " + std::to_string(bytes) + " bytes, equal to what was played");
  return true;
}

}  // namespace host
