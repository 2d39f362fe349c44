// The streaming audio path's own costs, natively: a WAV file carried from
// memory through the reader and the writer (beside a plain memcpy of the
// same bytes), and the level meter and content hash a run applies to every
// block, per sample width.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "host/audio/content_hash.h"
#include "host/audio/levels.h"
#include "host/audio/signal.h"
#include "host/audio/wav_reader.h"
#include "host/audio/wav_writer.h"

namespace {

constexpr size_t kDataBytes = size_t{64} << 20;

// A 64 MiB 16-bit stereo file of the built-in tone, repeated.
const std::vector<uint8_t>& inputFile() {
  // Built on the first call and kept; the benchmarks call this before their timed loops, so the
  // cost stays out of the figures.
  static const std::vector<uint8_t> file = [] {
    audio::ToneSource tone = audio::builtInSignal();
    std::vector<uint8_t> data(kDataBytes);
    for (size_t at = 0; at < data.size();) {
      // A frame is 4 bytes, two channels of 16 bits. When the tone has run out, `read` gives 0,
      // `at` stays put and the next pass starts the tone again, until the buffer is exactly full.
      const int64_t frames = tone.read(data.data() + at, static_cast<int64_t>((data.size() - at) / 4));
      if (frames == 0) tone.rewind();
      at += static_cast<size_t>(frames) * 4;
    }
    audio::MemorySink sink;
    audio::WavWriter writer;
    audio::WavWriter::Options options;
    options.mostDataBytes = data.size();
    writer.begin(sink, audio::pcmFormatChunk(tone.format()), {}, nullptr, options);
    writer.write(data.data(), data.size());
    writer.finish();
    return sink.bytes;
  }();
  return file;
}

// A sink into memory that was allocated beforehand, as a page cache is.
class PreparedSink final : public audio::ByteSink {
 public:
  // Keeps a reference, so the vector must outlive the sink. Writes neither grow it nor check its
  // end: it must already have room for everything written.
  explicit PreparedSink(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool write(const uint8_t* data, size_t n) override {
    std::memcpy(bytes_.data() + at_, data, n);
    at_ += n;
    return true;
  }
  bool seekable() const override { return true; }
  // Only moves the position; the next write replaces the bytes there, so the writer can return to
  // an earlier place.
  bool seek(uint64_t offset) override {
    at_ = static_cast<size_t>(offset);
    return true;
  }
  std::string error() const override { return {}; }

 private:
  std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

// Copies twice, into a block and out again, as reader and writer do between them. The last block
// may be shorter, hence the minimum.
void BM_MemcpyOfTheFile(benchmark::State& state) {
  const std::vector<uint8_t>& file = inputFile();
  std::vector<uint8_t> out(file.size());
  std::vector<uint8_t> block(static_cast<size_t>(state.range(0)) * 4);
  for (auto _ : state) {
    for (size_t at = 0; at < file.size(); at += block.size()) {
      const size_t n = std::min(block.size(), file.size() - at);
      std::memcpy(block.data(), file.data() + at, n);
      std::memcpy(out.data() + at, block.data(), n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the file once per iteration although its bytes move twice, the same basis as the reader
  // and writer benchmark, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_MemcpyOfTheFile)->Arg(576)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_ReaderAndWriterThroughMemory(benchmark::State& state) {
  const std::vector<uint8_t>& file = inputFile();
  std::vector<uint8_t> out(file.size());
  const int64_t blockFrames = state.range(0);
  std::vector<uint8_t> block(static_cast<size_t>(blockFrames) * 4);
  for (auto _ : state) {
    // Source, reader and writer are new in each iteration, so opening and finishing are timed too;
    // `out` is reused, so its allocation is not.
    audio::MemorySource source(file);
    audio::WavReader reader;
    reader.open(source);
    PreparedSink sink(out);
    audio::WavWriter writer;
    audio::WavWriter::Options options;
    options.mostDataBytes = reader.dataBytes();
    writer.begin(sink, reader.formatChunk(), reader.chunksBeforeData(), &reader, options);
    // The length written follows the frames actually read, since the last read may fall short of a
    // block. The chunks after the data are passed on only when this loop has ended.
    for (int64_t frames; (frames = reader.read(block.data(), blockFrames)) > 0;) {
      writer.write(block.data(), static_cast<size_t>(frames) * 4);
    }
    writer.finish(reader.chunksAfterData(), &reader);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ReaderAndWriterThroughMemory)->Arg(576)->Arg(4096)->Unit(benchmark::kMillisecond);

// 4096-frame stereo blocks of each width.
void BM_LevelMeter(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  // At 24 bits this is 4096 * 2 * 24 / 8 = 24,576 bytes.
  const std::vector<uint8_t> block(static_cast<size_t>(4096 * 2 * bits / 8), 0x5A);
  // One meter takes the blocks of all iterations, so its setup is not timed.
  audio::LevelMeter meter({2, 44100, bits});
  for (auto _ : state) {
    meter.add(block.data(), block.size());
    benchmark::DoNotOptimize(meter.samples());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_LevelMeter)->Arg(8)->Arg(16)->Arg(24)->Arg(32);

void BM_ContentHash(benchmark::State& state) {
  const std::vector<uint8_t> block(16384, 0x5A);
  audio::ContentHash hash;
  for (auto _ : state) {
    hash.add(block.data(), block.size());
    benchmark::DoNotOptimize(hash.bytes());
  }
  // The final value is taken once, outside the timed loop, so the figure covers only the adding of
  // blocks.
  benchmark::DoNotOptimize(hash.value());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_ContentHash);

}  // namespace

BENCHMARK_MAIN();
