// Reads what the loader would see in a Windows image: its machine, its
// export directory and the DLLs it imports. Read straight from the file, so
// a test sees the shipped DLL exactly as a user's player will.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe {

constexpr uint16_t kMachineI386 = 0x014C;

struct Export {
  uint32_t ordinal = 0;
  std::string name;  // empty for an export by ordinal only
  bool operator==(const Export&) const = default;
};

struct Image {
  uint16_t machine = 0;
  bool pe32 = false;  // optional header magic 0x10B (32-bit), not PE32+
  bool dll = false;
  std::string exportName;               // the name the export directory carries
  std::vector<Export> exports;          // in ordinal order
  std::vector<std::string> importDlls;  // in import directory order
};

// nullopt with a one-line reason when the bytes are not a PE image or its
// directories point outside the file.
std::optional<Image> parseImage(const std::vector<uint8_t>& file, std::string* error);
std::optional<Image> readImage(const std::string& path, std::string* error);

}  // namespace pe
