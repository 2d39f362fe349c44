/*
 * Decides from a header's version and from where its fourth word points whether the validation
 * hook may be called, then has a second run of this same program call it, so that a fault or a
 * hang ends only that run. The parent's probeHook starts the child with the probe argument and the
 * plug-in's path; the child's hookProbeCommand loads the plug-in, calls the hook and prints one
 * line. The parent sorts that line, a timeout or an exit status into a HookProbe, so both sides
 * must keep the same "fault " and "answer " prefixes.
 */
#include "host/plugin/header_rule_win32.h"

#include <cstdio>
#include <cstdlib>

#include "host/os/console_win32.h"
#include "host/plugin/child_win32.h"
#include "host/plugin/dsp_host_win32.h"
#include "shell/validation.h"

namespace host {
namespace {

constexpr char kHookProbe[] = "__hook-probe";

}  // namespace

bool isCodeOf(HMODULE library, const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  if (!address || VirtualQuery(address, &info, sizeof info) != sizeof info) return false;
  // An image's allocation base is its HMODULE, so an address in another DLL, on the heap or on a
  // stack fails here even when it is executable.
  if (info.AllocationBase != library || info.State != MEM_COMMIT) return false;
  return (info.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

HeaderVersion headerVersionOf(int32_t version) {
  if (version < kOldestHeaderVersion) return HeaderVersion::kOlder;
  return version <= kNewestHeaderVersion ? HeaderVersion::kKnown : HeaderVersion::kNewer;
}

std::string headerVersionNote(int32_t version) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(version));
  switch (headerVersionOf(version)) {
    case HeaderVersion::kKnown: return "";
    case HeaderVersion::kNewer: return std::string("header version ") + hex + " is newer than any seen (0x20 to 0x22)";
    case HeaderVersion::kOlder:
      return std::string("header version ") + hex + " is older than 0x20: the player would not load this plug-in";
  }
  return "";
}

bool hookMayBeThere(HMODULE library, const DspHeader& header) {
  return headerVersionOf(header.version) != HeaderVersion::kOlder &&
         isCodeOf(library, reinterpret_cast<const void*>(header.validate));
}

bool HookProbe::expected() const { return kind == Kind::kAnswer && answer == shell::validationAnswer(value); }

HookProbe probeHook(const std::string& plugin, HMODULE library, const DspHeader& header, DWORD milliseconds) {
  HookProbe probe;
  if (!hookMayBeThere(library, header)) return probe;
  const ChildResult child = runThisProgram({kHookProbe, plugin}, milliseconds);
  // Only the first line counts; without a newline find gives npos and the whole output is taken.
  const std::string line = child.out.substr(0, child.out.find('\n'));
  // Tested before the line is read: a child that printed its answer and then hung is still a hang.
  if (child.timedOut) {
    probe.kind = HookProbe::Kind::kHang;
    probe.detail = "ended after " + std::to_string(milliseconds / 1000) + " s";
  } else if (line.rfind("fault ", 0) == 0) {
    probe.kind = HookProbe::Kind::kFault;
    probe.detail = line.substr(6);
  } else if (line.rfind("answer ", 0) == 0) {
    probe.kind = HookProbe::Kind::kAnswer;
    probe.answer = static_cast<int32_t>(std::strtol(line.c_str() + 7, nullptr, 10));
  } else {
    probe.kind = HookProbe::Kind::kError;
    probe.detail = child.started ? "exit status " + describeExitStatus(child.exitCode) : child.error;
  }
  return probe;
}

bool isHookProbe(const std::vector<std::string>& args) { return args.size() == 2 && args[0] == kHookProbe; }

int hookProbeCommand(const std::string& plugin) {
  HostOptions quiet;
  quiet.printBoxes = false;
  DspHost host(quiet);
  std::string error;
  if (!host.load(plugin, &error)) {
    console::err("dsphost: " + error);
    return 1;
  }
  int32_t answer = 0;
  // The 1 passed here has to match HookProbe::value, from which expected() works out the right
  // answer.
  if (auto fault = host.call("the validation hook", [&] { answer = host.header()->validate(1); })) {
    console::out("fault " + describe(*fault));
    // A fault is a result of the probe, not a failure of it, so the status is 0.
    return 0;
  }
  console::out("answer " + std::to_string(answer));
  return 0;
}

}  // namespace host
