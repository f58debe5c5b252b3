#include "rizazuvo/sources/source_listing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/byte_streams.h"
#include "messaging/standard_codec.h"
#include "rizazuvo/sources/fake_audio_session_system.h"
#include "rizazuvo/sources/fake_process_system.h"
#include "rizazuvo/sources/fake_window_system.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;

constexpr std::uint32_t kOwnProcess = 900;

Utf16String U(std::u16string_view text) { return Utf16String(text.begin(), text.end()); }

FakeWindow Window(std::uint32_t process_id, std::u16string_view title) {
  FakeWindow window;
  window.process_id = process_id;
  window.title = U(title);
  return window;
}

class SourceListingTest : public testing::Test {
 protected:
  SourceListingTest() { desktop.current_process_id = kOwnProcess; }

  void AddProcess(std::uint32_t process_id, std::u16string_view image_path) {
    desktop.processes[process_id].image_path = U(image_path);
  }

  ValueList List() { return std::get<ValueList>(lister.List()); }

  // Every handle the listing opened, it closed once.
  void ExpectHandlesBalanced() {
    EXPECT_EQ(desktop.open_handles(), 0u);
    EXPECT_EQ(desktop.stray_closes, 0);
  }

  FakeWindowSystem desktop;
  // No audio sessions: the listing of windows alone.
  FakeProcessSystem processes;
  FakeAudioSessionSystem sessions;
  AppAudioSourceLister lister{{desktop, processes, sessions}};
};

const ValueMap& EntryAt(const ValueList& list, std::size_t index) {
  return std::get<ValueMap>(list.at(index));
}

std::string StringAt(const ValueMap& entry, const char* key) {
  return std::get<std::string>(entry.at(EncodableValue(key)));
}

std::vector<std::string> Names(const ValueList& list) {
  std::vector<std::string> names;
  for (const EncodableValue& entry : list) {
    names.push_back(StringAt(std::get<ValueMap>(entry), "displayName"));
  }
  return names;
}

TEST_F(SourceListingTest, WindowTests) {
  struct Case {
    const char* name;
    FakeWindow window;
    std::optional<std::string> listed_as;  // nullopt: not listed
  };
  auto with = [](auto change) {
    FakeWindow window = Window(42, u"Player");
    change(window);
    return window;
  };
  const Case cases[] = {
      {"plain", Window(42, u"Player"), "Player"},
      {"invisible", with([](FakeWindow& w) { w.visible = false; }), std::nullopt},
      {"cloaked", with([](FakeWindow& w) { w.cloaked = 1; }), std::nullopt},
      {"cloaked by the shell", with([](FakeWindow& w) { w.cloaked = 2; }), std::nullopt},
      // Only the shell's cloak can mean another desktop.
      {"cloaked by its app, on another virtual desktop", with([](FakeWindow& w) {
         w.cloaked = 1;
         w.on_current_desktop = false;
       }),
       std::nullopt},
      {"cloaked by its app and the shell, on another virtual desktop", with([](FakeWindow& w) {
         w.cloaked = 3;
         w.on_current_desktop = false;
       }),
       std::nullopt},
      {"cloaked as a child, on another virtual desktop", with([](FakeWindow& w) {
         w.cloaked = 4;
         w.on_current_desktop = false;
       }),
       std::nullopt},
      {"cloaked by the shell as a child, on another virtual desktop", with([](FakeWindow& w) {
         w.cloaked = 6;
         w.on_current_desktop = false;
       }),
       "Player"},
      // The shell cloaks every window of another virtual desktop; its app can still play.
      {"on another virtual desktop", with([](FakeWindow& w) {
         w.cloaked = 2;
         w.on_current_desktop = false;
       }),
       "Player"},
      {"cloaked, desktop manager missing", with([](FakeWindow& w) {
         w.cloaked = 2;
         w.on_current_desktop = false;
         w.desktop_status = static_cast<Hresult>(0x80040154u);  // REGDB_E_CLASSNOTREG
       }),
       std::nullopt},
      {"cloak query fails", with([](FakeWindow& w) {
         w.cloak_status = kEFail;
         w.cloaked = 1;
       }),
       "Player"},
      {"empty title", Window(42, u""), std::nullopt},
      {"length query fails", with([](FakeWindow& w) { w.text_length = 0; }), std::nullopt},
      {"negative length", with([](FakeWindow& w) { w.text_length = -1; }), std::nullopt},
      {"no owner", Window(0, u"Orphan"), std::nullopt},
      {"own process", Window(kOwnProcess, u"Recorder"), std::nullopt},
      // The length said there is a title; a failing text query leaves it blank.
      {"text query fails", with([](FakeWindow& w) { w.text_fails = true; }), ""},
      {"title grew after the length query", with([](FakeWindow& w) {
         w.title = U(u"Player - song");
         w.text_length = 6;
       }),
       "Player"},
      {"title shrank after the length query", with([](FakeWindow& w) {
         w.title = U(u"Pl");
         w.text_length = 6;
       }),
       "Pl"},
      {"zero inside the title", Window(42, std::u16string_view(u"Pl\0ayer", 7)), "Pl"},
      {"unpaired surrogate",
       Window(42, std::u16string_view(u"A\xD800"
                                      "B",
                                      3)),
       ""},
      {"non-ASCII title", Window(42, u"Caf\u00E9 \U0001F3B5"), "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.windows = {c.window};
    desktop.opens.clear();
    AddProcess(42, u"C:\\Apps\\player.exe");
    const ValueList list = List();
    if (!c.listed_as) {
      EXPECT_TRUE(list.empty());
      EXPECT_TRUE(desktop.opens.empty()) << "a skipped window's process was queried";
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(StringAt(EntryAt(list, 0), "displayName"), *c.listed_as);
    EXPECT_EQ(StringAt(EntryAt(list, 0), "id"), "42");
    ExpectHandlesBalanced();
  }
}

// Only a window the shell cloaked, and its app did not, costs a question
// to the desktop manager, so where the cloak cannot be read (Wine) the
// manager plays no part.
TEST_F(SourceListingTest, OnlyWindowsTheShellCloakedAreAskedForTheirDesktop) {
  AddProcess(42, u"C:\\Apps\\player.exe");
  AddProcess(43, u"C:\\Apps\\editor.exe");
  FakeWindow unreadable = Window(43, u"Editor");
  unreadable.cloak_status = static_cast<Hresult>(0x80004001u);  // E_NOTIMPL, as under Wine
  unreadable.cloaked = 1;
  unreadable.desktop_status = kEFail;
  FakeWindow cloaked = Window(42, u"Player");
  cloaked.cloaked = 2;
  cloaked.on_current_desktop = false;
  desktop.windows = {Window(42, u"Player main"), unreadable, cloaked};
  for (const std::uint32_t app_cloak : {1u, 3u, 4u, 5u, 7u}) {
    FakeWindow hidden = Window(44, u"Hidden");
    hidden.cloaked = app_cloak;
    hidden.on_current_desktop = false;
    desktop.windows.push_back(hidden);
  }
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"Editor", "Player main"}));
  EXPECT_EQ(desktop.desktop_queries, std::vector<WindowSystem::WindowHandle>{3});
  EXPECT_EQ(desktop.desktop_managers_made, 1);
}

// The manager is made at the first question and kept for later listings.
// When Explorer restarts the kept one fails; it is made again at once, and
// the windows on other desktops stay listed.
TEST_F(SourceListingTest, DesktopManagerIsMadeAgainAfterItFails) {
  AddProcess(42, u"C:\\Apps\\player.exe");
  AddProcess(43, u"C:\\Apps\\editor.exe");
  FakeWindow elsewhere = Window(42, u"Player");
  elsewhere.cloaked = 2;
  elsewhere.on_current_desktop = false;
  FakeWindow also_elsewhere = Window(43, u"Editor");
  also_elsewhere.cloaked = 2;
  also_elsewhere.on_current_desktop = false;
  desktop.windows = {elsewhere, also_elsewhere};
  const std::vector<std::string> both = {"Editor", "Player"};

  // No question, no manager.
  {
    FakeWindowSystem plain;
    FakeProcessSystem no_processes;
    FakeAudioSessionSystem no_sessions;
    plain.windows = {Window(42, u"Player")};
    AppAudioSourceLister plain_lister({plain, no_processes, no_sessions});
    plain_lister.List();
    EXPECT_EQ(plain.desktop_managers_made, 0);
  }

  EXPECT_EQ(Names(List()), both);
  EXPECT_EQ(Names(List()), both);
  EXPECT_EQ(desktop.desktop_managers_made, 1) << "not kept between listings";
  EXPECT_EQ(desktop.desktop_queries.size(), 4u);

  desktop.shell_restarts = 1;
  desktop.desktop_queries.clear();
  EXPECT_EQ(Names(List()), both);
  EXPECT_EQ(desktop.desktop_managers_made, 2);
  // The old manager's failed question, then both to the new one.
  EXPECT_EQ(desktop.desktop_queries, (std::vector<WindowSystem::WindowHandle>{1, 1, 2}));

  // Explorer still starting: the manager cannot be made. That listing
  // loses the other desktops' windows (and tries once only); the next
  // one has them again.
  desktop.shell_restarts = 2;
  desktop.desktop_manager_status = kRegdbEClassNotReg;
  desktop.desktop_queries.clear();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(desktop.desktop_managers_made, 3);
  EXPECT_EQ(desktop.desktop_queries, std::vector<WindowSystem::WindowHandle>{1});
  desktop.desktop_manager_status = kSOk;
  EXPECT_EQ(Names(List()), both);
  EXPECT_EQ(desktop.desktop_managers_made, 4);
}

// A manager made in this listing that fails for one window is about that
// window: it stays, and is not made again for each window.
TEST_F(SourceListingTest, DesktopManagerMadeInThisListingIsNotMadeAgainForAWindowItRefuses) {
  AddProcess(42, u"C:\\Apps\\player.exe");
  AddProcess(43, u"C:\\Apps\\editor.exe");
  FakeWindow refused = Window(42, u"Player");
  refused.cloaked = 2;
  refused.on_current_desktop = false;
  refused.desktop_status = static_cast<Hresult>(0x8002802Bu);  // TYPE_E_ELEMENTNOTFOUND
  FakeWindow elsewhere = Window(43, u"Editor");
  elsewhere.cloaked = 2;
  elsewhere.on_current_desktop = false;
  desktop.windows = {refused, elsewhere, refused};
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Editor"});
  EXPECT_EQ(desktop.desktop_managers_made, 1);
  // In a later listing the kept manager's refusal costs one new manager,
  // which refuses too and is kept.
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Editor"});
  EXPECT_EQ(desktop.desktop_managers_made, 2);
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Editor"});
  EXPECT_EQ(desktop.desktop_managers_made, 3);
}

// Packaged apps: the frame host's top-level frame and the app's content
// window inside it, owned by the app.
constexpr std::uint32_t kFrameHost = 300;

FakeWindow Frame(std::u16string_view title,
                 std::u16string_view class_name = u"ApplicationFrameWindow") {
  FakeWindow frame = Window(kFrameHost, title);
  frame.class_name = U(class_name);
  return frame;
}

FakeWindow Content(std::uint32_t process_id, std::size_t frame_index,
                   std::u16string_view class_name = u"Windows.UI.Core.CoreWindow") {
  FakeWindow content = Window(process_id, u"content title");
  content.class_name = U(class_name);
  content.parent = frame_index;
  return content;
}

constexpr std::u16string_view kCalculatorId = u"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App";

FakeWindow FrameOf(std::u16string_view title, std::u16string_view app_id) {
  FakeWindow frame = Frame(title);
  frame.app_id = U(app_id);
  return frame;
}

TEST_F(SourceListingTest, AppFrameStandsForTheProcessOfItsContent) {
  struct Case {
    const char* name;
    std::vector<FakeWindow> windows;
    std::optional<std::string> listed_id;  // nullopt: nothing listed
    std::u16string_view app_id_of_41 = kCalculatorId;
  };
  auto failing_id = [] {
    FakeWindow frame = FrameOf(u"Calculator", kCalculatorId);
    frame.app_id_status = static_cast<Hresult>(0x80004001u);
    return frame;
  };
  const Case cases[] = {
      {"content of another process", {Frame(u"Calculator"), Content(41, 0)}, "41"},
      {"content listed before its frame", {Content(41, 1), Frame(u"Calculator")}, "41"},
      // Minimised: the content is detached from its frame; the frame's
      // app id finds the app.
      {"minimised app found by its app id", {FrameOf(u"Calculator", kCalculatorId)}, "41"},
      {"app id in another ASCII case",
       {FrameOf(u"Calculator", u"microsoft.windowscalculator_8wekyb3d8bbwe!app")},
       "41"},
      {"content of the frame host, app found by its app id",
       {FrameOf(u"Calculator", kCalculatorId), Content(kFrameHost, 0)},
       "41"},
      {"no process carries the frame's app id",
       {FrameOf(u"Calculator", kCalculatorId)},
       std::nullopt,
       u"Microsoft.Photos_8wekyb3d8bbwe!App"},
      {"app id only a prefix of the process's",
       {FrameOf(u"Calculator", u"Microsoft.WindowsCalculator")},
       std::nullopt},
      {"app id query fails", {failing_id()}, std::nullopt},
      {"suspended app: no content, no app id", {Frame(u"Calculator")}, std::nullopt},
      {"child of another class", {Frame(u"Calculator"), Content(41, 0, u"Button")}, std::nullopt},
      {"content of the frame host", {Frame(u"Calculator"), Content(kFrameHost, 0)}, std::nullopt},
      {"content without owner", {Frame(u"Calculator"), Content(0, 0)}, std::nullopt},
      {"content of the recorder", {Frame(u"Calculator"), Content(kOwnProcess, 0)}, std::nullopt},
      {"class that only begins like a frame's",
       {Frame(u"Calculator", u"ApplicationFrameWindowX"), Content(41, 0)},
       "300"},
      {"ordinary window with such a child",
       {Frame(u"Calculator", u"Chrome_WidgetWin_1"), Content(41, 0)},
       "300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.windows = c.windows;
    desktop.queries.clear();
    AddProcess(kFrameHost, u"C:\\Windows\\System32\\ApplicationFrameHost.exe");
    AddProcess(41, u"C:\\Program Files\\WindowsApps\\Calc\\CalculatorApp.exe");
    desktop.app_ids[41] = U(c.app_id_of_41);
    const ValueList list = List();
    ExpectHandlesBalanced();
    if (!c.listed_id) {
      EXPECT_TRUE(list.empty());
      EXPECT_TRUE(desktop.queries.empty()) << "an image name was asked for";
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(StringAt(EntryAt(list, 0), "id"), *c.listed_id);
    EXPECT_EQ(StringAt(EntryAt(list, 0), "displayName"), "Calculator");
    EXPECT_EQ(StringAt(EntryAt(list, 0), "subtitle"),
              *c.listed_id == "41" ? "CalculatorApp.exe" : "ApplicationFrameHost.exe");
    EXPECT_EQ(desktop.queries.size(), 1u);
  }
}

// The processes are asked for their app ids once per listing, only when a
// frame has no content to name its app, each handle closed again; and a
// system without the answer still lists everything else.
TEST_F(SourceListingTest, AppIdsAreGatheredOncePerListingAndOnlyWhenAFrameNeedsThem) {
  AddProcess(kFrameHost, u"C:\\Windows\\System32\\ApplicationFrameHost.exe");
  AddProcess(41, u"C:\\Apps\\CalculatorApp.exe");
  AddProcess(42, u"C:\\Apps\\Photos.exe");
  AddProcess(50, u"C:\\Apps\\editor.exe");
  AddProcess(kOwnProcess, u"C:\\Apps\\rizazuvo.exe");
  desktop.app_ids[41] = U(kCalculatorId);
  desktop.app_ids[42] = U(u"Microsoft.Windows.Photos_8wekyb3d8bbwe!App");
  desktop.processes[50].open_fails = true;
  desktop.unlisted_process_ids = {0, 77};  // the idle process, and one gone meanwhile

  // Frames with their content: nobody is asked.
  desktop.windows = {Frame(u"Photos"), Content(42, 0), Window(50, u"Editor")};
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"Editor", "Photos"}));
  EXPECT_EQ(desktop.process_enumerations, 0);
  EXPECT_TRUE(desktop.window_app_id_queries.empty());

  // Two minimised apps: one gathering serves both.
  desktop.windows = {FrameOf(u"Photos", u"Microsoft.Windows.Photos_8wekyb3d8bbwe!App"),
                     Window(50, u"Editor"), FrameOf(u"Calculator", kCalculatorId)};
  const ValueList list = List();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Calculator", "Editor", "Photos"}));
  EXPECT_EQ(StringAt(EntryAt(list, 0), "id"), "41");
  EXPECT_EQ(StringAt(EntryAt(list, 2), "id"), "42");
  EXPECT_EQ(desktop.process_enumerations, 1);
  // The recorder itself and process 0 are never opened for it.
  EXPECT_EQ(desktop.opens.count(kOwnProcess), 0u);
  EXPECT_EQ(desktop.opens.count(0), 0u);
  EXPECT_EQ(desktop.opens.at(77), 1);
  EXPECT_EQ(desktop.process_app_id_queries,
            (std::map<std::uint32_t, int>{{kFrameHost, 1}, {41, 1}, {42, 1}}));
  ExpectHandlesBalanced();

  // Without GetApplicationUserModelId the first answer ends the gathering.
  desktop.process_app_id_queries.clear();
  desktop.opens.clear();
  desktop.app_id_function_missing = true;
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Editor"});
  EXPECT_EQ(desktop.opens.count(41) + desktop.opens.count(42), 1u) << "opened past the first";
  ExpectHandlesBalanced();

  // A failed process enumeration loses only the minimised apps.
  desktop.app_id_function_missing = false;
  desktop.process_enumeration_fails = true;
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Editor"});
  ExpectHandlesBalanced();
}

// Several processes may carry one app id (a helper of the same package):
// the first the system enumerates stands for it, never the frame host.
TEST_F(SourceListingTest, SharedAppIdTakesTheFirstProcessButNeverTheFrameHost) {
  AddProcess(kFrameHost, u"C:\\Windows\\System32\\ApplicationFrameHost.exe");
  AddProcess(41, u"C:\\Apps\\CalculatorApp.exe");
  AddProcess(45, u"C:\\Apps\\CalculatorHelper.exe");
  desktop.app_ids[kFrameHost] = U(kCalculatorId);
  desktop.app_ids[41] = U(kCalculatorId);
  desktop.app_ids[45] = U(kCalculatorId);
  desktop.windows = {FrameOf(u"Calculator", kCalculatorId)};
  const ValueList list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(StringAt(EntryAt(list, 0), "id"), "41");
  ExpectHandlesBalanced();
}

TEST_F(SourceListingTest, TwoAppsInTwoFramesAreTwoEntries) {
  AddProcess(kFrameHost, u"C:\\Windows\\System32\\ApplicationFrameHost.exe");
  AddProcess(41, u"C:\\Apps\\CalculatorApp.exe");
  AddProcess(42, u"C:\\Apps\\Photos.exe");
  AddProcess(50, u"C:\\Apps\\editor.exe");
  desktop.windows = {Frame(u"Photos"), Content(42, 0), Window(50, u"Editor"), Frame(u"Calculator"),
                     Content(41, 3)};
  const ValueList list = List();
  ASSERT_EQ(list.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"41", "CalculatorApp.exe"}, {"50", "editor.exe"}, {"42", "Photos.exe"}};
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Calculator", "Editor", "Photos"}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(StringAt(EntryAt(list, i), "id"), expected[i].first);
    EXPECT_EQ(StringAt(EntryAt(list, i), "subtitle"), expected[i].second);
  }
  EXPECT_EQ(desktop.opens.count(kFrameHost), 0u);
  ExpectHandlesBalanced();
}

TEST_F(SourceListingTest, AppFrameAndTheAppsOwnWindowMakeOneEntryNamedByTheFirst) {
  AddProcess(41, u"C:\\Apps\\CalculatorApp.exe");
  // Minimised, the content becomes a top-level window of its own.
  FakeWindow own = Window(41, u"Calculator (own)");
  own.class_name = U(u"Windows.UI.Core.CoreWindow");

  desktop.windows = {Frame(u"Calculator"), Content(41, 0), own};
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Calculator"});
  desktop.windows = {own, Frame(u"Calculator"), Content(41, 1)};
  EXPECT_EQ(Names(List()), std::vector<std::string>{"Calculator (own)"});
  EXPECT_EQ(desktop.opens, (std::map<std::uint32_t, int>{{41, 2}}));
  ExpectHandlesBalanced();
}

TEST_F(SourceListingTest, TitleBufferHoldsTheLengthAndItsTerminator) {
  desktop.windows = {Window(42, u"Player")};
  List();
  EXPECT_EQ(desktop.text_buffer_lengths, std::vector<int>{7});
}

TEST_F(SourceListingTest, FirstQualifyingWindowNamesTheProcessAndItIsQueriedOnce) {
  AddProcess(10, u"C:\\a\\ten.exe");
  AddProcess(20, u"C:\\a\\twenty.exe");
  FakeWindow hidden = Window(10, u"Hidden");
  hidden.visible = false;
  desktop.windows = {hidden,
                     Window(10, u"Beta first"),
                     Window(20, u"Alpha"),
                     Window(10, u"Beta second"),
                     Window(20, u"Alpha again"),
                     Window(10, u"Beta third")};
  const ValueList list = List();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Alpha", "Beta first"}));
  EXPECT_EQ(desktop.opens, (std::map<std::uint32_t, int>{{10, 1}, {20, 1}}));
  EXPECT_EQ(desktop.queries, (std::map<std::uint32_t, int>{{10, 1}, {20, 1}}));
  EXPECT_EQ(desktop.closes, 2);
  ExpectHandlesBalanced();
  for (std::uint32_t access : desktop.open_accesses) EXPECT_EQ(access, 0x1000u);
  for (bool inherit : desktop.open_inherits) EXPECT_FALSE(inherit);
  for (std::uint32_t flags : desktop.query_flags) EXPECT_EQ(flags, 0u);
  for (std::uint32_t size : desktop.query_buffer_sizes) EXPECT_EQ(size, 260u);
}

TEST_F(SourceListingTest, SubtitleIsTheImageFileNameWhenThereIsOne) {
  struct Case {
    const char* name;
    FakeProcess process;
    bool known = true;  // false: no such process
    std::optional<std::string> subtitle;
  };
  auto image = [](std::u16string_view path) { return FakeProcess{U(path)}; };
  const Case cases[] = {
      {"backslashes", image(u"C:\\Program Files\\Player\\player.exe"), true, "player.exe"},
      {"slashes", image(u"C:/tools/grab.exe"), true, "grab.exe"},
      {"slash after backslash", image(u"C:\\mixed/dir\\x/last.exe"), true, "last.exe"},
      {"backslash after slash", image(u"C:/mixed\\last.exe"), true, "last.exe"},
      {"no separator", image(u"bare.exe"), true, "bare.exe"},
      {"separator at the end", image(u"C:\\dir\\"), true, std::nullopt},
      {"empty path", image(u""), true, std::nullopt},
      {"non-ASCII", image(u"D:\\M\u00FCsik\\M\u00FCsik.exe"), true, "M\xC3\xBCsik.exe"},
      {"open fails", FakeProcess{U(u"C:\\x.exe"), true, false}, true, std::nullopt},
      {"no such process", FakeProcess{}, false, std::nullopt},
      {"query fails", FakeProcess{U(u"C:\\x.exe"), false, true}, true, std::nullopt},
      {"longest path that fits", image(u"C:\\" + std::u16string(250, u'd') + u"\\a.exe"), true,
       "a.exe"},
      {"path too long for the buffer", image(u"C:\\" + std::u16string(251, u'd') + u"\\a.exe"),
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.processes.clear();
    desktop.opens.clear();
    if (c.known) desktop.processes[7] = c.process;
    desktop.windows = {Window(7, u"App")};
    const ValueList list = List();
    ASSERT_EQ(list.size(), 1u);
    const ValueMap& entry = EntryAt(list, 0);
    if (c.subtitle) {
      EXPECT_EQ(StringAt(entry, "subtitle"), *c.subtitle);
    } else {
      EXPECT_FALSE(entry.contains(EncodableValue("subtitle")));
    }
    ExpectHandlesBalanced();
  }
}

TEST_F(SourceListingTest, SortFoldsOnlyAsciiCapitalsAndComparesUtf16Units) {
  const std::u16string names[] = {
      u"beta",   u"Zeta", u"_under",           u"Alpha",           u"a", u"[bracket", u"\u00E4",
      u"\u00C4", u"z",    u"\uFF21 fullwidth", u"\U0001F3B5 note",
  };
  std::uint32_t process_id = 100;
  for (const std::u16string& name : names) desktop.windows.push_back(Window(process_id++, name));
  // Folded, "Zeta" and "[bracket" trade places; unfolded "\u00C4" stays
  // before "\u00E4"; the surrogate pair (0xD83C) comes before U+FF21.
  EXPECT_EQ(Names(List()), (std::vector<std::string>{
                               "[bracket", "_under", "a", "Alpha", "beta", "z", "Zeta", "\xC3\x84",
                               "\xC3\xA4", "\xF0\x9F\x8E\xB5 note", "\xEF\xBC\xA1 fullwidth"}));
}

TEST_F(SourceListingTest, NamesEqualButForAsciiCaseAreBothListedSideBySide) {
  desktop.windows = {Window(5, u"Notes"), Window(6, u"b"), Window(4, u"NOTES"),
                     Window(3, u"notes")};
  const std::vector<std::string> names = Names(List());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "b");
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(names[i] == "Notes" || names[i] == "NOTES" || names[i] == "notes");
}

TEST_F(SourceListingTest, EntryKeysAndValuesAreStringsInKeyOrder) {
  AddProcess(4294967295u, u"C:\\c.exe");
  desktop.windows = {Window(4294967295u, u"Ab"), Window(7, u"Cd")};
  const ValueList list = List();
  ASSERT_EQ(list.size(), 2u);

  std::vector<std::uint8_t> bytes;
  flutter::ByteBufferStreamWriter writer(&bytes);
  flutter::StandardCodecSerializer::SharedInstance().WriteValue(list, &writer);
  const std::string expected =
      "\x0C\x02"  // list of 2
      "\x0D\x03"  // map of 3
      "\x07\x0B"
      "displayName"
      "\x07\x02"
      "Ab"
      "\x07\x02"
      "id"
      "\x07\x0A"
      "4294967295"
      "\x07\x08"
      "subtitle"
      "\x07\x05"
      "c.exe"
      "\x0D\x02"  // no subtitle
      "\x07\x0B"
      "displayName"
      "\x07\x02"
      "Cd"
      "\x07\x02"
      "id"
      "\x07\x01"
      "7";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST_F(SourceListingTest, NothingToListIsAnEmptyList) {
  EXPECT_TRUE(List().empty());
  FakeWindow hidden = Window(3, u"Hidden");
  hidden.visible = false;
  desktop.windows = {hidden, Window(kOwnProcess, u"Us")};
  EXPECT_TRUE(List().empty());
}

TEST_F(SourceListingTest, FailedEnumerationListsWhatItVisited) {
  desktop.windows = {Window(1, u"One"), Window(2, u"Two"), Window(3, u"Three")};
  desktop.enumeration_fails_after = 2;
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"One", "Two"}));
}

}  // namespace
