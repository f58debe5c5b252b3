// The scripted UI's script: one step a line.
//
//   # a comment; blank lines are skipped
//   call <channel> <method> [<json arguments>]
//   listen <channel> [<json arguments>]
//   cancel <channel> [<json arguments>]
//   send <channel> <hex> [<hex> ...]       raw message bytes; "<hex>*N" repeats a piece
//   wait <milliseconds>
//   wait-event <channel> [<timeout milliseconds>]
//   wait-file <path> [<timeout milliseconds>]   (the path is the rest of the line)
//   screenshot <path>
//   close
//
// Arguments are JSON in the form of value_json.h; without them a call
// carries none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messaging/encodable_value.h"

namespace standin_app {

enum class StepKind {
  kCall,
  kListen,
  kCancel,
  kSend,
  kWait,
  kWaitEvent,
  kWaitFile,
  kScreenshot,
  kClose
};

struct ScriptStep {
  StepKind kind = StepKind::kClose;
  int line = 0;                                      // 1-based line in the script
  std::string text;                                  // the line as written, trimmed
  std::string channel;                               // call, listen, cancel, send, wait-event
  std::string method;                                // call ("listen"/"cancel" for those)
  std::optional<flutter::EncodableValue> arguments;  // absent: the call carries none
  std::vector<std::uint8_t> bytes;                   // send
  std::int64_t milliseconds = 0;                     // wait, and the timeouts of the waits
  std::string path;                                  // wait-file, screenshot
};

inline constexpr std::int64_t kDefaultWaitTimeoutMs = 10000;
// A raw message larger than this is refused when the script is read.
inline constexpr std::size_t kMaxRawMessageBytes = 64u << 20;

struct ScriptParse {
  std::vector<ScriptStep> steps;
  std::string error;  // empty when the whole script was understood
  int error_line = 0;
};

// Reads the whole script; the first line it cannot understand ends the
// reading with an error (a script is not run halfway).
ScriptParse ParseScript(const std::string& text);

}  // namespace standin_app
