// The process handles a fake platform hands out: one per successful open,
// each to be closed once. Shared by the fakes whose interfaces open processes,
// so tests can prove every handle is closed exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class FakeProcessHandles {
 public:
  using Handle = std::uintptr_t;  // 0 is none

  explicit FakeProcessHandles(Handle first_handle) : next_handle_(first_handle) {}

  // What the opens asked for, successful or not.
  std::vector<std::uint32_t> open_accesses;
  std::vector<bool> open_inherits;
  int closes = 0;
  int stray_closes = 0;  // handles that were not open

  std::size_t open_handles() const { return open_.size(); }

 protected:
  Handle OpenHandle(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id,
                    bool can_open) {
    open_accesses.push_back(desired_access);
    open_inherits.push_back(inherit_handle);
    if (!can_open) return 0;
    const Handle handle = next_handle_++;
    open_[handle] = process_id;
    return handle;
  }

  // The process an open handle refers to.
  std::optional<std::uint32_t> ProcessOf(Handle handle) const {
    const auto entry = open_.find(handle);
    if (entry == open_.end()) return std::nullopt;
    return entry->second;
  }

  bool CloseOpenHandle(Handle handle) {
    if (open_.erase(handle) == 0) {
      ++stray_closes;
      return false;
    }
    ++closes;
    return true;
  }

 private:
  std::map<Handle, std::uint32_t> open_;
  Handle next_handle_;
};
