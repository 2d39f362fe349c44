#include "modules/grabber/capture.h"

#include "modules/grabber/wav_header.h"
#include "samples/sample_word.h"

namespace grabber {

std::string captureName(const CapturePlace& place, uint64_t number) {
  return place.directory + place.separator + "WAaudio" + std::to_string(number) + ".wav";
}

uint64_t firstFreeNumber(FileLayer& layer, const CapturePlace& place, uint64_t from) {
  uint64_t n = from;
  while (layer.readable(captureName(place, n))) ++n;
  return n;
}

int32_t captureBytes(int32_t frames, int32_t bits, int32_t channels) {
  const int64_t wordBytes = samples::bytesPerSample(bits);
  if (frames <= 0 || channels <= 0 || wordBytes <= 0) return 0;
  const int64_t bytes = static_cast<int64_t>(frames) * wordBytes * channels;
  return bytes > INT32_MAX ? 0 : static_cast<int32_t>(bytes);
}

void CaptureSlot::start(const CapturePlace& place) {
  (void)layer_->createDirectory(place.directory);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stream_) return;
  }
  // The search opens one file per earlier capture; it runs outside the lock
  // so that a block arriving meanwhile does not wait for it.
  uint64_t n = firstFreeNumber(*layer_, place);
  for (;;) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stream_) return;
    const std::string name = captureName(place, n);
    std::unique_ptr<CaptureStream> created;
    switch (layer_->createNew(name, &created)) {
      case CreateResult::created: {
        const WavHeader header = placeholderHeader();
        (void)created->write(header.data(), header.size());
        stream_ = std::move(created);
        name_ = name;
        return;
      }
      case CreateResult::taken:
        // A file that exists but cannot be read (another program holds it
        // or it lacks the right) is somebody's data: never opened, never
        // truncated. The search goes on behind it.
        break;
      case CreateResult::failed: return;
    }
    n = firstFreeNumber(*layer_, place, n + 1);
  }
}

void CaptureSlot::append(const void* bytes, int32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stream_ && count > 0) (void)stream_->write(bytes, static_cast<size_t>(count));
}

void CaptureSlot::finish(int32_t channels, int32_t rate, int32_t bits) {
  // Held for the whole sequence: a block that comes in while the header is
  // completed lands either before the length is read or in no file at all.
  std::lock_guard<std::mutex> hold(lock_);
  finishLocked(channels, rate, bits);
}

void CaptureSlot::finishAtUnload(int32_t channels, int32_t rate, int32_t bits) {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  if (hold.owns_lock()) finishLocked(channels, rate, bits);
}

void CaptureSlot::finishLocked(int32_t channels, int32_t rate, int32_t bits) {
  if (!stream_) return;
  const WavHeader h = completedHeader(stream_->length(), channels, rate, bits);
  (void)stream_->writeAt(4, &h[4], 4);     // RIFF chunk size
  (void)stream_->writeAt(22, &h[22], 14);  // channels, rate, byte rate, block align, bits
  (void)stream_->writeAt(40, &h[40], 4);   // data chunk size
  stream_->close();
  stream_.reset();
  name_.clear();
}

bool CaptureSlot::open() {
  std::lock_guard<std::mutex> hold(lock_);
  return stream_ != nullptr;
}

std::string CaptureSlot::name() {
  std::lock_guard<std::mutex> hold(lock_);
  return name_;
}

}  // namespace grabber
