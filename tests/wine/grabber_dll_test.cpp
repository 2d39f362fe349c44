// Module 2 through the built library under Wine: the captures it leaves in
// C:\WAcapture (inside the test prefix), byte for byte. Every test here
// shares that directory, so ctest runs them one at a time; each one keeps
// its captures under captures\ in the build directory for the real readers
// (tests/readers/capture_readers_test.py).
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/plugin/dsp_host_win32.h"
#include "host/plugin/import_hooks_win32.h"
#include "tests/wine/dll_path.h"

namespace {

constexpr int kGrabber = 2;
const std::string kDir = "C:\\WAcapture";

std::string capturePath(int n) { return kDir + "\\WAaudio" + std::to_string(n) + ".wav"; }

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

void removeCaptureDirectory() {
  const DWORD attributes = GetFileAttributesA(kDir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileA(kDir.c_str());
    return;
  }
  for (const std::string& name : filesIn(kDir)) DeleteFileA((kDir + "\\" + name).c_str());
  RemoveDirectoryA(kDir.c_str());
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

struct Block {
  int32_t frames, bits, channels, rate;
};

int32_t bytesOf(const Block& b) { return b.frames * ((b.bits + 7) / 8) * b.channels; }

// A block whose bytes differ from block to block and from byte to byte.
std::vector<uint8_t> patternFor(const Block& b, int seed) {
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(bytesOf(b), 0)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 37 + i * 7 + (i >> 8));
  return bytes;
}

struct Header {
  uint32_t fileSize, riffSize, channels, rate, byteRate, blockAlign, bits, dataSize;
};

std::string describe(const Header& h) {
  return "file " + std::to_string(h.fileSize) + ", RIFF " + std::to_string(h.riffSize) + ", " +
         std::to_string(h.channels) + " ch, " + std::to_string(h.rate) + " Hz, " + std::to_string(h.byteRate) +
         " B/s, align " + std::to_string(h.blockAlign) + ", " + std::to_string(h.bits) + " bits, data " +
         std::to_string(h.dataSize);
}

// Checks the fixed fields and returns the variable ones.
Header readHeader(const std::vector<uint8_t>& file, const std::string& where) {
  Header h{static_cast<uint32_t>(file.size()), 0, 0, 0, 0, 0, 0, 0};
  if (file.size() < 44) {
    ADD_FAILURE() << where << ": capture of " << file.size() << " bytes has no full header";
    return h;
  }
  const std::string tags(file.begin(), file.begin() + 44);
  EXPECT_EQ(tags.substr(0, 4), "RIFF") << where;
  EXPECT_EQ(tags.substr(8, 8), "WAVEfmt ") << where;
  EXPECT_EQ(u32(file, 16), 16u) << where << ": format chunk size";
  EXPECT_EQ(u16(file, 20), 1u) << where << ": format tag";
  EXPECT_EQ(tags.substr(36, 4), "data") << where;
  h.riffSize = u32(file, 4);
  h.channels = u16(file, 22);
  h.rate = u32(file, 24);
  h.byteRate = u32(file, 28);
  h.blockAlign = u16(file, 32);
  h.bits = u16(file, 34);
  h.dataSize = u32(file, 40);
  return h;
}

bool operator==(const Header& a, const Header& b) { return describe(a) == describe(b); }

class GrabberDll : public ::testing::Test {
 protected:
  void SetUp() override {
    removeCaptureDirectory();
    for (const std::string& name : filesIn(keptDir())) DeleteFileA((keptDir() + "\\" + name).c_str());
    load();
  }

  void TearDown() override {
    host_.unload();
    keepCaptures("");
    removeCaptureDirectory();
  }

  void load() {
    std::string error;
    ASSERT_TRUE(host_.load(testsupport::dllPath(), &error)) << error;
  }

  void reload() {
    host_.unload();
    load();
  }

  void init() { ASSERT_TRUE(host_.init(kGrabber)); }
  void quit() { host_.quit(kGrabber); }

  // Plays one block through MODIFY2 on the audio thread; the block must come
  // back unchanged with its frame count.
  void play(const Block& b, int seed, std::vector<uint8_t>* played = nullptr) {
    std::vector<uint8_t> bytes = patternFor(b, seed);
    const std::vector<uint8_t> before = bytes;
    EXPECT_EQ(host_.modify(kGrabber, bytes.data(), b.frames, b.bits, b.channels, b.rate), b.frames);
    EXPECT_EQ(bytes, before) << "MODIFY2 changed the block";
    if (played) played->insert(played->end(), bytes.begin(), bytes.end());
  }

  // Copies the captures present into captures\<test>\ beside the tests, for
  // the real readers to open.
  static std::string keptRoot() { return testsupport::buildDir() + "\\captures"; }
  static std::string keptDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return keptRoot() + "\\" + info->test_suite_name() + "." + info->name();
  }

  void keepCaptures(const std::string& label) {
    const std::string dir = keptDir();
    CreateDirectoryA(keptRoot().c_str(), nullptr);
    CreateDirectoryA(dir.c_str(), nullptr);
    for (const std::string& name : filesIn(kDir)) {
      if (name.rfind("WAaudio", 0) != 0 || planted_.count(name)) continue;
      CopyFileA((kDir + "\\" + name).c_str(), (dir + "\\" + label + name).c_str(), FALSE);
    }
  }

  // A file the test put there, not a capture.
  void plant(int n, const std::vector<uint8_t>& bytes) {
    CreateDirectoryA(kDir.c_str(), nullptr);
    writeAll(capturePath(n), bytes);
    planted_.insert("WAaudio" + std::to_string(n) + ".wav");
  }

  std::set<std::string> planted_;
  host::DspHost host_{host::HostOptions{.interactive = false, .printBoxes = false}};
};

TEST_F(GrabberDll, CapturesStoreEveryBlockAndTheLastFormat) {
  const Block stereo{1000, 16, 2, 44100};
  const struct Row {
    const char* name;
    std::vector<Block> blocks;
    Header header;
  } rows[] = {
      // Before any block since load the format fields are all 0.
      {"empty", {}, {44, 36, 0, 0, 0, 0, 0, 0}},
      {"stereo", {stereo}, {4044, 4036, 2, 44100, 176400, 4, 16, 4000}},
      {"format change", {{100, 16, 2, 44100}, {50, 16, 1, 22050}}, {544, 536, 1, 22050, 44100, 2, 16, 500}},
      // No pad byte after an odd data chunk: the RIFF size is odd too.
      {"odd length", {{3, 8, 1, 8000}}, {47, 39, 1, 8000, 8000, 1, 8, 3}},
      {"24-bit mono", {{3, 24, 1, 48000}}, {53, 45, 1, 48000, 144000, 3, 24, 9}},
      // A block of 0 frames writes nothing but still sets the format.
      {"0 frames", {{0, 16, 2, 32000}}, {44, 36, 2, 32000, 128000, 4, 16, 0}},
      {"0 frames last", {stereo, {0, 8, 1, 11025}}, {4044, 4036, 1, 11025, 11025, 1, 8, 4000}},
      {"many blocks",
       std::vector<Block>(40, {576, 16, 2, 44100}),
       {44 + 40 * 2304, 36 + 40 * 2304, 2, 44100, 176400, 4, 16, 40 * 2304}},
  };
  for (const Row& row : rows) {
    reload();
    init();
    std::vector<uint8_t> played;
    int seed = 0;
    for (const Block& b : row.blocks) play(b, ++seed, &played);
    quit();
    ASSERT_EQ(filesIn(kDir), std::vector<std::string>{"WAaudio1.wav"}) << row.name;
    const auto file = readAll(capturePath(1));
    EXPECT_EQ(readHeader(file, row.name), row.header)
        << row.name << ": " << describe(readHeader(file, row.name)) << " instead of " << describe(row.header);
    EXPECT_TRUE(std::equal(played.begin(), played.end(), file.begin() + std::min<size_t>(44, file.size()), file.end()))
        << row.name << ": data differs from what was played";
    std::string label = std::string(row.name) + "-";
    std::replace(label.begin(), label.end(), ' ', '_');
    keepCaptures(label);
    removeCaptureDirectory();
  }
}

TEST_F(GrabberDll, TakesTheLowestNumberWhoseFileCannotBeRead) {
  const struct Row {
    const char* name;
    std::vector<int> present;
    int expected;
  } rows[] = {
      {"empty directory", {}, 1},
      {"1 to 3 present", {1, 2, 3}, 4},
      {"1 and 3 present", {1, 3}, 2},
  };
  for (const Row& row : rows) {
    removeCaptureDirectory();
    CreateDirectoryA(kDir.c_str(), nullptr);
    for (int n : row.present) plant(n, {'o', 'l', 'd'});
    init();
    quit();
    EXPECT_EQ(readAll(capturePath(row.expected)).size(), 44u) << row.name;
    for (int n : row.present) EXPECT_EQ(readAll(capturePath(n)), (std::vector<uint8_t>{'o', 'l', 'd'})) << row.name;
    EXPECT_EQ(filesIn(kDir).size(), row.present.size() + 1) << row.name;
  }
}

TEST_F(GrabberDll, NeverTouchesAFileThatExistsButCannotBeRead) {
  plant(1, {'m', 'i', 'n', 'e'});
  // Another program holds capture 1 open and shares it with nobody: it
  // counts as free, but it is not ours to open, create or truncate.
  HANDLE held = CreateFileA(capturePath(1).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  init();
  play({100, 16, 2, 44100}, 1);
  quit();
  CloseHandle(held);
  EXPECT_EQ(readAll(capturePath(1)), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(readAll(capturePath(2)).size(), 444u);
}

TEST_F(GrabberDll, AudioPathAllocatesNothing) {
  init();
  host::AllocationCounter counter(host_.library(), host_.audioThreadId());
  ASSERT_GT(counter.patchedEntries(), 0u);
  // Enough blocks to fill and flush the stream's buffer many times over.
  for (const Block& b : {Block{576, 16, 2, 44100}, Block{441, 24, 1, 44100}, Block{3, 8, 1, 8000}}) {
    for (int i = 0; i < 20; ++i) play(b, i);
  }
  EXPECT_EQ(counter.count(), 0);
  quit();
}

TEST_F(GrabberDll, CallsOutsideACaptureTouchNoFile) {
  // Before any INIT2 and after QUIT2 the blocks pass unchanged and only
  // their format is kept; QUIT2 without a capture does nothing.
  play({10, 16, 2, 44100}, 1);
  quit();
  EXPECT_FALSE(exists(kDir)) << "MODIFY2 or QUIT2 without INIT2 made the directory";

  init();
  play({10, 16, 2, 44100}, 2);
  quit();
  const auto first = readAll(capturePath(1));
  ASSERT_EQ(first.size(), 84u);
  play({7, 24, 1, 96000}, 3);
  quit();
  EXPECT_EQ(readAll(capturePath(1)), first) << "MODIFY2 or a second QUIT2 changed a finished capture";
  EXPECT_EQ(filesIn(kDir), std::vector<std::string>{"WAaudio1.wav"});

  // The next capture, with no block of its own, carries the format of the
  // block played after the last QUIT2.
  init();
  quit();
  EXPECT_EQ(readHeader(readAll(capturePath(2)), "second"), (Header{44, 36, 1, 96000, 288000, 3, 24, 0}));
}

TEST_F(GrabberDll, SecondInitWithoutQuitKeepsTheOpenCapture) {
  init();
  play({100, 16, 2, 44100}, 1);
  init();
  play({100, 16, 2, 44100}, 2);
  quit();
  EXPECT_EQ(filesIn(kDir), std::vector<std::string>{"WAaudio1.wav"});
  EXPECT_EQ(readHeader(readAll(capturePath(1)), "capture"), (Header{844, 836, 2, 44100, 176400, 4, 16, 800}));
}

TEST_F(GrabberDll, TwoCapturesInARowGetTwoNumbers) {
  init();
  play({100, 16, 2, 44100}, 1);
  quit();
  init();
  play({100, 16, 2, 44100}, 2);
  play({30, 8, 1, 8000}, 3);
  quit();
  EXPECT_EQ(readHeader(readAll(capturePath(1)), "first"), (Header{444, 436, 2, 44100, 176400, 4, 16, 400}));
  EXPECT_EQ(readHeader(readAll(capturePath(2)), "second"), (Header{474, 466, 1, 8000, 8000, 1, 8, 430}));
}

TEST_F(GrabberDll, UnloadCompletesAnOpenCapture) {
  init();
  std::vector<uint8_t> played;
  play({1000, 16, 2, 44100}, 1, &played);
  host_.unload();  // no QUIT2
  const auto file = readAll(capturePath(1));
  EXPECT_EQ(readHeader(file, "capture"), (Header{4044, 4036, 2, 44100, 176400, 4, 16, 4000}));
  EXPECT_TRUE(std::equal(played.begin(), played.end(), file.begin() + 44, file.end()));
}

TEST_F(GrabberDll, ProcessExitCompletesAnOpenCapture) {
  // The helper loads the library, starts a capture, plays one block of 1000
  // frames of 16-bit stereo and leaves main with the library still loaded.
  std::string command = "\"";
  command += testsupport::buildDir();
  command += "\\grabber_exit_helper.exe\" \"";
  command += testsupport::dllPath();
  command += "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(readHeader(readAll(capturePath(1)), "capture"), (Header{4044, 4036, 2, 44100, 176400, 4, 16, 4000}));
}

TEST_F(GrabberDll, DirectoryThatCannotBeMadeGivesNoCapture) {
  writeAll(kDir, {'x'});  // a plain file where the directory belongs
  init();
  play({100, 16, 2, 44100}, 1);
  quit();
  host_.config(kGrabber);
  EXPECT_EQ(readAll(kDir), std::vector<uint8_t>{'x'});
  EXPECT_EQ(GetFileAttributesA(kDir.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(GrabberDll, InitWaits100Milliseconds) {
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  init();
  QueryPerformanceCounter(&after);
  quit();
  EXPECT_GE((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart, 95);  // the timer's grain
}

TEST_F(GrabberDll, ConfigShowsItsBoxOwnedByTheCurrentParentWindow) {
  init();
  // The owner is read from the record when Config runs, not kept from Init.
  HWND other = CreateWindowExA(0, "STATIC", "other parent", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
  host_.modules()[kGrabber]->parentWindow = other;
  host_.config(kGrabber);
  quit();
  const auto boxes = host_.takeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Konfiguration Modul 2");
  EXPECT_EQ(boxes[0].caption, "");
  EXPECT_EQ(boxes[0].owner, other);
  EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(boxes[0].hasIcon);
  EXPECT_EQ(readAll(capturePath(1)).size(), 44u) << "Config touched the capture";
  DestroyWindow(other);
}

}  // namespace
