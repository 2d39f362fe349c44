// UTF-8 inside dsphost, UTF-16 at the Win32 calls: a file name is the user's
// bytes from the command line to the system and back into every message.
#pragma once

#include <string>
#include <vector>

namespace host {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
std::string narrow(const wchar_t* wide);

// The program's arguments after its name, as UTF-8.
std::vector<std::string> commandLineArguments();

}  // namespace host
