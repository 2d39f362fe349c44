// The capture's logic natively: header sizes around 4 GiB, the operations it
// makes on a recording file layer, and the real stdio layer against a
// temporary directory, /dev/full and a file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "modules/grabber/capture.h"
#include "modules/grabber/wav_header.h"

namespace {

using grabber::CapturePlace;
using grabber::CaptureSlot;
using grabber::CaptureStream;
using grabber::CreateResult;
using grabber::FileLayer;
namespace fs = std::filesystem;

constexpr uint64_t k4G = uint64_t{1} << 32;

// The RIFF size is the file length less 8 and the data size the length less 44. Both stay at 0 for
// an empty file and at 0xFFFFFFFF once the difference no longer fits 32 bits. For 4044 bytes that
// gives 4036 and 4000.
TEST(WavHeaderSizes, SaturateFrom4GiBInsteadOfWrapping) {
  const struct {
    uint64_t length;
    uint32_t riff, data;
  } rows[] = {
      {0, 0, 0},
      {44, 36, 0},
      {45, 37, 1},
      {4044, 4036, 4000},
      {k4G + 7, 0xFFFFFFFFu, 0xFFFFFFDBu},   // the largest RIFF size that fits
      {k4G + 8, 0xFFFFFFFFu, 0xFFFFFFDCu},   // would wrap to 0
      {k4G + 43, 0xFFFFFFFFu, 0xFFFFFFFFu},  // the largest data size that fits
      {k4G + 44, 0xFFFFFFFFu, 0xFFFFFFFFu},  // would wrap to 0
      {k4G + 100, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {uint64_t{1} << 40, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(grabber::riffChunkSize(row.length), row.riff) << "L = " << row.length;
    EXPECT_EQ(grabber::dataChunkSize(row.length), row.data) << "L = " << row.length;
  }
}

TEST(CaptureBytes, IsTheExactProductOrNothing) {
  // Widths round up to whole bytes, so 1 bit takes one byte and 40 bits take five. Two negative
  // factors must not multiply into a valid size. 2^28 frames of 8 bytes are 2^31, one more than
  // int32_t holds, and give 0, while 2^29 - 1 frames of 4 bytes just fit.
  const struct {
    int32_t frames, bits, channels, bytes;
  } rows[] = {
      {1000, 16, 2, 4000}, {3, 8, 1, 3},
      {3, 24, 1, 9},       {5, 1, 1, 5},
      {2, 32, 2, 16},      {2, 40, 1, 10},
      {0, 16, 2, 0},       {-4, 16, 2, 0},
      {4, 0, 2, 0},        {4, -9, -2, 0},
      {4, 16, 0, 0},       {4, 16, -1, 0},
      {1 << 28, 32, 2, 0}, {(1 << 29) - 1, 32, 1, ((1 << 29) - 1) * 4},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(grabber::captureBytes(row.frames, row.bits, row.channels), row.bytes)
        << row.frames << " frames, " << row.bits << " bits, " << row.channels << " ch";
  }
}

// A file layer that logs every call and plays a disk that holds `capacity`
// bytes per file.
class RecordingLayer : public FileLayer {
 public:
  std::vector<std::string> log;
  // A name in takenNames but not in readableNames plays a file that exists but cannot be read:
  // readable() says no, and only createNew() finds out.
  std::set<std::string> readableNames, takenNames;
  bool createFails = false;
  uint64_t capacity = UINT64_MAX;
  // Lets a test claim a length above 4 GiB without storing that many bytes.
  uint64_t reportedLength = 0;  // 0: what was accepted
  // Belongs to the layer and not to the stream, so a test can still inspect the bytes after the
  // capture has closed its stream.
  std::vector<uint8_t> disk;

  class Stream : public CaptureStream {
   public:
    explicit Stream(RecordingLayer& layer) : layer_(layer) {}
    bool write(const void* bytes, size_t count) override {
      layer_.log.push_back("write " + std::to_string(count));
      return put(bytes, count);
    }
    bool writeAt(uint64_t offset, const void* bytes, size_t count) override {
      layer_.log.push_back("writeAt " + std::to_string(offset) + " " + std::to_string(count));
      // The position stays behind the patch, so a plain write after this would go on from there
      // and not at the end of the file.
      position_ = offset;
      return put(bytes, count);
    }
    uint64_t length() override {
      layer_.log.push_back("length");
      return layer_.reportedLength ? layer_.reportedLength : layer_.disk.size();
    }
    void close() override { layer_.log.push_back("close"); }

   private:
    // Stores bytes until the capacity is reached and keeps those that fitted, as a filling disk
    // does; false means the write was cut short. Positions below the capacity can still be
    // overwritten, so the header can be patched on a full disk.
    bool put(const void* bytes, size_t count) {
      const auto* p = static_cast<const uint8_t*>(bytes);
      size_t done = 0;
      for (; done < count && position_ < layer_.capacity; ++done, ++position_) {
        if (position_ >= layer_.disk.size()) layer_.disk.resize(position_ + 1);
        layer_.disk[position_] = p[done];
      }
      return done == count;
    }
    RecordingLayer& layer_;
    uint64_t position_ = 0;
  };

  bool createDirectory(const std::string& path) override {
    log.push_back("mkdir " + path);
    // Reports failure each time. The slot is expected to search for a name regardless, since the
    // directory may simply exist already.
    return false;
  }
  bool readable(const std::string& path) override {
    log.push_back("readable " + path);
    return readableNames.count(path) != 0;
  }
  CreateResult createNew(const std::string& path, std::unique_ptr<CaptureStream>* stream) override {
    log.push_back("create " + path);
    // Taken is tested before failed because the two lead the slot different ways: on to the next
    // number, or to giving up.
    if (takenNames.count(path)) return CreateResult::taken;
    if (createFails) return CreateResult::failed;
    *stream = std::make_unique<Stream>(*this);
    return CreateResult::created;
  }
  // Hands over the log and leaves it empty, so each expectation sees only the calls made since the
  // last take().
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

// The separator is part of the place, so Windows paths can be checked on any system.
const CapturePlace kPlace{"C:\\WAcapture", '\\'};

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  // Little-endian, as WAV stores its sizes. The top byte is cast before the shift because it would
  // otherwise be shifted into the sign bit of an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(CaptureSlot, OneCaptureIsOneCreateAWritePerBlockAndThreePatches) {
  RecordingLayer layer;
  CaptureSlot slot(layer);
  slot.start(kPlace);
  EXPECT_EQ(layer.take(), (std::vector<std::string>{"mkdir C:\\WAcapture", "readable C:\\WAcapture\\WAaudio1.wav",
                                                    "create C:\\WAcapture\\WAaudio1.wav", "write 44"}));
  const std::vector<uint8_t> block(2304, 0x5A);
  slot.append(block.data(), 2304);
  // An empty block must not reach the file layer, so just one write is logged for the two calls.
  slot.append(block.data(), 0);
  EXPECT_EQ(layer.take(), (std::vector<std::string>{"write 2304"}));
  // The length is read before any patch. Offset 4 holds the RIFF size, 22 to 35 the channels,
  // rates, block alignment and bits, and 40 the data size; the rest of the header was already
  // final at the start.
  slot.finish(2, 44100, 16);
  EXPECT_EQ(layer.take(),
            (std::vector<std::string>{"length", "writeAt 4 4", "writeAt 22 14", "writeAt 40 4", "close"}));
  const auto expected = grabber::completedHeader(44 + 2304, 2, 44100, 16);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), layer.disk.begin()));
  EXPECT_FALSE(slot.open());
}

TEST(CaptureSlot, CallsOutsideACaptureDoNothing) {
  RecordingLayer layer;
  CaptureSlot slot(layer);
  const uint8_t byte = 1;
  slot.append(&byte, 1);
  slot.finish(2, 44100, 16);
  EXPECT_TRUE(layer.take().empty()) << "a block or QUIT2 before INIT2 touched the file layer";

  slot.start(kPlace);
  layer.take();
  // The directory is asked for again, but the open capture stays as it is and no second file is
  // begun.
  slot.start(kPlace);
  EXPECT_EQ(layer.take(), std::vector<std::string>{"mkdir C:\\WAcapture"}) << "a second INIT2 searched or created";
  slot.finish(1, 8000, 8);
  layer.take();
  slot.finish(1, 8000, 8);
  slot.append(&byte, 1);
  EXPECT_TRUE(layer.take().empty()) << "a second QUIT2 or a late block touched the file layer";
}

TEST(CaptureSlot, GoesOnPastNamesThatAreTakenAndStopsWhenCreatingFails) {
  const std::string n1 = "C:\\WAcapture\\WAaudio1.wav", n2 = "C:\\WAcapture\\WAaudio2.wav",
                    n3 = "C:\\WAcapture\\WAaudio3.wav", n4 = "C:\\WAcapture\\WAaudio4.wav";
  {
    // 1 and 2 readable, 3 exists but cannot be read: 3 is tried, found
    // taken, and the search goes on to 4.
    RecordingLayer layer;
    layer.readableNames = {n1, n2};
    layer.takenNames = {n3};
    CaptureSlot slot(layer);
    slot.start(kPlace);
    EXPECT_EQ(layer.take(),
              (std::vector<std::string>{"mkdir C:\\WAcapture", "readable " + n1, "readable " + n2, "readable " + n3,
                                        "create " + n3, "readable " + n4, "create " + n4, "write 44"}));
    EXPECT_EQ(slot.name(), n4);
  }
  {
    RecordingLayer layer;
    // This failure does not concern the name, so trying further numbers would never end.
    layer.createFails = true;
    CaptureSlot slot(layer);
    slot.start(kPlace);
    EXPECT_FALSE(slot.open());
    layer.take();
    const uint8_t byte = 1;
    slot.append(&byte, 1);
    slot.finish(2, 44100, 16);
    EXPECT_TRUE(layer.take().empty());
  }
}

TEST(CaptureSlot, HeaderDescribesTheBytesOnDisk) {
  const struct {
    const char* name;
    uint64_t capacity, reportedLength;
    uint32_t riff, data;
  } rows[] = {
      {"plenty of room", UINT64_MAX, 0, 36 + 3 * 2304, 3 * 2304},
      // The disk fills during the second block: the sizes count the bytes
      // that got there, not the bytes that were handed over.
      {"full disk", 44 + 3000, 0, 36 + 3000, 3000},
      {"over 4 GiB", UINT64_MAX, k4G + 100, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& row : rows) {
    RecordingLayer layer;
    // With room for 44 + 3000 bytes, the first block fits whole, the second leaves 696 of its 2304
    // bytes and the third none: 2304 + 696 = 3000.
    layer.capacity = row.capacity;
    layer.reportedLength = row.reportedLength;
    CaptureSlot slot(layer);
    slot.start(kPlace);
    const std::vector<uint8_t> block(2304, 0x33);
    for (int i = 0; i < 3; ++i) slot.append(block.data(), 2304);
    slot.finish(2, 44100, 16);
    EXPECT_EQ(u32(layer.disk, 4), row.riff) << row.name;
    EXPECT_EQ(u32(layer.disk, 40), row.data) << row.name;
  }
}

// A file that cannot be opened gives an empty vector, so a comparison with expected bytes fails
// instead of throwing.
std::vector<uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/grabber-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }
  CapturePlace place() const { return {(root_ / "WAcapture").string(), '/'}; }
  // Repeats the naming scheme of the slot, so the tests can find the file by its number.
  fs::path capture(int n) const { return root_ / "WAcapture" / ("WAaudio" + std::to_string(n) + ".wav"); }
  fs::path root_;
};

using StdioCapture = TempDir;

TEST_F(StdioCapture, NumbersAndNeverOpensAnExistingFile) {
  const struct Row {
    const char* name;
    std::vector<int> present;
    bool danglingLinkAt1;
    int expected;
  } rows[] = {
      {"empty directory", {}, false, 1},
      {"1 to 3 present", {1, 2, 3}, false, 4},
      {"1 and 3 present", {1, 3}, false, 2},
      // A name that exists but cannot be opened for reading counts as free;
      // creating through it would make the link's target. It is passed by.
      {"dangling link at 1", {}, true, 2},
  };
  for (const Row& row : rows) {
    // The rows share one root, so files and links of the row before have to go first.
    fs::remove_all(root_ / "WAcapture");
    fs::create_directory(root_ / "WAcapture");
    for (int n : row.present) std::ofstream(capture(n)) << "old";
    // Opening the link for reading fails because its target is absent, yet the name is occupied.
    // Creation has to refuse it without following it.
    if (row.danglingLinkAt1) fs::create_symlink(root_ / "target", capture(1));
    CaptureSlot slot(grabber::stdioFileLayer());
    slot.start(place());
    // No block was appended, so the file is the bare 44-byte header whatever the format values
    // are.
    slot.finish(0, 0, 0);
    EXPECT_EQ(fs::file_size(capture(row.expected)), 44u) << row.name;
    for (int n : row.present) EXPECT_EQ(readAll(capture(n)), (std::vector<uint8_t>{'o', 'l', 'd'})) << row.name;
    if (row.danglingLinkAt1) {
      EXPECT_FALSE(fs::exists(root_ / "target")) << row.name;
    }
  }
}

TEST_F(StdioCapture, WritesTheWholeFileAndMakesTheDirectory) {
  CaptureSlot slot(grabber::stdioFileLayer());
  slot.start(place());
  std::vector<uint8_t> played;
  for (int i = 0; i < 9; ++i) {  // more than one 8192-byte buffer
    std::vector<uint8_t> block(2304);
    // Each block starts at a different value, so a block that is lost, repeated or swapped at a
    // buffer boundary shows in the comparison.
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<uint8_t>(i * 31 + j);
    slot.append(block.data(), static_cast<int32_t>(block.size()));
    played.insert(played.end(), block.begin(), block.end());
  }
  slot.finish(2, 44100, 16);
  const auto file = readAll(capture(1));
  const auto header = grabber::completedHeader(44 + played.size(), 2, 44100, 16);
  ASSERT_EQ(file.size(), 44 + played.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  EXPECT_TRUE(std::equal(played.begin(), played.end(), file.begin() + 44));
}

TEST_F(StdioCapture, NoDirectoryNoCapture) {
  std::ofstream(root_ / "WAcapture") << "x";  // a plain file where the directory belongs
  CaptureSlot slot(grabber::stdioFileLayer());
  slot.start(place());
  EXPECT_FALSE(slot.open());
  const uint8_t byte = 1;
  slot.append(&byte, 1);
  slot.finish(2, 44100, 16);
  // The file in the way must keep its content: it is neither replaced nor written to.
  EXPECT_EQ(readAll(root_ / "WAcapture"), std::vector<uint8_t>{'x'});
}

// The stdio layer, but every capture file is a device or file of the test's
// choosing.
class OpenedLayer : public FileLayer {
 public:
  explicit OpenedLayer(std::function<std::FILE*()> open) : open_(std::move(open)) {}
  bool createDirectory(const std::string&) override { return true; }
  // No name is ever in use here, so the slot goes straight to createNew() with its first
  // candidate.
  bool readable(const std::string&) override { return false; }
  CreateResult createNew(const std::string&, std::unique_ptr<CaptureStream>* stream) override {
    // The opener may return null, for instance where the device is missing; that becomes a failed
    // creation and the slot stays closed.
    std::FILE* f = open_();
    if (!f) return CreateResult::failed;
    *stream = grabber::adoptStdioStream(f);
    return CreateResult::created;
  }

 private:
  std::function<std::FILE*()> open_;
};

TEST(StdioStream, ADeviceThatTakesNothingReportsNothingWritten) {
  std::FILE* full = std::fopen("/dev/full", "r+b");
  if (!full) GTEST_SKIP() << "no /dev/full";
  auto stream = grabber::adoptStdioStream(full);
  const std::vector<uint8_t> block(2304, 1);
  // The first writes only fill the buffer; the failure shows when it goes
  // to the device, and then nothing has reached it.
  bool allTaken = true;
  // The &= evaluates its right side even after a failure, so all eight writes, 18432 bytes, are
  // made.
  for (int i = 0; i < 8; ++i) allTaken &= stream->write(block.data(), block.size());
  EXPECT_FALSE(allTaken);
  // Some writes may have reported success while their bytes were only buffered; the length must
  // not count those.
  EXPECT_EQ(stream->length(), 0u);
  EXPECT_TRUE(stream->write(block.data(), 10)) << "the stream gave up after a failure";
}

TEST(StdioStream, AFullDeviceUnderACaptureLeavesNoCrash) {
  OpenedLayer layer([] { return std::fopen("/dev/full", "r+b"); });
  CaptureSlot slot(layer);
  slot.start({"/unused", '/'});
  if (!slot.open()) GTEST_SKIP() << "no /dev/full";
  const std::vector<uint8_t> block(2304, 1);
  // Enough bytes to overflow the stdio buffer several times, so failures occur during the appends
  // and not just at the finish.
  for (int i = 0; i < 20; ++i) slot.append(block.data(), 2304);
  slot.finish(2, 44100, 16);
  EXPECT_FALSE(slot.open());
}

using DiskFull = TempDir;

TEST_F(DiskFull, PartwayGivesAHeaderForWhatIsThere) {
  // A file-size limit is a disk that fills at a chosen byte, with the
  // system's own partial writes and errors.
  const fs::path path = root_ / "capture.wav";
  // 10000 is 4 * 2304 + 784, so the limit falls inside the fifth of twenty blocks.
  constexpr rlim_t kLimit = 44 + 10000;
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the stream
  // can handle.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  OpenedLayer layer([&] { return std::fopen(path.c_str(), "w+b"); });
  CaptureSlot slot(layer);
  slot.start({root_.string(), '/'});
  std::vector<uint8_t> played;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> block(2304);
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<uint8_t>(i * 13 + j * 5);
    slot.append(block.data(), 2304);
    played.insert(played.end(), block.begin(), block.end());
  }
  // The patches lie below the limit, so they still succeed with the file full.
  slot.finish(2, 44100, 16);
  // Limit and signal handling apply to the whole process, so both are restored before the checks
  // and any output they cause.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);

  const auto file = readAll(path);
  ASSERT_EQ(file.size(), kLimit);
  const auto header = grabber::completedHeader(kLimit, 2, 44100, 16);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()))
      << "RIFF " << u32(file, 4) << ", data " << u32(file, 40);
  // More was played than the file holds; the comparison covers the first 10000 bytes, those that
  // reached the disk.
  EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), played.begin())) << "the data is not what was played";
}

}  // namespace
