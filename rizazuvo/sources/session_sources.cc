#include "rizazuvo/sources/session_sources.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rizazuvo/sources/audio_session_system.h"
#include "rizazuvo/sources/process_system.h"
#include "rizazuvo/sources/window_system.h"

namespace {

using Object = AudioSessionSystem::Object;

constexpr std::uint32_t kImagePathBufferLength = 260;
constexpr std::uint32_t kWin32PathFormat = 0;
// A version resource is a few kilobytes; a size past this is no resource
// anyone wrote.
constexpr std::uint32_t kMaxVersionInfoBytes = 1u << 20;

Utf16String Ascii(std::string_view text) { return Utf16String(text.begin(), text.end()); }

// One object of the session system, given back once.
class Held {
 public:
  explicit Held(AudioSessionSystem& sessions) : sessions_(sessions) {}
  ~Held() { Reset(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Object get() const { return object_; }
  // For a call that hands out an object; what was held goes first.
  Object* put() {
    Reset();
    return &object_;
  }
  // Whether the call that filled it succeeded and gave an object.
  bool Took(Hresult hr) const { return Succeeded(hr) && object_ != 0; }

 private:
  void Reset() {
    if (object_ != 0) sessions_.Release(object_);
    object_ = 0;
  }

  AudioSessionSystem& sessions_;
  Object object_ = 0;
};

// The process id of one session worth listing, or nothing: its process is
// unknown, several, 0 or the recorder, or it is the system sounds session
// or expired. Active and inactive both count: a call on hold is inactive.
std::optional<std::uint32_t> SessionProcessId(AudioSessionSystem& sessions, Object enumerator,
                                              int index, std::uint32_t own_process_id) {
  Held control(sessions);
  if (!control.Took(sessions.GetSession(enumerator, index, control.put()))) return std::nullopt;
  Held control2(sessions);
  if (!control2.Took(sessions.GetSessionControl2(control.get(), control2.put()))) {
    return std::nullopt;
  }
  std::uint32_t process_id = 0;
  const Hresult id = sessions.GetSessionProcessId(control2.get(), &process_id);
  if (Failed(id) || id == AudioSessionSystem::kNoSingleProcess) return std::nullopt;
  if (process_id == 0 || process_id == own_process_id) return std::nullopt;
  // S_OK says it is the system sounds session; a failure cannot say it is not.
  if (sessions.IsSystemSoundsSession(control2.get()) != kSFalse) return std::nullopt;
  std::uint32_t state = AudioSessionSystem::kSessionExpired;
  if (Failed(sessions.GetSessionState(control2.get(), &state)) ||
      state == AudioSessionSystem::kSessionExpired) {
    return std::nullopt;
  }
  return process_id;
}

void AddEndpointSessions(AudioSessionSystem& sessions, Object devices, std::uint32_t index,
                         std::uint32_t own_process_id, std::vector<std::uint32_t>* ids) {
  Held device(sessions);
  if (!device.Took(sessions.GetDevice(devices, index, device.put()))) return;
  Held manager(sessions);
  if (!manager.Took(sessions.ActivateSessionManager(device.get(), manager.put()))) return;
  Held enumerator(sessions);
  if (!enumerator.Took(sessions.GetSessionEnumerator(manager.get(), enumerator.put()))) return;
  int count = 0;
  if (Failed(sessions.GetSessionCount(enumerator.get(), &count))) return;
  for (int i = 0; i < count; ++i) {
    const std::optional<std::uint32_t> id =
        SessionProcessId(sessions, enumerator.get(), i, own_process_id);
    if (id && std::find(ids->begin(), ids->end(), *id) == ids->end()) ids->push_back(*id);
  }
}

// Every process's parent, from one snapshot.
class ProcessTree {
 public:
  // False when the snapshot cannot be taken or read.
  bool Read(ProcessSystem& processes) {
    const ProcessSystem::Handle snapshot = processes.CreateProcessSnapshot();
    if (snapshot == 0) return false;
    ProcessSystem::ProcessEntry entry;
    for (bool more = processes.Process32First(snapshot, &entry); more;
         more = processes.Process32Next(snapshot, &entry)) {
      parents_[entry.process_id] = entry.parent_process_id;
    }
    processes.CloseHandle(snapshot);
    return !parents_.empty();
  }

  std::optional<std::uint32_t> ParentOf(std::uint32_t process_id) const {
    const auto parent = parents_.find(process_id);
    if (parent == parents_.end()) return std::nullopt;
    return parent->second;
  }
  std::size_t size() const { return parents_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> parents_;
};

// Opens a process for limited queries; closed when this goes.
class OpenedProcess {
 public:
  OpenedProcess(ProcessSystem& processes, std::uint32_t process_id)
      : processes_(processes),
        handle_(processes.OpenProcess(ProcessSystem::kProcessQueryLimitedInformation, false,
                                      process_id)) {}
  ~OpenedProcess() {
    if (handle_ != 0) processes_.CloseHandle(handle_);
  }
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;

  ProcessSystem::Handle get() const { return handle_; }

 private:
  ProcessSystem& processes_;
  const ProcessSystem::Handle handle_;
};

std::optional<std::uint64_t> CreationTimeOf(ProcessSystem& processes, std::uint32_t process_id) {
  const OpenedProcess process(processes, process_id);
  std::uint64_t created = 0;
  if (process.get() == 0 || !processes.GetProcessCreationTime(process.get(), &created)) {
    return std::nullopt;
  }
  return created;
}

// Whether the process descends from one listed through its window, which
// records it with its tree. The search goes up the snapshot's parents and
// ends, not folded, at the shell (it starts most apps, and its tree is not
// where their audio is captured), at a service (session 0), at the
// recorder (what the recorder starts is not the audio of whoever started
// the recorder), at a parent that cannot be asked, and at a parent that
// started after its child: its id was reused. Creation times come from
// the clock's ticks, so a child may share its parent's.
bool DescendsFromListedApp(ProcessSystem& processes, const ProcessTree& tree,
                           std::uint32_t process_id, std::uint64_t created,
                           const std::unordered_set<std::uint32_t>& listed,
                           std::uint32_t shell_process_id, std::uint32_t own_process_id) {
  std::uint32_t child = process_id;
  std::uint64_t child_created = created;
  // Each step goes to an earlier process, so no chain is longer than the
  // snapshot; the bound only keeps a broken one finite.
  for (std::size_t step = 0; step < tree.size(); ++step) {
    const std::optional<std::uint32_t> parent = tree.ParentOf(child);
    if (!parent || *parent == 0 || *parent == child || *parent == shell_process_id ||
        *parent == own_process_id) {
      return false;
    }
    const std::optional<std::uint64_t> parent_created = CreationTimeOf(processes, *parent);
    if (!parent_created || *parent_created > child_created) return false;
    std::uint32_t session_id = 0;
    if (!processes.ProcessIdToSessionId(*parent, &session_id) || session_id == 0) return false;
    if (listed.contains(*parent)) return true;
    child = *parent;
    child_created = *parent_created;
  }
  return false;
}

// What identifies a running process holding a session: its executable's
// path and its creation time. Nothing when it has exited or cannot be
// asked.
struct RunningProcess {
  Utf16String path;
  std::uint64_t created = 0;
};

std::optional<RunningProcess> AskRunningProcess(ProcessSystem& processes,
                                                std::uint32_t process_id) {
  const OpenedProcess process(processes, process_id);
  if (process.get() == 0) return std::nullopt;
  RunningProcess running;
  std::uint32_t exit_code = 0;
  if (!processes.GetProcessCreationTime(process.get(), &running.created) ||
      !processes.GetExitCodeProcess(process.get(), &exit_code) ||
      exit_code != ProcessSystem::kStillActive) {
    return std::nullopt;
  }
  std::array<Utf16Char, kImagePathBufferLength> buffer{};
  std::uint32_t size = kImagePathBufferLength;
  if (!processes.QueryFullProcessImageName(process.get(), kWin32PathFormat, buffer.data(), &size)) {
    return std::nullopt;
  }
  running.path.assign(buffer.data(), std::min<std::size_t>(size, buffer.size()));
  return running;
}

Utf16String HexUnits(std::uint16_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  Utf16String text(4, Utf16Char{'0'});
  for (int i = 3; i >= 0; --i, value = static_cast<std::uint16_t>(value >> 4)) {
    text[static_cast<std::size_t>(i)] = static_cast<Utf16Char>(kDigits[value & 0xF]);
  }
  return text;
}

bool IsBlank(Utf16Char unit) { return unit == Utf16Char{' '} || unit == Utf16Char{'\t'}; }

// The version resource's FileDescription in its first listed language,
// without surrounding blanks; "" when there is none.
Utf16String FileDescription(ProcessSystem& processes, const Utf16String& path) {
  const std::uint32_t size = processes.GetFileVersionInfoSize(path.c_str());
  if (size == 0 || size > kMaxVersionInfoBytes) return {};
  // The block holds 16-bit words and text: aligned for them.
  std::vector<std::uint32_t> block((size + 3) / 4);
  if (!processes.GetFileVersionInfo(path.c_str(), size, block.data())) return {};
  const void* value = nullptr;
  std::uint32_t length = 0;
  // Pairs of language and code page, 16 bits each.
  if (!processes.VerQueryValue(block.data(), Ascii("\\VarFileInfo\\Translation").c_str(), &value,
                               &length) ||
      value == nullptr || length < 4) {
    return {};
  }
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  std::memcpy(&language, value, 2);
  std::memcpy(&code_page, static_cast<const std::uint8_t*>(value) + 2, 2);
  const Utf16String sub_block = Ascii("\\StringFileInfo\\") + HexUnits(language) +
                                HexUnits(code_page) + Ascii("\\FileDescription");
  value = nullptr;
  length = 0;
  if (!processes.VerQueryValue(block.data(), sub_block.c_str(), &value, &length) ||
      value == nullptr) {
    return {};
  }
  // The length may or may not count the terminating NUL.
  Utf16String text(static_cast<const Utf16Char*>(value), length);
  text.resize(std::min(text.size(), text.find(Utf16Char{0})));
  const auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlank).base();
  return first < last ? Utf16String(first, last) : Utf16String{};
}

}  // namespace

Utf16String FileNameOfPath(const Utf16String& path) {
  const std::size_t separator = path.find_last_of(Utf16String{Utf16Char{'\\'}, Utf16Char{'/'}});
  return separator == Utf16String::npos ? path : path.substr(separator + 1);
}

Utf16String ExecutableDisplayName(ProcessSystem& processes, const Utf16String& path) {
  Utf16String description = FileDescription(processes, path);
  if (!description.empty()) return description;
  Utf16String name = FileNameOfPath(path);
  const std::size_t dot = name.find_last_of(Utf16Char{'.'});
  if (dot != Utf16String::npos && dot > 0) name.resize(dot);
  return name;
}

std::vector<std::uint32_t> AudioSessionProcessIds(AudioSessionSystem& sessions,
                                                  std::uint32_t own_process_id) {
  std::vector<std::uint32_t> ids;
  Held enumerator(sessions);
  if (!enumerator.Took(sessions.CreateDeviceEnumerator(enumerator.put()))) return ids;
  Held devices(sessions);
  if (!devices.Took(sessions.EnumAudioEndpoints(enumerator.get(), AudioSessionSystem::kRender,
                                                AudioSessionSystem::kDeviceStateActive,
                                                devices.put()))) {
    return ids;
  }
  std::uint32_t count = 0;
  if (Failed(sessions.GetDeviceCount(devices.get(), &count))) return ids;
  for (std::uint32_t i = 0; i < count; ++i) {
    AddEndpointSessions(sessions, devices.get(), i, own_process_id, &ids);
  }
  return ids;
}

void AddAudioSessionSources(const SourcePlatforms& platforms, std::uint32_t own_process_id,
                            std::unordered_map<std::uint32_t, AppAudioSource>* sources) {
  std::vector<std::uint32_t> candidates;
  for (const std::uint32_t id : AudioSessionProcessIds(platforms.sessions, own_process_id)) {
    if (!sources->contains(id)) candidates.push_back(id);
  }
  if (candidates.empty()) return;
  // A process that started after this cannot be the one that held the
  // session: its id was reused meanwhile.
  const std::uint64_t sessions_read = platforms.processes.GetSystemTimeAsFileTime();

  ProcessTree tree;
  // Without the parents a child cannot be told from an app: none is listed.
  if (!tree.Read(platforms.processes)) return;
  std::unordered_set<std::uint32_t> listed;
  for (const auto& [process_id, source] : *sources) listed.insert(process_id);
  const WindowSystem::WindowHandle shell_window = platforms.windows.GetShellWindow();
  const std::uint32_t shell_process_id =
      shell_window == 0 ? 0 : platforms.windows.GetWindowProcessId(shell_window);

  for (const std::uint32_t process_id : candidates) {
    const std::optional<RunningProcess> process =
        AskRunningProcess(platforms.processes, process_id);
    // One that cannot be opened to find its executable the user could not
    // recognise either.
    if (!process || process->created > sessions_read) continue;
    Utf16String file_name = FileNameOfPath(process->path);
    if (file_name.empty()) continue;
    if (DescendsFromListedApp(platforms.processes, tree, process_id, process->created, listed,
                              shell_process_id, own_process_id)) {
      continue;
    }
    sources->emplace(
        process_id,
        AppAudioSource{process_id, ExecutableDisplayName(platforms.processes, process->path),
                       std::move(file_name)});
  }
}
