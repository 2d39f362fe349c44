#include "host/plugin/child_win32.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "host/os/files_win32.h"
#include "host/os/text_win32.h"

namespace host {
namespace {

std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: double them there.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::string drain(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

// Reads to the end, handing over each whole line; returns the rest.
std::string drainLines(HANDLE pipe, const std::function<void(const std::string&)>& onLine,
                       std::atomic<ULONGLONG>& lastRead) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    lastRead.store(GetTickCount64());
    text.append(buffer, n);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      onLine(text.substr(start, end - start));
    text.erase(0, start);
  }
  return text;
}

}  // namespace

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = quoted(program);
  for (const std::string& arg : args) line += L" " + quoted(widen(arg));
  return line;
}

namespace {

ChildResult runChild(const std::vector<std::string>& args, DWORD milliseconds, bool idle,
                     const std::function<void(const std::string&)>* onLine) {
  ChildResult result;
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    result.error = reason(GetLastError());
    return result;
  }
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    result.error = reason(GetLastError());
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return result;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  std::wstring line = commandLine(std::wstring(self, n), args);
  PROCESS_INFORMATION pi{};
  result.started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != 0;
  if (!result.started) result.error = reason(GetLastError());
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  std::atomic<ULONGLONG> lastRead{GetTickCount64()};
  std::thread outReader([&] { result.out = onLine ? drainLines(outRead, *onLine, lastRead) : drain(outRead); });
  std::thread errReader([&] { result.err = drain(errRead); });
  if (result.started) {
    for (;;) {
      const DWORD wait = idle ? std::min<DWORD>(milliseconds, 200) : milliseconds;
      if (WaitForSingleObject(pi.hProcess, wait) != WAIT_TIMEOUT) break;
      if (!idle || GetTickCount64() - lastRead.load() >= milliseconds) {
        result.timedOut = true;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        break;
      }
    }
    GetExitCodeProcess(pi.hProcess, &result.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  outReader.join();
  errReader.join();
  CloseHandle(outRead);
  CloseHandle(errRead);
  return result;
}

}  // namespace

ChildResult runThisProgram(const std::vector<std::string>& args, DWORD milliseconds) {
  return runChild(args, milliseconds, false, nullptr);
}

ChildResult runThisProgram(const std::vector<std::string>& args, DWORD idleMilliseconds,
                           const std::function<void(const std::string&)>& onLine) {
  return runChild(args, idleMilliseconds, true, &onLine);
}

}  // namespace host
