// dsphost: loads a player DSP library and drives it as the player would.
#include <windows.h>

#include <string>
#include <vector>

#include "host/cli/arguments.h"
#include "host/cli/commands.h"
#include "host/bridge/bridge_server_win32.h"
#include "host/os/console_win32.h"
#include "host/os/interrupt_win32.h"
#include "host/os/text_win32.h"
#include "host/plugin/fault_guard_win32.h"
#include "host/plugin/header_rule_win32.h"
#include "host/run/run.h"
#include "host/validate/validate.h"

#ifndef DSPHOST_VERSION
// Stands in when the build defines no version. It must be a string literal, since main appends it
// to "dsphost ".
#define DSPHOST_VERSION "0"
#endif

namespace {

// Two lines on standard error, the message and the usage line of the command concerned (dsphost's
// own for ""), and exit status 2, which sets a wrong command line apart from the 1 of lost
// results.
int usageError(const cli::UsageError& error) {
  host::console::err("dsphost: " + error.message);
  host::console::err(cli::usageLine(error.command));
  return 2;
}

// --interactive needs a window a person can see: not with Wine's null
// graphics driver, nor without a display to draw on.
bool canShowWindows(std::string* why) {
  wchar_t driver[64] = L"";
  // RegGetValueW counts in bytes, not characters. If the value is missing or does not fit, the
  // call fails and the comparison is skipped.
  DWORD size = sizeof driver;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", L"Graphics", RRF_RT_REG_SZ, nullptr, driver, &size) ==
          ERROR_SUCCESS &&
      lstrcmpiW(driver, L"null") == 0) {
    *why = "this Wine prefix has the null graphics driver, which shows no windows";
    return false;
  }
  // Only Wine's ntdll exports this function, so on Windows itself the display variables are not
  // looked at.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  // Without a buffer the call returns the size needed, or 0 for a variable that does not exist.
  // Either display is enough.
  if (wine && !GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) &&
      !GetEnvironmentVariableW(L"WAYLAND_DISPLAY", nullptr, 0)) {
    *why = "no display is set (DISPLAY is empty)";
    return false;
  }
  return true;
}

// A command whose results could not be written has failed, as echo has.
int withResults(int status) {
  // The command's own failure status is kept; only a success is turned into 1.
  if (const auto why = host::console::resultsLost()) {
    host::console::err("dsphost: cannot write standard output: " + *why);
    if (status == 0) status = 1;
  }
  return status;
}

// Installs the interrupt message before any command starts, then hands over to the command named.
// Options are checked in full before anything of the plug-in is touched.
int command(const cli::Invocation& inv) {
  host::interrupt::install([](int signal) {
    const std::string waiting = host::interrupt::waiting();
    host::console::err(std::string("dsphost: interrupted by ") + host::interrupt::signalName(signal) + " while " +
                       (waiting.empty() ? "the plug-in did not return; ended without calling Quit"
                                        : waiting + ", before anything played"));
  });
  if (inv.command == "list") return host::listCommand(inv.operands[0], inv.flags.count("json") > 0);
  if (inv.command == "bridge")
    return usageError({"the bridge's commands run on the Linux side: scripts/dsphost bridge --help", ""});
  if (inv.command == "run") {
    cli::UsageError error;
    const auto options = cli::runOptions(inv, &error);
    if (!options) return usageError(error);
    std::string why;
    // Asked only for --interactive, so runs without windows work with no display.
    if (options->interactive && !canShowWindows(&why)) {
      return usageError({"run: --interactive needs a display: " + why, "run"});
    }
    return host::runCommand(*options);
  }
  if (inv.command == "validate") {
    cli::UsageError error;
    const auto options = cli::validateOptions(inv, &error);
    if (!options) return usageError(error);
    return host::validateCommand(*options);
  }
  return usageError({"unknown command '" + inv.command + "'", ""});
}

}  // namespace

// The console and the fault filter come first, since later steps report through them. The internal
// modes are recognised before parsing because their arguments are not for cli::parse, and they
// return their status without passing through withResults.
int main() {
  host::console::setUp();
  host::installFaultFilter([](const std::string& what) { host::console::err("dsphost: fatal: " + what); });
  const std::vector<std::string> args = host::commandLineArguments();
  if (host::isHookProbe(args)) return host::hookProbeCommand(args[1]);
  if (host::isValidateChild(args)) return host::validateChildCommand(args);
  if (host::isBridgeServer(args)) return host::bridgeServerCommand(args);

  const cli::ParseResult parsed = cli::parse(args);
  if (parsed.error) return usageError(*parsed.error);
  // Refers into parsed, which has to outlive it. With no error set, the invocation is.
  const cli::Invocation& inv = *parsed.invocation;
  switch (inv.kind) {
    case cli::Invocation::Kind::kHelp: host::console::raw(cli::helpText(inv.command)); return withResults(0);
    case cli::Invocation::Kind::kVersion:
      host::console::out(std::string("dsphost ") + DSPHOST_VERSION);
      return withResults(0);
    case cli::Invocation::Kind::kCommand: break;
  }
  return withResults(command(inv));
}
