#include "host/plugin/child_win32.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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

// One pipe read to its end on a thread of its own. The reader is shared
// with its thread, so that a pipe some other process still holds open can
// be given up on without the thread writing into what is gone.
struct Reader {
  HANDLE pipe = nullptr;
  const std::function<void(const std::string&)>* onLine = nullptr;  // nullptr: keep everything
  std::atomic<ULONGLONG> lastRead{GetTickCount64()};
  std::mutex lock;
  bool abandoned = false;  // under lock: onLine is not to be called again
  std::string text;        // under lock
};

DWORD WINAPI readPipe(void* parameter) {
  const auto* owner = static_cast<std::shared_ptr<Reader>*>(parameter);
  const std::shared_ptr<Reader> r = *owner;
  delete owner;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(r->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    r->lastRead.store(GetTickCount64());
    std::lock_guard<std::mutex> guard(r->lock);
    if (r->abandoned) break;
    r->text.append(buffer, n);
    if (!r->onLine) continue;
    size_t start = 0;
    for (size_t end; (end = r->text.find('\n', start)) != std::string::npos; start = end + 1)
      (*r->onLine)(r->text.substr(start, end - start));
    r->text.erase(0, start);
  }
  return 0;
}

HANDLE startReader(const std::shared_ptr<Reader>& reader) {
  auto* owner = new std::shared_ptr<Reader>(reader);
  const HANDLE thread = CreateThread(nullptr, 0, readPipe, owner, 0, nullptr);
  if (!thread) delete owner;
  return thread;
}

// What the reader got. Once the child has gone, what is left in the pipe
// comes at once; a pipe that a process outside the child's job still holds
// open is given up on after a while.
std::string finishReader(const std::shared_ptr<Reader>& reader, HANDLE thread) {
  constexpr DWORD kDrainMs = 2000;
  if (thread) {
    if (WaitForSingleObject(thread, kDrainMs) == WAIT_TIMEOUT) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, 500);
    }
    CloseHandle(thread);
  }
  std::lock_guard<std::mutex> guard(reader->lock);
  reader->abandoned = true;
  return reader->text;
}

}  // namespace

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = quoted(program);
  for (const std::string& arg : args) line += L" " + quoted(widen(arg));
  return line;
}

namespace {

// A job that ends every process in it when it is closed, or nothing where
// jobs are not to be had.
HANDLE killingJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

ChildResult runChild(const std::vector<std::string>& args, DWORD milliseconds, bool idle,
                     const std::function<void(const std::string&)>* onLine, const std::vector<HANDLE>& stopWhen) {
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
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = outWrite;
  si.StartupInfo.hStdError = errWrite;
  // The child inherits its own two pipe ends and nothing else: children
  // started side by side from other threads would otherwise each hold the
  // others' pipes open, and a child's output would end only when the last
  // of them had ended.
  HANDLE own[] = {outWrite, errWrite};
  SIZE_T listBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
  std::vector<unsigned char> listRoom(listBytes);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listRoom.data());
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  const bool made = listBytes > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listBytes);
  if (made && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own, sizeof own, nullptr, nullptr)) {
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring line = commandLine(std::wstring(self, n), args);
  PROCESS_INFORMATION pi{};
  const HANDLE job = killingJob();
  result.started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi) != 0;
  if (made) DeleteProcThreadAttributeList(list);
  if (!result.started) result.error = reason(GetLastError());
  // In its job before it runs, so that nothing it starts is outside it.
  const bool inJob = result.started && job && AssignProcessToJobObject(job, pi.hProcess);
  if (result.started) ResumeThread(pi.hThread);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  auto out = std::make_shared<Reader>();
  out->pipe = outRead;
  out->onLine = onLine;
  auto err = std::make_shared<Reader>();
  err->pipe = errRead;
  const HANDLE outThread = startReader(out);
  const HANDLE errThread = startReader(err);
  auto end = [&] {
    if (inJob) TerminateJobObject(job, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  };
  if (result.started) {
    std::vector<HANDLE> waits = {pi.hProcess};
    waits.insert(waits.end(), stopWhen.begin(), stopWhen.end());
    for (;;) {
      const DWORD wait = idle ? std::min<DWORD>(milliseconds, 200) : milliseconds;
      const DWORD got = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait);
      if (got == WAIT_OBJECT_0) break;
      if (got != WAIT_TIMEOUT) {
        result.stopped = true;
        end();
        break;
      }
      if (!idle || GetTickCount64() - out->lastRead.load() >= milliseconds) {
        result.timedOut = true;
        end();
        break;
      }
    }
    GetExitCodeProcess(pi.hProcess, &result.exitCode);
    // What it left running ends with it.
    if (inJob) TerminateJobObject(job, 1);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  result.out = finishReader(out, outThread);
  result.err = finishReader(err, errThread);
  CloseHandle(outRead);
  CloseHandle(errRead);
  if (job) CloseHandle(job);
  return result;
}

}  // namespace

ChildResult runThisProgram(const std::vector<std::string>& args, DWORD milliseconds) {
  return runChild(args, milliseconds, false, nullptr, {});
}

ChildResult runThisProgram(const std::vector<std::string>& args, DWORD idleMilliseconds,
                           const std::function<void(const std::string&)>& onLine,
                           const std::vector<HANDLE>& stopWhen) {
  return runChild(args, idleMilliseconds, true, &onLine, stopWhen);
}

}  // namespace host
