/*
 * Converts text between UTF-8 and UTF-16 and hands out the command line as UTF-8, each conversion
 * measuring its result first and then filling a string of that size.
 */
#include "host/os/text_win32.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

namespace host {

std::wstring widen(const std::string& utf8) {
  // The API fails on a length of 0, so empty text returns early.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string narrow(const wchar_t* wide) { return wide ? narrow(std::wstring(wide)) : std::string(); }

std::vector<std::string> commandLineArguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's name; a failed split gives an empty list.
  for (int i = 1; argv && i < argc; ++i) args.push_back(narrow(argv[i]));
  if (argv) LocalFree(argv);
  return args;
}

}  // namespace host
