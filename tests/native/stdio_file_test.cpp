// Files and pipes through stdio: the system's reasons for what fails, and
// which streams can seek.
#include "host/audio/stdio_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class StdioFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/stdio-file-test-XXXXXX";
    dir_ = fs::path(mkdtemp(name));
  }
  // GoogleTest also calls this after a fatal assertion in the test body, so a failed test removes
  // its directory too.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StdioFile, GivesTheSystemsReason) {
  audio::StdioSource source;
  const struct {
    fs::path path;
    const char* reason;
  } opens[] = {{dir_ / "missing.wav", "No such file or directory"}, {dir_, "Is a directory"}};
  for (const auto& row : opens) {
    EXPECT_FALSE(source.open(row.path)) << row.path;
    EXPECT_EQ(source.error(), row.reason) << row.path;
  }
  audio::StdioSink sink;
  EXPECT_FALSE(sink.create(dir_ / "no" / "such.wav"));
  EXPECT_EQ(sink.error(), "No such file or directory");
  EXPECT_FALSE(sink.create(dir_));
  EXPECT_EQ(sink.error(), "Is a directory");
  // A full disk shows when the buffered bytes go out, at the latest.
  ASSERT_TRUE(sink.create("/dev/full"));
  const uint8_t bytes[100] = {};
  // 100 bytes may fit stdio's buffer, so the failure can appear at write or at close. The &&
  // accepts either, and skips close once write has failed.
  const bool written = sink.write(bytes, sizeof bytes);
  EXPECT_FALSE(written && sink.close());
  EXPECT_EQ(sink.error(), "No space left on device");
}

TEST_F(StdioFile, AFileSeeksAndKnowsItsSizeAndAPipeDoesNeither) {
  audio::StdioSink sink;
  ASSERT_TRUE(sink.create(dir_ / "a.bin"));
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  // Going back to offset 1 and writing 1, 2 over the old 2, 3 leaves 1 1 2 4 5, still five bytes
  // long.
  ASSERT_TRUE(sink.write(bytes, 5) && sink.seek(1) && sink.write(bytes, 2) && sink.close());
  audio::StdioSource file;
  ASSERT_TRUE(file.open(dir_ / "a.bin"));
  EXPECT_TRUE(file.seekable());
  EXPECT_EQ(file.size(), 5u);
  uint8_t back[8] = {};
  ASSERT_TRUE(file.seek(3));
  // Two bytes remain from offset 3, so asking for 8 gives a short count and no error.
  EXPECT_EQ(file.read(back, 8), 2);
  EXPECT_EQ(back[0], 4);
  ASSERT_TRUE(file.seek(0));
  EXPECT_EQ(file.read(back, 8), 5);
  EXPECT_EQ(back[1], 1);
  EXPECT_EQ(back[2], 2);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "rb");
  std::FILE* out = fdopen(fds[1], "wb");
  audio::StdioSource reading(in);
  audio::StdioSink writing(out);
  EXPECT_FALSE(reading.seekable());
  EXPECT_FALSE(reading.size());
  EXPECT_FALSE(writing.seekable());
  EXPECT_FALSE(writing.seek(0));
  EXPECT_EQ(writing.error(), "Illegal seek");
  ASSERT_TRUE(writing.write(bytes, 5) && writing.close());
  // A pipe shows its end only when its last write descriptor is closed. With out still open, the
  // reads below could wait for more bytes.
  std::fclose(out);
  EXPECT_EQ(reading.read(back, 8), 5);
  EXPECT_EQ(reading.read(back, 8), 0);
  std::fclose(in);
}

}  // namespace
