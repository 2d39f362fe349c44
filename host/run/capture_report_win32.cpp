#include <windows.h>

#include <cstring>

#include "host/audio/wav_reader.h"
#include "host/os/console_win32.h"
#include "host/os/files_win32.h"
#include "host/os/text_win32.h"
#include "host/run/capture_report.h"

namespace host {
namespace {

constexpr wchar_t kCaptureDirectory[] = L"C:\\WAcapture\\";
constexpr wchar_t kCapturePrefix[] = L"WAaudio";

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
    if (identity(direct) == identity(narrow(path))) return direct;
  }
  return result;
}

}  // namespace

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
  // Nothing played: the capture is the bare header, whose format is that of
  // the last block the library was ever given (none: all zero).
  if (played.hash.bytes() == 0 && file.size() == uint64_t{44}) {
    console::out("capture data: 0 bytes, equal to what was played");
    return true;
  }
  // A capture of 4 GiB or more says 0xFFFFFFFF for its sizes: read to the end.
  audio::WavReader reader;
  if (!reader.open(file)) {
    *error = "capture " + name + ": " + reader.error();
    return false;
  }
  const audio::Format& format = reader.format();
  const audio::Format& given = played.format;
  if (!(format == given)) {
    *error = "capture " + name + " says " + std::to_string(format.channels) + " ch, " + std::to_string(format.rate) +
             " Hz, " + std::to_string(format.bits) + " bits; played was " + std::to_string(given.channels) + " ch, " +
             std::to_string(given.rate) + " Hz, " + std::to_string(given.bits) + " bits";
    return false;
  }
  audio::ContentHash hash;
  std::vector<uint8_t> buffer(size_t{1} << 16);
  const int64_t chunkFrames = static_cast<int64_t>(buffer.size()) / format.blockAlign();
  for (;;) {
    const int64_t n = reader.read(buffer.data(), chunkFrames);
    if (n < 0) {
      *error = "cannot read capture " + name + ": " + reader.error();
      return false;
    }
    if (n == 0) break;
    hash.add(buffer.data(), static_cast<size_t>(n * format.blockAlign()));
  }
  const uint64_t bytes = hash.bytes();
  if (bytes != played.hash.bytes() || hash.value() != played.hash.value()) {
    *error = "capture " + name + " differs from what was played: " + std::to_string(bytes) + " bytes captured, " +
             std::to_string(played.hash.bytes()) + " played";
    return false;
  }
  console::out("capture data: " + std::to_string(bytes) + " bytes, equal to what was played");
  return true;
}

}  // namespace host
