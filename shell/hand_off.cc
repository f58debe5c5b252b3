#include "shell/hand_off.h"

#include "shell/deep_link.h"

std::string BuildHandOffPayload(std::string_view link) {
  std::string payload(link);
  payload.push_back('\0');
  return payload;
}

std::optional<std::string> TakeHandOffLink(std::uintptr_t tag, const void* data, std::size_t size) {
  if (tag != kHandOffTag || data == nullptr || size == 0) return std::nullopt;
  std::string link(static_cast<const char*>(data), size);
  if (link.back() == '\0') link.pop_back();
  if (!IsDeepLink(link)) return std::nullopt;
  return link;
}

bool HandOffDeepLink(HandOffTarget& target, const std::string& link) {
  for (int attempt = 0; attempt < kHandOffSearchAttempts; ++attempt) {
    HWND window = target.FindRunningWindow();
    if (window == nullptr) {
      target.Pause(kHandOffSearchDelay);
      continue;
    }
    if (target.SendHandOff(window, BuildHandOffPayload(link), kHandOffAnswerTimeout) == 0) {
      return false;
    }
    target.BringToFront(window);
    return true;
  }
  return false;
}
