// The streaming WAV writer: the canonical header, files carried through the
// reader byte for byte, RF64, sizes around 4 GiB (through a sink that keeps
// only the header and the tail), pipes and full disks.
#include "host/audio/wav_writer.h"

#include <gtest/gtest.h>

#include "host/audio/wav_reader.h"
#include "modules/grabber/wav_header.h"
#include "tests/native/wav_test_files.h"

namespace {

using audio::MemorySink;
using audio::MemorySource;
using audio::WavReader;
using audio::WavWriter;
using namespace wavtest;

// The first size a 32-bit field cannot hold. The rows below sit a few bytes on either side of it.
constexpr uint64_t k4G = uint64_t{1} << 32;

// Bodies that are pattern() bytes, for chunks made up by a test.
class PatternBodies final : public audio::ChunkBodies {
 public:
  // Builds the whole body in memory, so it suits small chunks only. It ignores the chunk's offset
  // and writes neither id, size nor pad byte: those come from the writer, which is why a 28-byte
  // cue adds 36 bytes to the file.
  bool copyBody(const audio::Chunk& chunk, audio::ByteSink& to, std::string* error) override {
    const Bytes body = pattern(static_cast<size_t>(chunk.size));
    if (to.write(body.data(), body.size())) return true;
    *error = to.error();
    return false;
  }
};

// Writes `bytes` data bytes of zeros in pieces of up to 1 MiB.
void writeZeros(WavWriter& writer, uint64_t bytes) {
  // One shared buffer, so that gigabytes of data cost a single MiB.
  static const Bytes zeros(1 << 20);
  for (uint64_t left = bytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
    // calling test goes on to its next statement.
    ASSERT_TRUE(writer.write(zeros.data(), n)) << writer.error();
    left -= n;
  }
}

// Everything the reader hands out, through the writer into `sink`, with the
// data size as the hint (as a run that returns every frame would give).
bool carry(WavReader& reader, audio::ByteSink& sink, WavWriter& writer, bool forceRf64 = false) {
  WavWriter::Options options;
  // Only a bound for choosing the header layout. The sizes in the finished header come from what
  // was really written.
  options.mostDataBytes = reader.dataBytes();
  options.trailingBytes = audio::carriedBytes(reader.chunksAfterData());
  options.forceRf64 = forceRf64;
  // The reader is passed twice over: for its lists of chunks, and as the ChunkBodies that copies
  // their bodies from the source.
  if (!writer.begin(sink, reader.formatChunk(), reader.chunksBeforeData(), &reader, options)) return false;
  // Three frames at a time makes the data arrive in many small pieces with a short one at the end:
  // 7 frames come as 3, 3 and 1.
  Bytes block(static_cast<size_t>(reader.format().blockAlign() * 3));
  for (int64_t frames; (frames = reader.read(block.data(), 3)) > 0;) {
    if (!writer.write(block.data(), static_cast<size_t>(frames * reader.format().blockAlign()))) return false;
  }
  // The list of trailing chunks is asked for again here, after the data has been read, rather than
  // kept from before begin().
  return writer.finish(reader.chunksAfterData(), &reader);
}

// The header is compared with one made separately by the grabber, so a mistake in the writer
// cannot hide in its own expected value.
TEST(WavWriter, PlainPcmGetsTheCanonicalHeaderWhenItCannotReach4GiB) {
  const struct {
    audio::Format format;
    size_t bytes;
  } rows[] = {{{2, 44100, 16}, 4000}, {{2, 44100, 16}, 0}, {{6, 48000, 24}, 18 * 5}, {{1, 8000, 8}, 3}};
  for (const auto& row : rows) {
    const std::string what = std::to_string(row.format.bits) + " bits, " + std::to_string(row.bytes) + " bytes";
    MemorySink sink;
    WavWriter writer;
    WavWriter::Options options;
    // Twice the real size, so a writer that copied the hint into the header would fail: 4000 bytes
    // are announced as at most 8000, and the header must say 4000.
    options.mostDataBytes = row.bytes * 2;
    ASSERT_TRUE(writer.begin(sink, audio::pcmFormatChunk(row.format), {}, nullptr, options)) << writer.error();
    const Bytes data = pattern(row.bytes);
    // For the row without data this is a write of 0 bytes, which must succeed too.
    ASSERT_TRUE(writer.write(data.data(), data.size()));
    ASSERT_TRUE(writer.finish()) << writer.error();
    // The grabber's header leaves out the pad byte of odd-sized data; a
    // general file has it, and its RIFF size counts it.
    const uint64_t pad = row.bytes % 2;
    auto header = grabber::completedHeader(44 + row.bytes, row.format.channels, row.format.rate, row.format.bits);
    // Offset 4 is the RIFF size, the file length less 8. For 3 bytes of 8-bit mono the file is 44
    // + 3 + 1 = 48 bytes, so the field is 36 + 3 + 1 = 40.
    audio::le::put(&header[4], 36 + row.bytes + pad, 4);
    Bytes expected = Bytes(header.begin(), header.end()) + data;
    if (pad) expected.push_back(0);
    EXPECT_EQ(sink.bytes, expected) << what;
    EXPECT_FALSE(writer.rf64()) << what;
  }
}

// Files as other programs write them: each must come out of reader and
// writer exactly as it went in.
std::vector<std::pair<const char*, Bytes>> filesToCarry() {
  // Other tests pick the second entry by its index, so keep its place and its sizes: 728 bytes up
  // to the data, 126 bytes (7 frames of 18) of data, then a cue and a LIST chunk of 58 bytes
  // together, 912 in all.
  return {
      {"16-bit stereo", riff(chunk("fmt ", fmtBody()) + chunk("data", pattern(4000)))},
      {"6-channel 24-bit extensible with LIST, bext and cue",
       riff(chunk("LIST", pattern(41, 3)) + chunk("fmt ", fmtBody(0xFFFE, 6, 48000, 24, 0x3F)) +
            chunk("bext", pattern(602, 1)) + chunk("data", pattern(18 * 7)) + chunk("cue ", pattern(28, 2)) +
            chunk("LIST", pattern(13, 5)))},
      {"odd-sized 8-bit data and chunks", riff(chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("JUNK", pattern(3)) +
                                               chunk("data", pattern(1001)) + chunk("cue ", pattern(5)))},
  };
}

// The second file has a LIST ahead of "fmt ", so the order of chunks must survive even though
// begin() takes the format chunk apart from the others.
TEST(WavWriter, CarriesFilesThroughTheReaderByteForByte) {
  for (const auto& [name, file] : filesToCarry()) {
    for (const bool pipe : {false, true}) {
      MemorySource source(file, pipe, 13);
      WavReader reader;
      ASSERT_TRUE(reader.open(source)) << name << ": " << reader.error();
      MemorySink sink;
      WavWriter writer;
      ASSERT_TRUE(carry(reader, sink, writer)) << name << ": " << writer.error();
      EXPECT_EQ(sink.bytes, file) << name << (pipe ? ", from a pipe" : "");
      // A note would mean that something was dropped or read in a special way, which none of these
      // files calls for.
      EXPECT_TRUE(writer.notes().empty() && reader.notes().empty()) << name;
    }
  }
}

// Forcing RF64 lets small files exercise the 64-bit header: first its raw fields are checked, then
// what the reader makes of them, then the way back to plain RIFF.
TEST(WavWriter, ForcedRf64IsReadBackWithEverythingItCarries) {
  for (const auto& [name, file] : filesToCarry()) {
    MemorySource source(file);
    WavReader original;
    ASSERT_TRUE(original.open(source));
    MemorySink sink;
    WavWriter writer;
    ASSERT_TRUE(carry(original, sink, writer, true)) << name << ": " << writer.error();
    ASSERT_TRUE(writer.rf64());
    const Bytes& out = sink.bytes;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20),
              id("RF64") + le(0xFFFFFFFFu, 4) + id("WAVE") + id("ds64") + le(28, 4))
        << name;
    // The ds64 body starts at 20 with three 64-bit values: RIFF size, data size and frame count,
    // at 20, 28 and 36.
    EXPECT_EQ(audio::le::u64(&out[20]), out.size() - 8) << name;
    EXPECT_EQ(audio::le::u64(&out[28]), *original.dataBytes()) << name;
    EXPECT_EQ(audio::le::u64(&out[36]), static_cast<uint64_t>(*original.totalFrames())) << name;

    MemorySource again(out);
    WavReader back;
    ASSERT_TRUE(back.open(again)) << name << ": " << back.error();
    EXPECT_EQ(back.container(), audio::Container::rf64);
    EXPECT_EQ(back.formatChunk(), original.formatChunk()) << name;
    // carry() has read this reader to its end, so it must go back to the first frame before the
    // two are compared.
    ASSERT_TRUE(original.rewind());
    // Both buffers start as zeros and are compared whole, so bytes past the last frame must match
    // as well. 1024 frames cover the longest file (1001 frames) and need at most 18 KiB.
    Bytes a(1 << 16), b(1 << 16);
    const int64_t frames = original.read(a.data(), 1 << 10);
    EXPECT_EQ(back.read(b.data(), 1 << 10), frames) << name;
    EXPECT_EQ(a, b) << name;
    // Written back as plain RIFF, it is the input again.
    MemorySink plain;
    WavWriter rewriter;
    ASSERT_TRUE(back.rewind());
    // Without forceRf64 the small hint selects the plain header again, and the ds64 chunk must not
    // be carried along as an ordinary one.
    ASSERT_TRUE(carry(back, plain, rewriter)) << rewriter.error();
    EXPECT_EQ(plain.bytes, file) << name;
  }
}

// A file stays plain while its whole length, pad byte included, is below 4 GiB. With the 44-byte
// header, k4G - 46 data bytes give k4G - 2 and fit; one more byte also needs a pad, giving exactly
// k4G, so that hint makes the writer keep room.
TEST(WavWriter, SizesAround4GiBNeitherWrapNorSayTooLittle) {
  struct Row {
    const char* name;
    // Becomes mostDataBytes. Without a value the size is open, and the writer keeps room for RF64
    // sizes.
    std::optional<uint64_t> hint;
    uint64_t data;
    uint64_t trailing;  // a cue chunk of this size after the data
    bool hinted;        // and the hint counts it
    const char* form;
    // The two 32-bit size fields as found in the header; 0xFFFFFFFF stands there when the real
    // size is in ds64 or is unknown.
    uint32_t riff32, data32;
    const char* at12;  // "fmt ", "JUNK" or "ds64"
    // Compared only in rows whose form is RF64; elsewhere 0 is a filler.
    uint64_t ds64Riff, ds64Data;
    bool cueCarried;
    std::vector<std::string> notes;
  };
  const uint32_t x = 0xFFFFFFFFu;
  const std::vector<std::string> none;
  const Row rows[] = {
      {"the largest plain file for its hint", k4G - 46, k4G - 46, 0, false, "RIFF", 0xFFFFFFF6u, 0xFFFFFFD2u, "fmt ", 0,
       0, false, none},
      {"a hint that could reach 4 GiB keeps room", k4G - 45, 1000, 0, false, "RIFF", 1072, 1000, "JUNK", 0, 0, false,
       none},
      {"the largest plain file with room", std::nullopt, k4G - 82, 0, false, "RIFF", 0xFFFFFFF6u, 0xFFFFFFAEu, "JUNK",
       0, 0, false, none},
      {"a pad byte that reaches 4 GiB", std::nullopt, k4G - 81, 0, false, "RF64", x, x, "ds64", k4G - 8, k4G - 81,
       false, none},
      {"5 GiB", 5 * (k4G / 4), 5 * (k4G / 4), 0, false, "RF64", x, x, "ds64", 5 * (k4G / 4) + 72, 5 * (k4G / 4), false,
       none},
      {"a cue that takes it past 4 GiB", k4G - 200, k4G - 200, 200, true, "RF64", x, x, "ds64", k4G + 80, k4G - 200,
       true, none},
      {"a cue that was not counted",
       k4G - 200,
       k4G - 200,
       200,
       false,
       "RIFF",
       0xFFFFFF5Cu,
       0xFFFFFF38u,
       "fmt ",
       0,
       0,
       false,
       {"chunk 'cue ' after the data not carried: it would take the file past 4 GiB with no room kept for RF64 "
        "sizes"}},
      {"a hint too small",
       1000,
       k4G,
       0,
       false,
       "RIFF",
       x,
       x,
       "fmt ",
       0,
       0,
       false,
       {"the output passed 4 GiB with no room kept for RF64 sizes: its sizes say 0xFFFFFFFF, read to the end"}},
  };
  for (const Row& row : rows) {
    // 12 bytes of RIFF header, 24 of "fmt " and 8 of data header make 44. The JUNK or ds64 chunk
    // adds 8 + 28 for 80; as both have the same size, one can replace the other without moving the
    // data.
    const uint64_t header = std::string(row.at12) == "fmt " ? 44 : 80;
    const uint64_t dataEnd = header + row.data;
    // The pad byte and the cue lie at or after dataEnd and are kept. In the 1000-byte row dataEnd
    // is below 4096, so there is no gap and the sink keeps everything.
    SparseSink sink(4096, dataEnd);
    WavWriter writer;
    WavWriter::Options options;
    options.mostDataBytes = row.hint;
    const std::vector<audio::Chunk> cue = {{audio::fourCC("cue "), row.trailing}};
    // The vector always holds one chunk, and a trailing size of 0 hides it by making the span
    // empty.
    const std::span<const audio::Chunk> after(cue.data(), row.trailing ? 1 : 0);
    // This is the only difference between the two cue rows: counted, the cue leads to RF64 and is
    // carried; uncounted, the header has no room, and 44 + (k4G - 200) + 208 would be k4G + 52, so
    // the cue is left out.
    if (row.hinted) options.trailingBytes = audio::carriedBytes(after);
    ASSERT_TRUE(writer.begin(sink, audio::pcmFormatChunk({1, 8000, 8}), {}, nullptr, options)) << row.name;
    writeZeros(writer, row.data);
    PatternBodies bodies;
    ASSERT_TRUE(writer.finish(after, &bodies)) << row.name << ": " << writer.error();
    const Bytes head = sink.at(0, header);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), row.form) << row.name;
    EXPECT_EQ(audio::le::u32(&head[4]), row.riff32) << row.name;
    EXPECT_EQ(std::string(head.begin() + 12, head.begin() + 16), row.at12) << row.name;
    // The data size is the last field of the header, whichever layout was chosen.
    EXPECT_EQ(audio::le::u32(&head[header - 4]), row.data32) << row.name;
    if (std::string(row.form) == "RF64") {
      EXPECT_EQ(audio::le::u64(&head[20]), row.ds64Riff) << row.name;
      EXPECT_EQ(audio::le::u64(&head[28]), row.ds64Data) << row.name;
      EXPECT_EQ(audio::le::u64(&head[36]), row.ds64Data) << row.name;  // 1-byte frames
      EXPECT_EQ(row.ds64Riff + 8, sink.length) << row.name;
    } else if (row.riff32 != x) {
      EXPECT_EQ(uint64_t{row.riff32} + 8, sink.length) << row.name;
    }
    const uint64_t cueAt = dataEnd + row.data % 2;
    // Rows without a cue pass as well: nothing was kept past the end of the file, so at() returns
    // no bytes and the comparison is false, as cueCarried is.
    EXPECT_EQ(sink.at(cueAt, 8) == id("cue ") + le(row.trailing, 4), row.cueCarried) << row.name;
    EXPECT_EQ(writer.notes(), row.notes) << row.name;
  }
}

TEST(WavWriter, APipeGetsUnknownSizesAndIsNeverAskedToSeek) {
  const Bytes file = filesToCarry()[1].second;
  MemorySource source(file);
  WavReader reader;
  ASSERT_TRUE(reader.open(source));
  // With head and tail equal there is no gap, so this sink keeps every byte and serves only as an
  // output that cannot seek.
  SparseSink sink(1 << 20, 1 << 20, true);
  WavWriter writer;
  ASSERT_TRUE(carry(reader, sink, writer)) << writer.error();
  // The sink counts refused seeks too, so 0 means that the writer did not even try.
  EXPECT_EQ(sink.seeks, 0);
  const Bytes out = sink.at(0, static_cast<size_t>(sink.length));
  EXPECT_EQ(audio::le::u32(&out[4]), 0xFFFFFFFFu);
  const std::vector<std::string> notes = {
      "2 chunks after the data not carried: an output that cannot seek has no data size, so readers read it to its "
      "end"};
  EXPECT_EQ(writer.notes(), notes);

  MemorySource piped(out, true);
  WavReader back;
  ASSERT_TRUE(back.open(piped)) << back.error();
  EXPECT_EQ(back.formatChunk(), reader.formatChunk());
  EXPECT_EQ(back.chunksBeforeData().size(), 2u);
  Bytes frames(18 * 8);
  // Eight frames are asked for and seven exist. Had the 58 bytes of trailing chunks been written,
  // they would read as three more frames and this would return 8.
  EXPECT_EQ(back.read(frames.data(), 8), 7);
  EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 18 * 7), pattern(18 * 7));
  EXPECT_EQ(back.read(frames.data(), 8), 0);
  const std::vector<std::string> backNotes = {"data chunk size 0xFFFFFFFF: reading to the end of the file"};
  EXPECT_EQ(back.notes(), backNotes);
}

TEST(WavWriter, ReportsTheReasonWhenTheDiskFills) {
  const Bytes file = filesToCarry()[1].second;
  // Room for: part of the header; the header and some data; all but the
  // trailing chunks.
  const struct {
    // The sink refuses a whole write that exceeds what is left. 15 bytes end within the header;
    // 800 lie between the start of the data at 728 and its end at 854; 912 - 40 = 872 leaves 18
    // bytes for a cue chunk of 36.
    uint64_t room;
    const char* error;
  } rows[] = {{15, "No space left on device"},
              {800, "No space left on device"},
              {file.size() - 40, "chunk 'cue ': No space left on device"}};
  for (const auto& row : rows) {
    MemorySource source(file);
    WavReader reader;
    ASSERT_TRUE(reader.open(source));
    FullSink sink(row.room);
    WavWriter writer;
    EXPECT_FALSE(carry(reader, sink, writer)) << row.room;
    EXPECT_EQ(writer.error(), row.error) << row.room;
    // Four bytes may still fit in the sink, so the refusal must come from the writer remembering
    // its failure.
    EXPECT_FALSE(writer.write(file.data(), 4)) << row.room;
  }
}

// 5 GiB through the writer into a sink that keeps only the header and what
// follows the data, and back through the reader from a source that makes
// the data up: constant memory, no disk, and every size in 64 bits.
TEST(WavStream, FiveGiBGoThroughWriterAndReaderInConstantMemory) {
  constexpr uint64_t kData = 5 * (k4G / 4);
  constexpr int64_t kBlock = 1 << 18;  // frames of 4 bytes: 1 MiB
  const audio::Format format{2, 44100, 16};
  // The options are left at their defaults, so there is no hint and the header has its 80-byte
  // form with room for ds64.
  const uint64_t dataStart = 80;
  SparseSink sink(4096, dataStart + kData);
  WavWriter writer;
  PatternBodies bodies;
  const std::vector<audio::Chunk> cue = {{audio::fourCC("cue "), 28}};
  ASSERT_TRUE(writer.begin(sink, audio::pcmFormatChunk(format), {}, nullptr, {}));
  writeZeros(writer, kData);
  ASSERT_TRUE(writer.finish(cue, &bodies)) << writer.error();
  ASSERT_TRUE(writer.rf64());
  // The cue takes 8 + 28 bytes, and the even data size needs no pad byte.
  EXPECT_EQ(sink.length, dataStart + kData + 36);

  // The writer was fed zeros, which the sink threw away. The source puts pattern() bytes in their
  // place, so that each position in the data can be told from its neighbours.
  SparseSource source(sink, dataStart, dataStart + kData);
  WavReader reader;
  ASSERT_TRUE(reader.open(source)) << reader.error();
  EXPECT_EQ(reader.container(), audio::Container::rf64);
  EXPECT_EQ(reader.totalFrames(), static_cast<int64_t>(kData / 4));
  ASSERT_EQ(reader.chunksAfterData().size(), 1u);
  // The offset is that of the chunk's body, past its id and size.
  EXPECT_EQ(reader.chunksAfterData()[0].offset, dataStart + kData + 8);
  // 251 bytes longer than a block, so that a full MiB can be compared from any starting point in
  // the cycle.
  const Bytes cycle = pattern(251 + (1 << 20));
  Bytes block(static_cast<size_t>(kBlock * 4));
  uint64_t done = 0;
  for (int64_t frames; (frames = reader.read(block.data(), kBlock)) > 0;) {
    const size_t bytes = static_cast<size_t>(frames * 4);
    // The data repeats every 251 bytes, so the comparison starts at that phase: after a first full
    // MiB, 1048576 % 251 = 149.
    ASSERT_EQ(std::memcmp(block.data(), cycle.data() + done % 251, bytes), 0) << "at byte " << done;
    done += bytes;
  }
  EXPECT_EQ(done, kData);
  MemorySink body;
  std::string error;
  // The cue's body comes from the bytes the sink kept behind the gap, which the reader must reach
  // by a 64-bit offset past 5 GiB.
  ASSERT_TRUE(reader.copyBody(reader.chunksAfterData()[0], body, &error)) << error;
  EXPECT_EQ(body.bytes, pattern(28));
  EXPECT_TRUE(reader.notes().empty());
}

}  // namespace
