// The streaming WAV reader on files built chunk by chunk, read from memory
// as a file (seekable, of known size) and as a pipe (neither).
#include "host/audio/wav_reader.h"

#include <gtest/gtest.h>

#include "tests/native/wav_test_files.h"

namespace {

using audio::MemorySink;
using audio::MemorySource;
using audio::text;
using audio::WavReader;
using namespace wavtest;

enum class Via { file, pipe };
// For tests whose result must not depend on how the bytes arrive.
constexpr Via kBoth[] = {Via::file, Via::pipe};
const char* name(Via via) { return via == Via::file ? "file" : "pipe"; }

// Pipes hand out 7 bytes a read, so that no read lines up with a chunk.
MemorySource sourceOf(const Bytes& bytes, Via via) { return MemorySource(bytes, via == Via::pipe, 7); }

// Every frame, read in blocks of `block` frames.
Bytes readAll(WavReader& reader, int64_t block = 5) {
  Bytes out;
  // Sized from the reader's format, so the reader has to be open before this is called.
  Bytes buffer(static_cast<size_t>(block * reader.format().blockAlign()));
  for (;;) {
    const int64_t frames = reader.read(buffer.data(), block);
    // A negative count is an error and fails the test with the reader's message; 0 is the normal
    // end. Both leave the loop, so a broken reader cannot keep it running.
    EXPECT_GE(frames, 0) << reader.error();
    if (frames <= 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + frames * reader.format().blockAlign());
  }
}

// Copies one recorded chunk's body into memory. A failed copy fails the test, and what arrived
// until then is returned.
Bytes bodyOf(WavReader& reader, const audio::Chunk& chunk) {
  MemorySink sink;
  std::string error;
  EXPECT_TRUE(reader.copyBody(chunk, sink, &error)) << error;
  return sink.bytes;
}

// Each layout is read from a file and from a pipe, and both have to give the same format, frames
// and stored fmt bytes. The row with 65535 channels has frames of 65535 bytes, the most a 16-bit
// block align can say.
TEST(WavReader, ReadsPcmAndExtensiblePcmWithTheFormatChunkAsStored) {
  const struct {
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits;
    uint32_t mask;
  } rows[] = {{1, 2, 8000, 8, 0},           {1, 1, 44100, 16, 0},      {1, 2, 96000, 24, 0},  {1, 1, 48000, 32, 0},
              {0xFFFE, 6, 48000, 24, 0x3F}, {0xFFFE, 3, 22050, 16, 7}, {1, 65535, 8000, 8, 0}};
  for (const auto& row : rows) {
    for (Via via : kBoth) {
      const std::string what = std::to_string(row.channels) + " ch " + std::to_string(row.bits) + " bits, tag " +
                               std::to_string(row.tag) + ", " + name(via);
      const Bytes fmt = fmtBody(row.tag, row.channels, row.rate, row.bits, row.mask);
      // Three frames for each row. Where that makes an odd number of bytes, as 65535 * 3 = 196605
      // does, the chunk's pad byte must not turn up as audio.
      const Bytes data = pattern(static_cast<size_t>(row.channels * row.bits / 8 * 3));
      const Bytes file = riff(chunk("fmt ", fmt) + chunk("data", data));
      MemorySource source = sourceOf(file, via);
      WavReader reader;
      ASSERT_TRUE(reader.open(source)) << what << ": " << reader.error();
      EXPECT_EQ(reader.format(), (audio::Format{row.channels, static_cast<int32_t>(row.rate), row.bits})) << what;
      EXPECT_EQ(reader.formatChunk(), fmt) << what;
      EXPECT_EQ(reader.totalFrames(), 3) << what;
      // Blocks of 2 frames split the 3 frames into a full read and a short one.
      EXPECT_EQ(readAll(reader, 2), data) << what;
      // Notes are for oddities the reader worked around, so a well-formed file has to leave none.
      EXPECT_TRUE(reader.notes().empty()) << what;
    }
  }
}

TEST(WavReader, RejectsWhatItCannotPlayWithOneLine) {
  const Bytes fmt = chunk("fmt ", fmtBody());
  const Bytes data = chunk("data", pattern(8));
  // Kept in a variable because the shortened copy below takes two iterators, which have to come
  // from the same vector. Its 30 bytes are enough for a plain fmt chunk but not for the extensible
  // 40.
  const Bytes extensible = fmtBody(0xFFFE);
  const struct {
    const char* name;
    Bytes file;
    const char* error;
  } rows[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, "not a RIFF/WAVE file"},
      {"AIFF", id("FORM") + le(4, 4) + id("AIFF"), "not a RIFF/WAVE file"},
      {"16-bit float", riff(chunk("fmt ", fmtBody(3, 2, 44100, 16)) + data), "unsupported float width: 16 bits per sample"},
      {"0 channels", riff(chunk("fmt ", fmtBody(1, 0, 44100, 16)) + data), "WAV file has 0 channels"},
      {"33 bits", riff(chunk("fmt ", fmtBody(1, 1, 44100, 33)) + data), "unsupported PCM width: 33 bits per sample"},
      {"rate 0", riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + data), "WAV file has sample rate 0"},
      {"rate 2^31", riff(chunk("fmt ", fmtBody(1, 1, 0x80000000u, 16)) + data), "WAV file has sample rate 2147483648"},
      {"short fmt", riff(chunk("fmt ", pattern(14)) + data), "truncated WAV file: fmt chunk"},
      {"short extensible fmt", riff(chunk("fmt ", Bytes(extensible.begin(), extensible.begin() + 30)) + data),
       "truncated WAV file: extensible fmt chunk"},
      {"fmt past the end", riff(chunk("fmt ", fmtBody(), 400)), "truncated WAV file: fmt chunk"},
      {"no fmt", riff(chunk("LIST", pattern(4))), "truncated WAV file: no fmt chunk"},
      {"no data", riff(fmt + chunk("LIST", pattern(4))), "truncated WAV file: no data chunk"},
      {"chunk past the end", riff(fmt + chunk("LIST", pattern(4), 1000) + data),
       "truncated WAV file: chunk runs past the end"},
      {"RF64 without ds64", riff(fmt + data, 0xFFFFFFFFu, "RF64"), "RF64 file has no ds64 chunk"},
      {"short ds64", riff(chunk("ds64", pattern(20)) + fmt + data, 0xFFFFFFFFu, "BW64"),
       "truncated WAV file: ds64 chunk"},
  };
  // A pipe must give the same message as a file, although its length is not known in advance and a
  // chunk that is too long shows only when the bytes run out.
  for (const auto& row : rows) {
    for (Via via : kBoth) {
      MemorySource source = sourceOf(row.file, via);
      WavReader reader;
      EXPECT_FALSE(reader.open(source)) << row.name << ", " << name(via);
      EXPECT_EQ(reader.error(), row.error) << row.name << ", " << name(via);
      Bytes buffer(64);
      // After a failed open, read has to report an error: 0 would look like a file without audio.
      EXPECT_EQ(reader.read(buffer.data(), 4), -1) << row.name;
    }
  }
}

TEST(WavReader, ReadsToTheEndWhereTheDataSizeIsUnknownOrTooLarge) {
  const Bytes head = chunk("fmt ", fmtBody(1, 2, 44100, 16));  // 4-byte frames
  const Bytes frames = pattern(400);
  const Bytes mono24 = chunk("fmt ", fmtBody(1, 1, 44100, 24));  // 3-byte frames
  const struct {
    const char* name;
    Bytes file;
    Via via;
    // What totalFrames() says right after open, before any audio is read. It is empty where
    // nothing tells the length yet.
    std::optional<int64_t> framesAtOpen;
    // What was really there, which totalFrames() has to say once reading has reached the end.
    int64_t frames;
    std::vector<std::string> notes;
    // Bytes per frame, used to work out the expected audio: 4 for the stereo 16-bit rows, 3 for
    // the mono 24-bit ones.
    int align = 4;
  } rows[] = {
      {"size 0xFFFFFFFF",
       riff(head + id("data") + le(0xFFFFFFFFu, 4) + frames, 0xFFFFFFFFu),
       Via::file,
       100,
       100,
       {"data chunk size 0xFFFFFFFF: reading to the end of the file"}},
      {"size 0xFFFFFFFF from a pipe",
       riff(head + id("data") + le(0xFFFFFFFFu, 4) + frames, 0),
       Via::pipe,
       std::nullopt,
       100,
       {"data chunk size 0xFFFFFFFF: reading to the end of the file"}},
      {"cut in half",
       riff(head + id("data") + le(800, 4) + frames),
       Via::file,
       100,
       100,
       {"data chunk says 800 bytes, the file holds 400: reading to the end of the file"}},
      {"cut in half, from a pipe",
       riff(head + id("data") + le(800, 4) + frames),
       Via::pipe,
       200,
       100,
       {"data chunk says 800 bytes, the input ended after 400"}},
      {"cut inside a frame",
       riff(head + id("data") + le(800, 4) + pattern(403)),
       Via::file,
       100,
       100,
       {"data chunk says 800 bytes, the file holds 403: reading to the end of the file",
        "data ends inside a frame: its last 3 bytes are dropped"}},
      {"cut inside a frame, from a pipe",
       riff(head + id("data") + le(800, 4) + pattern(401)),
       Via::pipe,
       200,
       100,
       {"data chunk says 800 bytes, the input ended after 401", "data ends inside a frame: its last byte is dropped"}},
      {"size 0xFFFFFFFF ending inside a frame, from a pipe",
       riff(head + id("data") + le(0xFFFFFFFFu, 4) + pattern(402)),
       Via::pipe,
       std::nullopt,
       100,
       {"data chunk size 0xFFFFFFFF: reading to the end of the file",
        "data ends inside a frame: its last 2 bytes are dropped"}},
      {"size 0xFFFFFFFF and a pad byte",
       riff(mono24 + id("data") + le(0xFFFFFFFFu, 4) + pattern(16)),
       Via::file,
       5,
       5,
       {"data chunk size 0xFFFFFFFF: reading to the end of the file"},
       3},
      {"a size too large and a pad byte, from a pipe",
       riff(mono24 + id("data") + le(0x7FFFEFFF, 4) + pattern(16)),
       Via::pipe,
       0x7FFFEFFF / 3,
       5,
       {"data chunk says 2147479551 bytes, the input ended after 15"},
       3},
      {"odd size inside a frame",
       riff(head + chunk("data", pattern(403)) + chunk("cue ", pattern(4))),
       Via::pipe,
       100,
       100,
       {"data ends inside a frame: its last 3 bytes are dropped"}},
  };
  // A file knows its size, so a data size of 800 with 400 bytes present gives 100 frames at once.
  // A pipe has to believe the 800, says 200 frames at open and corrects that to 100 at the end. In
  // the mono rows, 16 bytes are 5 frames of 3 and one pad byte, so nothing is reported as dropped.
  // 0x7FFFEFFF is one below the 0x7FFFF000 that streaming writers leave, and still counts as a
  // real size.
  for (const auto& row : rows) {
    MemorySource source = sourceOf(row.file, row.via);
    WavReader reader;
    ASSERT_TRUE(reader.open(source)) << row.name << ": " << reader.error();
    EXPECT_EQ(reader.totalFrames(), row.framesAtOpen) << row.name;
    // The expected bytes end with the last whole frame: of 403 bytes, 400 are audio and 3 are
    // dropped.
    EXPECT_EQ(readAll(reader, 7), pattern(static_cast<size_t>(row.frames * row.align))) << row.name;
    EXPECT_EQ(reader.totalFrames(), row.frames) << row.name;
    // Compared only after reading, because a pipe's notes on a short input cannot exist before its
    // end is seen.
    EXPECT_EQ(reader.notes(), row.notes) << row.name;
  }
}

TEST(WavReader, RecordsTheOtherChunksInOrderAndCopiesTheirBodies) {
  // Each body starts its pattern at a different value, so bytes taken from the wrong chunk would
  // not match. The lengths 3 and 5 are odd and need pad bytes.
  const Bytes list = pattern(3, 100), bext = pattern(602, 7), cue = pattern(28, 50), tail = pattern(5, 9);
  const Bytes file = riff(chunk("LIST", list) + chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("bext", bext) +
                          chunk("JUNK", {}) + chunk("data", pattern(9)) + chunk("cue ", cue) + chunk("tail", tail));
  for (Via via : kBoth) {
    MemorySource source = sourceOf(file, via);
    WavReader reader;
    ASSERT_TRUE(reader.open(source)) << reader.error();
    // Held as a reference through all the reading below, so the list and its entries have to stay
    // valid while the reader moves on. The fmt chunk is not in it, as formatChunk() gives that.
    const auto& before = reader.chunksBeforeData();
    ASSERT_EQ(before.size(), 3u) << name(via);
    EXPECT_EQ(text(before[0].id) + text(before[1].id) + text(before[2].id), "LISTbextJUNK");
    EXPECT_TRUE(before[0].beforeFormat && !before[1].beforeFormat && !before[2].beforeFormat);
    // Bodies before the data are copied while the data is being read.
    Bytes first(4);
    // Stops after 4 of the 9 frames. On a file, copying a body means leaving this position and
    // coming back; on a pipe, the bodies have already gone by and must have been kept.
    EXPECT_EQ(reader.read(first.data(), 4), 4);
    EXPECT_EQ(first, pattern(4)) << name(via);
    EXPECT_EQ(bodyOf(reader, before[0]), list) << name(via);
    EXPECT_EQ(bodyOf(reader, before[1]), bext) << name(via);
    // The audio goes on at the fifth byte: pattern(5, 4) continues pattern(4). A copy that lost
    // the reading position would show here.
    EXPECT_EQ(readAll(reader, 2), pattern(5, 4)) << name(via);
    // Asked for after the audio has been read to its end, since a pipe cannot reach these chunks
    // sooner.
    const auto& after = reader.chunksAfterData();
    ASSERT_EQ(after.size(), 2u) << name(via);
    EXPECT_EQ(bodyOf(reader, after[0]), cue) << name(via);
    EXPECT_EQ(bodyOf(reader, after[1]), tail) << name(via);
    // A chunk from before the data can still be copied now, and an empty body is a successful copy
    // of no bytes.
    EXPECT_EQ(bodyOf(reader, before[2]), Bytes{}) << name(via);
    EXPECT_TRUE(reader.notes().empty()) << name(via);
  }
}

TEST(WavReader, FindsTheChunksAfterDataThatOthersWroteCarelessly) {
  const Bytes fmt = chunk("fmt ", fmtBody(1, 1, 8000, 8));
  const Bytes cue = chunk("cue ", pattern(28));
  const struct {
    const char* name;
    Bytes file;
    // The ids expected after the data, in file order. A chunk that is left out is missing here,
    // and can have a note in the next field.
    std::vector<std::string> after;
    std::vector<std::string> notes;
  } rows[] = {
      {"no pad byte after odd data", riff(fmt + chunk("data", pattern(9), std::nullopt, false) + cue), {"cue "}, {}},
      {"a tag outside the RIFF chunk",
       riff(fmt + chunk("data", pattern(8)) + cue, 4 + 16 + 8 + 8 + 8 + 36) + chunk("ID3 ", pattern(10)),
       {"cue "},
       {}},
      {"a RIFF size short of the data", riff(fmt + chunk("data", pattern(8)) + cue, 12), {"cue "}, {}},
      {"leftover bytes",
       riff(fmt + chunk("data", pattern(8)) + cue + Bytes(12, 0xFF)),
       {"cue "},
       {"the last 12 bytes are not a chunk: not carried"}},
      {"a chunk cut short",
       riff(fmt + chunk("data", pattern(8)) + cue + chunk("LIST", pattern(4), 90)),
       {"cue "},
       {"chunk 'LIST' after the data runs past the end of the file: not carried"}},
  };
  // In the first row, cue begins right after 9 bytes of data, so skipping a pad byte unseen would
  // miss it. In the second, the RIFF size 4 + 24 + 16 + 36 = 80 ends after cue, so the ID3 tag
  // lies outside and is not listed. In the third, the RIFF size of 12 ends before the data does,
  // and cue is found all the same.
  for (const auto& row : rows) {
    MemorySource source(row.file);
    WavReader reader;
    ASSERT_TRUE(reader.open(source)) << row.name << ": " << reader.error();
    std::vector<std::string> after;
    // No audio is read first: on a seekable source the reader can find these chunks by going past
    // the data.
    for (const auto& c : reader.chunksAfterData()) after.push_back(text(c.id));
    EXPECT_EQ(after, row.after) << row.name;
    EXPECT_EQ(reader.notes(), row.notes) << row.name;
    EXPECT_EQ(bodyOf(reader, reader.chunksAfterData()[0]), pattern(28)) << row.name;
  }
}

TEST(WavReader, HoldsChunksFromAPipeOnlyUpToItsLimit) {
  // The limit covers all bodies kept. LIST and bext take 600 + 300 = 900 bytes, and cue's 200
  // would make 1100, so it is left out. smpl's 60 still fit, at 960: one refused chunk does not
  // end the collecting.
  const Bytes file =
      riff(chunk("LIST", pattern(600)) + chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("bext", pattern(300)) +
           chunk("data", pattern(8)) + chunk("cue ", pattern(200)) + chunk("smpl", pattern(60)));
  // The last argument is the most bytes a read gives, here 1000. The 1000 in the next line is the
  // reader's limit on kept chunks, a separate number.
  MemorySource source(file, true, 1000);
  WavReader reader(WavReader::Options{1000});
  ASSERT_TRUE(reader.open(source)) << reader.error();
  ASSERT_EQ(reader.chunksBeforeData().size(), 2u);
  // The pipe has to be read to its end before the chunks after the data can be known.
  EXPECT_EQ(readAll(reader), pattern(8));
  ASSERT_EQ(reader.chunksAfterData().size(), 1u);
  EXPECT_EQ(text(reader.chunksAfterData()[0].id), "smpl");
  EXPECT_EQ(bodyOf(reader, reader.chunksAfterData()[0]), pattern(60));
  // The two literals join into one string, so this is a single note.
  const std::vector<std::string> notes = {
      "chunk 'cue ' (200 bytes) is not carried: the input cannot seek, and the chunks kept from it would pass 1000 "
      "bytes"};
  EXPECT_EQ(reader.notes(), notes);
}

TEST(WavReader, ReadsRf64AndBw64SizesFromDs64) {
  const Bytes fmt = chunk("fmt ", fmtBody(1, 2, 48000, 16));
  const Bytes frames = pattern(40);
  // Builds a ds64 body: the RIFF size, the data size and the number of samples in 64 bits each,
  // then the number of table entries and the table. Frames here have 4 bytes, so 40 bytes of data
  // count as 10.
  const auto ds64 = [](uint64_t riffSize, uint64_t dataSize, const Bytes& table = {}, uint32_t entries = 0) {
    return chunk("ds64", le(riffSize, 8) + le(dataSize, 8) + le(dataSize / 4, 8) + le(entries, 4) + table);
  };
  const Bytes cue = pattern(30);
  const struct {
    const char* name;
    Bytes file;
    Via via;
    int64_t frames;
    // How many chunks are expected after the data.
    size_t after;
  } rows[] = {
      {"RF64", riff(ds64(120, 40) + fmt + id("data") + le(0xFFFFFFFFu, 4) + frames, 0xFFFFFFFFu, "RF64"), Via::file, 10,
       0},
      {"BW64 from a pipe", riff(ds64(120, 40) + fmt + id("data") + le(0xFFFFFFFFu, 4) + frames, 0xFFFFFFFFu, "BW64"),
       Via::pipe, 10, 0},
      {"RF64 with a 32-bit data size", riff(ds64(0, 0) + fmt + chunk("data", frames), 0xFFFFFFFFu, "RF64"), Via::file,
       10, 0},
      {"RF64 sizing a chunk in its table",
       riff(ds64(0, 40, id("cue ") + le(30, 8), 1) + fmt + id("data") + le(0xFFFFFFFFu, 4) + frames + id("cue ") +
                le(0xFFFFFFFFu, 4) + cue,
            0xFFFFFFFFu, "RF64"),
       Via::file, 10, 1},
  };
  // A data size of 0xFFFFFFFF says that the real one is in ds64. The third row has zeros in ds64
  // and a true 32-bit size of 40, which then counts. In the last row, cue's own header holds
  // 0xFFFFFFFF as well, and its 30 bytes are found through the table.
  for (const auto& row : rows) {
    MemorySource source = sourceOf(row.file, row.via);
    WavReader reader;
    ASSERT_TRUE(reader.open(source)) << row.name << ": " << reader.error();
    EXPECT_NE(reader.container(), audio::Container::riff) << row.name;
    EXPECT_EQ(reader.totalFrames(), row.frames) << row.name;
    EXPECT_EQ(readAll(reader), pattern(static_cast<size_t>(row.frames * 4))) << row.name;
    ASSERT_EQ(reader.chunksAfterData().size(), row.after) << row.name;
    if (row.after) {
      EXPECT_EQ(bodyOf(reader, reader.chunksAfterData()[0]), cue) << row.name;
    }
    // With ds64 present, 0xFFFFFFFF is a proper reference and not an unknown length, so the note
    // that a plain RIFF file gets must not appear.
    EXPECT_TRUE(reader.notes().empty()) << row.name;
  }
}

// Sizes writers leave before they know the length, sizes that wrapped past
// 4 GiB, and chunks that would carry audio past the player unplayed.
TEST(WavReader, SizesWritersLeftAndChunksThatMustNotBeCarried) {
  const Bytes fmt = chunk("fmt ", fmtBody(1, 2, 44100, 16));  // 4-byte frames
  const Bytes frames = pattern(400);
  const struct {
    const char* name;
    Bytes file;
    Via via;
    // Empty for a pipe whose data size is a mere placeholder. A size of 0 followed by a real chunk
    // is believed, so it gives 0 frames at once.
    std::optional<int64_t> framesAtOpen;
    int64_t frames;
    std::vector<std::string> after;
    std::vector<std::string> notes;
  } rows[] = {
      {"size 0, then audio", riff(fmt + id("data") + le(0, 4) + frames, 36), Via::file, 100, 100, {},
       {"data chunk says 0 bytes, the file holds 400: reading to the end of the file"}},
      {"size 0, then audio, from a pipe", riff(fmt + id("data") + le(0, 4) + frames, 36), Via::pipe, std::nullopt, 100,
       {}, {"data chunk says 0 bytes, but audio follows: reading to the end of the input"}},
      {"size 0, then a chunk", riff(fmt + chunk("data", {}) + chunk("LIST", pattern(6))), Via::file, 0, 0, {"LIST"}, {}},
      {"size 0, then a chunk, from a pipe", riff(fmt + chunk("data", {}) + chunk("LIST", pattern(6))), Via::pipe, 0, 0,
       {"LIST"}, {}},
      {"sox's streaming size, from a pipe", riff(fmt + id("data") + le(0x7FFFF000, 4) + frames, 0x7FFFF024), Via::pipe,
       std::nullopt, 100, {},
       {"data chunk size 0x7FFFF000, which streaming writers leave: reading to the end of the input"}},
      {"a second data chunk", riff(fmt + chunk("data", frames) + chunk("data", pattern(40)) + chunk("cue ", pattern(4))),
       Via::file, 100, 100, {"cue "}, {"a second data chunk (40 bytes) is left out: only the first is played"}},
      {"a second data chunk, from a pipe",
       riff(fmt + chunk("data", frames) + chunk("data", pattern(40)) + chunk("cue ", pattern(4))), Via::pipe, 100, 100,
       {"cue "}, {"a second data chunk (40 bytes) is left out: only the first is played"}},
      {"a fmt chunk after the data", riff(fmt + chunk("data", frames) + fmt), Via::file, 100, 100, {},
       {"a fmt chunk after the data is left out"}},
      {"a fmt chunk after the data, from a pipe", riff(fmt + chunk("data", frames) + fmt), Via::pipe, 100, 100, {},
       {"a fmt chunk after the data is left out"}},
      {"data before fmt", riff(chunk("data", frames) + chunk("LIST", pattern(6)) + fmt), Via::file, 100, 100, {}, {}},
      {"two fmt chunks, the second different", riff(fmt + chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("data", frames)),
       Via::pipe, 100, 100, {}, {"a second fmt chunk, which differs from the first, is left out"}},
      {"block align 0", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16, 3, true, 0)) + chunk("data", frames)), Via::file,
       100, 100, {}, {"fmt chunk's block align 0 does not fit 2 channels of 16-bit PCM: 4 is used"}},
  };
  // After a data size of 0, the next bytes decide: LIST reads as a chunk and the data is empty,
  // while the pattern does not and is audio. From a pipe, the bytes looked at cannot be fetched
  // again, so they have to come out as the first frames. With a block align of 0, the frame size
  // follows from the format: 2 channels of 16 bits are 4 bytes.
  for (const auto& row : rows) {
    MemorySource source = sourceOf(row.file, row.via);
    WavReader reader;
    ASSERT_TRUE(reader.open(source)) << row.name << ": " << reader.error();
    EXPECT_EQ(reader.totalFrames(), row.framesAtOpen) << row.name;
    EXPECT_EQ(readAll(reader, 7), pattern(static_cast<size_t>(row.frames * 4))) << row.name;
    std::vector<std::string> after;
    for (const auto& c : reader.chunksAfterData()) after.push_back(text(c.id));
    // Second data and fmt chunks must not be listed here, while a chunk behind them still has to
    // be, as cue shows.
    EXPECT_EQ(after, row.after) << row.name;
    EXPECT_EQ(reader.notes(), row.notes) << row.name;
  }
  // This order works in the file row above, where the reader can go back to the data once it knows
  // the format. In a pipe, the audio is gone by then, so open has to refuse it.
  const Bytes dataFirst = riff(chunk("data", frames) + fmt);
  MemorySource pipe = sourceOf(dataFirst, Via::pipe);
  WavReader reader;
  EXPECT_FALSE(reader.open(pipe));
  EXPECT_EQ(reader.error(), "WAV data chunk comes before the fmt chunk, and the input cannot seek back to it");
}

// A file of more than 4 GiB of which only the head and the tail are stored.
class SparseSource final : public audio::ByteSource {
 public:
  SparseSource(Bytes head, uint64_t size, Bytes tail) : head_(std::move(head)), tail_(std::move(tail)), size_(size) {}
  int64_t read(uint8_t* buffer, size_t n) override {
    // seek accepts offsets past the end. Taking the smaller of size_ and at_ keeps the unsigned
    // subtraction from wrapping there, so such a read gives 0 bytes.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(n, size_ - std::min(size_, at_)));
    for (size_t i = 0; i < count; ++i, ++at_) {
      const uint64_t fromTail = size_ - tail_.size();
      // Bytes between head and tail read as zeros and take no memory. With an empty tail, fromTail
      // equals size_, which at_ does not reach inside the loop, so tail_ is not indexed.
      buffer[i] = at_ < head_.size() ? head_[at_] : at_ >= fromTail ? tail_[at_ - fromTail] : 0;
    }
    return static_cast<int64_t>(count);
  }
  bool seekable() const override { return true; }
  // Moves nothing but the position, so crossing 4 GiB costs no time.
  bool seek(uint64_t offset) override {
    at_ = offset;
    return true;
  }
  std::optional<uint64_t> size() const override { return size_; }
  std::string error() const override { return ""; }

 private:
  Bytes head_, tail_;
  uint64_t size_, at_ = 0;
};

TEST(WavReader, TakesSizesThatWrappedPast4GiBWhereTheFileAgrees) {
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  // 4294967296 + 400 = 4294967696 bytes, of which a 32-bit size field keeps the low part, 400.
  const uint64_t data = k4GiB + 400;
  // le writes the low four bytes of data, so the header says 400. The RIFF size is cut the same
  // way: 4 + 24 + 8 + 400 + 12 = 448, where 12 is the length of the cue chunk in the second row.
  const Bytes head = riff(chunk("fmt ", fmtBody(1, 2, 44100, 16)) + id("data") + le(data, 4),
                          static_cast<uint32_t>(4 + 24 + 8 + data + 12));
  const struct {
    const char* name;
    Bytes tail;
    std::optional<int64_t> frames;
    std::vector<std::string> after, notes;
  } rows[] = {
      {"data to the end", {}, static_cast<int64_t>(data / 4), {},
       {"data chunk says 400 bytes, the file holds 4294967696: its 32-bit size wrapped, the data is 4294967696 bytes"}},
      {"a chunk after the data", chunk("cue ", pattern(4)), static_cast<int64_t>(data / 4), {"cue "},
       {"data chunk says 400 bytes, the file holds 4294967708: its 32-bit size wrapped, the data is 4294967696 bytes"}},
      // 4 GiB more, but not of chunks after the wrapped size: what was left is named.
      {"no sign of wrapping", Bytes(10, 0xFF), 100, {}, {"the last 12 bytes are not a chunk: not carried"}},
  };
  // The reader can see that the file holds 4 GiB more than the header says. It takes the larger
  // size where the data then ends at the end of the file or at a valid chunk. Ten bytes of 0xFF
  // are neither, so the written 400 bytes stand and give 100 frames.
  for (const auto& row : rows) {
    // The source's size is the head, the full data and the tail, so the tail begins exactly where
    // unwrapped data would end.
    SparseSource source(head, head.size() + data + row.tail.size(), row.tail);
    WavReader reader;
    ASSERT_TRUE(reader.open(source)) << row.name << ": " << reader.error();
    // The length is compared and the audio is not read, which spares the test going through 4 GiB
    // of zeros.
    EXPECT_EQ(reader.totalFrames(), row.frames) << row.name;
    std::vector<std::string> after;
    for (const auto& c : reader.chunksAfterData()) after.push_back(text(c.id));
    EXPECT_EQ(after, row.after) << row.name;
    EXPECT_EQ(reader.notes(), row.notes) << row.name;
  }
}

TEST(WavReader, RewindsAFileButNotAPipe) {
  const Bytes file = riff(chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("data", pattern(10)));
  for (Via via : kBoth) {
    MemorySource source = sourceOf(file, via);
    WavReader reader;
    ASSERT_TRUE(reader.open(source));
    // Reads to the end first, so that rewind has the whole way to go back.
    EXPECT_EQ(readAll(reader, 3), pattern(10));
    EXPECT_EQ(reader.rewind(), via == Via::file);
    // After a refused rewind the pipe stays at its end and gives no frames, not an error, which
    // readAll would report. The second pass uses another block size, so nothing may depend on how
    // the first was split.
    EXPECT_EQ(readAll(reader, 4), via == Via::file ? pattern(10) : Bytes{}) << name(via);
  }
}

}  // namespace
