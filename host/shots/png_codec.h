// Pictures as RGB pixels, and their PNG bytes (stb_image_write encodes,
// stb_image decodes for the checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shots {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

  std::uint8_t* pixel(int x, int y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const std::uint8_t* pixel(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Empty when the image has no pixels or its buffer does not match its size.
std::vector<std::uint8_t> encodePng(const Image& image);

// Nothing, with the decoder's reason in *error, when the bytes are not a PNG.
std::optional<Image> decodePng(const std::vector<std::uint8_t>& bytes, std::string* error);

// How many different colours the image shows (counting stops at limit).
int distinctColours(const Image& image, int limit);

}  // namespace shots
