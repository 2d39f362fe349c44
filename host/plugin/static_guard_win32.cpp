/*
 * Fills the unused tail of the last page of writable sections in a loaded image with a pattern,
 * then looks for damage to it. The constructor walks the section headers in memory and records
 * each tail it filled; check() compares their starts and reports one damaged section per call,
 * refilling it so that the next call finds it whole. The library must stay mapped for as long as
 * check() is used.
 */
#include "host/plugin/static_guard_win32.h"

#include <cstdio>
#include <cstring>

namespace host {
namespace {

// No sample, pointer or small count looks like this.
constexpr uint8_t kPattern = 0xFD;
// An overrun runs on from the section's end: its first bytes are enough to
// see, and cheap after every call.
constexpr size_t kLooked = 64;

bool writable(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (!VirtualQuery(address, &info, sizeof info) || info.State != MEM_COMMIT) return false;
  const DWORD p = info.Protect & 0xFF;
  return p == PAGE_READWRITE || p == PAGE_EXECUTE_READWRITE || p == PAGE_WRITECOPY || p == PAGE_EXECUTE_WRITECOPY;
}

}  // namespace

StaticGuard::StaticGuard(HMODULE library) {
  auto* base = reinterpret_cast<uint8_t*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const DWORD alignment = nt->OptionalHeader.SectionAlignment;
  if (alignment < 0x1000) return;  // sections share pages: nothing is left over
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (!(section->Characteristics & IMAGE_SCN_MEM_WRITE)) continue;
    const DWORD size = section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData;
    const DWORD end = section->VirtualAddress + size;
    // Rounds up to the next page: a section at 0x4000 of 0x29A0 bytes ends at 0x69A0 and its page
    // at 0x7000, which leaves 0x660 bytes to fill. A section ending on a page boundary has no
    // tail.
    const DWORD pageEnd = (end + 0xFFF) & ~DWORD{0xFFF};
    if (size == 0 || pageEnd == end) continue;
    uint8_t* begin = base + end;
    if (!writable(begin)) continue;
    Slack s{};
    // An eight-character section name carries no terminator; the zeroed ninth byte supplies it.
    std::memcpy(s.name, section->Name, 8);
    s.begin = begin;
    s.bytes = pageEnd - end;
    s.offset = end;
    std::memset(begin, kPattern, s.bytes);
    slacks_.push_back(s);
  }
}

std::optional<std::string> StaticGuard::check() {
  for (const Slack& s : slacks_) {
    const size_t looked = s.bytes < kLooked ? s.bytes : kLooked;
    bool whole = true;
    for (size_t i = 0; i < looked && whole; ++i) whole = s.begin[i] == kPattern;
    if (whole) continue;
    // The start has changed, so the whole tail is now scanned for its first and last changed byte.
    // A first equal to the size means none found yet.
    size_t first = s.bytes, last = 0;
    for (size_t i = 0; i < s.bytes; ++i) {
      if (s.begin[i] == kPattern) continue;
      if (first == s.bytes) first = i;
      last = i;
    }
    std::memset(s.begin, kPattern, s.bytes);
    char text[160];
    std::snprintf(text, sizeof text, "its %s section ends at +0x%x and bytes %u to %u after it changed",
                  s.name[0] ? s.name : "(unnamed)", static_cast<unsigned>(s.offset), static_cast<unsigned>(first),
                  static_cast<unsigned>(last));
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace host
