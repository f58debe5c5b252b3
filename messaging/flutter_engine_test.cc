#include "messaging/flutter_engine.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "messaging/plugin_registration.h"
#include "standin/testing_ui_side.h"

namespace flutter {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_ui::CapturedStderrLines;
using testing_ui::Counters;
using testing_ui::StartCapturingStderr;
using testing_ui::TestProject;

constexpr char kNoRegistrar[] =
    "Cannot get plugin registrar on an engine that isn't running; call Run first.";

class FlutterEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlutterStandinReset();
    live_messengers_ = Counters().live_messengers;
  }
  void TearDown() override {
    FlutterStandinReset();
    EXPECT_EQ(Counters().live_messengers, live_messengers_) << "a messenger was not freed";
  }

  std::int32_t live_messengers_ = 0;
};

struct PropertiesCase {
  const char* name;
  std::string entrypoint;
  std::vector<std::string> arguments;
  std::int32_t option_1;
  std::int32_t option_2;
};

void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class EnginePropertiesTest : public FlutterEngineTest,
                             public ::testing::WithParamInterface<PropertiesCase> {};

TEST_P(EnginePropertiesTest, LibraryGetsTheProjectAsItStands) {
  const PropertiesCase& c = GetParam();
  EngineProject project = TestProject(c.arguments);
  project.entrypoint = c.entrypoint;
  project.option_1 = c.option_1;
  project.option_2 = c.option_2;
  { FlutterEngine engine(project); }

  const FlutterStandinEngineRecord* record = FlutterStandinLastEngineProperties();
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->assets_path, nullptr);
  ASSERT_NE(record->icu_data_path, nullptr);
  ASSERT_NE(record->aot_library_path, nullptr);
  EXPECT_EQ(Utf16String(record->assets_path), project.assets_path);
  EXPECT_EQ(Utf16String(record->icu_data_path), project.icu_data_path);
  EXPECT_EQ(Utf16String(record->aot_library_path), project.aot_library_path);
  ASSERT_NE(record->entrypoint, nullptr);  // "" for the default, never null
  EXPECT_EQ(std::string(record->entrypoint), c.entrypoint);
  EXPECT_EQ(record->entrypoint_argc, static_cast<std::int32_t>(c.arguments.size()));
  EXPECT_EQ(record->entrypoint_argv_was_null, c.arguments.empty());
  std::vector<std::string> passed;
  for (std::int32_t i = 0; i < record->entrypoint_argc && record->entrypoint_argv; ++i) {
    passed.emplace_back(record->entrypoint_argv[i]);
  }
  EXPECT_THAT(passed, ElementsAreArray(c.arguments));
  EXPECT_EQ(record->option_1, c.option_1);
  EXPECT_EQ(record->option_2, c.option_2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnginePropertiesTest,
    ::testing::Values(
        PropertiesCase{"NoArgumentsGiveANullArray", "", {}, 0, 0},
        PropertiesCase{"ArgumentsInOrder",
                       "",
                       {"fernhollow-recorder://auth?code=1", "--flag", "",
                        "caf\xC3\xA9"},
                       0,
                       0},
        PropertiesCase{"NamedEntrypointAndOptions", "secondaryMain", {"x"}, 3, -1}),
    [](const ::testing::TestParamInfo<PropertiesCase>& info) { return info.param.name; });

TEST_F(FlutterEngineTest, PluginsRegisterInOrderWithTheirOwnRegistrars) {
  FlutterViewController controller(640, 480, TestProject());
  FlutterDesktopEngineRef engine = controller.engine()->engine();
  RegisterPluginSet(controller.engine());

  ASSERT_EQ(FlutterStandinRegistrarRequestCount(engine), 2u);
  EXPECT_STREQ(FlutterStandinRegistrarRequest(engine, 0), "FlutterSecureStorageWindowsPlugin");
  EXPECT_STREQ(FlutterStandinRegistrarRequest(engine, 1), "RecordWindowsPluginCApi");

  ASSERT_EQ(FlutterStandinPluginRegistrationCount(), 2u);
  EXPECT_STREQ(FlutterStandinPluginRegistrationLibrary(0), "flutter_secure_storage_windows_plugin");
  EXPECT_STREQ(FlutterStandinRegistrarPluginName(FlutterStandinPluginRegistrationRegistrar(0)),
               "FlutterSecureStorageWindowsPlugin");
  EXPECT_STREQ(FlutterStandinPluginRegistrationLibrary(1), "record_windows_plugin");
  EXPECT_STREQ(FlutterStandinRegistrarPluginName(FlutterStandinPluginRegistrationRegistrar(1)),
               "RecordWindowsPluginCApi");
  EXPECT_EQ(FlutterStandinRegistrarEngine(FlutterStandinPluginRegistrationRegistrar(1)), engine);
}

TEST_F(FlutterEngineTest, EngineThatFailedToStartYieldsNoRegistrar) {
  FlutterStandinFailEngineCreation(true);
  FlutterEngine engine(TestProject());
  EXPECT_EQ(engine.engine(), nullptr);

  StartCapturingStderr();
  EXPECT_EQ(engine.GetPluginRegistrar("FlutterSecureStorageWindowsPlugin"), nullptr);
  RegisterPluginSet(&engine);
  EXPECT_THAT(CapturedStderrLines(), ElementsAre(kNoRegistrar, kNoRegistrar, kNoRegistrar));
  ASSERT_EQ(FlutterStandinPluginRegistrationCount(), 2u);
  EXPECT_EQ(FlutterStandinPluginRegistrationRegistrar(0), nullptr);
  EXPECT_EQ(FlutterStandinPluginRegistrationRegistrar(1), nullptr);
}

TEST_F(FlutterEngineTest, EngineNeverHandedOverIsDestroyedByItsWrapper) {
  { FlutterEngine engine(TestProject()); }
  EXPECT_EQ(Counters().engine_destroy_calls, 1);
  EXPECT_EQ(Counters().engines_ended, 1);
}

TEST_F(FlutterEngineTest, HandedOverEngineEndsWithTheViewControllerOnly) {
  {
    FlutterViewController controller(800, 600, TestProject());
    ASSERT_NE(controller.view(), nullptr);
    EXPECT_EQ(Counters().engines_ended, 0);
  }
  const FlutterStandinCounters counters = Counters();
  EXPECT_EQ(counters.engine_destroy_calls, 0);
  EXPECT_EQ(counters.view_controller_destroy_calls, 1);
  EXPECT_EQ(counters.engines_ended, 1);
}

TEST_F(FlutterEngineTest, ViewControllerFailureIsReportedAndLeavesNoView) {
  FlutterStandinFailViewControllerCreation(true);
  StartCapturingStderr();
  FlutterViewController controller(800, 600, TestProject());
  EXPECT_THAT(CapturedStderrLines(), ElementsAre("Failed to create view controller."));
  EXPECT_EQ(controller.view(), nullptr);
  ASSERT_NE(controller.engine(), nullptr);
  // The library took the engine with the failed creation and ended it.
  EXPECT_EQ(Counters().engines_ended, 1);

  StartCapturingStderr();
  EXPECT_EQ(controller.engine()->GetPluginRegistrar("RecordWindowsPluginCApi"), nullptr);
  EXPECT_EQ(controller.HandleTopLevelWindowProc(nullptr, 0x1D, 0, 0), std::nullopt);
  controller.ForceRedraw();
  EXPECT_THAT(CapturedStderrLines(), ElementsAre(kNoRegistrar));
  EXPECT_EQ(Counters().engine_destroy_calls, 0);
}

TEST_F(FlutterEngineTest, ViewControllerOverAFailedEngineHasNoView) {
  FlutterStandinFailEngineCreation(true);
  StartCapturingStderr();
  FlutterViewController controller(800, 600, TestProject());
  EXPECT_THAT(CapturedStderrLines(), ElementsAre("Failed to create view controller."));
  EXPECT_EQ(controller.view(), nullptr);
}

class RunningViewTest : public FlutterEngineTest {
 protected:
  void SetUp() override {
    FlutterEngineTest::SetUp();
    controller_ = std::make_unique<FlutterViewController>(1024, 768, TestProject());
    ASSERT_NE(controller_->view(), nullptr);
    engine_ = controller_->engine()->engine();
  }
  void TearDown() override {
    controller_.reset();
    FlutterEngineTest::TearDown();
  }

  std::unique_ptr<FlutterViewController> controller_;
  FlutterDesktopEngineRef engine_ = nullptr;
};

TEST_F(RunningViewTest, NextFrameCallbackRunsOnceAfterAFrame) {
  int runs = 0;
  controller_->engine()->SetNextFrameCallback([&runs] { ++runs; });
  controller_->ForceRedraw();
  EXPECT_EQ(FlutterStandinRedrawRequests(engine_), 1);
  EXPECT_EQ(runs, 0);  // asking for a frame is not drawing one
  ASSERT_TRUE(FlutterStandinUiDrawFrame(engine_));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(FlutterStandinUiDrawFrame(engine_));
  EXPECT_EQ(runs, 1);
}

TEST_F(RunningViewTest, LaterNextFrameCallbackReplacesTheEarlierOne) {
  std::vector<std::string> runs;
  controller_->engine()->SetNextFrameCallback([&runs] { runs.push_back("first"); });
  controller_->engine()->SetNextFrameCallback([&runs] { runs.push_back("second"); });
  FlutterStandinUiDrawFrame(engine_);
  FlutterStandinUiDrawFrame(engine_);
  EXPECT_THAT(runs, ElementsAre("second"));
}

TEST_F(RunningViewTest, NextFrameCallbackMayAskForTheFrameAfter) {
  std::vector<std::string> runs;
  FlutterEngine* engine = controller_->engine();
  engine->SetNextFrameCallback([&runs, engine] {
    runs.push_back("first");
    engine->SetNextFrameCallback([&runs] { runs.push_back("second"); });
  });
  FlutterStandinUiDrawFrame(engine_);
  FlutterStandinUiDrawFrame(engine_);
  FlutterStandinUiDrawFrame(engine_);
  EXPECT_THAT(runs, ElementsAre("first", "second"));
}

TEST_F(RunningViewTest, TopLevelWindowMessagesLeftAloneGiveNoResult) {
  constexpr UINT kFontChange = 0x1D;
  constexpr UINT kSize = 0x05;
  FlutterStandinUiClaimWindowMessage(engine_, kSize, 42);
  EXPECT_EQ(controller_->HandleTopLevelWindowProc(nullptr, kFontChange, 0, 0), std::nullopt);
  EXPECT_EQ(controller_->HandleTopLevelWindowProc(nullptr, kSize, 1, 2), LRESULT{42});
  EXPECT_EQ(FlutterStandinWindowMessagesOffered(engine_), 2);
}

TEST_F(RunningViewTest, ViewHasAWindowAndFontsReload) {
  EXPECT_NE(controller_->view()->NativeWindow(), nullptr);
  EXPECT_EQ(controller_->view()->NativeWindow(), controller_->view()->NativeWindow());
  controller_->engine()->ReloadSystemFonts();
  EXPECT_EQ(Counters().font_reloads, 1);
}

TEST_F(RunningViewTest, RegistrarOfOneNameIsStable) {
  FlutterDesktopPluginRegistrarRef first =
      controller_->engine()->GetPluginRegistrar("RecordWindowsPluginCApi");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(controller_->engine()->GetPluginRegistrar("RecordWindowsPluginCApi"), first);
  EXPECT_NE(controller_->engine()->GetPluginRegistrar("FlutterSecureStorageWindowsPlugin"), first);
}

// The library freed the messenger with the engine it ended: what the
// wrapper still hands out must refuse quietly rather than reach freed memory.
TEST_F(FlutterEngineTest, MessengerOfAFailedViewControllerRefusesEverything) {
  FlutterStandinFailViewControllerCreation(true);
  StartCapturingStderr();
  FlutterViewController controller(800, 600, TestProject());
  CapturedStderrLines();
  BinaryMessengerImpl* messenger = controller.engine()->messenger();
  ASSERT_NE(messenger, nullptr);
  EXPECT_EQ(messenger->messenger(), nullptr);

  auto token = std::make_shared<int>(0);
  messenger->SetChannelHandler("c", [token](const std::uint8_t*, std::size_t, ReplyFunction) {});
  EXPECT_EQ(token.use_count(), 1);  // not kept: nothing could ever call it
  const std::uint8_t byte = 1;
  bool replied = false;
  messenger->Send("c", &byte, 1);
  messenger->Send("c", &byte, 1, [&replied](const std::uint8_t*, std::size_t) { replied = true; });
  messenger->SetChannelHandler("c", nullptr);
  EXPECT_FALSE(replied);
}

TEST_F(RunningViewTest, NextFrameCallbackThatThrowsIsReportedAndDropped) {
  int runs = 0;
  controller_->engine()->SetNextFrameCallback([&runs] {
    ++runs;
    throw std::runtime_error("frame broke");
  });
  StartCapturingStderr();
  bool drawn = false;
  EXPECT_NO_THROW(drawn = FlutterStandinUiDrawFrame(engine_));
  EXPECT_TRUE(drawn);
  EXPECT_THAT(CapturedStderrLines(),
              ElementsAre("Exception in the next-frame callback: frame broke"));
  FlutterStandinUiDrawFrame(engine_);
  EXPECT_EQ(runs, 1);

  controller_->engine()->SetNextFrameCallback([&runs] { ++runs; });
  FlutterStandinUiDrawFrame(engine_);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace flutter
