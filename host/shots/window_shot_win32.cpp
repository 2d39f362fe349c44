#include "host/shots/window_shot_win32.h"

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"

namespace shots {
namespace {

constexpr DWORD kPaintWaitMs = 500;

BOOL CALLBACK findPendingChild(HWND child, LPARAM pending) {
  if (IsWindowVisible(child) && GetUpdateRect(child, nullptr, FALSE)) {
    *reinterpret_cast<bool*>(pending) = true;
    return FALSE;
  }
  return TRUE;
}

bool paintPending(HWND window) {
  if (GetUpdateRect(window, nullptr, FALSE)) return true;
  bool pending = false;
  EnumChildWindows(window, findPendingChild, reinterpret_cast<LPARAM>(&pending));
  return pending;
}

// A window's own thread paints what is due at once. Another thread's
// window is waited for while painting is due, and is sent no more than a
// message that does nothing, with a time limit: its thread may be the one
// that waits for us.
void waitForPainting(HWND window) {
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    return;
  }
  const ULONGLONG end = GetTickCount64() + kPaintWaitMs;
  bool wasDue = false;
  for (ULONGLONG now; (now = GetTickCount64()) < end;) {
    if (paintPending(window)) {
      wasDue = true;
      Sleep(5);
      continue;
    }
    if (!wasDue) return;
    // Nothing is due any more, but the thread may still be drawing what it
    // took up last (a control validates first and draws after). It
    // handles a sent message only once it is done with that one.
    DWORD_PTR ignored;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, static_cast<UINT>(end - now), &ignored);
    if (!paintPending(window)) return;
  }
}

class MemoryBitmap {
 public:
  MemoryBitmap(int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (dc_ && bitmap_) old_ = SelectObject(dc_, bitmap_);
  }
  ~MemoryBitmap() {
    if (old_) SelectObject(dc_, old_);
    if (bitmap_) DeleteObject(bitmap_);
    if (dc_) DeleteDC(dc_);
  }
  MemoryBitmap(const MemoryBitmap&) = delete;
  MemoryBitmap& operator=(const MemoryBitmap&) = delete;

  bool ok() const { return old_ != nullptr && bits_ != nullptr; }
  HDC dc() const { return dc_; }
  const std::uint8_t* bgrx() const { return static_cast<const std::uint8_t*>(bits_); }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
};

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

}  // namespace

bool captureWindow(HWND window, Image* image, std::string* error) {
  if (!IsWindow(window)) return fail(error, "no such window");
  if (!IsWindowVisible(window)) return fail(error, "the window is not shown");
  waitForPainting(window);
  RECT frame;
  if (!GetWindowRect(window, &frame))
    return fail(error, "cannot read the window's size: " + host::reason(GetLastError()));
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  if (width <= 0 || height <= 0) return fail(error, "the window has no area");

  MemoryBitmap bitmap(width, height);
  if (!bitmap.ok())
    return fail(error, "cannot make a bitmap of " + std::to_string(width) + "x" + std::to_string(height));
  // Under Wine every top-level window paints into a surface of its own, and
  // its window DC reads that surface: the pixels are the window's even
  // where another window lies on top of it. (PrintWindow and WM_PRINT
  // paint neither the frame nor the child controls there.)
  HDC source = GetWindowDC(window);
  if (!source) return fail(error, "cannot read the window's pixels");
  const BOOL copied = BitBlt(bitmap.dc(), 0, 0, width, height, source, 0, 0, SRCCOPY);
  ReleaseDC(window, source);
  if (!copied) return fail(error, "cannot read the window's pixels: " + host::reason(GetLastError()));
  GdiFlush();

  image->width = width;
  image->height = height;
  image->rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  const std::uint8_t* from = bitmap.bgrx();
  for (size_t i = 0, count = static_cast<size_t>(width) * static_cast<size_t>(height); i < count; ++i) {
    image->rgb[i * 3] = from[i * 4 + 2];
    image->rgb[i * 3 + 1] = from[i * 4 + 1];
    image->rgb[i * 3 + 2] = from[i * 4];
  }
  return true;
}

bool writeFileBytes(const std::string& name, const std::vector<std::uint8_t>& bytes, std::string* error) {
  host::OutputFile file;
  if (!file.create(name, error)) return false;
  if (!file.write(bytes.data(), bytes.size())) {
    if (error) *error = "cannot write " + name + ": " + file.error();
    return false;
  }
  return file.commit(error);
}

bool shootWindow(HWND window, const std::wstring& pngPath, std::string* error) {
  Image image;
  if (!captureWindow(window, &image, error)) return false;
  const auto png = encodePng(image);
  if (png.empty()) return fail(error, "cannot encode the picture");
  return writeFileBytes(host::narrow(pngPath), png, error);
}

}  // namespace shots
