// Runs a script's steps through a UiSession, one after another, writing a
// "step" entry before each and what came of it after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "standin_app/script.h"
#include "standin_app/ui_session.h"

namespace standin_app {

class ScriptRunner {
 public:
  ScriptRunner(UiSession& session, std::vector<ScriptStep> steps);

  // Runs every step; returns after the last one, or after "close".
  void Run();
  // Runs the next step; false when none is left or the window was closed.
  bool RunNextStep();

  bool closed() const { return closed_; }
  std::size_t steps_done() const { return next_; }
  std::size_t step_count() const { return steps_.size(); }
  // Steps whose wait ran out or whose screenshot failed.
  int failed_steps() const { return failed_steps_; }

 private:
  void RunStep(const ScriptStep& step);
  // Once the engine stopped: writes so and skips the steps left.
  bool EndAtEngineStop();
  void Fail(const ScriptStep& step, const std::string& why);

  UiSession& session_;
  std::vector<ScriptStep> steps_;
  std::size_t next_ = 0;
  bool closed_ = false;
  int failed_steps_ = 0;
  // Events on each channel that earlier wait-event steps already took.
  std::map<std::string, int> events_taken_;
};

}  // namespace standin_app
