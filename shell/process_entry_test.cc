#include "shell/process_entry.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"

namespace {

using std::chrono::milliseconds;
using Journal = std::vector<std::string>;

class FakeProcessPlatform : public ProcessPlatform {
 public:
  void AttachDebugConsole() override { journal.push_back("console"); }
  void InitializeCom() override { journal.push_back("com"); }
  void UninitializeCom() override { journal.push_back("uncom"); }
  std::vector<std::string> ReadCommandLineArguments() override {
    journal.push_back("args");
    return arguments;
  }
  bool CreateSingleInstanceMutex() override {
    journal.push_back("mutex");
    return already_running;
  }
  void CloseSingleInstanceMutex() override { journal.push_back("close mutex"); }
  HWND FindRunningWindow() override {
    journal.push_back("find");
    return running_window;
  }
  void Pause(milliseconds) override { journal.push_back("pause"); }
  LRESULT SendHandOff(HWND, const std::string& payload, milliseconds) override {
    journal.push_back("send");
    sent.push_back(payload);
    return answer;
  }
  void BringToFront(HWND) override { journal.push_back("front"); }
  bool OpenMainWindow(const flutter::EngineProject& opened_project,
                      std::optional<std::string> link) override {
    journal.push_back("open");
    project = opened_project;
    initial_link = std::move(link);
    return window_opens;
  }
  void RunMessageLoop() override { journal.push_back("loop"); }
  void DestroyMainWindow() override { journal.push_back("destroy"); }

  std::vector<std::string> arguments;
  bool already_running = false;
  HWND running_window = nullptr;
  LRESULT answer = 1;
  bool window_opens = true;

  Journal journal;
  std::vector<std::string> sent;
  std::optional<flutter::EngineProject> project;
  std::optional<std::string> initial_link;
};

const std::string kLink = "fernhollow-recorder://auth/callback?code=abc&state=1";
HWND const kRunningWindow = reinterpret_cast<HWND>(std::uintptr_t{0x42});

const Journal kStart{"console", "com", "args", "mutex"};
const Journal kNormalRun{"open", "loop", "uncom", "close mutex", "destroy"};

Journal Then(Journal first, const Journal& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(ProcessEntryTest, EngineProjectNamesTheDataFolder) {
  const flutter::EngineProject project = BuildEngineProject();
  EXPECT_EQ(ToUtf8(project.assets_path.c_str()), "data\\flutter_assets");
  EXPECT_EQ(ToUtf8(project.icu_data_path.c_str()), "data\\icudtl.dat");
  EXPECT_EQ(ToUtf8(project.aot_library_path.c_str()), "data\\app.so");
  EXPECT_EQ(project.entrypoint, "");
  EXPECT_TRUE(project.entrypoint_arguments.empty());
  EXPECT_EQ(project.option_1, 0);
  EXPECT_EQ(project.option_2, 0);
}

TEST(ProcessEntryTest, FirstInstanceRunsTheWindowAndTearsDownInOrder) {
  FakeProcessPlatform platform;
  EXPECT_EQ(RunProcess(platform), 0);
  EXPECT_EQ(platform.journal, Then(kStart, kNormalRun));
  ASSERT_TRUE(platform.project.has_value());
  EXPECT_TRUE(platform.project->entrypoint_arguments.empty());
  EXPECT_EQ(ToUtf8(platform.project->aot_library_path.c_str()), "data\\app.so");
  EXPECT_EQ(platform.initial_link, std::nullopt);
}

TEST(ProcessEntryTest, AcceptedHandOffEndsWithoutAWindow) {
  FakeProcessPlatform platform;
  platform.arguments = {kLink};
  platform.already_running = true;
  platform.running_window = kRunningWindow;
  EXPECT_EQ(RunProcess(platform), 0);
  EXPECT_EQ(platform.journal, Then(kStart, {"find", "send", "front", "close mutex", "uncom"}));
  EXPECT_EQ(platform.sent, std::vector<std::string>{kLink + std::string(1, '\0')});
}

TEST(ProcessEntryTest, RefusedHandOffRunsAsANormalInstanceKeepingTheLink) {
  FakeProcessPlatform platform;
  platform.arguments = {"--x", kLink, "fernhollow-recorder://second"};
  platform.already_running = true;
  platform.running_window = kRunningWindow;
  platform.answer = 0;
  EXPECT_EQ(RunProcess(platform), 0);
  EXPECT_EQ(platform.journal, Then(Then(kStart, {"find", "send"}), kNormalRun));
  EXPECT_EQ(platform.sent, std::vector<std::string>{kLink + std::string(1, '\0')});
  EXPECT_EQ(platform.initial_link, kLink);
  // Every argument goes to the UI, both links included.
  EXPECT_EQ(platform.project->entrypoint_arguments, platform.arguments);
}

TEST(ProcessEntryTest, NoWindowFoundAfterTwentySearchesRunsAsANormalInstance) {
  FakeProcessPlatform platform;
  platform.arguments = {kLink};
  platform.already_running = true;
  EXPECT_EQ(RunProcess(platform), 0);
  Journal search;
  for (int i = 0; i < 20; ++i) search.insert(search.end(), {"find", "pause"});
  EXPECT_EQ(platform.journal, Then(Then(kStart, search), kNormalRun));
  EXPECT_EQ(platform.initial_link, kLink);
}

TEST(ProcessEntryTest, NoSearchUnlessBothALinkAndARunningInstance) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool already_running;
    std::optional<std::string> pending;
  };
  const Case cases[] = {
      {"link, first instance", {kLink}, false, kLink},
      {"no link, already running", {"--flag"}, true, std::nullopt},
      {"link-like argument, already running", {"FERNHOLLOW-RECORDER://x"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessPlatform platform;
    platform.arguments = c.arguments;
    platform.already_running = c.already_running;
    platform.running_window = kRunningWindow;
    EXPECT_EQ(RunProcess(platform), 0);
    EXPECT_EQ(platform.journal, Then(kStart, kNormalRun));
    EXPECT_EQ(platform.initial_link, c.pending);
    EXPECT_EQ(platform.project->entrypoint_arguments, c.arguments);
  }
}

TEST(ProcessEntryTest, WindowThatCannotOpenEndsWithOneAndKeepsCom) {
  FakeProcessPlatform platform;
  platform.arguments = {kLink};
  platform.window_opens = false;
  EXPECT_EQ(RunProcess(platform), 1);
  EXPECT_EQ(platform.journal, Then(kStart, {"open", "close mutex", "destroy"}));
}

}  // namespace
