// The sources without a window, through the fakes: processes that hold an
// audio session, their parents, their names, and every step failing.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rizazuvo/sources/fake_audio_session_system.h"
#include "rizazuvo/sources/fake_process_system.h"
#include "rizazuvo/sources/fake_window_system.h"
#include "rizazuvo/sources/source_listing.h"

namespace {

using flutter::EncodableValue;
using flutter::ValueList;
using flutter::ValueMap;

constexpr std::uint32_t kOwnProcess = 900;
constexpr std::uint32_t kShell = 10;  // Explorer
constexpr std::uint32_t kBrowser = 20;
constexpr std::uint32_t kBrowserAudio = 21;  // the browser's audio child
constexpr std::uint32_t kChat = 30;          // a voice chat app in the tray
constexpr std::uint32_t kPlayer = 40;        // a music player in the tray
constexpr std::uint64_t kBoot = 1000;

Utf16String U(std::u16string_view text) { return Utf16String(text.begin(), text.end()); }

FakeWindow Window(std::uint32_t process_id, std::u16string_view title) {
  FakeWindow window;
  window.process_id = process_id;
  window.title = U(title);
  return window;
}

FakeAudioSession Session(std::uint32_t process_id) {
  FakeAudioSession session;
  session.process_id = process_id;
  return session;
}

// One entry as text: "id displayName (subtitle)".
std::string EntryText(const ValueMap& entry) {
  const auto text = [&](const char* key) {
    const auto value = entry.find(EncodableValue(key));
    return value == entry.end() ? std::string("-") : std::get<std::string>(value->second);
  };
  return text("id") + " " + text("displayName") + " (" + text("subtitle") + ")";
}

class SessionSourcesTest : public testing::Test {
 protected:
  SessionSourcesTest() {
    desktop.current_process_id = kOwnProcess;
    // Explorer owns the shell's window ("Program Manager", visible and
    // titled: listed through it) and started the apps.
    AddProcess(kShell, u"C:\\Windows\\explorer.exe", 4, kBoot);
    desktop.windows = {Window(kShell, u"Program Manager"), Window(kBrowser, u"News - Browser")};
    desktop.shell_window = 0;
    desktop.processes[kShell].image_path = U(u"C:\\Windows\\explorer.exe");
    desktop.processes[kBrowser].image_path = U(u"C:\\Apps\\browser.exe");
    AddProcess(kBrowser, u"C:\\Apps\\browser.exe", kShell, kBoot + 10);
    AddProcess(kBrowserAudio, u"C:\\Apps\\browser.exe", kBrowser, kBoot + 20);
    AddProcess(kChat, u"C:\\Apps\\Chat\\chat.exe", kShell, kBoot + 30);
    AddProcess(kPlayer, u"D:\\Music\\tunes.exe", kShell, kBoot + 40);
    AddProcess(kOwnProcess, u"C:\\Apps\\fernhollow_rizazuvo.exe", kShell, kBoot + 50);
    SetDescription(u"C:\\Apps\\Chat\\chat.exe", u"Chat Calls");
    SetDescription(u"D:\\Music\\tunes.exe", u"Tunes Player");
    processes.now = kBoot + 1000;
  }

  void AddProcess(std::uint32_t process_id, std::u16string_view path, std::uint32_t parent,
                  std::uint64_t created) {
    FakeSystemProcess& process = processes.processes[process_id];
    process.image_path = U(path);
    process.parent = parent;
    process.created = created;
  }

  // A version resource in US English, Unicode, with this description.
  void SetDescription(std::u16string_view path, std::u16string_view description) {
    FakeVersionResource& resource = processes.versions[U(path)];
    resource = FakeVersionResource{};
    resource.translations = {{0x0409, 0x04B0}};
    resource.texts[FakeProcessSystem::DescriptionBlock("040904b0")] = U(description);
  }

  // The render endpoints: one with these sessions.
  void Sessions(std::vector<FakeAudioSession> on_one_endpoint) {
    sessions.endpoints = {FakeAudioEndpoint{}};
    sessions.endpoints[0].sessions = std::move(on_one_endpoint);
  }

  std::vector<std::string> List() {
    const EncodableValue listing = lister.List();
    std::vector<std::string> entries;
    for (const EncodableValue& entry : std::get<ValueList>(listing)) {
      entries.push_back(EntryText(std::get<ValueMap>(entry)));
    }
    return entries;
  }

  // Every object given back once, every handle closed once, nothing asked
  // of an object it was not made for.
  void ExpectBalanced() {
    EXPECT_EQ(sessions.outstanding(), 0u);
    EXPECT_EQ(sessions.stray_releases, 0);
    EXPECT_EQ(sessions.misuses, 0);
    EXPECT_EQ(processes.open_handles(), 0u);
    EXPECT_EQ(processes.stray_closes, 0);
    EXPECT_EQ(processes.open_snapshots(), 0u);
    EXPECT_EQ(processes.stray_snapshot_uses, 0);
    EXPECT_EQ(processes.stray_version_blocks, 0);
    EXPECT_EQ(desktop.open_handles(), 0u);
    EXPECT_EQ(desktop.stray_closes, 0);
  }

  FakeWindowSystem desktop;
  FakeProcessSystem processes;
  FakeAudioSessionSystem sessions;
  AppAudioSourceLister lister{{desktop, processes, sessions}};
};

const std::vector<std::string> kWindowsOnly = {"20 News - Browser (browser.exe)",
                                               "10 Program Manager (explorer.exe)"};

TEST_F(SessionSourcesTest, WithoutSessionsTheListIsTheWindows) {
  EXPECT_EQ(List(), kWindowsOnly);
  // Nothing to name: no snapshot, no process opened for it.
  EXPECT_EQ(processes.snapshots, 0);
  EXPECT_TRUE(processes.opens.empty());
  EXPECT_EQ(sessions.data_flows, std::vector<std::uint32_t>{0});   // eRender
  EXPECT_EQ(sessions.state_masks, std::vector<std::uint32_t>{1});  // DEVICE_STATE_ACTIVE
  ExpectBalanced();
}

TEST_F(SessionSourcesTest, WindowlessSessionProcessesAreListedWithTheirDescriptions) {
  Sessions({Session(kChat), Session(kPlayer)});
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "30 Chat Calls (chat.exe)", "20 News - Browser (browser.exe)",
                        "10 Program Manager (explorer.exe)", "40 Tunes Player (tunes.exe)"}));
  // One snapshot per listing; each process opened for its own questions
  // and for the walk up to the shell, never the shell itself.
  EXPECT_EQ(processes.snapshots, 1);
  EXPECT_EQ(processes.opens, (std::map<std::uint32_t, int>{{kChat, 1}, {kPlayer, 1}}));
  for (std::uint32_t access : processes.open_accesses) EXPECT_EQ(access, 0x1000u);
  for (bool inherit : processes.open_inherits) EXPECT_FALSE(inherit);
  for (std::uint32_t flags : processes.query_flags) EXPECT_EQ(flags, 0u);
  for (std::uint32_t size : processes.query_buffer_sizes) EXPECT_EQ(size, 260u);
  // The description of the first language the resource lists.
  EXPECT_EQ(
      processes.version_queries,
      (std::vector<Utf16String>{
          FakeProcessSystem::TranslationBlock(), FakeProcessSystem::DescriptionBlock("040904b0"),
          FakeProcessSystem::TranslationBlock(), FakeProcessSystem::DescriptionBlock("040904b0")}));
  ExpectBalanced();
}

TEST_F(SessionSourcesTest, OneEntryPerProcessWhateverItsSessions) {
  sessions.endpoints.resize(2);
  sessions.endpoints[0].sessions = {Session(kChat), Session(kChat)};
  sessions.endpoints[1].sessions = {Session(kChat), Session(kPlayer)};
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "30 Chat Calls (chat.exe)", "20 News - Browser (browser.exe)",
                        "10 Program Manager (explorer.exe)", "40 Tunes Player (tunes.exe)"}));
  EXPECT_EQ(processes.opens.at(kChat), 1);
  ExpectBalanced();
}

// A process listed through its window keeps its window's name; process 0
// and the recorder are never listed.
TEST_F(SessionSourcesTest, WindowedZeroAndOwnProcessesAreNotListedAgain) {
  Sessions({Session(kBrowser), Session(0), Session(kOwnProcess), Session(kShell)});
  EXPECT_EQ(List(), kWindowsOnly);
  EXPECT_EQ(processes.snapshots, 0);
  ExpectBalanced();
}

TEST_F(SessionSourcesTest, SystemSoundsAndExpiredSessionsAreLeftOutInactiveOnesListed) {
  FakeAudioSession system_sounds = Session(kChat);
  system_sounds.system_sounds = kSOk;
  FakeAudioSession expired = Session(kPlayer);
  expired.state = AudioSessionSystem::kSessionExpired;
  AddProcess(50, u"C:\\Apps\\phone.exe", kShell, kBoot + 60);
  FakeAudioSession on_hold = Session(50);  // a call on hold
  on_hold.state = AudioSessionSystem::kSessionInactive;
  Sessions({system_sounds, expired, on_hold});
  EXPECT_EQ(List(),
            (std::vector<std::string>{"20 News - Browser (browser.exe)", "50 phone (phone.exe)",
                                      "10 Program Manager (explorer.exe)"}));
  ExpectBalanced();
}

// A browser or a call app plays through a child: recording the listed
// parent captures it. The shell starts most apps and is listed through
// "Program Manager", yet nothing is folded into it.
TEST_F(SessionSourcesTest, ChildrenOfAListedAppAreLeftOutChildrenOfTheShellListed) {
  AddProcess(22, u"C:\\Apps\\browser_helper.exe", kBrowserAudio, kBoot + 25);  // a grandchild
  Sessions({Session(kBrowserAudio), Session(22), Session(kChat)});
  EXPECT_EQ(List(),
            (std::vector<std::string>{"30 Chat Calls (chat.exe)", "20 News - Browser (browser.exe)",
                                      "10 Program Manager (explorer.exe)"}));
  // Children are not named: no version resource is read for them.
  EXPECT_EQ(processes.version_reads.count(U(u"C:\\Apps\\browser.exe")), 0u);
  EXPECT_EQ(processes.version_size_queries.count(U(u"C:\\Apps\\browser_helper.exe")), 0u);
  ExpectBalanced();

  // Without a shell window the shell is an app like any other.
  desktop.shell_window.reset();
  EXPECT_EQ(List(), kWindowsOnly);
  ExpectBalanced();
}

// The parent id the snapshot gives is the creator's at the child's start;
// since then the creator may have exited and its id gone to a later
// process, which is then no parent at all.
TEST_F(SessionSourcesTest, AReusedParentIdIsNotFollowed) {
  // The browser's window belongs to a process that started after the
  // chat app, whose real parent (the same id) has exited.
  processes.processes[kChat].parent = kBrowser;
  processes.processes[kBrowser].created = kBoot + 35;
  Sessions({Session(kChat)});
  EXPECT_EQ(List(),
            (std::vector<std::string>{"30 Chat Calls (chat.exe)", "20 News - Browser (browser.exe)",
                                      "10 Program Manager (explorer.exe)"}));
  // Started in the same tick of the clock: still its parent.
  processes.processes[kBrowser].created = kBoot + 30;
  EXPECT_EQ(List(), kWindowsOnly);
  // Further up the chain too.
  AddProcess(31, u"C:\\Apps\\Chat\\chat_audio.exe", kChat, kBoot + 32);
  processes.processes[kChat].created = kBoot + 33;
  Sessions({Session(31)});
  EXPECT_EQ(List(), (std::vector<std::string>{"31 chat_audio (chat_audio.exe)",
                                              "20 News - Browser (browser.exe)",
                                              "10 Program Manager (explorer.exe)"}));
  ExpectBalanced();
}

// The chain also ends at a service (session 0), at the recorder, at a
// parent that cannot be asked, and at a parent the snapshot does not hold.
TEST_F(SessionSourcesTest, TheSearchForAListedAncestorEndsWhereItCannotGoOn) {
  struct Case {
    const char* name;
    std::function<void(FakeProcessSystem&)> change;
    bool listed;  // the chat app
  };
  const Case cases[] = {
      {"parent listed", [](FakeProcessSystem&) {}, false},
      {"parent is a service", [](FakeProcessSystem& p) { p.processes[kBrowser].session_id = 0; },
       true},
      {"parent's session unknown",
       [](FakeProcessSystem& p) { p.processes[kBrowser].session_id_fails = true; }, true},
      {"parent cannot be opened",
       [](FakeProcessSystem& p) { p.processes[kBrowser].open_fails = true; }, true},
      {"parent's times unknown",
       [](FakeProcessSystem& p) { p.processes[kBrowser].times_fail = true; }, true},
      {"parent gone", [](FakeProcessSystem& p) { p.processes.erase(kBrowser); }, true},
      {"no parent", [](FakeProcessSystem& p) { p.processes[kChat].parent = 0; }, true},
      {"own parent", [](FakeProcessSystem& p) { p.processes[kChat].parent = kChat; }, true},
      {"not in the snapshot", [](FakeProcessSystem& p) { p.processes[kChat].in_snapshot = false; },
       true},
      {"started by the recorder, which a listed app started",
       [](FakeProcessSystem& p) {
         p.processes[kChat].parent = kOwnProcess;
         p.processes[kChat].created = kBoot + 60;
         p.processes[kOwnProcess].parent = kBrowser;
       },
       true},
      {"started by an unlisted child of the listed app",
       [](FakeProcessSystem& p) { p.processes[kChat].parent = kBrowserAudio; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessSystem fresh;
    fresh.processes = processes.processes;
    fresh.versions = processes.versions;
    fresh.now = processes.now;
    fresh.processes[kChat].parent = kBrowser;
    fresh.processes[kChat].created = kBoot + 30;
    c.change(fresh);
    Sessions({Session(kChat)});
    AppAudioSourceLister own_lister({desktop, fresh, sessions});
    const EncodableValue listing = own_lister.List();
    bool chat_listed = false;
    for (const EncodableValue& entry : std::get<ValueList>(listing)) {
      chat_listed |= EntryText(std::get<ValueMap>(entry)) == "30 Chat Calls (chat.exe)";
    }
    EXPECT_EQ(chat_listed, c.listed);
    EXPECT_EQ(fresh.open_handles(), 0u);
    EXPECT_EQ(fresh.open_snapshots(), 0u);
  }
}

// Between the session's enumeration and its naming the process may exit,
// and its id go to another.
TEST_F(SessionSourcesTest, AProcessThatExitsOrIsReplacedBeforeItIsNamedIsLeftOut) {
  struct Case {
    const char* name;
    std::function<void(FakeSystemProcess&)> change;
  };
  const Case cases[] = {
      {"gone: cannot be opened", [](FakeSystemProcess& p) { p.open_fails = true; }},
      {"exited, still held open by someone", [](FakeSystemProcess& p) { p.exit_code = 0; }},
      {"exit code unknown", [](FakeSystemProcess& p) { p.exit_code_fails = true; }},
      {"times unknown", [](FakeSystemProcess& p) { p.times_fail = true; }},
      {"id reused: started after the sessions were read",
       [](FakeSystemProcess& p) { p.created = kBoot + 1001; }},
      {"executable cannot be found", [](FakeSystemProcess& p) { p.query_fails = true; }},
      {"executable path without a file name",
       [](FakeSystemProcess& p) { p.image_path = U(u"C:\\Apps\\"); }},
      {"executable path too long",
       [](FakeSystemProcess& p) {
         p.image_path = U(u"C:\\") + Utf16String(260, Utf16Char{'d'}) + U(u"\\chat.exe");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeSystemProcess chat = processes.processes[kChat];
    c.change(processes.processes[kChat]);
    Sessions({Session(kChat), Session(kPlayer)});
    EXPECT_EQ(List(), (std::vector<std::string>{"20 News - Browser (browser.exe)",
                                                "10 Program Manager (explorer.exe)",
                                                "40 Tunes Player (tunes.exe)"}));
    ExpectBalanced();
    processes.processes[kChat] = chat;
  }
  // Not there at all.
  processes.processes.erase(kChat);
  EXPECT_EQ(List().size(), 3u);
  ExpectBalanced();
}

TEST_F(SessionSourcesTest, WithoutADescriptionTheNameIsTheFileNameWithoutItsExtension) {
  struct Case {
    const char* name;
    std::function<void(FakeVersionResource&)> change;  // null: no version resource
    std::string listed_as;
  };
  const auto no_resource = [](FakeProcessSystem& p) {
    p.versions.erase(U(u"C:\\Apps\\Chat\\chat.exe"));
  };
  const Case cases[] = {
      {"description", [](FakeVersionResource&) {}, "Chat Calls"},
      {"no version resource", nullptr, "chat"},
      {"resource cannot be read", [](FakeVersionResource& r) { r.read_fails = true; }, "chat"},
      {"empty description",
       [](FakeVersionResource& r) {
         r.texts[FakeProcessSystem::DescriptionBlock("040904b0")] = U(u"");
       },
       "chat"},
      {"blank description",
       [](FakeVersionResource& r) {
         r.texts[FakeProcessSystem::DescriptionBlock("040904b0")] = U(u"  \t ");
       },
       "chat"},
      {"description with blanks around it",
       [](FakeVersionResource& r) {
         r.texts[FakeProcessSystem::DescriptionBlock("040904b0")] = U(u" Chat Calls  ");
       },
       "Chat Calls"},
      {"no description", [](FakeVersionResource& r) { r.texts.clear(); }, "chat"},
      {"no translation", [](FakeVersionResource& r) { r.translations.clear(); }, "chat"},
      {"description in upper-case block name",
       [](FakeVersionResource& r) {
         r.texts.clear();
         r.texts[FakeProcessSystem::DescriptionBlock("040904B0")] = U(u"Chat Calls");
       },
       "Chat Calls"},
      {"first language listed wins",
       [](FakeVersionResource& r) {
         r.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}};
         r.texts[FakeProcessSystem::DescriptionBlock("040704e4")] = U(u"Chat Anrufe");
       },
       "Chat Anrufe"},
      {"only a later language has one",
       [](FakeVersionResource& r) {
         r.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}};
       },
       "chat"},
      {"non-ASCII description",
       [](FakeVersionResource& r) {
         r.texts[FakeProcessSystem::DescriptionBlock("040904b0")] = U(u"Caf\u00E9 \U0001F3B5");
       },
       "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDescription(u"C:\\Apps\\Chat\\chat.exe", u"Chat Calls");
    if (c.change) {
      c.change(processes.versions[U(u"C:\\Apps\\Chat\\chat.exe")]);
    } else {
      no_resource(processes);
    }
    Sessions({Session(kChat)});
    const std::vector<std::string> entries = List();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "30 " + c.listed_as + " (chat.exe)"), 1)
        << testing::PrintToString(entries);
    ExpectBalanced();
  }
}

TEST_F(SessionSourcesTest, FileNamesWithoutAnExtensionOrWithSeveralDots) {
  AddProcess(51, u"C:\\Apps\\tool", kShell, kBoot + 61);
  AddProcess(52, u"C:\\Apps\\my.player.v2.exe", kShell, kBoot + 62);
  AddProcess(53, u"C:\\Apps\\.hidden", kShell, kBoot + 63);
  AddProcess(54, u"C:/Apps/slashes.exe", kShell, kBoot + 64);
  Sessions({Session(51), Session(52), Session(53), Session(54)});
  EXPECT_EQ(List(), (std::vector<std::string>{
                        "53 .hidden (.hidden)", "52 my.player.v2 (my.player.v2.exe)",
                        "20 News - Browser (browser.exe)", "10 Program Manager (explorer.exe)",
                        "54 slashes (slashes.exe)", "51 tool (tool)"}));
  ExpectBalanced();
}

// Whatever step of the session enumeration fails, it leaves out what it
// would have found, never a window's entry: the list is never worse than
// the windows' alone.
TEST_F(SessionSourcesTest, AFailingStepLeavesOutOnlyWhatItWouldHaveFound) {
  const std::vector<std::string> with_both = {
      "30 Chat Calls (chat.exe)", "20 News - Browser (browser.exe)",
      "10 Program Manager (explorer.exe)", "40 Tunes Player (tunes.exe)"};
  const std::vector<std::string> with_player = {"20 News - Browser (browser.exe)",
                                                "10 Program Manager (explorer.exe)",
                                                "40 Tunes Player (tunes.exe)"};
  struct Case {
    const char* name;
    std::function<void(FakeAudioSessionSystem&, FakeProcessSystem&)> change;
    std::vector<std::string> expected;
  };
  // The chat app plays on the first endpoint, the player on the second.
  const Case cases[] = {
      {"nothing fails", [](auto&, auto&) {}, with_both},
      {"no device enumerator (no COM on the thread)",
       [](FakeAudioSessionSystem& s, auto&) {
         s.create_status = static_cast<Hresult>(0x800401F0u);
       },
       kWindowsOnly},
      {"endpoints cannot be listed",
       [](FakeAudioSessionSystem& s, auto&) { s.endpoints_status = kEFail; }, kWindowsOnly},
      {"endpoints cannot be counted",
       [](FakeAudioSessionSystem& s, auto&) { s.device_count_status = kEFail; }, kWindowsOnly},
      {"an endpoint vanished after it was counted",
       [](FakeAudioSessionSystem& s, auto&) { s.endpoints[0].device_status = kENotFound; },
       with_player},
      {"the count is more than there are",
       [](FakeAudioSessionSystem& s, auto&) { s.reported_device_count = 5; }, with_both},
      {"an endpoint invalidated before its session manager",
       [](FakeAudioSessionSystem& s, auto&) {
         s.endpoints[0].manager_status = kAudclntEDeviceInvalidated;
       },
       with_player},
      {"a session manager refuses",
       [](FakeAudioSessionSystem& s, auto&) { s.endpoints[0].manager_status = kEFail; },
       with_player},
      {"the session enumerator is not implemented (Wine)",
       [](FakeAudioSessionSystem& s, auto&) {
         s.endpoints[0].enumerator_status = kENotImpl;
         s.endpoints[1].enumerator_status = kENotImpl;
       },
       kWindowsOnly},
      {"sessions cannot be counted",
       [](FakeAudioSessionSystem& s, auto&) { s.endpoints[0].count_status = kEFail; }, with_player},
      {"a session cannot be had",
       [](FakeAudioSessionSystem& s, auto&) {
         s.endpoints[0].sessions[0].get_session_status = kEFail;
       },
       with_player},
      {"a session has no second control",
       [](FakeAudioSessionSystem& s, auto&) {
         s.endpoints[0].sessions[0].control2_status = static_cast<Hresult>(0x80004002u);
       },
       with_player},
      {"a session's process cannot be told",
       [](FakeAudioSessionSystem& s, auto&) {
         s.endpoints[0].sessions[0].process_id_status = kEFail;
       },
       with_player},
      {"a session of several processes",
       [](FakeAudioSessionSystem& s, auto&) {
         s.endpoints[0].sessions[0].process_id_status = AudioSessionSystem::kNoSingleProcess;
       },
       with_player},
      {"whether it is the system sounds cannot be told",
       [](FakeAudioSessionSystem& s, auto&) { s.endpoints[0].sessions[0].system_sounds = kEFail; },
       with_player},
      {"a session's state cannot be told",
       [](FakeAudioSessionSystem& s, auto&) { s.endpoints[0].sessions[0].state_status = kEFail; },
       with_player},
      {"the process snapshot fails", [](auto&, FakeProcessSystem& p) { p.snapshot_fails = true; },
       kWindowsOnly},
      {"the process snapshot is empty",
       [](auto&, FakeProcessSystem& p) { p.snapshot_fails_after = 0; }, kWindowsOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioSessionSystem fresh_sessions;
    fresh_sessions.endpoints.resize(2);
    fresh_sessions.endpoints[0].sessions = {Session(kChat)};
    fresh_sessions.endpoints[1].sessions = {Session(kPlayer)};
    FakeProcessSystem fresh_processes;
    fresh_processes.processes = processes.processes;
    fresh_processes.versions = processes.versions;
    fresh_processes.now = processes.now;
    c.change(fresh_sessions, fresh_processes);
    AppAudioSourceLister own_lister({desktop, fresh_processes, fresh_sessions});
    std::vector<std::string> entries;
    const EncodableValue listing = own_lister.List();
    for (const EncodableValue& entry : std::get<ValueList>(listing)) {
      entries.push_back(EntryText(std::get<ValueMap>(entry)));
    }
    EXPECT_EQ(entries, c.expected);
    EXPECT_EQ(fresh_sessions.outstanding(), 0u);
    EXPECT_EQ(fresh_sessions.stray_releases, 0);
    EXPECT_EQ(fresh_sessions.misuses, 0);
    EXPECT_EQ(fresh_processes.open_handles(), 0u);
    EXPECT_EQ(fresh_processes.open_snapshots(), 0u);
  }
}

// Built afresh every time: a session that appears is listed at the next
// call, one that goes is gone.
TEST_F(SessionSourcesTest, EachListingAsksAfresh) {
  EXPECT_EQ(List(), kWindowsOnly);
  Sessions({Session(kPlayer)});
  EXPECT_EQ(List().size(), 3u);
  sessions.endpoints[0].sessions[0].state = AudioSessionSystem::kSessionExpired;
  EXPECT_EQ(List(), kWindowsOnly);
  EXPECT_EQ(sessions.enumerators_made, 3);
  ExpectBalanced();
}

}  // namespace
