// Starting a program of the Linux side from inside Wine (gnuplot, or
// scripts/plot-levels for `dsphost run --plot`) and waiting for its end.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace host {

// Runs argv (argv[0] a Unix path, or a name that /bin/sh finds on PATH)
// with this process's standard streams, and gives its exit status (127:
// no such program). Nothing, with a one-line reason, when it cannot be
// started or has not ended within the time; it is then left running, and
// holds this process's standard streams open until it ends.
std::optional<int> runUnixProgram(const std::vector<std::string>& argv, DWORD timeoutMilliseconds, std::string* error);

// The same, started without waiting for its end.
class UnixProgram {
 public:
  UnixProgram() = default;
  ~UnixProgram();
  UnixProgram(const UnixProgram&) = delete;
  UnixProgram& operator=(const UnixProgram&) = delete;

  bool start(const std::vector<std::string>& argv, std::string* error);
  // Its exit status once it has ended, else nothing.
  std::optional<int> status();
  // Waits up to the time for its end; nothing, with the reason, when it has not ended.
  std::optional<int> wait(DWORD timeoutMilliseconds, std::string* error);

 private:
  std::wstring status_;
  std::string name_;
  std::optional<int> code_;
};

}  // namespace host
