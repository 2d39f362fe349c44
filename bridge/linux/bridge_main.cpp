// dsphost bridge: registers player DSP libraries with the bridge and puts
// the LV2 bundle and the LADSPA library where Linux audio programs look.
// A native program: it asks the host under Wine only to list a DLL when it
// is added, and to show a module's Config.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/linux/files.h"
#include "bridge/linux/install.h"
#include "bridge/linux/probe.h"
#include "bridge/linux/registry.h"
#include "host/cli/arguments.h"

namespace {

using bridge::DllEntry;
using bridge::Registry;

// Each entry pairs a command's name with its operand pattern and the least and most operands it
// takes. main relies on those bounds: config has 1 and 1, which is why operands[0] can be read
// there without a check. A command added here also needs its own branch in main.
const cli::CommandSet kBridge = {
    "dsphost bridge",
    "Offers every module of registered player DSP libraries to Linux audio programs, as LADSPA and LV2\n"
    "plug-ins that run the library under Wine.",
    {
        {"add",
         "DLL|FOLDER...",
         1,
         SIZE_MAX,
         "register a DLL (or every DLL in a folder) and install its plug-ins",
         {},
         "Lists each DLL under Wine once (as dsphost list does) and remembers its modules; discovery by a\n"
         "host never starts Wine. Then writes the install places as sync does.\n"
         "Exit status: 0 when every DLL was registered, 1 when one could not be (one line each), 2 for a\n"
         "usage error.\n",
         "DLL|FOLDER...",
         "DLL or folder"},
        {"list",
         "",
         0,
         0,
         "show what is registered: DLL, module, LADSPA label and ID, LV2 URI",
         {{"json", nullptr, "print it as JSON"}},
         "A DLL deleted or changed since it was added is marked so; its plug-ins then fail to start.\n",
         "[--json]"},
        {"remove",
         "DLL...",
         1,
         SIZE_MAX,
         "forget a registered DLL and uninstall its plug-ins",
         {},
         "",
         "DLL...",
         "DLL"},
        {"sync",
         "",
         0,
         0,
         "write the LV2 bundle and the LADSPA library where hosts look",
         {},
         "LV2: ~/.lv2/dsphost-bridge.lv2 (manifest.ttl, plugins.ttl and a link to dsphost_bridge.so).\n"
         "LADSPA: a link to dsphost_bridge.so in ~/.ladspa; prints the line that puts it on LADSPA_PATH.\n",
         ""},
        {"config",
         "DLL",
         1,
         1,
         "show a module's Config in the bridge's Wine prefix, for a person to set it up",
         {{"module", "N", "the module (required)"}},
         "Needs a display (DISPLAY or WAYLAND_DISPLAY). What the module keeps of its settings stays in the\n"
         "bridge's prefix, where its plug-ins run.\n",
         "DLL --module N",
         "DLL"},
        {"help", "[COMMAND]", 0, 1, "show this help, or a command's", {}, "", "[COMMAND]"},
    },
    false};

// The message follows "bridge" after a colon when no command is known, and after a space
// otherwise, so a message for a known command must begin with that command's name. {"config:
// --module N is required", "config"} prints "dsphost: bridge config: --module N is required". The
// status 2 keeps usage errors apart from the 1 that failure gives.
int usageError(const cli::UsageError& error) {
  std::cerr << "dsphost: bridge" << (error.command.empty() ? ": " : " ") << error.message << "\n"
            << cli::usageLine(kBridge, error.command) << "\n";
  return 2;
}

// Returns the exit status, so that a command can print its reason and end in one statement.
int failure(const std::string& message) {
  std::cerr << "dsphost: " << message << "\n";
  return 1;
}

// The registry, read under a lock that is held until the program ends, so
// that two commands at once do not lose each other's changes.
bool openRegistry(Registry* registry, std::string* error) {
  const std::string dir = bridge::registryDir();
  // The directory must exist first: O_CREAT makes the lock file but not the folders above it.
  if (!bridge::makeDirectories(dir, error)) return false;
  const std::string lock = dir + "/registry.lock";
  // The descriptor is deliberately not closed, because closing it would drop the lock. O_CLOEXEC
  // keeps it out of the programs started later; a Wine process that inherited it and outlived this
  // command would go on holding the lock.
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Without LOCK_NB this waits until the other command has ended, instead of failing at once.
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    *error = "cannot lock " + lock + ": " + std::strerror(errno);
    return false;
  }
  // Read only once the lock is held. A copy read earlier could lack what another command was just
  // saving, and saving it again would undo that change.
  return bridge::loadRegistry(bridge::registryFile(), registry, error);
}

// The registry with this checkout's Windows side, saved, and the install
// places written from it.
bool commit(Registry* registry, const bridge::Checkout& checkout, std::string* error) {
  // Both paths are overwritten at every commit, since the bridge library takes them from the
  // registry when it makes an instance. A sync from another checkout therefore points the plug-ins
  // at that checkout's host.
  registry->hostExe = checkout.hostExe;
  registry->wineRun = checkout.wineRun;
  bridge::assignLadspaIds(registry);
  // Checked before anything is written, so a missing library leaves the registry file and the
  // install places as they were.
  if (access(checkout.library.c_str(), R_OK) != 0) {
    *error = "the bridge library " + checkout.library + " is not built";
    return false;
  }
  // The registry is saved first, and a failed save leaves the install places untouched. When only
  // the install fails, the saved registry already holds the change, and sync can write the places
  // from it later.
  return bridge::saveRegistry(bridge::registryFile(), *registry, error) &&
         bridge::install(*registry, checkout.library, error);
}

// Gives the form in which DLL paths are registered and compared. For a file that exists, realpath
// resolves links and dots. For one that is gone it fails, and the path is only joined to the
// working directory: with /home/u as that directory, a missing "x/../a.dll" becomes
// "/home/u/x/../a.dll", dots kept.
std::string absolute(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string resolved = real;
    // realpath allocated this buffer with malloc, so it is released with free.
    free(real);
    return resolved;
  }
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

bool endsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which the
  // bytes of a non-ASCII name can be where char is signed.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".dll";
}

// What a registered DLL is now: "" when unchanged, else why its plug-ins will not start.
std::string stateOf(const DllEntry& dll) {
  // Reads and hashes the whole file on each call, so callers ask once per DLL and keep the answer.
  // Existence is tested first to tell a deleted file from one that cannot be read.
  std::string sha, why;
  uint64_t bytes = 0;
  if (access(dll.path.c_str(), F_OK) != 0) return "missing";
  if (!bridge::hashFile(dll.path, &sha, &bytes, &why)) return "unreadable";
  return sha == dll.sha256 ? "" : "changed";
}

// `all` must be offered() of the very registry that holds `dll`: entries are matched by address,
// so a copy of the DllEntry would print no plug-ins.
void printDll(const DllEntry& dll, const std::vector<bridge::Offered>& all) {
  const std::string state = stateOf(dll);
  std::cout << dll.path;
  if (state == "missing") std::cout << " (missing: its plug-ins cannot start)";
  if (state == "changed") std::cout << " (changed since it was added: its plug-ins cannot start; add it again)";
  if (state == "unreadable") std::cout << " (cannot be read)";
  std::cout << "\n";
  // The module heading is printed when the index differs from the last one seen, starting from -1
  // so that module 0 gets one too. This needs the entries of one module to stand next to each
  // other in `all`.
  int module = -1;
  for (const bridge::Offered& o : all) {
    if (o.dll != &dll) continue;
    if (o.module->index != module) {
      module = o.module->index;
      std::cout << "  module " << module << ": "
                << (o.module->description.empty() ? "(no description)" : o.module->description) << "\n";
    }
    std::string layout = bridge::layoutName(o.channels);
    // Pads the layout name to seven characters so that the columns line up; a longer name would be
    // cut.
    layout.resize(7, ' ');
    std::cout << "    " << layout << "LADSPA " << o.ladspaLabel << " (ID " << o.ladspaId << ")  LV2 " << o.lv2Uri
              << "\n";
  }
}

// Works in three passes: operands become a list of files, each file is hashed and if need be
// probed, and one commit at the end writes everything. A file that fails is reported and skipped,
// so the others are still registered although the status is then 1.
int addCommand(const std::vector<std::string>& operands) {
  const bridge::Checkout checkout = bridge::findCheckout();
  std::string error;
  Registry registry;
  if (!openRegistry(&registry, &error)) return failure(error);
  const std::string prefix = bridge::defaultPrefix(registry);

  // The DLLs named, a folder's in name order.
  std::vector<std::string> files;
  bool failed = false;
  for (const std::string& operand : operands) {
    struct stat st {};
    if (stat(operand.c_str(), &st) != 0) {
      failed = true;
      std::cerr << "dsphost: cannot open " << operand << ": " << std::strerror(errno) << "\n";
      continue;
    }
    // A file named outright is taken whatever its extension; the .dll test applies only to what a
    // folder holds.
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(absolute(operand));
      continue;
    }
    std::vector<std::string> found;
    if (DIR* dir = opendir(operand.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        // The path has its links resolved, while the .dll test below looks at the entry's own
        // name. A link "a.dll" to a regular file is therefore registered under the target's path.
        // Subfolders are not searched.
        const std::string path = absolute(operand + "/" + entry->d_name);
        struct stat file {};
        if (endsWithDll(entry->d_name) && stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode))
          found.push_back(path);
      }
      closedir(dir);
    }
    if (found.empty()) {
      failed = true;
      std::cerr << "dsphost: " << operand << " holds no .dll file\n";
    }
    // readdir promises no order; sorting makes the order of registration the same on each run.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }

  bool changed = false;
  for (const std::string& path : files) {
    // The registry is JSON, which holds UTF-8 only; hosts read it from C.
    try {
      (void)nlohmann::json(path).dump();
    } catch (const std::exception&) {
      // dump throws on bytes that are not valid UTF-8. Catching that here costs this one file,
      // before its path can get into the registry that has to be saved as JSON.
      failed = true;
      std::cerr << "dsphost: cannot register " << path << ": its name is not UTF-8, which the registry cannot hold\n";
      continue;
    }
    std::string sha;
    uint64_t bytes = 0;
    if (!bridge::hashFile(path, &sha, &bytes, &error)) {
      failed = true;
      std::cerr << "dsphost: " << error << "\n";
      continue;
    }
    // A DLL is recognised by its content before its path, and a match never reaches the probe, so
    // Wine is not started for it. The same path means nothing to do, another path that still
    // exists means a duplicate, and another path that is gone means the file was moved.
    auto same =
        std::find_if(registry.dlls.begin(), registry.dlls.end(), [&](const DllEntry& d) { return d.sha256 == sha; });
    if (same != registry.dlls.end()) {
      if (same->path == path) {
        std::cout << "already registered: " << path << "\n";
        continue;
      }
      if (access(same->path.c_str(), F_OK) == 0) {
        std::cout << "already registered: " << path << " has the same content as " << same->path
                  << ", whose plug-ins are its\n";
        continue;
      }
      // The file moved: same content, same plug-ins, a new place.
      std::cout << "moved: " << same->path << " is now " << path << "\n";
      // Only the path changes; the entry keeps the modules found when it was probed.
      same->path = path;
      changed = true;
      continue;
    }
    std::optional<DllEntry> dll = bridge::probeDll(checkout, prefix, path, &error);
    if (!dll) {
      failed = true;
      std::cerr << "dsphost: " << error << "\n";
      continue;
    }
    // Such an entry would take a place in the registry without giving a host one plug-in.
    if (dll->modules.empty()) {
      failed = true;
      std::cerr << "dsphost: " << path << " has no modules to offer\n";
      continue;
    }
    // The hash stored is the one read before the probe. stateOf later compares it with the file to
    // tell whether the DLL has changed.
    dll->sha256 = sha;
    dll->bytes = bytes;
    // A DLL registered at this path before and changed since is registered anew.
    const auto old =
        std::find_if(registry.dlls.begin(), registry.dlls.end(), [&](const DllEntry& d) { return d.path == path; });
    if (old != registry.dlls.end()) {
      std::cout << "changed since it was added: " << path << " (its plug-ins get new IDs)\n";
      *old = std::move(*dll);
    } else {
      registry.dlls.push_back(std::move(*dll));
    }
    changed = true;
    std::cout << "added " << path << "\n";
  }
  // When every file was already registered, nothing is written, not even the install places; sync
  // is the command that rewrites those regardless.
  if (changed) {
    if (!commit(&registry, checkout, &error)) return failure(error);
    // Computed only after the last change to registry.dlls, because the entries point into that
    // vector and a push_back may move its elements. It also has to follow commit, which assigns
    // the LADSPA IDs printed here.
    const std::vector<bridge::Offered> all = bridge::offered(registry);
    for (const DllEntry& dll : registry.dlls)
      if (std::find(files.begin(), files.end(), dll.path) != files.end()) printDll(dll, all);
  }
  return failed ? 1 : 0;
}

// Takes no lock, as it only reads, so it does not wait for an add that is still probing. It does
// hash each registered DLL to find its state.
int listCommand(bool asJson) {
  Registry registry;
  std::string error;
  if (!bridge::loadRegistry(bridge::registryFile(), &registry, &error)) return failure(error);
  const std::vector<bridge::Offered> all = bridge::offered(registry);
  if (asJson) {
    // Made an array explicitly, so that an empty registry prints [] and not null. The ordered type
    // keeps the keys in the order written below.
    nlohmann::ordered_json plugins = nlohmann::ordered_json::array();
    for (const DllEntry& dll : registry.dlls) {
      const std::string state = stateOf(dll);
      for (const bridge::Offered& o : all) {
        if (o.dll != &dll) continue;
        plugins.push_back({{"dll", dll.path},
                           {"sha256", dll.sha256},
                           {"state", state.empty() ? "ok" : state},
                           {"module", o.module->index},
                           {"description", o.module->description},
                           {"channels", o.channels},
                           {"layout", bridge::layoutName(o.channels)},
                           {"name", o.name},
                           {"ladspa_label", o.ladspaLabel},
                           {"ladspa_id", o.ladspaId},
                           {"lv2_uri", o.lv2Uri}});
      }
    }
    std::cout << nlohmann::ordered_json{{"registry", bridge::registryFile()}, {"plugins", plugins}}.dump(2) << "\n";
    return 0;
  }
  if (registry.dlls.empty()) {
    std::cout << "nothing is registered (dsphost bridge add DLL registers one)\n";
    return 0;
  }
  for (const DllEntry& dll : registry.dlls) printDll(dll, all);
  return 0;
}

int removeCommand(const std::vector<std::string>& operands) {
  std::string error;
  Registry registry;
  if (!openRegistry(&registry, &error)) return failure(error);
  bool failed = false, changed = false;
  for (const std::string& operand : operands) {
    // The operand is compared both resolved and as typed. If /a/x.dll was registered and is now a
    // link to /b/y.dll, absolute gives /b/y.dll, and only the text as typed still finds the entry.
    const std::string path = absolute(operand);
    const auto it = std::find_if(registry.dlls.begin(), registry.dlls.end(),
                                 [&](const DllEntry& d) { return d.path == path || d.path == operand; });
    if (it == registry.dlls.end()) {
      failed = true;
      std::cerr << "dsphost: " << operand << " is not registered\n";
      continue;
    }
    // Printed before the erase, which invalidates the iterator.
    std::cout << "removed " << it->path << "\n";
    registry.dlls.erase(it);
    changed = true;
  }
  // Entries that were found are removed and committed even when another operand was not
  // registered; the status is then 1.
  if (changed && !commit(&registry, bridge::findCheckout(), &error)) return failure(error);
  return failed ? 1 : 0;
}

// Commits without any change of its own, which refreshes the host paths in the registry and
// rebuilds the install places.
int syncCommand() {
  std::string error;
  Registry registry;
  if (!openRegistry(&registry, &error)) return failure(error);
  if (!commit(&registry, bridge::findCheckout(), &error)) return failure(error);
  // Counts offered entries, not modules: a module offered in two channel layouts counts twice.
  const size_t count = bridge::offered(registry).size();
  const std::string plugins = std::to_string(count) + (count == 1 ? " plug-in" : " plug-ins");
  std::cout << "LV2: " << bridge::lv2UserDir() << "/" << bridge::kBundleName << " (" << plugins << ")\n";
  std::cout << "LADSPA: " << bridge::ladspaUserDir() << "/" << bridge::kLibraryName << " (" << plugins << ")\n";
  if (const std::string note = bridge::lv2PathNote(); !note.empty()) std::cout << note << "\n";
  const std::string line = bridge::ladspaPathLine();
  if (line.empty()) {
    std::cout << "LADSPA_PATH names " << bridge::ladspaUserDir() << " already\n";
  } else {
    std::cout << "LADSPA hosts look there when this line is in your shell's start-up file (~/.profile):\n"
              << line << "\n";
  }
  return 0;
}

int configCommand(const std::string& dll, const std::string& moduleText) {
  // The number is parsed only to reject bad text early; the host is given the text as typed.
  const auto module = cli::wholeNumber(moduleText, 0, INT_MAX);
  if (!module) return usageError({"config: --module takes a whole number, not '" + moduleText + "'", "config"});
  // Tested before any Wine program runs. A variable that is set but empty counts as not set.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland))
    return failure("bridge config shows the module's Config and needs a display: DISPLAY is not set");
  std::string error;
  Registry registry;
  // The registry is read only for the prefix. The DLL is not looked up in it, so one that was
  // never added can be configured as well.
  if (!bridge::loadRegistry(bridge::registryFile(), &registry, &error)) return failure(error);
  const bridge::Checkout checkout = bridge::findCheckout();
  const std::string prefix = bridge::defaultPrefix(registry);
  // The bridge's prefix shows no windows (the null graphics driver, so that
  // a plug-in's windows cannot stop a headless host); for this one command
  // its windows are a person's to see, through the default driver. Wine
  // reads the driver when the prefix's server starts, so the server must
  // not be running: a host playing a plug-in of the prefix keeps it up.
  const std::string wine = "WINEPREFIX=" + prefix;
  // wineserver -w returns when the prefix's server has ended; any status but 0 is taken to mean
  // that the prefix is still in use.
  const auto settled = [&] { return bridge::runProgram({"/usr/bin/env", wine, "wineserver", "-w"}, 10).status == 0; };
  if (!settled())
    return failure("the bridge's Wine prefix " + prefix +
                   " is in use (a program is running one of its plug-ins); run bridge config when it has ended");
  // Deleting the Graphics value brings back Wine's default driver, and setting it to null hides
  // windows again. Running reg itself starts a server for the prefix, which is why each change
  // ends by waiting for that server to go: the next program must start a new one to see the new
  // driver.
  auto driver = [&](bool shown) {
    std::vector<std::string> argv = {"/usr/bin/env", wine, "WINEARCH=win32", "WINEDEBUG=-all", "wine", "reg"};
    if (shown) {
      argv.insert(argv.end(), {"delete", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/f"});
    } else {
      argv.insert(argv.end(), {"add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"});
    }
    bridge::runProgram(argv, 120);
    settled();
  };
  bridge::runProgram({checkout.wineRun, "--prepare", prefix}, 300);
  driver(true);
  // Nothing may return between here and driver(false), or the prefix would keep showing windows
  // when hosts run its plug-ins. The status is therefore held back until the driver is restored.
  const int status = bridge::runAttached({checkout.wineRun, prefix, checkout.hostExe, "run", absolute(dll), "--module",
                                          moduleText, "--config", "--interactive"});
  driver(false);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const cli::ParseResult parsed = cli::parse(kBridge, args);
  if (parsed.error) return usageError(*parsed.error);
  const cli::Invocation& inv = *parsed.invocation;
  // Covers requests for help, which go to standard output with status 0, unlike usage errors.
  if (inv.kind != cli::Invocation::Kind::kCommand) {
    std::cout << cli::helpText(kBridge, inv.command);
    return 0;
  }
  if (inv.command == "add") return addCommand(inv.operands);
  if (inv.command == "list") return listCommand(inv.flags.count("json") > 0);
  if (inv.command == "remove") return removeCommand(inv.operands);
  if (inv.command == "sync") return syncCommand();
  if (inv.command == "config") {
    const auto module = inv.values.find("module");
    // The option table does not enforce that --module is given, so it is checked here.
    if (module == inv.values.end()) return usageError({"config: --module N is required", "config"});
    return configCommand(inv.operands[0], module->second);
  }
  // Reached only if kBridge names a command that has no branch above.
  return usageError({"unknown command '" + inv.command + "'", ""});
}
