// One "listAppAudioSources" through the fakes, on a desktop of the size a
// user's has: 60 top-level windows of which 14 processes qualify, a
// 250-process snapshot, and 3 render endpoints whose sessions hold 6 tray
// apps (named from their version resources), 4 children of listed apps (a
// browser's and a call app's) and the system sounds. The fakes answer at
// once, so this is the listing's own cost; each case also reports how many
// platform calls one listing makes, which is what its cost on a real
// machine comes from (docs/performance.md#source-listing).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "rizazuvo/sources/fake_audio_session_system.h"
#include "rizazuvo/sources/fake_process_system.h"
#include "rizazuvo/sources/fake_window_system.h"
#include "rizazuvo/sources/source_listing.h"

namespace {

constexpr std::uint32_t kShell = 1000;
constexpr std::uint32_t kFirstApp = 2000;  // 14 apps with windows
constexpr std::uint32_t kFirstTrayApp = 3000;
constexpr std::uint32_t kFirstOther = 5000;  // background processes
constexpr std::uint64_t kBoot = 100;

Utf16String Text(const std::string& ascii) { return Utf16String(ascii.begin(), ascii.end()); }

struct Desktop {
  FakeWindowSystem windows;
  FakeProcessSystem processes;
  FakeAudioSessionSystem sessions;

  explicit Desktop(bool with_sessions) {
    windows.current_process_id = 999;
    FakeWindow shell;
    shell.process_id = kShell;
    shell.title = Text("Program Manager");
    windows.windows.push_back(shell);
    windows.shell_window = 0;
    windows.processes[kShell].image_path = Text("C:\\Windows\\explorer.exe");
    AddProcess(kShell, "C:\\Windows\\explorer.exe", 4);
    for (std::uint32_t i = 0; i < 14; ++i) {
      const std::uint32_t app = kFirstApp + i;
      const std::string path = "C:\\Program Files\\App" + std::to_string(i) + "\\app.exe";
      windows.processes[app].image_path = Text(path);
      AddProcess(app, path, kShell);
      // Three windows each: one listed, one hidden, one untitled.
      FakeWindow listed;
      listed.process_id = app;
      listed.title = Text("Document " + std::to_string(i) + " - App");
      FakeWindow hidden = listed;
      hidden.visible = false;
      FakeWindow untitled = listed;
      untitled.title.clear();
      windows.windows.push_back(listed);
      windows.windows.push_back(hidden);
      windows.windows.push_back(untitled);
    }
    // Tool windows and the like, of processes that never qualify.
    for (std::uint32_t i = 0; i < 17; ++i) {
      FakeWindow tool;
      tool.process_id = kFirstOther + i;
      tool.visible = false;
      windows.windows.push_back(tool);
    }
    for (std::uint32_t i = 0; i < 230; ++i) {
      AddProcess(kFirstOther + i, "C:\\Windows\\System32\\svchost.exe", 4);
    }
    if (!with_sessions) return;
    // Tray apps with version resources.
    sessions.endpoints.resize(3);
    for (std::uint32_t i = 0; i < 6; ++i) {
      const std::uint32_t tray = kFirstTrayApp + i;
      const std::string path = "C:\\Program Files\\Tray" + std::to_string(i) + "\\tray.exe";
      AddProcess(tray, path, kShell);
      FakeVersionResource& resource = processes.versions[Text(path)];
      resource.translations = {{0x0409, 0x04B0}};
      resource.texts[FakeProcessSystem::DescriptionBlock("040904b0")] =
          Text("Tray App " + std::to_string(i));
      sessions.endpoints[i % 3].sessions.push_back(Session(tray));
    }
    // The browser's and the call app's children that play.
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint32_t child = kFirstTrayApp + 100 + i;
      AddProcess(child, "C:\\Program Files\\App0\\app.exe", kFirstApp + (i % 2));
      sessions.endpoints[i % 3].sessions.push_back(Session(child));
    }
    FakeAudioSession system_sounds = Session(kFirstOther);
    system_sounds.system_sounds = kSOk;
    sessions.endpoints[0].sessions.push_back(system_sounds);
  }

  static FakeAudioSession Session(std::uint32_t process_id) {
    FakeAudioSession session;
    session.process_id = process_id;
    return session;
  }

  void AddProcess(std::uint32_t process_id, const std::string& path, std::uint32_t parent) {
    FakeSystemProcess& process = processes.processes[process_id];
    process.image_path = Text(path);
    process.parent = parent;
    process.created = kBoot + process_id;
  }

  // What the fakes write down of each call, emptied so a long run does not
  // grow them.
  void ForgetCalls() {
    windows.text_buffer_lengths.clear();
    windows.query_flags.clear();
    windows.query_buffer_sizes.clear();
    windows.class_buffer_lengths.clear();
    windows.open_accesses.clear();
    windows.open_inherits.clear();
    processes.open_accesses.clear();
    processes.open_inherits.clear();
    processes.query_flags.clear();
    processes.query_buffer_sizes.clear();
    processes.version_queries.clear();
    sessions.data_flows.clear();
    sessions.state_masks.clear();
  }
};

int Count(const std::map<std::uint32_t, int>& per_process) {
  int total = 0;
  for (const auto& [process_id, count] : per_process) total += count;
  return total;
}

void BM_ListAppAudioSources(benchmark::State& state) {
  const bool with_sessions = state.range(0) != 0;
  Desktop desktop(with_sessions);
  AppAudioSourceLister lister({desktop.windows, desktop.processes, desktop.sessions});
  std::size_t listed = 0;
  for (auto _ : state) {
    const flutter::EncodableValue listing = lister.List();
    listed = std::get<flutter::ValueList>(listing).size();
    benchmark::DoNotOptimize(listed);
    desktop.ForgetCalls();
  }
  const auto per_listing = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(state.iterations()));
  };
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["session_calls"] = per_listing(desktop.sessions.calls);
  state.counters["process_opens"] =
      per_listing(Count(desktop.windows.opens) + Count(desktop.processes.opens));
  state.counters["snapshots"] = per_listing(desktop.processes.snapshots);
  int version_reads = 0;
  for (const auto& [path, reads] : desktop.processes.version_reads) version_reads += reads;
  state.counters["version_reads"] = per_listing(version_reads);
  state.SetLabel(with_sessions ? "windows and audio sessions" : "windows only (as before)");
}
BENCHMARK(BM_ListAppAudioSources)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
