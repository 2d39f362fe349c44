/*
 * Provides path and file helpers that report failure through a false result and an error text,
 * except for removal, which is silent. Replacing a file makes its folder first, writes a temporary
 * file there and renames it into place, so a reader sees either the old text or the new.
 */
#include "bridge/linux/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bridge {

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool makeDirectories(const std::string& dir, std::string* error) {
  // Makes each leading part in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the root
  // slash.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  // mkdir also says EEXIST when a plain file has the name, so the result is checked to be a
  // directory.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "cannot make " + dir + ": " + std::strerror(errno ? errno : ENOTDIR);
    return false;
  }
  return true;
}

bool replaceFile(const std::string& file, const std::string& text, std::string* error) {
  if (!makeDirectories(dirName(file), error)) return false;
  // Kept in the same folder because rename cannot cross file systems.
  std::string temporary = dirName(file) + "/." + baseName(file) + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  int why = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a full disk is reported instead of looping for
      // ever.
      why = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp makes the file for its owner alone; these are as readable as any file.
  if (!why && (fchmod(fd, 0644) != 0 || fsync(fd) != 0)) why = errno;
  close(fd);
  if (!why && rename(temporary.c_str(), file.c_str()) != 0) why = errno;
  if (why) {
    unlink(temporary.c_str());
    *error = "cannot write " + file + ": " + std::strerror(why);
    return false;
  }
  return true;
}

void removeTree(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link is itself unlinked and its target stays.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") removeTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace bridge
