// Module 0 through the built DLL: its message boxes as the host's hook sees
// them, and its arithmetic on the host's audio thread.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/plugin/import_hooks_win32.h"
#include "modules/attenuate/attenuate.h"
#include "samples/sample_word.h"
#include "tests/cases/attenuate_cases.h"
#include "tests/wine/loaded_library.h"

namespace {

class Module0 : public testsupport::LoadedLibrary {
 protected:
  DspModule* module() { return host.modules()[0]; }

  host::MessageBoxSeen onlyBox() {
    auto boxes = host.takeMessageBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.empty() ? host::MessageBoxSeen{} : boxes.front();
  }

  static void expectPlainOkBox(const host::MessageBoxSeen& box, const char* text, HWND owner) {
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.owner, owner);
    EXPECT_EQ(box.buttonIds, std::vector<int>{IDOK});
    EXPECT_FALSE(box.hasIcon);
  }
};

TEST_F(Module0, InitConfigAndQuitShowTheirBoxes) {
  ASSERT_TRUE(host.init(0));
  expectPlainOkBox(onlyBox(), "Die 'Init'-Funktion von Modul 0 wurde aufgerufen.", host.mainWindow());
  host.config(0);
  expectPlainOkBox(onlyBox(), "Konfiguration Modul 0", host.mainWindow());
  host.quit(0);
  expectPlainOkBox(onlyBox(), ">Mein erstes DSP-Plugin< sagt 'Auf Wiedersehen'", nullptr);
}

TEST_F(Module0, OwnerIsReadFromModule0sRecordAtTheTimeOfTheCall) {
  ASSERT_TRUE(host.init(0));
  (void)host.takeMessageBoxes();
  HWND other =
      CreateWindowExA(0, "STATIC", "other owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  module()->parentWindow = other;
  // The record handed over is ignored: module 1's record has no window.
  module()->config(host.modules()[1]);
  expectPlainOkBox(onlyBox(), "Konfiguration Modul 0", other);
  EXPECT_EQ(module()->init(nullptr), 0);
  expectPlainOkBox(onlyBox(), "Die 'Init'-Funktion von Modul 0 wurde aufgerufen.", other);
  module()->parentWindow = nullptr;
  host.config(0);
  expectPlainOkBox(onlyBox(), "Konfiguration Modul 0", nullptr);
  DestroyWindow(other);
}

TEST_F(Module0, WorkedExamplesOnTheAudioThread) {
  ASSERT_TRUE(host.init(0));
  for (const auto& c : cases::kWordCases) {
    std::vector<uint8_t> word = c.in;
    EXPECT_EQ(host.modify(0, word.data(), 1, c.bits, 1, 44100), 1);
    EXPECT_EQ(word, c.out) << c.bits << " bits, first byte " << int{c.in[0]};
  }
  host.quit(0);
}

TEST_F(Module0, BlocksAndEdgeCasesThroughTheExport) {
  const auto modify0 = exported<DspModifyFn>("MODIFY0");
  ASSERT_NE(modify0, nullptr);
  for (const auto& c : cases::kBlockCases) {
    std::vector<uint8_t> block = c.in;
    int32_t returned = 0;
    host.onAudioThread([&] { returned = modify0(module(), block.data(), c.frames, c.bits, c.channels, 44100); });
    EXPECT_EQ(returned, c.frames) << c.name;
    EXPECT_EQ(block, c.out) << c.name;
  }
}

// Vector paths against the exact rule word by word: all raw values of one-
// and two-byte words and of 24-bit words, a stride through the narrower
// three-byte widths and random four-byte words with the ties among them,
// cut into blocks of varying length so that every tail is taken too.
// `modify` attenuates one block of `frames` mono words.
template <class Modify>
void expectEveryWidthMatchesTheRule(const Modify& modify) {
  std::mt19937 random(42);
  for (int32_t bits = 1; bits <= 32; ++bits) {
    const int32_t width = samples::bytesPerSample(bits);
    std::vector<uint32_t> raw;
    if (width <= 2 || bits == 24) {
      for (uint32_t v = 0; v < (1u << (8 * width)); ++v) raw.push_back(v);
    } else if (width == 3) {
      for (uint32_t v = 0; v < (1u << 24); v += 61) raw.push_back(v);
    } else {
      for (int i = 0; i < 100000; ++i) raw.push_back(static_cast<uint32_t>(random()));
      for (uint32_t k = 0; k < 32; ++k) {
        for (uint32_t d = 0; d < 5; ++d) raw.insert(raw.end(), {(k << 26) + d - 2, ~((k << 26) + d - 2)});
      }
    }
    std::vector<uint8_t> block(raw.size() * static_cast<size_t>(width));
    for (size_t i = 0; i < raw.size(); ++i)
      samples::writeWord(&block[i * static_cast<size_t>(width)], width, static_cast<int32_t>(raw[i]));
    for (size_t at = 0; at < raw.size();) {
      const int32_t frames =
          std::min<int32_t>(static_cast<int32_t>(random() % 3000) + 1, static_cast<int32_t>(raw.size() - at));
      modify(&block[at * static_cast<size_t>(width)], frames, bits);
      at += static_cast<size_t>(frames);
    }
    for (size_t i = 0; i < raw.size(); ++i) {
      const uint32_t keep = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
      const uint32_t want = static_cast<uint32_t>(attenuate::attenuateWord(raw[i], bits)) & keep;
      const uint32_t got = static_cast<uint32_t>(samples::readWord(&block[i * static_cast<size_t>(width)], width));
      ASSERT_EQ(got, want) << bits << " bits, raw value " << raw[i];
    }
  }
}

TEST_F(Module0, ShippedKernelsMatchTheExactRuleForEveryWidth) {
  expectEveryWidthMatchesTheRule([&](uint8_t* block, int32_t frames, int32_t bits) {
    ASSERT_EQ(host.modify(0, block, frames, bits, 1, 48000), frames);
  });
}

// The library uses the kernels it chooses as it loads; the others of the
// 32-bit build, which other processors get, are called here directly.
TEST(AttenuateKernels, EverySetOfThe32BitBuildMatchesTheExactRule) {
  std::printf("the library chooses %s here\n", attenuate::kernelsName(attenuate::selectedKernels()));
  for (const attenuate::Kernels k : attenuate::kAllKernels) {
    if (!attenuate::kernelsSupported(k)) continue;
    SCOPED_TRACE(attenuate::kernelsName(k));
    expectEveryWidthMatchesTheRule([k](uint8_t* block, int32_t frames, int32_t bits) {
      attenuate::attenuateBlockWith(k, block, frames, bits, 1);
    });
  }
}

TEST_F(Module0, NullBlockWithNoWordsIsNeverTouched) {
  // A block that holds no word is not read, so even a null pointer is safe.
  for (int32_t frames : {0, -1, 512}) {
    const int32_t channels = frames == 512 ? 0 : 2;
    EXPECT_EQ(host.modify(0, nullptr, frames, 16, channels, 44100), frames);
  }
}

TEST_F(Module0, AudioPathAllocatesNothing) {
  ASSERT_TRUE(host.init(0));
  std::vector<uint8_t> block(576 * 2 * 4, 0x5A);
  host::AllocationCounter counter(host.library(), host.audioThreadId());
  ASSERT_GT(counter.patchedEntries(), 0u);  // the library does import an allocator
  for (int32_t bits : {8, 12, 16, 20, 24, 32}) {
    for (int i = 0; i < 10; ++i) host.modify(0, block.data(), 576, bits, 2, 44100);
  }
  EXPECT_EQ(counter.count(), 0);
  host.quit(0);
}

}  // namespace
