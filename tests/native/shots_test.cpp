// The platform-free parts of the shots: file names, the index as JSON read
// back by a reader, and PNG bytes through a real decoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/shots/png_codec.h"
#include "host/shots/shot_records.h"
#include "host/validate/json.h"

namespace {

using shots::ShotKind;

// The seq is padded to four digits and grows beyond them, and module -1 is written as host. In the
// title, German letters are spelt out, and each run of other characters outside ASCII letters and
// digits becomes one hyphen, dropped at either end. A title with nothing left becomes "untitled".
TEST(ShotFileName, SeqModuleKindAndASafeTitle) {
  struct Case {
    unsigned seq;
    int module;
    ShotKind kind;
    // UTF-8 bytes. Two literals below are split after an escape, because the e or b that follows
    // would be read as a further hex digit.
    const char* title;
    const char* expected;
  };
  const Case cases[] = {
      {1, 1, ShotKind::kDialog, "average RMS", "0001-1-dialog-average-RMS.png"},
      {12, 0, ShotKind::kBox, "", "0012-0-box-untitled.png"},
      {3, 2, ShotKind::kBox,
       "Gr\xC3\xB6\xC3\x9F"
       "e: 10 / 20 \"x\"",
       "0003-2-box-Groesse-10-20-x.png"},
      {4, 0, ShotKind::kBox,
       "\xC3\x84rger \xC3\x9C"
       "ber \xC3\x96l",
       "0004-0-box-Aerger-Ueber-Oel.png"},
      {10000, 1, ShotKind::kWindow, "  --a  ", "10000-1-window-a.png"},
      {5, -1, ShotKind::kWindow, "dsphost", "0005-host-window-dsphost.png"},
      {6, 0, ShotKind::kWindow, "C:\\dir/..\\x:y*?<>|", "0006-0-window-C-dir-x-y.png"},
      {7, 0, ShotKind::kWindow, "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "0007-0-window-Caf.png"},
      {8, 0, ShotKind::kWindow, "\xE6\x97\xA5\xE6\x9C\xAC", "0008-0-window-untitled.png"},
      {9, 0, ShotKind::kWindow, "a-very-long-title-of-a-window-that-goes-on-and-on",
       "0009-0-window-a-very-long-title-of-a-window-that-goes.png"},
      {10, 0, ShotKind::kWindow, "abcdefghijklmnopqrstuvwxyz0123456789abc de",
       "0010-0-window-abcdefghijklmnopqrstuvwxyz0123456789abc.png"},
      // A spelt-out letter is never cut in half at the limit.
      {11, 0, ShotKind::kWindow, "abcdefghijklmnopqrstuvwxyz0123456789abc\xC3\xBC",
       "0011-0-window-abcdefghijklmnopqrstuvwxyz0123456789abc.png"},
  };
  // The three long titles all end after 39 characters: a hyphen left at the end by the cut is
  // dropped, and the two letters for the last umlaut would make 41.
  for (const Case& c : cases) {
    EXPECT_EQ(shots::shotFileName(c.seq, c.module, c.kind, c.title), c.expected) << '"' << c.title << '"';
  }
}

TEST(ShotFileNames, TheFilesOfARunAreKnownByTheirNames) {
  for (const char* name : {"shots.json", "0001-0-box-fixture.png", "0012-1-dialog-average-RMS.png",
                           "12345-host-window-untitled.png", "0003-2-window-a-b.png"})
    EXPECT_TRUE(shots::isShotsFileName(name)) << name;
  // Most of these break one part of the pattern: three digits instead of four, no module or an
  // empty one, an empty title, an unknown kind, another extension.
  for (const char* name : {"notes.txt", "shots.json.bak", "001-0-box-x.png", "0001-box-x.png", "0001-0-box-.png",
                           "0001-0-frame-x.png", "0001-0-box-x.jpg", ".shots.json.1234abcd.part", "0001--box-x.png"})
    EXPECT_FALSE(shots::isShotsFileName(name)) << name;
  // Ties the two functions together: a name that shotFileName makes must be recognised.
  EXPECT_TRUE(shots::isShotsFileName(shots::shotFileName(7, 1, ShotKind::kDialog, "average RMS")));
}

// A record whose values are hard to write as JSON: quotes, a backslash, control characters and
// multi-byte UTF-8 in the texts, and a control id of 65535, which must not come back as -1.
shots::ShotRecord trickyRecord() {
  shots::ShotRecord r;
  r.seq = 7;
  r.file = "0007-1-dialog-average-RMS.png";
  r.module = 1;
  r.kind = ShotKind::kDialog;
  r.title = "average \"RMS\" \\ \xC3\xA4\xE2\x82\xAC";
  r.windowClass = "#32770";
  // Fewer than eight hex digits, so the index has to pad it to 0x0001004A. The owner below uses
  // all 32 bits.
  r.window = 0x1004A;
  r.owner = 0xFFFFFFFF;
  r.ownerTitle = "line\nbreak\ttab\r\x01\x1F";
  r.thread = 4242;
  r.seconds = 12.3456;
  r.width = 112;
  r.height = 66;
  r.controls = {{1002, "Static", "-6.02 dB"}, {65535, "Static", ""}, {1, "Button", "OK"}};
  return r;
}

TEST(ShotIndexJson, ReadsBackEveryField) {
  const shots::ShotRecord r = trickyRecord();
  // Owner and controls keep their defaults here, which the index must write as null and as an
  // empty array.
  shots::ShotRecord second;
  second.seq = 8;
  second.kind = ShotKind::kBox;
  const std::string text = shots::indexJson({r, second});
  std::string error;
  const auto doc = json::parse(text, &error);
  ASSERT_TRUE(doc) << error << "\n" << text;
  ASSERT_TRUE(doc->isArray());
  ASSERT_EQ(doc->items().size(), 2u);
  const auto& o = doc->items()[0];
  EXPECT_EQ(o.find("seq")->number(), 7);
  EXPECT_EQ(o.find("file")->string(), r.file);
  EXPECT_EQ(o.find("module")->number(), 1);
  EXPECT_EQ(o.find("kind")->string(), "dialog");
  EXPECT_EQ(o.find("title")->string(), r.title);
  EXPECT_EQ(o.find("class")->string(), "#32770");
  EXPECT_EQ(o.find("window")->string(), "0x0001004A");
  EXPECT_EQ(o.find("owner")->string(), "0xFFFFFFFF");
  EXPECT_EQ(o.find("owner_title")->string(), r.ownerTitle);
  EXPECT_EQ(o.find("thread")->number(), 4242);
  // Seconds are written with three decimals, so 12.3456 comes back as 12.346.
  EXPECT_DOUBLE_EQ(o.find("seconds")->number(), 12.346);
  EXPECT_EQ(o.find("width")->number(), 112);
  EXPECT_EQ(o.find("height")->number(), 66);
  const auto& controls = o.find("controls")->items();
  ASSERT_EQ(controls.size(), 3u);
  for (size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].find("id")->number(), r.controls[i].id) << i;
    EXPECT_EQ(controls[i].find("class")->string(), r.controls[i].windowClass) << i;
    EXPECT_EQ(controls[i].find("text")->string(), r.controls[i].text) << i;
  }
  EXPECT_TRUE(doc->items()[1].find("owner")->isNull());
  EXPECT_EQ(doc->items()[1].find("kind")->string(), "box");
  EXPECT_TRUE(doc->items()[1].find("controls")->items().empty());
  // One shot a line, so that a reader can follow the index as it grows.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(ShotIndexJson, EmptyIndexIsAnEmptyArray) {
  std::string error;
  const auto doc = json::parse(shots::indexJson({}), &error);
  ASSERT_TRUE(doc) << error;
  EXPECT_TRUE(doc->isArray());
  EXPECT_TRUE(doc->items().empty());
}

TEST(Png, EncodesWhatTheDecoderReadsBack) {
  shots::Image image;
  // Width and height differ, so swapping them would show, and a row of 37 * 3 = 111 bytes is no
  // multiple of four, so row padding would show too.
  image.width = 37;
  image.height = 11;
  image.rgb.resize(37 * 11 * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      // Red reaches 252 and green 230, so neither wraps. Red tells the column and green the row,
      // which gives each of the 407 pixels its own colour.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 23);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 5);
    }
  }
  const auto bytes = shots::encodePng(image);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("\x89PNG\r\n\x1A\n", 8));
  std::string error;
  const auto back = shots::decodePng(bytes, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->width, 37);
  EXPECT_EQ(back->height, 11);
  EXPECT_EQ(back->rgb, image.rgb);
  // The second argument caps the count: the 407 colours are reported as 10 here, while a cap of
  // 1000 lets the real number through.
  EXPECT_EQ(shots::distinctColours(image, 10), 10);
  EXPECT_GT(shots::distinctColours(image, 1000), 300);
}

TEST(Png, RefusesImagesWithoutPixelsAndBytesThatAreNoPng) {
  shots::Image empty;
  // The encoder reports a refusal by returning no bytes.
  EXPECT_TRUE(shots::encodePng(empty).empty());
  shots::Image shortBuffer;
  shortBuffer.width = 4;
  shortBuffer.height = 4;
  // One byte short of the 48 that 4 x 4 pixels need, so the buffer size must be checked against
  // the dimensions before pixels are read.
  shortBuffer.rgb.resize(4 * 4 * 3 - 1);
  EXPECT_TRUE(shots::encodePng(shortBuffer).empty());

  shots::Image one;
  one.width = one.height = 1;
  one.rgb = {1, 2, 3};
  auto bytes = shots::encodePng(one);
  // Nothing at all, a real PNG cut off inside its header chunk, after the width, and bytes without
  // the PNG signature.
  for (auto broken : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20),
                      std::vector<std::uint8_t>(100, 0x42)}) {
    // Declared anew for each input, so a message left by the one before cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(shots::decodePng(broken, &error)) << broken.size() << " bytes";
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(shots::distinctColours(one, 10), 1);
}

}  // namespace
