// The fixture plug-ins do what tests/fixtures/README.md says they do, checked
// with plain LoadLibrary and the records, not through our host. Fixtures
// that fault, hang or show a box are left to the host's own tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/plugin/pe_image.h"
#include "shell/dsp_abi.h"
#include "tests/wine/dll_path.h"
#include "tests/wine/process_counts.h"
#include "tests/wine/watchdog.h"

namespace {

using testsupport::Watchdog;

constexpr int32_t kRate = 44100;

std::string fixtureFile(const std::string& name) { return testsupport::buildDir() + "\\fixtures\\" + name + ".dll"; }

// The length -1 makes the conversion include the terminator, which n counts as well: "abc" has a
// buffer of 4, gives n = 4 and is cut to 3. A failed conversion returns 0 and yields an empty
// string.
std::wstring widen(const std::string& s) {
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return w;
}

// A null text is no match, so a missing description fails the expectation instead of crashing the
// test.
bool startsWith(const char* text, const char* prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Sample widths round up to whole bytes: 24 bits in 6 channels make 18 bytes a frame, and 12 bits
// would take 2 bytes a sample.
size_t frameBytes(int32_t bits, int32_t channels) { return size_t(channels) * size_t((bits + 7) / 8); }

// A fixture as a player holds it: loaded by path, reached through its
// header. Unloaded at the end unless the test keeps it.
class Plugin {
 public:
  // A failed load leaves a null handle and raises no error here, so the tests assert library()
  // before they use header() or module().
  explicit Plugin(const std::wstring& path) : library_(LoadLibraryW(path.c_str())) {}
  explicit Plugin(const std::string& name) : Plugin(widen(fixtureFile(name))) {}
  ~Plugin() {
    if (library_) FreeLibrary(library_);
  }
  // A copy would hold the same handle and release the library a second time.
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  HMODULE library() const { return library_; }
  DspHeader* header() const {
    const auto get =
        reinterpret_cast<DspGetHeaderFn>(reinterpret_cast<void*>(GetProcAddress(library_, "winampDSPGetHeader2")));
    // Null when the export is missing. module() does not check for that, so it is only for
    // libraries known to have a header.
    return get ? get() : nullptr;
  }
  DspModule* module(int index) const { return header()->getModule(index); }
  // Unloads now (or leaves it loaded for good); the handle is dropped either way.
  void unload() {
    FreeLibrary(library_);
    // Without this the destructor would call FreeLibrary again on a reference already given up.
    library_ = nullptr;
  }
  // Forgets the handle without releasing it, so the destructor does nothing and the image stays
  // mapped until the process ends.
  void keepLoaded() { library_ = nullptr; }

 private:
  HMODULE library_;
};

// "" when equal, else where the bytes first differ.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected) {
  // Given both ends, mismatch stops at the shorter range, so vectors of different length are
  // compared without reading past either.
  const auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (at.first == got.end() && at.second == expected.end()) return "";
  char text[96];
  // Where one side has already ended there is no byte to show, and it is printed as 0x00.
  std::snprintf(text, sizeof text, "byte %u is 0x%02X, expected 0x%02X", unsigned(at.first - got.begin()),
                at.first == got.end() ? 0u : *at.first, at.second == expected.end() ? 0u : *at.second);
  return text;
}

// The vector's size is not passed on: the caller must make the room large enough for whatever the
// fixture may write, which can be more than the frames it is given.
int32_t modify(DspModule* m, std::vector<uint8_t>& room, int32_t frames, int32_t bits, int32_t channels) {
  return m->modifySamples(m, room.data(), frames, bits, channels, kRate);
}

// Every fixture as a file and as loaded records: one export, only system
// imports (but for the one that is about its imports), and descriptions
// that say what it is.
TEST(FixtureFiles, ExportOnlyTheHeaderAndDescribeThemselves) {
  const struct {
    const char* name;
    int modules;
    int32_t version;
  } rows[] = {
      {"latency", 1, 0x20},       {"threefield", 1, 0x20},         {"faults", 6, 0x20},
      {"write_past", 1, 0x20},    {"read_past", 1, 0x20},          {"too_many", 1, 0x20},
      {"allocates", 1, 0x20},     {"leaves_thread", 1, 0x20},      {"pins_itself", 1, 0x20},
      {"slow_quit", 1, 0x20},     {"quit_needs_pump", 1, 0x20},    {"wrong_version", 1, 0x10},
      {"null_callback", 2, 0x20}, {"audio_thread_query", 1, 0x20}, {"own_window", 1, 0x20},
      {"thread_box", 1, 0x20},    {"settings_file", 1, 0x20},      {"passthrough", 1, 0x20},
      {"header_0x21", 1, 0x21},   {"tempo", 1, 0x20},              {"leaks", 1, 0x20},
      {"asks_version", 1, 0x20},  {"width_16", 1, 0x20},           {"slow_blocks", 1, 0x20},
      {"stops_returning", 1, 0x20}, {"returns_nothing", 1, 0x20}, {"drops_24", 1, 0x20},
      {"loads_per_block", 1, 0x20}, {"thread_per_block", 1, 0x20}, {"wraps_16", 1, 0x20},
      {"leaks_per_init", 1, 0x20}, {"clamps_blocks", 1, 0x20},
  };
  for (const auto& row : rows) {
    std::string error;
    // The file is examined as data before it is loaded, so a wrong machine type or a stray import
    // is reported by name rather than as a failed LoadLibrary.
    const auto image = pe::readImage(fixtureFile(row.name), &error);
    ASSERT_TRUE(image) << row.name << ": " << error;
    EXPECT_TRUE(image->pe32 && image->dll && image->machine == pe::kMachineI386) << row.name;
    ASSERT_EQ(image->exports.size(), 1u) << row.name;
    EXPECT_EQ(image->exports[0].name, "winampDSPGetHeader2") << row.name;
    // Windows matches DLL names without regard to case, and so does this comparison.
    for (const std::string& dll : image->importDlls) {
      EXPECT_TRUE(_stricmp(dll.c_str(), "KERNEL32.dll") == 0 || _stricmp(dll.c_str(), "USER32.dll") == 0 ||
                  _stricmp(dll.c_str(), "msvcrt.dll") == 0)
          << row.name << " imports " << dll;
    }

    Plugin plugin(row.name);
    ASSERT_NE(plugin.library(), nullptr) << row.name;
    const DspHeader* header = plugin.header();
    ASSERT_NE(header, nullptr) << row.name;
    EXPECT_EQ(header->version, row.version) << row.name;
    EXPECT_TRUE(startsWith(header->description, "fixture: ")) << row.name;
    int count = 0;
    // Modules are counted up to the first null. The limit of 16 ends the loop for a lookup that
    // never returns null; such a fixture then fails the count check. For "faults", indexes 0 to 5
    // must give a record and 6 must give null.
    while (count < 16 && header->getModule(count)) {
      // The index moves on in this call, so the messages below name the module as count - 1.
      const DspModule* m = header->getModule(count++);
      EXPECT_TRUE(startsWith(m->description, "fixture: ")) << row.name << " module " << count - 1;
      // These three fields are for the host to fill in, so they have to be empty in a freshly
      // loaded library.
      EXPECT_TRUE(!m->parentWindow && !m->instance && !m->userData) << row.name << " module " << count - 1;
    }
    EXPECT_EQ(count, row.modules) << row.name;
    EXPECT_EQ(header->getModule(-1), nullptr) << row.name;
  }
}

TEST(FixtureFiles, NeedsRuntimeImportsTheSharedMingwRuntime) {
  std::string error;
  // This fixture is only read as a file, never loaded, so the test does not depend on the runtime
  // DLLs being found.
  const auto image = pe::readImage(fixtureFile("needs_runtime"), &error);
  ASSERT_TRUE(image) << error;
  std::vector<std::string> dlls;
  for (std::string dll : image->importDlls) {
    // Lower case and sorting make the comparison independent of spelling and of the order of the
    // import table.
    std::transform(dll.begin(), dll.end(), dll.begin(), [](char c) { return static_cast<char>(tolower(c)); });
    dlls.push_back(dll);
  }
  std::sort(dlls.begin(), dlls.end());
  EXPECT_EQ(dlls, (std::vector<std::string>{"kernel32.dll", "libgcc_s_dw2-1.dll", "libstdc++-6.dll", "msvcrt.dll"}));
  ASSERT_EQ(image->exports.size(), 1u);
  EXPECT_EQ(image->exports[0].name, "winampDSPGetHeader2");
}

TEST(FixtureFiles, WrongVersionAndNullCallbackAreOtherwiseComplete) {
  Plugin wrong("wrong_version");
  ASSERT_NE(wrong.library(), nullptr);
  EXPECT_EQ(wrong.header()->version, 0x10);
  EXPECT_NE(wrong.header()->validate, nullptr);
  DspModule* m = wrong.module(0);
  // Everything but the version number is in order, so a host that refuses this library can only be
  // objecting to the version.
  EXPECT_TRUE(m->config && m->init && m->modifySamples && m->quit);

  Plugin nulls("null_callback");
  ASSERT_NE(nulls.library(), nullptr);
  const DspModule* noConfig = nulls.module(0);
  const DspModule* noModify = nulls.module(1);
  EXPECT_EQ(noConfig->config, nullptr);
  EXPECT_TRUE(noConfig->init && noConfig->modifySamples && noConfig->quit);
  EXPECT_EQ(noModify->modifySamples, nullptr);
  EXPECT_TRUE(noModify->config && noModify->init && noModify->quit);
}

TEST(FixtureFiles, ThreefieldIsFollowedByAWordIntoItsOwnCode) {
  Plugin plugin("threefield");
  ASSERT_NE(plugin.library(), nullptr);
  const DspHeader* header = plugin.header();
  EXPECT_EQ(header->version, 0x20);
  EXPECT_STREQ(header->description, "fixture: three-field header");

  const auto base = reinterpret_cast<uintptr_t>(plugin.library());
  // The image starts with the DOS header, whose e_lfanew is the offset of the NT headers; their
  // SizeOfImage gives the mapped extent used for the range check.
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  // Our header type has a fourth field, validate, where the fixture's record has already ended.
  // Reading it yields whatever word follows the record in memory.
  const auto word = reinterpret_cast<uintptr_t>(header->validate);
  ASSERT_GE(word, base);
  ASSERT_LT(word, base + nt->OptionalHeader.SizeOfImage);
  MEMORY_BASIC_INFORMATION page{};
  ASSERT_NE(VirtualQuery(reinterpret_cast<void*>(word), &page, sizeof page), 0u);
  // Lying inside the image is not enough: the word must point into an executable page, so that it
  // passes for a plausible function pointer.
  EXPECT_TRUE(page.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)) << std::hex << page.Protect;

  DspModule* m = plugin.module(0);
  EXPECT_EQ(plugin.module(1), nullptr);
  // Sized for twice the frames, with every byte patterned, so the comparison at the end covers the
  // room behind the block as well as the block.
  std::vector<uint8_t> room(2 * 576 * 4);
  for (size_t i = 0; i < room.size(); ++i) room[i] = static_cast<uint8_t>(i * 7);
  const auto before = room;
  EXPECT_EQ(m->init(m), 0);
  EXPECT_EQ(modify(m, room, 576, 16, 2), 576);
  m->quit(m);
  EXPECT_EQ(firstDifference(room, before), "");
}

// What each fixture does to a room of twice the frames, filled with a
// pattern: the count it returns and the one byte it may change.
TEST(FixtureBlockRoom, EachFixtureReturnsAndChangesWhatItPromises) {
  constexpr uint8_t kFill = 0xC3;
  // The counts for too_many are one more than twice the frames: 576 gives 1153, 0 gives 1 and 1
  // gives 3. Such a count goes beyond even a room of twice the block, yet no byte may change.
  const struct {
    const char* name;
    int32_t frames, bits, channels;
    int32_t returned;
    bool marksByteAfterBlock;
  } rows[] = {
      {"passthrough", 576, 16, 2, 576, false}, {"read_past", 576, 16, 2, 576, false}, {"read_past", 7, 24, 6, 7, false},
      {"too_many", 576, 16, 2, 1153, false},   {"too_many", 0, 16, 2, 1, false},      {"too_many", 1, 8, 1, 3, false},
      {"write_past", 576, 16, 2, 576, true},   {"write_past", 7, 24, 6, 7, true},     {"write_past", 1, 8, 1, 1, true},
      {"write_past", 0, 32, 8, 0, true},
  };
  for (const auto& row : rows) {
    Plugin plugin(row.name);
    ASSERT_NE(plugin.library(), nullptr) << row.name;
    DspModule* m = plugin.module(0);
    const size_t block = size_t(row.frames) * frameBytes(row.bits, row.channels);
    // The extra 64 bytes leave something behind the block even when it has 0 frames, so
    // expected[block] is always a valid index.
    std::vector<uint8_t> room(2 * block + 64, kFill);
    for (size_t i = 0; i < block; ++i) room[i] = static_cast<uint8_t>(i * 13 + 1);
    auto expected = room;
    // The mark differs from the fill, so a fixture that failed to write it would be noticed.
    if (row.marksByteAfterBlock) expected[block] = 0x5A;
    ASSERT_EQ(m->init(m), 0) << row.name;
    EXPECT_EQ(modify(m, room, row.frames, row.bits, row.channels), row.returned)
        << row.name << " " << row.frames << " frames of " << row.bits << " bits x " << row.channels;
    m->quit(m);
    EXPECT_EQ(firstDifference(room, expected), "")
        << row.name << " " << row.frames << " frames of " << row.bits << " bits x " << row.channels;
  }
}

// The first touch of a guard page, seen by a vectored handler that lets the
// access go on: the block ends where the guard page starts.
struct GuardTouch {
  bool touched = false;
  bool write = false;
  uintptr_t address = 0;
};
// A global, because a vectored handler is handed no pointer of the caller's. The test clears it
// before each block and copies it right after the call.
GuardTouch LastTouch;

LONG CALLBACK noteGuardTouch(EXCEPTION_POINTERS* e) {
  // Other exceptions, and any guard hit after the first, are passed on to the next handler. This
  // is why the record must be cleared before every block: a stale one would leave the next touch
  // unhandled.
  if (e->ExceptionRecord->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || LastTouch.touched)
    return EXCEPTION_CONTINUE_SEARCH;
  // For this exception the first parameter is 1 for a write and the second is the address touched.
  LastTouch = {true, e->ExceptionRecord->ExceptionInformation[0] == 1, e->ExceptionRecord->ExceptionInformation[1]};
  // Windows removes the guard attribute as it raises the exception, so the repeated access
  // succeeds and the fixture runs on as if nothing had happened.
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(FixtureBlockRoom, OnlyTheFixturesThatSaySoTouchTheWordAfterTheBlock) {
  enum Touch { kNone, kRead, kWrite };
  const struct {
    const char* name;
    Touch touch;
  } rows[] = {{"passthrough", kNone}, {"too_many", kNone}, {"read_past", kRead}, {"write_past", kWrite}};
  const struct { int32_t frames, bits, channels; } formats[] = {{576, 16, 2}, {1, 8, 1}, {7, 24, 6}, {333, 32, 8}};
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  // The 1 puts the handler at the front of the list, before any other vectored handler registered
  // so far.
  void* handler = AddVectoredExceptionHandler(1, noteGuardTouch);
  ASSERT_NE(handler, nullptr);
  for (const auto& row : rows) {
    Plugin plugin(row.name);
    ASSERT_NE(plugin.library(), nullptr) << row.name;
    DspModule* m = plugin.module(0);
    ASSERT_EQ(m->init(m), 0);
    for (const auto& f : formats) {
      const size_t block = size_t(f.frames) * frameBytes(f.bits, f.channels);
      // Enough pages for the block, rounded up, plus the guard page. With pages of 4096 bytes, 333
      // frames of 32 bytes are 10656 bytes: 3 pages and 1 more.
      const size_t pages = (block + page - 1) / page + 1;
      auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
      ASSERT_NE(base, nullptr);
      uint8_t* guard = base + (pages - 1) * page;
      DWORD old = 0;
      ASSERT_TRUE(VirtualProtect(guard, page, PAGE_READWRITE | PAGE_GUARD, &old));
      LastTouch = {};
      (void)m->modifySamples(m, guard - block, f.frames, f.bits, f.channels, kRate);
      const GuardTouch touch = LastTouch;
      VirtualFree(base, 0, MEM_RELEASE);
      const std::string where = std::string(row.name) + " " + std::to_string(f.frames) + " frames of " +
                                std::to_string(f.bits) + " bits x " + std::to_string(f.channels);
      EXPECT_EQ(touch.touched, row.touch != kNone) << where;
      // When no touch was expected, or none came, there is no kind or address to compare; the line
      // above has already reported any difference.
      if (row.touch == kNone || !touch.touched) continue;
      EXPECT_EQ(touch.write, row.touch == kWrite) << where;
      // The touch must be at the very first byte after the block, not merely somewhere in the
      // guard page.
      EXPECT_EQ(touch.address, reinterpret_cast<uintptr_t>(guard)) << where;
    }
    m->quit(m);
  }
  RemoveVectoredExceptionHandler(handler);
}

// The schedule written at the top of tests/fixtures/latency.cpp, kept in
// bytes: what the fixture must return for each block, frame for frame.
class LatencySchedule {
 public:
  static constexpr size_t kCapacity = 4u << 20;

  // Setting the call count to 0 also brings back the silent start: the next three blocks return
  // nothing unless the queue passes its capacity.
  void init() {
    fifo_.clear();
    frameBytes_ = 0;
    call_ = 0;
  }

  std::vector<uint8_t> next(const uint8_t* block, int32_t frames, size_t frameBytes) {
    // An empty block counts as a call, and so shifts the schedule, but neither adds to the queue
    // nor takes from it.
    if (frames <= 0 || frameBytes == 0) {
      ++call_;
      return {};
    }
    // Queued bytes of another frame size could not be split into frames, so they are dropped and
    // the schedule starts over. This block then becomes call 0.
    if (frameBytes != frameBytes_) {
      init();
      frameBytes_ = frameBytes;
    }
    const uint32_t k = call_++;
    // The input is queued before the output is chosen, so a block can come back in the very call
    // that brought it.
    fifo_.insert(fifo_.end(), block, block + size_t(frames) * frameBytes);
    // Output is limited both by what is queued and by a room of twice the frames given.
    const size_t available = fifo_.size() / frameBytes, room = 2 * size_t(frames);
    size_t n;
    // Passing the capacity overrides the silent start. With blocks of 200000 frames of 8 bytes,
    // the third call holds 4800000 bytes, more than 4194304, so it returns 400000 frames although
    // k is 2. Without that, calls 0 to 2 give nothing, calls 4, 9, 14 and so on give at most half
    // the block, and the others up to twice it.
    if (fifo_.size() > kCapacity)
      n = std::min(available, room);
    else if (k < 3)
      n = 0;
    else if (k % 5 == 4)
      n = std::min(available, size_t(frames) / 2);
    else
      n = std::min(available, room);
    std::vector<uint8_t> out(fifo_.begin(), fifo_.begin() + ptrdiff_t(n * frameBytes));
    // What was returned leaves the front of the queue, so the next call carries on at the
    // following frame and the order is kept.
    fifo_.erase(fifo_.begin(), fifo_.begin() + ptrdiff_t(n * frameBytes));
    return out;
  }

 private:
  // Holds whole frames of frameBytes_ each; a change of that size empties it first.
  std::vector<uint8_t> fifo_;
  size_t frameBytes_ = 0;
  uint32_t call_ = 0;
};

struct LatencyStep {
  int32_t frames, bits, channels;
  // Makes the test call Quit and Init before this block and reset the model at the same point.
  bool initFirst = false;
};

// Random sizes, with a block of 1 frame and one of 0 frames among them.
std::vector<LatencyStep> randomBlocks(int count, int32_t bits, int32_t channels, uint32_t seed) {
  // The fixed seed gives the same sizes on every run, so a failing block number can be reproduced.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> size(2, 2000);
  std::vector<LatencyStep> steps;
  for (int i = 0; i < count; ++i) steps.push_back({size(random), bits, channels});
  // The list needs at least 6 steps for this index. A count of 10 or 11 would put both special
  // blocks on step 5, and the one of 0 frames would win.
  steps[5].frames = 1;
  steps[count / 2].frames = 0;
  return steps;
}

std::vector<LatencyStep> concat(std::initializer_list<std::vector<LatencyStep>> parts) {
  std::vector<LatencyStep> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(FixtureLatency, GivesBackTheInputInOrderOnItsSchedule) {
  constexpr uint8_t kFill = 0xEE;
  auto afterInit = randomBlocks(8, 32, 8, 3);
  afterInit[0].initFirst = true;
  const struct {
    const char* name;
    std::vector<LatencyStep> steps;
  } scenarios[] = {
      {"16-bit stereo", randomBlocks(40, 16, 2, 1)},
      {"24-bit 6 channels", randomBlocks(30, 24, 6, 2)},
      {"format changes, then Init", concat({randomBlocks(12, 16, 2, 4), randomBlocks(12, 8, 1, 5), afterInit})},
      {"the FIFO would pass its capacity", std::vector<LatencyStep>(6, {200000, 32, 2})},
      {"a block larger than the FIFO", {{1000, 32, 1}, {1200000, 32, 1}, {500, 32, 1}, {500, 32, 1}}},
  };
  std::mt19937 random(7);
  for (const auto& scenario : scenarios) {
    // Each scenario loads the fixture afresh, so fixture and model both begin at call 0 with an
    // empty queue.
    Plugin plugin("latency");
    ASSERT_NE(plugin.library(), nullptr);
    DspModule* m = plugin.module(0);
    LatencySchedule schedule;
    ASSERT_EQ(m->init(m), 0);
    int step = 0;
    for (const LatencyStep& s : scenario.steps) {
      if (s.initFirst) {
        m->quit(m);
        ASSERT_EQ(m->init(m), 0);
        schedule.init();
      }
      const size_t bytesPerFrame = frameBytes(s.bits, s.channels);
      const size_t given = size_t(s.frames) * bytesPerFrame;
      std::vector<uint8_t> room(2 * given + 64, kFill);
      for (size_t i = 0; i < given; ++i) room[i] = static_cast<uint8_t>(random());
      // The model must run before the fixture, which writes its output over the input in the same
      // room.
      const std::vector<uint8_t> expected = schedule.next(room.data(), s.frames, bytesPerFrame);
      const int32_t returned = modify(m, room, s.frames, s.bits, s.channels);
      const std::string where = std::string(scenario.name) + ", block " + std::to_string(step++) + " of " +
                                std::to_string(s.frames) + " frames";
      // Each block depends on what the earlier ones left in the queue, so the first difference
      // ends the test instead of causing a string of follow-on failures.
      ASSERT_EQ(returned, static_cast<int32_t>(expected.size() / bytesPerFrame)) << where;
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), room.begin())) << where;
      // Bytes up to the longer of input and output may have changed; all those behind must still
      // hold the fill. When the fixture returns nothing, the input's own length is the limit.
      const size_t touched = std::max(expected.size(), given);
      ASSERT_TRUE(std::all_of(room.begin() + ptrdiff_t(touched), room.end(), [](uint8_t b) { return b == kFill; }))
          << where << ": written past the frames it returned";
    }
    m->quit(m);
  }
}

// A window on a thread of its own that keeps pumping and answers the
// playback-state query with "playing", counting the queries.
class PumpedWindow {
 public:
  PumpedWindow() {
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
    // The window is created on the other thread, so the constructor waits until its handle is
    // stored; window() is valid from then on.
    WaitForSingleObject(ready_, INFINITE);
  }
  ~PumpedWindow() {
    // A window can only be destroyed by the thread that made it, so the request is posted.
    // DefWindowProcA answers WM_CLOSE by destroying the window, WM_DESTROY posts the quit message,
    // and the loop in run() ends.
    PostMessageA(window_, WM_CLOSE, 0, 0);
    // The thread uses this object until it ends, so the destructor may not return earlier.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(ready_);
  }
  PumpedWindow(const PumpedWindow&) = delete;
  PumpedWindow& operator=(const PumpedWindow&) = delete;

  HWND window() const { return window_; }
  int queries() const { return queries_; }

 private:
  static LRESULT CALLBACK procedure(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent while the window is being created arrive before the pointer has been stored,
    // so self can still be null here.
    auto* self = reinterpret_cast<PumpedWindow*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (message == WM_USER && wParam == 0 && lParam == 104 && self) {
      ++self->queries_;
      return 1;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(w, message, wParam, lParam);
  }
  static DWORD WINAPI run(void* parameter) {
    auto* self = static_cast<PumpedWindow*>(parameter);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "fixtures_test_parent";
    // The result is ignored because a second PumpedWindow in the same process finds the class
    // already registered, and creating the window works just as well.
    RegisterClassA(&windowClass);
    self->window_ = CreateWindowExA(0, windowClass.lpszClassName, "fixtures test parent", WS_OVERLAPPED, 0, 0, 100, 100,
                                    nullptr, nullptr, windowClass.hInstance, nullptr);
    SetWindowLongPtrA(self->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Signalled only after the handle and the object pointer are both in place, so no query can
    // arrive uncounted.
    SetEvent(self->ready_);
    // GetMessageA returns 0 for the quit message and -1 on an error; comparing with > 0 ends the
    // loop on both.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    return 0;
  }

  HANDLE ready_;
  HANDLE thread_;
  HWND window_ = nullptr;
  // Counted on the window's thread and read on the test's, hence atomic.
  std::atomic<int> queries_{0};
};

// Gives a handle that is not null but no longer names a window, as when the player's window has
// closed before Quit.
HWND goneWindow() {
  HWND w = CreateWindowExA(0, "STATIC", "gone", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(w);
  return w;
}

TEST(FixtureQueries, AudioThreadQueryAsksTheParentOnEveryBlock) {
  PumpedWindow parent;
  Plugin plugin("audio_thread_query");
  ASSERT_NE(plugin.library(), nullptr);
  DspModule* m = plugin.module(0);
  // Set before Init, so the fixture finds its parent whichever callback reads the record first.
  m->parentWindow = parent.window();
  ASSERT_EQ(m->init(m), 0);
  std::vector<uint8_t> room(2 * 576 * 4);
  for (int block = 0; block < 5; ++block) {
    Watchdog watchdog("audio_thread_query's ModifySamples", 5000);
    EXPECT_EQ(modify(m, room, 576, 16, 2), 576);
  }
  m->quit(m);
  // Read after Quit, so the figure also shows that Init and Quit add no query of their own to the
  // five blocks.
  EXPECT_EQ(parent.queries(), 5);
}

// Quit returns whenever nobody needs this thread to pump: the parent on a
// thread that pumps, no parent, a parent already gone. (With the parent on
// this very thread it would hang: that is the host's test.)
TEST(FixtureQueries, QuitNeedsPumpReturnsWhenItsQueryCanBeAnswered) {
  PumpedWindow pumped;
  const struct {
    const char* what;
    HWND parent;
    int queries;
  } rows[] = {
      {"parent pumped by its thread", pumped.window(), 1}, {"no parent", nullptr, 0}, {"parent gone", goneWindow(), 0}};
  for (const auto& row : rows) {
    Plugin plugin("quit_needs_pump");
    ASSERT_NE(plugin.library(), nullptr);
    DspModule* m = plugin.module(0);
    m->parentWindow = row.parent;
    ASSERT_EQ(m->init(m), 0);
    // One window serves all rows, so the count is taken as a difference. In the last two rows it
    // must stay the same.
    const int before = pumped.queries();
    {
      // The inner scope ends the watch as soon as Quit has returned.
      Watchdog watchdog(row.what, 5000);
      m->quit(m);
    }
    EXPECT_EQ(pumped.queries() - before, row.queries) << row.what;
  }
}

TEST(FixtureLifecycle, OwnWindowOpensAVisibleTopLevelWindowOnTheCallingThread) {
  Plugin plugin("own_window");
  ASSERT_NE(plugin.library(), nullptr);
  DspModule* m = plugin.module(0);
  // The second round shows that Quit leaves things so that Init can open the window again.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_EQ(m->init(m), 0);
    // The search goes by title alone, so another window of that name on the desktop would be found
    // as well.
    HWND w = FindWindowA(nullptr, "fixture window");
    ASSERT_NE(w, nullptr) << "cycle " << cycle;
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
    // Top level means that the parent is the desktop; a window with an owner would pass that check
    // too, so the owner is tested separately.
    EXPECT_EQ(GetAncestor(w, GA_PARENT), GetDesktopWindow());
    EXPECT_EQ(GetWindow(w, GW_OWNER), nullptr);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    m->quit(m);
    EXPECT_EQ(FindWindowA(nullptr, "fixture window"), nullptr) << "cycle " << cycle;
  }
}

TEST(FixtureLifecycle, LeavesThreadKeepsItsThreadRunningAfterQuit) {
  Plugin plugin("leaves_thread");
  ASSERT_NE(plugin.library(), nullptr);
  DspModule* m = plugin.module(0);
  // Taken after loading and before Init, so only threads started from Init onwards count as added.
  const auto before = testsupport::threadsOfThisProcess();
  ASSERT_EQ(m->init(m), 0);
  m->quit(m);
  // A thread that was merely slow to end gets a moment to do so before it would be counted as left
  // behind.
  Sleep(50);
  const auto after = testsupport::threadsOfThisProcess();
  int added = 0;
  // Only new thread ids are counted, so some other thread of the process ending meanwhile does not
  // hide the one left behind.
  for (DWORD id : after) added += before.count(id) == 0;
  EXPECT_EQ(added, 1);
  // Its thread runs in the image: unloading it would crash this program.
  plugin.keepLoaded();
}

TEST(FixtureLifecycle, SlowQuitTakesAtLeastOnePointFourSeconds) {
  Plugin plugin("slow_quit");
  ASSERT_NE(plugin.library(), nullptr);
  DspModule* m = plugin.module(0);
  ASSERT_EQ(m->init(m), 0);
  // The clock starts after Init, so only Quit is measured.
  const ULONGLONG start = GetTickCount64();
  m->quit(m);
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_GE(took, 1400u);
  std::printf("slow_quit: Quit took %llu ms\n", took);
}

TEST(FixtureLifecycle, PinsItselfStaysMappedAboutTwoSecondsAfterFreeLibrary) {
  Plugin plugin("pins_itself");
  ASSERT_NE(plugin.library(), nullptr);
  DspModule* m = plugin.module(0);
  ASSERT_EQ(m->init(m), 0);
  m->quit(m);
  plugin.unload();
  const ULONGLONG start = GetTickCount64();
  // GetModuleHandleA adds no reference, so asking again and again does not itself keep the library
  // mapped.
  EXPECT_NE(GetModuleHandleA("pins_itself.dll"), nullptr) << "unmapped at FreeLibrary";
  while (GetModuleHandleA("pins_itself.dll") && GetTickCount64() - start < 10000) Sleep(20);
  const ULONGLONG stayed = GetTickCount64() - start;
  EXPECT_EQ(GetModuleHandleA("pins_itself.dll"), nullptr) << "still mapped after 10 s";
  // The lower limit stays well under two seconds to allow for timer and scheduling differences.
  EXPECT_GE(stayed, 1500u);
  std::printf("pins_itself: mapped %llu ms after FreeLibrary\n", stayed);
}

TEST(FixtureLifecycle, SettingsFileIsWrittenBesideTheLoadedDllAtQuit) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // GetTempPathW ends its result with a backslash, so the name can follow directly. The process id
  // keeps runs at the same time apart, and a directory left from an earlier run is accepted.
  const std::wstring dir = std::wstring(temp) + L"klang-fixtures-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring dll = dir + L"\\settings_file.dll", ini = dir + L"\\settings_file.ini";
  // The fixture writes beside its own file, so a copy is loaded and the build directory stays
  // unchanged.
  ASSERT_TRUE(CopyFileW(widen(fixtureFile("settings_file")).c_str(), dll.c_str(), FALSE));
  {
    // The scope unloads the copy before the clean-up below: Windows refuses to delete a DLL that
    // is still mapped.
    Plugin plugin(dll);
    ASSERT_NE(plugin.library(), nullptr);
    DspModule* m = plugin.module(0);
    ASSERT_EQ(m->init(m), 0);
    EXPECT_EQ(GetFileAttributesW(ini.c_str()), INVALID_FILE_ATTRIBUTES) << "written before Quit";
    m->quit(m);
  }
  std::string text;
  HANDLE file = CreateFileW(ini.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // An expectation rather than an assertion, so the files are still removed when the settings are
  // missing.
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << "no settings_file.ini beside the copy";
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[256];
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    // ReadFile adds no terminator, so the text is built from the count it reports.
    text.assign(buffer, read);
    CloseHandle(file);
  }
  EXPECT_EQ(text, "[fixture]\r\nsaved=at Quit\r\n");
  DeleteFileW(ini.c_str());
  DeleteFileW(dll.c_str());
  // Only an empty directory can be removed, so this also shows that the fixture left no other file
  // there.
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
}

// passthrough is the baseline that load/unload leak figures are measured
// against: cycles of it leave nothing in the process.
TEST(FixtureLifecycle, PassthroughLoadAndUnloadLeaveNoHandlesOrThreads) {
  // An ASSERT inside the lambda returns from the lambda alone; the test goes on to the next cycle
  // with the failure recorded. The Plugin unloads the library as each cycle ends.
  const auto cycle = [] {
    Plugin plugin("passthrough");
    ASSERT_NE(plugin.library(), nullptr);
    DspModule* m = plugin.module(0);
    std::vector<uint8_t> room(2 * 576 * 4);
    ASSERT_EQ(m->init(m), 0);
    for (int block = 0; block < 5; ++block) ASSERT_EQ(modify(m, room, 576, 16, 2), 576);
    m->quit(m);
  };
  // One cycle runs before the counts are taken, so that what the process sets up once, on first
  // use, is not mistaken for a leak.
  cycle();
  const int handles = testsupport::handleCount();
  const auto threads = testsupport::threadsOfThisProcess();
  for (int i = 0; i < 50; ++i) cycle();
  // The comparison is exact: a single handle lost per cycle would show as 50 more.
  EXPECT_EQ(testsupport::handleCount(), handles);
  EXPECT_EQ(testsupport::threadsOfThisProcess(), threads);
  EXPECT_EQ(GetModuleHandleA("passthrough.dll"), nullptr);
}

}  // namespace
