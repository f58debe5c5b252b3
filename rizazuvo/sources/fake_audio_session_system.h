// Scripted audio sessions for the source listing: render endpoints, each
// with its sessions, and any step able to fail. It tracks every object it
// hands out, so tests can prove each is released exactly once and only
// ever used for what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/status.h"
#include "rizazuvo/sources/audio_session_system.h"

struct FakeAudioSession {
  std::uint32_t process_id = 0;
  Hresult get_session_status = kSOk;  // IAudioSessionEnumerator::GetSession
  Hresult control2_status = kSOk;     // QueryInterface(IAudioSessionControl2)
  Hresult process_id_status = kSOk;   // also AudioSessionSystem::kNoSingleProcess
  Hresult system_sounds = kSFalse;    // what IsSystemSoundsSession answers
  std::uint32_t state = AudioSessionSystem::kSessionActive;
  Hresult state_status = kSOk;
};

struct FakeAudioEndpoint {
  Hresult device_status = kSOk;      // IMMDeviceCollection::Item: gone since it was counted
  Hresult manager_status = kSOk;     // IMMDevice::Activate(IAudioSessionManager2)
  Hresult enumerator_status = kSOk;  // GetSessionEnumerator; E_NOTIMPL under Wine
  Hresult count_status = kSOk;
  std::vector<FakeAudioSession> sessions;
};

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND), and AUDCLNT_E_DEVICE_INVALIDATED:
// what an endpoint that went away answers.
inline constexpr Hresult kENotFound = static_cast<Hresult>(0x80070490u);
inline constexpr Hresult kAudclntEDeviceInvalidated = static_cast<Hresult>(0x88890004u);

class FakeAudioSessionSystem : public AudioSessionSystem {
 public:
  Hresult create_status = kSOk;  // CoCreateInstance of the device enumerator
  Hresult endpoints_status = kSOk;
  Hresult device_count_status = kSOk;
  std::vector<FakeAudioEndpoint> endpoints;
  // What the collection's count says; the number of endpoints when unset.
  std::optional<std::uint32_t> reported_device_count;

  // What the listing asked for.
  int enumerators_made = 0;
  std::vector<std::uint32_t> data_flows;
  std::vector<std::uint32_t> state_masks;
  int calls = 0;    // every call but Release
  int misuses = 0;  // a call on an object it was not made for, or not held
  int stray_releases = 0;

  std::size_t outstanding() const { return objects_.size(); }

  Hresult CreateDeviceEnumerator(Object* enumerator) override {
    ++calls;
    ++enumerators_made;
    return HandOut(create_status, {Kind::kEnumerator}, enumerator);
  }

  Hresult EnumAudioEndpoints(Object enumerator, std::uint32_t data_flow, std::uint32_t state_mask,
                             Object* devices) override {
    ++calls;
    data_flows.push_back(data_flow);
    state_masks.push_back(state_mask);
    if (!Find(enumerator, Kind::kEnumerator)) return Misuse(devices);
    return HandOut(endpoints_status, {Kind::kDevices}, devices);
  }

  Hresult GetDeviceCount(Object devices, std::uint32_t* count) override {
    ++calls;
    *count = 0;
    if (!Find(devices, Kind::kDevices)) return Misuse();
    if (Failed(device_count_status)) return device_count_status;
    *count = reported_device_count.value_or(static_cast<std::uint32_t>(endpoints.size()));
    return kSOk;
  }

  Hresult GetDevice(Object devices, std::uint32_t index, Object* device) override {
    ++calls;
    if (!Find(devices, Kind::kDevices)) return Misuse(device);
    if (index >= endpoints.size()) return HandOut(kEInvalidArg, {}, device);
    return HandOut(endpoints[index].device_status, {Kind::kDevice, index}, device);
  }

  Hresult ActivateSessionManager(Object device, Object* manager) override {
    ++calls;
    const std::optional<Entry> entry = Find(device, Kind::kDevice);
    if (!entry) return Misuse(manager);
    return HandOut(endpoints[entry->endpoint].manager_status, {Kind::kManager, entry->endpoint},
                   manager);
  }

  Hresult GetSessionEnumerator(Object manager, Object* sessions) override {
    ++calls;
    const std::optional<Entry> entry = Find(manager, Kind::kManager);
    if (!entry) return Misuse(sessions);
    return HandOut(endpoints[entry->endpoint].enumerator_status, {Kind::kSessions, entry->endpoint},
                   sessions);
  }

  Hresult GetSessionCount(Object sessions, int* count) override {
    ++calls;
    *count = 0;
    const std::optional<Entry> entry = Find(sessions, Kind::kSessions);
    if (!entry) return Misuse();
    const FakeAudioEndpoint& endpoint = endpoints[entry->endpoint];
    if (Failed(endpoint.count_status)) return endpoint.count_status;
    *count = static_cast<int>(endpoint.sessions.size());
    return kSOk;
  }

  Hresult GetSession(Object sessions, int index, Object* control) override {
    ++calls;
    const std::optional<Entry> entry = Find(sessions, Kind::kSessions);
    if (!entry) return Misuse(control);
    const FakeAudioEndpoint& endpoint = endpoints[entry->endpoint];
    if (index < 0 || static_cast<std::size_t>(index) >= endpoint.sessions.size()) {
      return HandOut(kEInvalidArg, {}, control);
    }
    const auto session = static_cast<std::size_t>(index);
    return HandOut(endpoint.sessions[session].get_session_status,
                   {Kind::kControl, entry->endpoint, session}, control);
  }

  Hresult GetSessionControl2(Object control, Object* control2) override {
    ++calls;
    const std::optional<Entry> entry = Find(control, Kind::kControl);
    if (!entry) return Misuse(control2);
    return HandOut(SessionOf(*entry).control2_status,
                   {Kind::kControl2, entry->endpoint, entry->session}, control2);
  }

  Hresult GetSessionProcessId(Object control2, std::uint32_t* process_id) override {
    ++calls;
    *process_id = 0;
    const std::optional<Entry> entry = Find(control2, Kind::kControl2);
    if (!entry) return Misuse();
    const FakeAudioSession& session = SessionOf(*entry);
    if (Failed(session.process_id_status)) return session.process_id_status;
    *process_id = session.process_id;
    return session.process_id_status;
  }

  Hresult IsSystemSoundsSession(Object control2) override {
    ++calls;
    const std::optional<Entry> entry = Find(control2, Kind::kControl2);
    if (!entry) return Misuse();
    return SessionOf(*entry).system_sounds;
  }

  Hresult GetSessionState(Object control2, std::uint32_t* state) override {
    ++calls;
    const std::optional<Entry> entry = Find(control2, Kind::kControl2);
    if (!entry) return Misuse();
    const FakeAudioSession& session = SessionOf(*entry);
    // Written even on failure, as a failing call may leave anything.
    *state = session.state;
    return session.state_status;
  }

  void Release(Object object) override {
    if (objects_.erase(object) == 0) ++stray_releases;
  }

 private:
  enum class Kind {
    kNone,
    kEnumerator,
    kDevices,
    kDevice,
    kManager,
    kSessions,
    kControl,
    kControl2
  };
  struct Entry {
    Kind kind = Kind::kNone;
    std::size_t endpoint = 0;
    std::size_t session = 0;
  };

  Hresult HandOut(Hresult status, Entry entry, Object* object) {
    *object = 0;
    if (Failed(status)) return status;
    *object = next_object_++;
    objects_[*object] = entry;
    return status;
  }

  std::optional<Entry> Find(Object object, Kind kind) const {
    const auto entry = objects_.find(object);
    if (entry == objects_.end() || entry->second.kind != kind) return std::nullopt;
    return entry->second;
  }

  Hresult Misuse(Object* object = nullptr) {
    ++misuses;
    if (object != nullptr) *object = 0;
    return kEPointer;
  }

  const FakeAudioSession& SessionOf(const Entry& entry) const {
    return endpoints[entry.endpoint].sessions[entry.session];
  }

  std::map<Object, Entry> objects_;
  Object next_object_ = 0x1000;
};
