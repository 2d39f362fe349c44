// What the shots of a run record: one entry per picture, its file name, and
// the index (shots.json) that lists them. Texts are UTF-8 throughout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shots {

enum class ShotKind { kBox, kDialog, kWindow };

const char* kindName(ShotKind kind);

struct ControlText {
  int id = 0;
  std::string windowClass;
  std::string text;
};

struct ShotRecord {
  unsigned seq = 0;
  std::string file;     // the PNG's name inside the shots directory
  int module = -1;      // the module whose run opened the window; negative: the host's own
  std::string profile;  // under dsphost validate: the host profile and the test that ran
  std::string test;
  ShotKind kind = ShotKind::kWindow;
  std::string title;
  std::string windowClass;
  std::uint32_t window = 0;  // handle values, as the window manager gave them
  std::uint32_t owner = 0;   // 0: no owner
  std::string ownerTitle;
  std::uint32_t thread = 0;
  double seconds = 0;  // since the run began
  int width = 0;
  int height = 0;
  std::vector<ControlText> controls;  // visible child windows, in z-order
};

// The part of a title that may stand in a file name on any system: ASCII
// letters and digits, German letters spelt out (ä as ae), every other run
// of characters one '-', at most 40 characters; "untitled" when nothing is
// left.
std::string fileNameTitle(std::string_view utf8Title);

// "<seq>-<module>-<kind>-<title>.png", seq with at least four digits so that
// the names sort in the order the shots were taken.
std::string shotFileName(unsigned seq, int module, ShotKind kind, std::string_view utf8Title);
// True for a name shotFileName gives, or shots.json: the files of a run's shots.
bool isShotsFileName(std::string_view name);

// One record as a JSON object on one line.
std::string recordJson(const ShotRecord& record);

// shots.json: an array with one object per record, one object a line.
std::string indexJson(const std::vector<ShotRecord>& records);
std::string indexJsonOfTexts(const std::vector<std::string>& recordTexts);

}  // namespace shots
