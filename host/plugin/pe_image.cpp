/*
 * Turns the bytes of a Windows image into an Image without loading the library. parseImage checks
 * the headers in order, collects the section table and then follows the export and import
 * directories, whose addresses are RVAs that Reader::offsetOf translates into file offsets.
 * Reader's integer reads are unchecked, so a has() for the range must come before them. The first
 * malformed structure ends the parse with a reason, and a partly filled Image is dropped.
 */
#include "host/plugin/pe_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace pe {
namespace {

struct Section {
  uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& file) : file_(file) {}

  // Subtracts instead of adding, so a huge offset or size cannot wrap around: in a 100-byte file,
  // offset 90 with size 20 compares 20 against 10 and fails.
  bool has(uint64_t offset, uint64_t size) const { return offset <= file_.size() && size <= file_.size() - offset; }
  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(file_[at] | file_[at + 1] << 8); }
  uint32_t u32(uint64_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }

  // The file offset of an RVA, through the section that holds it.
  std::optional<uint64_t> offsetOf(uint32_t rva, const std::vector<Section>& sections) const {
    for (const Section& s : sections) {
      // Either size may be the larger: zero-filled data has no bytes in the file, while raw data
      // is padded to the file alignment.
      const uint32_t span = std::max(s.virtualSize, s.rawSize);
      if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
        const uint64_t off = uint64_t{s.rawOffset} + (rva - s.virtualAddress);
        // An RVA past the raw data exists only in memory. With a section at 0x1000, virtual size
        // 0x3000 and raw size 0x200 at offset 0x400, RVA 0x1010 gives 0x410 while 0x1300 gives
        // nullopt. Only this one byte is known to be in the file; longer reads need has().
        if (rva - s.virtualAddress < s.rawSize && off < file_.size()) return off;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> cString(uint32_t rva, const std::vector<Section>& sections) const {
    const auto off = offsetOf(rva, sections);
    if (!off) return std::nullopt;
    std::string s;
    for (uint64_t i = *off; i < file_.size(); ++i) {
      if (file_[i] == 0) return s;
      s.push_back(static_cast<char>(file_[i]));
    }
    return std::nullopt;
  }

 private:
  const std::vector<uint8_t>& file_;
};

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool readExports(const Reader& r, uint32_t rva, const std::vector<Section>& sections, Image& image,
                 std::string* error) {
  const auto dir = r.offsetOf(rva, sections);
  if (!dir || !r.has(*dir, 40)) return fail(error, "export directory lies outside the file");
  const uint32_t nameRva = r.u32(*dir + 12);
  const uint32_t base = r.u32(*dir + 16);
  const uint32_t functionCount = r.u32(*dir + 20);
  const uint32_t nameCount = r.u32(*dir + 24);
  const uint32_t functionsRva = r.u32(*dir + 28);
  const uint32_t namesRva = r.u32(*dir + 32);
  const uint32_t ordinalsRva = r.u32(*dir + 36);
  if (functionCount > 65536 || nameCount > functionCount) return fail(error, "export directory is malformed");

  const auto dllName = r.cString(nameRva, sections);
  if (!dllName) return fail(error, "export directory has no name");
  image.exportName = *dllName;

  // Indexed by slot, not by name order: a slot without a name keeps an empty string, and when two
  // names share a slot the later one in the table stays.
  std::vector<std::string> names(functionCount);
  if (nameCount > 0) {
    const auto namesAt = r.offsetOf(namesRva, sections);
    const auto ordinalsAt = r.offsetOf(ordinalsRva, sections);
    if (!namesAt || !ordinalsAt || !r.has(*namesAt, 4ull * nameCount) || !r.has(*ordinalsAt, 2ull * nameCount))
      return fail(error, "export name table lies outside the file");
    for (uint32_t i = 0; i < nameCount; ++i) {
      // The ordinal table holds slot indices without the base. With base 5, an entry of 2 names
      // slot 2, which is exported as ordinal 7.
      const uint16_t index = r.u16(*ordinalsAt + 2ull * i);
      const auto name = r.cString(r.u32(*namesAt + 4ull * i), sections);
      if (index >= functionCount || !name) return fail(error, "export name table is malformed");
      names[index] = *name;
    }
  }
  const auto functionsAt = r.offsetOf(functionsRva, sections);
  if (functionCount > 0 && (!functionsAt || !r.has(*functionsAt, 4ull * functionCount)))
    return fail(error, "export address table lies outside the file");
  for (uint32_t i = 0; i < functionCount; ++i) {
    if (r.u32(*functionsAt + 4ull * i) == 0) continue;  // unused slot
    image.exports.push_back({base + i, names[i]});
  }
  return true;
}

bool readImports(const Reader& r, uint32_t rva, const std::vector<Section>& sections, Image& image,
                 std::string* error) {
  auto at = r.offsetOf(rva, sections);
  if (!at) return fail(error, "import directory lies outside the file");
  for (uint64_t entry = *at;; entry += 20) {
    if (!r.has(entry, 20)) return fail(error, "import directory runs past the end of the file");
    const uint32_t nameRva = r.u32(entry + 12);
    // The table carries no count; an entry with neither a DLL name nor an address table ends it.
    if (nameRva == 0 && r.u32(entry + 16) == 0) return true;
    const auto name = r.cString(nameRva, sections);
    if (!name) return fail(error, "import directory names a DLL outside the file");
    image.importDlls.push_back(*name);
    if (image.importDlls.size() > 4096) return fail(error, "import directory is malformed");
  }
}

}  // namespace

std::optional<Image> parseImage(const std::vector<uint8_t>& file, std::string* error) {
  const Reader r(file);
  if (!r.has(0, 64) || file[0] != 'M' || file[1] != 'Z') {
    fail(error, "not a PE file");
    return std::nullopt;
  }
  const uint32_t peAt = r.u32(0x3C);
  // The letters P and E and two zero bytes, read as a little-endian number. The 24 bytes checked
  // are this signature and the 20-byte file header read below.
  if (!r.has(peAt, 24) || r.u32(peAt) != 0x00004550) {
    fail(error, "not a PE file");
    return std::nullopt;
  }
  Image image;
  image.machine = r.u16(peAt + 4);
  const uint16_t sectionCount = r.u16(peAt + 6);
  const uint16_t optionalSize = r.u16(peAt + 20);
  image.dll = (r.u16(peAt + 22) & 0x2000) != 0;
  const uint64_t opt = peAt + 24ull;
  if (!r.has(opt, optionalSize) || optionalSize < 2) {
    fail(error, "PE optional header is truncated");
    return std::nullopt;
  }
  image.pe32 = r.u16(opt) == 0x10B;
  if (!image.pe32) return image;  // a 64-bit image: the caller looks at machine and pe32 only

  std::vector<Section> sections;
  const uint64_t sectionTable = opt + optionalSize;
  if (!r.has(sectionTable, 40ull * sectionCount)) {
    fail(error, "PE section table is truncated");
    return std::nullopt;
  }
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t s = sectionTable + 40ull * i;
    // The header stores virtual size before virtual address and raw size before raw offset;
    // Section has them the other way round, hence the order 12, 8, 20, 16.
    sections.push_back({r.u32(s + 12), r.u32(s + 8), r.u32(s + 20), r.u32(s + 16)});
  }
  if (optionalSize < 96) return image;
  const uint32_t directoryCount = r.u32(opt + 92);
  auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
    // Both the declared count and the header's size must cover an entry, or it reads as absent.
    // Index 1 ends at 96 + 16 = 112, so an optional header of 104 bytes can have exports but no
    // imports.
    if (index >= directoryCount || 96u + 8u * (index + 1) > optionalSize) return {0, 0};
    return {r.u32(opt + 96 + 8ull * index), r.u32(opt + 100 + 8ull * index)};
  };
  if (const auto [rva, size] = directory(0); rva != 0 && size != 0) {
    if (!readExports(r, rva, sections, image, error)) return std::nullopt;
  }
  if (const auto [rva, size] = directory(1); rva != 0 && size != 0) {
    if (!readImports(r, rva, sections, image, error)) return std::nullopt;
  }
  return image;
}

std::optional<Image> readImage(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(error, "cannot open " + path);
    return std::nullopt;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseImage(bytes, error);
}

}  // namespace pe
