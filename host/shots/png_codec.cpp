/*
 * Converts between RGB pixels and PNG bytes, all in memory, with stb doing the format work.
 * encodePng collects the encoder's output through the append callback, and decodePng copies the
 * decoder's pixels into an Image that owns them. distinctColours works on the pixels alone.
 */
#include "host/shots/png_codec.h"

#include <cstring>
#include <set>

// stb's one-header libraries, built once here. Their code is not ours to
// fix: only the warnings it trips are silenced, for this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace shots {
namespace {

// The context is the vector whose address encodePng passes, so the cast must match that type.
void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<std::uint8_t> encodePng(const Image& image) {
  std::vector<std::uint8_t> out;
  // The encoder gets a bare pointer and trusts the size, so the buffer must match exactly: 2 by 2
  // pixels need 12 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
    return out;
  }
  if (!stbi_write_png_to_func(append, &out, image.width, image.height, 3, image.rgb.data(), image.width * 3)) {
    out.clear();
  }
  return out;
}

std::optional<Image> decodePng(const std::vector<std::uint8_t>& bytes, std::string* error) {
  int width = 0, height = 0, channels = 0;
  // The last argument asks for 3 channels whatever the PNG holds, which the copy below counts on;
  // the file's own number lands in channels.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 3);
  if (!pixels) {
    if (error) *error = stbi_failure_reason();
    return std::nullopt;
  }
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // The decoder's buffer is ours to free once its pixels are copied.
  stbi_image_free(pixels);
  return image;
}

int distinctColours(const Image& image, int limit) {
  std::set<std::uint32_t> seen;
  // The limit is tested before each insert, so the count never passes a positive limit; leftover
  // bytes short of a full pixel are ignored.
  for (size_t at = 0; at + 2 < image.rgb.size() && static_cast<int>(seen.size()) < limit; at += 3) {
    seen.insert(static_cast<std::uint32_t>(image.rgb[at]) << 16 | static_cast<std::uint32_t>(image.rgb[at + 1]) << 8 |
                image.rgb[at + 2]);
  }
  return static_cast<int>(seen.size());
}

}  // namespace shots
