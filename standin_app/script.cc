#include "standin_app/script.h"

#include <charconv>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standin_app/value_json.h"

namespace standin_app {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Splits off the first word; `rest` is what follows, trimmed.
std::string TakeWord(std::string text, std::string* rest) {
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  *rest = Trim(text.substr(end));
  return text.substr(0, end);
}

std::optional<std::int64_t> ParseMilliseconds(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0 || value > 24LL * 3600 * 1000)
    return std::nullopt;
  return value;
}

class LineParser {
 public:
  LineParser(ScriptStep* step, std::string* error) : step_(step), error_(error) {}

  bool Parse(const std::string& line) {
    std::string rest;
    const std::string word = TakeWord(line, &rest);
    if (word == "call") return Call(rest);
    if (word == "listen" || word == "cancel") return Stream(word, rest);
    if (word == "send") return Send(rest);
    if (word == "wait") return Wait(rest);
    if (word == "wait-event") return WaitEvent(rest);
    if (word == "wait-file") return WaitFile(rest);
    if (word == "screenshot") return Screenshot(rest);
    if (word == "close") {
      step_->kind = StepKind::kClose;
      return rest.empty() || Fail("close takes nothing");
    }
    return Fail("unknown step '" + word + "'");
  }

 private:
  bool Fail(std::string text) {
    *error_ = std::move(text);
    return false;
  }

  bool Arguments(const std::string& text) {
    if (text.empty()) return true;
    nlohmann::json json;
    try {
      json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string("arguments are not JSON: ") + e.what());
    }
    std::string why;
    auto value = ValueFromJson(json, &why);
    if (!value) return Fail("arguments: " + why);
    step_->arguments = std::move(*value);
    return true;
  }

  bool Call(const std::string& text) {
    step_->kind = StepKind::kCall;
    std::string rest;
    step_->channel = TakeWord(text, &rest);
    step_->method = TakeWord(rest, &rest);
    if (step_->channel.empty() || step_->method.empty())
      return Fail("call needs a channel and a method");
    return Arguments(rest);
  }

  bool Stream(const std::string& word, const std::string& text) {
    step_->kind = word == "listen" ? StepKind::kListen : StepKind::kCancel;
    step_->method = word;
    std::string rest;
    step_->channel = TakeWord(text, &rest);
    if (step_->channel.empty()) return Fail(word + " needs a channel");
    return Arguments(rest);
  }

  bool Send(const std::string& text) {
    step_->kind = StepKind::kSend;
    std::string rest;
    step_->channel = TakeWord(text, &rest);
    if (step_->channel.empty()) return Fail("send needs a channel");
    std::istringstream pieces(rest);
    std::string piece;
    while (pieces >> piece) {
      std::uint64_t times = 1;
      const std::size_t star = piece.find('*');
      if (star != std::string::npos) {
        const std::string count = piece.substr(star + 1);
        auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), times);
        if (ec != std::errc() || ptr != count.data() + count.size()) {
          return Fail("bad repeat count in '" + piece + "'");
        }
        piece.resize(star);
      }
      auto bytes = FromHex(piece);
      if (!bytes || bytes->empty()) return Fail("'" + piece + "' is not hex digit pairs");
      if (times > (kMaxRawMessageBytes - step_->bytes.size()) / bytes->size()) {
        return Fail("message larger than " + std::to_string(kMaxRawMessageBytes) + " bytes");
      }
      for (std::uint64_t i = 0; i < times; ++i)
        step_->bytes.insert(step_->bytes.end(), bytes->begin(), bytes->end());
    }
    return true;
  }

  bool Wait(const std::string& text) {
    step_->kind = StepKind::kWait;
    auto ms = ParseMilliseconds(text);
    if (!ms) return Fail("wait needs milliseconds");
    step_->milliseconds = *ms;
    return true;
  }

  bool Timeout(const std::string& text) {
    if (text.empty()) {
      step_->milliseconds = kDefaultWaitTimeoutMs;
      return true;
    }
    auto ms = ParseMilliseconds(text);
    if (!ms) return Fail("bad timeout '" + text + "'");
    step_->milliseconds = *ms;
    return true;
  }

  bool WaitEvent(const std::string& text) {
    step_->kind = StepKind::kWaitEvent;
    std::string rest;
    step_->channel = TakeWord(text, &rest);
    if (step_->channel.empty()) return Fail("wait-event needs a channel");
    return Timeout(rest);
  }

  bool WaitFile(const std::string& text) {
    step_->kind = StepKind::kWaitFile;
    // The timeout, if any, is the last word; the path may hold blanks.
    const std::size_t blank = text.find_last_of(" \t");
    if (blank != std::string::npos && ParseMilliseconds(text.substr(blank + 1))) {
      step_->path = Trim(text.substr(0, blank));
      step_->milliseconds = *ParseMilliseconds(text.substr(blank + 1));
    } else {
      step_->path = text;
      step_->milliseconds = kDefaultWaitTimeoutMs;
    }
    return !step_->path.empty() || Fail("wait-file needs a path");
  }

  bool Screenshot(const std::string& text) {
    step_->kind = StepKind::kScreenshot;
    step_->path = text;
    return !text.empty() || Fail("screenshot needs a path");
  }

  ScriptStep* step_;
  std::string* error_;
};

}  // namespace

ScriptParse ParseScript(const std::string& text) {
  ScriptParse parse;
  if (!IsValidUtf8(text)) {
    parse.error = "the script is not UTF-8 text";
    return parse;
  }
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = Trim(raw);
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line = Trim(line.substr(3));
    if (line.empty() || line[0] == '#') continue;
    ScriptStep step;
    step.line = number;
    step.text = line;
    std::string error;
    if (!LineParser(&step, &error).Parse(line)) {
      parse.steps.clear();
      parse.error = "line " + std::to_string(number) + ": " + error;
      parse.error_line = number;
      return parse;
    }
    parse.steps.push_back(std::move(step));
  }
  return parse;
}

}  // namespace standin_app
