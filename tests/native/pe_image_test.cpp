/*
 * Hand-made byte buffers go through pe::parseImage: an empty one and a bare MZ header must be
 * refused, and a minimal 64-bit header must be accepted.
 */
#include "host/plugin/pe_image.h"

#include <gtest/gtest.h>

namespace {

TEST(PeImage, RejectsWhatIsNotAPeImage) {
  std::string error;
  EXPECT_FALSE(pe::parseImage({}, &error));
  EXPECT_EQ(error, "not a PE file");
  std::vector<uint8_t> mzOnly(128, 0);
  mzOnly[0] = 'M';
  mzOnly[1] = 'Z';
  // This sets e_lfanew to 0x40, inside the 128 bytes, but the bytes there are zero, so the PE
  // signature is what is missing.
  mzOnly[0x3C] = 0x40;
  EXPECT_FALSE(pe::parseImage(mzOnly, &error));
  EXPECT_EQ(error, "not a PE file");
  // e_lfanew far past the end must not be followed.
  mzOnly[0x3F] = 0x7F;
  EXPECT_FALSE(pe::parseImage(mzOnly, &error));
}

TEST(PeImage, Reports64BitImagesWithoutReadingTheirDirectories) {
  std::vector<uint8_t> file(0x200, 0);
  file[0] = 'M';
  file[1] = 'Z';
  file[0x3C] = 0x80;
  file[0x80] = 'P';
  file[0x81] = 'E';
  file[0x84] = 0x64;  // AMD64
  file[0x85] = 0x86;
  file[0x94] = 0xF0;  // optional header size
  file[0x98] = 0x0B;  // PE32+ magic 0x20B
  file[0x99] = 0x02;
  std::string error;
  const auto image = pe::parseImage(file, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->machine, 0x8664);
  EXPECT_FALSE(image->pe32);
}

}  // namespace
