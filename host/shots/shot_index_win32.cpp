#include "host/shots/shot_index_win32.h"

#include <utility>

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"
#include "host/shots/png_codec.h"
#include "host/shots/window_shot_win32.h"

namespace shots {
namespace {

constexpr int kMessageBoxTextId = 0xFFFF;
constexpr char kIndexName[] = "shots.json";

// Texts are read without a message, as the window manager keeps them: the
// window's thread may be busy, or waiting for the caller.
std::string textOf(HWND window) {
  WCHAR text[1024];
  const int n = InternalGetWindowText(window, text, 1024);
  return host::narrow(std::wstring(text, n > 0 ? static_cast<size_t>(n) : 0));
}

std::string classOf(HWND window) {
  WCHAR name[256];
  const int n = GetClassNameW(window, name, 256);
  return host::narrow(std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0));
}

std::uint32_t handleValue(HWND window) { return static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(window)); }

BOOL CALLBACK collectControl(HWND child, LPARAM controls) {
  if (IsWindowVisible(child)) {
    reinterpret_cast<std::vector<ControlText>*>(controls)->push_back(
        ControlText{GetDlgCtrlID(child), classOf(child), textOf(child)});
  }
  return TRUE;
}

// What names the picture when the window has no title (a box's caption is
// often empty): the box's message, else the first control that says
// anything.
std::string nameFor(const ShotRecord& shot) {
  if (!shot.title.empty()) return shot.title;
  for (const ControlText& c : shot.controls) {
    if (c.id == kMessageBoxTextId && !c.text.empty()) return c.text;
  }
  for (const ControlText& c : shot.controls) {
    if (!c.text.empty()) return c.text;
  }
  return {};
}

}  // namespace

ShotKind shotKindOf(HWND window) {
  if (classOf(window) != "#32770") return ShotKind::kWindow;
  return GetDlgItem(window, kMessageBoxTextId) ? ShotKind::kBox : ShotKind::kDialog;
}

ShotIndex::ShotIndex(std::string directory, Clock::time_point runStart)
    : directory_(std::move(directory)), start_(runStart) {}

std::string ShotIndex::pathOf(const std::string& file) const {
  if (directory_.empty()) return file;
  const bool windows = host::isWindowsForm(directory_);
  const char last = directory_.back();
  if (last == '/' || (windows && last == '\\')) return directory_ + file;
  return directory_ + (windows ? "\\" : "/") + file;
}

bool ShotIndex::open(std::string* error) {
  std::string why;
  if (!host::makeDirectories(directory_, &why)) {
    if (error) *error = why;
    return false;
  }
  // One run's pictures to a directory: an earlier run's shots there are
  // replaced, and anything else in it is the user's, so it is refused. (A
  // child adds to the directory its parent has opened.)
  if (writesIndex_ && lastSeq_ == 0) {
    const auto names = host::directoryNames(directory_, &why);
    if (!names) {
      if (error) *error = why;
      return false;
    }
    for (const std::string& name : *names) {
      if (isShotsFileName(name)) continue;
      if (error)
        *error = "cannot write pictures into " + directory_ + ": it holds " + name +
                 ", which is no picture of an earlier run (give an empty or a new directory)";
      return false;
    }
    for (const std::string& name : *names) {
      if (!host::removeFile(pathOf(name), &why)) {
        if (error) *error = why;
        return false;
      }
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  return writeIndex(error);
}

void ShotIndex::continueAfter(unsigned lastSeq, bool writesIndex) {
  std::lock_guard<std::mutex> hold(lock_);
  lastSeq_ = lastSeq;
  writesIndex_ = writesIndex;
}

bool ShotIndex::adopt(unsigned seq, std::string recordText, std::string* error) {
  std::lock_guard<std::mutex> hold(lock_);
  if (seq > lastSeq_) lastSeq_ = seq;
  texts_.push_back(std::move(recordText));
  return writeIndex(error);
}

unsigned ShotIndex::lastSeq() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lastSeq_;
}

size_t ShotIndex::count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return texts_.size();
}

std::optional<ShotRecord> ShotIndex::shoot(HWND window, int module, ShotKind kind, std::string* error) {
  // The picture is taken before the lock: it may wait for the window's
  // painting, and other threads' shots need not wait for that.
  Image image;
  if (!captureWindow(window, &image, error)) return std::nullopt;
  ShotRecord shot;
  shot.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  shot.module = module;
  shot.kind = kind;
  shot.title = textOf(window);
  shot.windowClass = classOf(window);
  shot.window = handleValue(window);
  const HWND owner = GetWindow(window, GW_OWNER);
  shot.owner = handleValue(owner);
  if (owner) shot.ownerTitle = textOf(owner);
  shot.thread = GetWindowThreadProcessId(window, nullptr);
  shot.width = image.width;
  shot.height = image.height;
  EnumChildWindows(window, collectControl, reinterpret_cast<LPARAM>(&shot.controls));
  const auto png = encodePng(image);
  if (png.empty()) {
    if (error) *error = "cannot encode the picture";
    return std::nullopt;
  }

  std::lock_guard<std::mutex> hold(lock_);
  shot.seq = lastSeq_ + 1;
  shot.file = shotFileName(shot.seq, module, kind, nameFor(shot));
  if (!writeFileBytes(pathOf(shot.file), png, error)) return std::nullopt;
  lastSeq_ = shot.seq;
  records_.push_back(shot);
  texts_.push_back(recordJson(shot));
  if (!writeIndex(error)) return std::nullopt;
  return shot;
}

std::vector<ShotRecord> ShotIndex::records() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_;
}

// A reader never sees half an index: it is written beside and renamed over.
bool ShotIndex::writeIndex(std::string* error) const {
  if (!writesIndex_) return true;
  const std::string text = indexJsonOfTexts(texts_);
  return writeFileBytes(pathOf(kIndexName), std::vector<std::uint8_t>(text.begin(), text.end()), error);
}

}  // namespace shots
