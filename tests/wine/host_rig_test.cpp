// The host's own rig: what its message box hook reports must be what the
// box really has, or the module tests above would pass vacuously.
#include <gtest/gtest.h>

#include "tests/wine/loaded_library.h"

namespace {

TEST(HostRig, HookReportsCaptionButtonsAndIconAndAnswers) {
  host::DspHost host(testsupport::quietHost());
  const int answer = MessageBoxA(host.mainWindow(), "Frage", "Titel", MB_YESNO | MB_ICONERROR);
  EXPECT_EQ(answer, IDYES);  // the first button, as no OK button exists
  auto boxes = host.takeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Frage");
  EXPECT_EQ(boxes[0].caption, "Titel");
  EXPECT_EQ(boxes[0].owner, host.mainWindow());
  EXPECT_EQ(boxes[0].buttonIds, (std::vector<int>{IDYES, IDNO}));
  EXPECT_TRUE(boxes[0].hasIcon);
}

TEST(HostRig, MainWindowAnswersThePlaybackQueryFromAnotherThread) {
  host::DspHost host(testsupport::quietHost());
  for (int state : {host::kPlaying, host::kPaused, host::kStopped}) {
    host.setPlaybackState(state);
    LRESULT answer = -1;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread asker([&] {
      answer = SendMessageA(host.mainWindow(), WM_USER, 0, host::kPlaybackQuery);
      SetEvent(done);
    });
    host.waitPumping(done);  // the calling thread pumps while it waits
    asker.join();
    CloseHandle(done);
    EXPECT_EQ(answer, state);
  }
}

}  // namespace
