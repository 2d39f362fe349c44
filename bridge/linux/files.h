// The file operations the bridge's Linux side shares: nothing is left half
// written, a file is replaced only by a complete one.
#pragma once

#include <string>

namespace bridge {

// mkdir -p; false with "cannot make DIR: reason".
bool makeDirectories(const std::string& dir, std::string* error);
// Writes `text` to a new file beside `file` and renames it over `file`.
bool replaceFile(const std::string& file, const std::string& text, std::string* error);
// rm -r of a directory tree of plain files and links; the links' targets are left alone.
void removeTree(const std::string& path);
// HOME, else the user's home directory from the password database.
std::string homeDir();
// The file's name after its last slash.
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);

}  // namespace bridge
