/*
 * Starts other programs and reads files so that a DLL can be registered. findCheckout works out
 * where the Wine runner and the Windows host lie; probeDll passes both to runProgram, which
 * collects the exit status and output, and turns the host's JSON into a DllEntry. The hash and
 * size in that entry stay unset there, and hashFile computes such values. runAttached instead
 * leaves the child on this program's own streams and waits without a time limit.
 */
#include "bridge/linux/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bridge/linux/files.h"
#include "host/validate/sha256.h"

extern char** environ;

namespace bridge {
namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  // The child wrote through a duplicate of this descriptor, and duplicates share one file offset.
  // It stands after the last write, so without the rewind the text would come back empty.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// A stream of the child into an unnamed file: Wine's background services
// may keep a pipe open long after the program ended, a file they cannot.
int unnamedFile() {
  char name[] = "/tmp/dsphost-bridge.XXXXXX";
  const int fd = mkstemp(name);
  // The file lives on without a name until its last descriptor is closed, so no exit path has to
  // delete it.
  if (fd >= 0) unlink(name);
  return fd;
}

}  // namespace

Checkout findCheckout() {
  Checkout c;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminating zero, so the length has to come from n; a failure gives an
  // empty path.
  const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  const std::string buildDir = dirName(exe);
  // Two levels up from the build directory: /w/build/p/dsphost gives buildDir /w/build/p and root
  // /w.
  c.root = dirName(dirName(buildDir));
  c.hostExe = c.root + "/build/win32/dsphost.exe";
  c.wineRun = c.root + "/scripts/wine-run";
  c.library = buildDir + "/dsphost_bridge.so";
  return c;
}

Finished runProgram(const std::vector<std::string>& argv, int timeoutSeconds) {
  // status starts at -1 and keeps that value unless the child is seen to end by itself.
  Finished done;
  const int out = unnamedFile(), err = unnamedFile();
  // With /dev/null as its input, a child that asks for something reads end of file instead of
  // waiting for an answer.
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    done.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    return done;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a child that does not end in time is ended with all it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path, and argv must not be empty. It
  // returns the error number itself, which is why the message below uses started and not errno.
  const int started = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in);
  if (started != 0) {
    done.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(started);
    close(out);
    close(err);
    return done;
  }
  int status = 0;
  // Polls every 10 ms, hence 100 rounds a second: a limit of 120 gives up after 12000 sleeps, a
  // little over 120 s.
  for (int waited = 0;; ++waited) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      // A death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
      done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (waited >= timeoutSeconds * 100) {
      // The negative number addresses the whole process group, whose id equals pid because of the
      // setpgroup value 0 above. The waitpid after it only reaps the child; done.status stays -1,
      // and what was written so far is still read.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    const timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  done.out = readAll(out);
  done.err = readAll(err);
  close(out);
  close(err);
  return done;
}

int runAttached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (const int why = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); why != 0) {
    std::fprintf(stderr, "dsphost: cannot start %s: %s\n", argv[0].c_str(), std::strerror(why));
    return 1;
  }
  int status = 0;
  // A signal handled by this program can interrupt the wait, which then has to be taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool hashFile(const std::string& path, std::string* sha256, uint64_t* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  host::Sha256 hash;
  uint64_t total = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    hash.update(buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  // Saved before close, which may overwrite errno. The two results are set only once the whole
  // file has been read.
  const int why = errno;
  close(fd);
  if (n < 0) {
    *error = "cannot read " + path + ": " + std::strerror(why);
    return false;
  }
  *sha256 = hash.hexDigest();
  *bytes = total;
  return true;
}

std::optional<DllEntry> probeDll(const Checkout& checkout, const std::string& prefix, const std::string& path,
                                 std::string* error) {
  const Finished listed = runProgram({checkout.wineRun, prefix, checkout.hostExe, "list", "--json", path}, 120);
  if (listed.status != 0) {
    // The host's own line says what is wrong with the file.
    std::string line;
    std::istringstream lines(listed.err);
    // The last line with the prefix wins; 9 is the length of "dsphost: ".
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("dsphost: ", 0) == 0) line = l.substr(9);
    if (line.empty())
      line = listed.status < 0 ? "listing " + path + " under Wine did not end within 120 s"
                               : "listing " + path + " under Wine failed with status " + std::to_string(listed.status);
    *error = line;
    return std::nullopt;
  }
  // A missing key or a wrong type throws as malformed JSON does, so each of them ends in the one
  // reason below.
  try {
    const nlohmann::json report = nlohmann::json::parse(listed.out);
    DllEntry dll;
    dll.path = path;
    const auto& description = report.at("description");
    dll.headerDescription = description.is_string() ? description.get<std::string>() : "";
    for (const auto& m : report.at("modules")) {
      ModuleEntry module;
      module.index = m.at("index").get<int>();
      const auto& text = m.at("description");
      module.description = text.is_string() ? text.get<std::string>() : "";
      dll.modules.push_back(module);
    }
    return dll;
  } catch (const std::exception& e) {
    *error = "the host's listing of " + path + " cannot be read: " + e.what();
    return std::nullopt;
  }
}

}  // namespace bridge
