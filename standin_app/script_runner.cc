#include "standin_app/script_runner.h"

#include <algorithm>

namespace standin_app {

namespace {
constexpr std::chrono::milliseconds kFilePollInterval{50};
}

ScriptRunner::ScriptRunner(UiSession& session, std::vector<ScriptStep> steps)
    : session_(session), steps_(std::move(steps)) {}

void ScriptRunner::Run() {
  while (RunNextStep()) {
  }
}

bool ScriptRunner::RunNextStep() {
  if (closed_ || next_ >= steps_.size()) return false;
  if (EndAtEngineStop()) return false;
  const ScriptStep& step = steps_[next_++];
  session_.Record({{"kind", "step"}, {"line", step.line}, {"text", step.text}});
  RunStep(step);
  session_.TakeWaitingHostMessages();
  // The window may have closed while the step ran (a relaunch, a user): the
  // script ends there, whichever step it was.
  return !closed_ && !EndAtEngineStop() && next_ < steps_.size();
}

bool ScriptRunner::EndAtEngineStop() {
  if (!session_.port().EngineStopped()) return false;
  session_.Record({{"kind", "engine_stopped"}, {"steps_left", steps_.size() - next_}});
  next_ = steps_.size();
  return true;
}

void ScriptRunner::Fail(const ScriptStep& step, const std::string& why) {
  // A step cut short by the engine's stop did not fail; the stop is written
  // down instead.
  if (session_.port().EngineStopped()) return;
  ++failed_steps_;
  session_.Record({{"kind", "step_failed"}, {"line", step.line}, {"reason", why}});
}

void ScriptRunner::RunStep(const ScriptStep& step) {
  UiPort& port = session_.port();
  switch (step.kind) {
    case StepKind::kCall:
    case StepKind::kListen:
    case StepKind::kCancel:
      session_.Call(step.channel, step.method, step.arguments);
      return;
    case StepKind::kSend:
      session_.SendRaw(step.channel, step.bytes);
      return;
    case StepKind::kWait:
      session_.PumpHostMessages(port.Now() + std::chrono::milliseconds(step.milliseconds));
      return;
    case StepKind::kWaitEvent: {
      const int wanted = events_taken_[step.channel] + 1;
      auto arrived = [&] { return session_.EventCount(step.channel) >= wanted; };
      session_.PumpHostMessages(port.Now() + std::chrono::milliseconds(step.milliseconds), arrived);
      if (arrived()) {
        events_taken_[step.channel] = wanted;
      } else {
        Fail(step, "no event on " + step.channel + " within " + std::to_string(step.milliseconds) +
                       " ms");
      }
      return;
    }
    case StepKind::kWaitFile: {
      const Clock::time_point deadline = port.Now() + std::chrono::milliseconds(step.milliseconds);
      while (!port.FileExists(step.path) && !port.EngineStopped()) {
        if (port.Now() >= deadline) {
          Fail(step,
               "no file " + step.path + " within " + std::to_string(step.milliseconds) + " ms");
          return;
        }
        session_.PumpHostMessages(std::min(deadline, port.Now() + kFilePollInterval));
      }
      return;
    }
    case StepKind::kScreenshot: {
      const std::string error = port.Screenshot(step.path);
      if (!error.empty()) {
        Fail(step, "screenshot: " + error);
        return;
      }
      session_.Record({{"kind", "screenshot"}, {"path", step.path}});
      return;
    }
    case StepKind::kClose:
      session_.Record({{"kind", "close"}});
      closed_ = true;
      port.CloseWindow();
      return;
  }
}

}  // namespace standin_app
