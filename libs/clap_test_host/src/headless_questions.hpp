#pragma once
// The headless host's side of the host-questions extension: a plugin's questions for the host's
// user are answered from the answers a test queued beforehand, in order. With none left nothing
// can be asked, so the plugin keeps its question for later. Each question asked is reported.

#include "brindlex/host_questions_abi/host_questions.h"

#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace brindlex::clap_test_host {

class ScriptedQuestions {
 public:
  // report gets "<the button answered> | <title> | <message>", line breaks in the message as " | ".
  explicit ScriptedQuestions(std::function<void(const std::string&)> report) : report_(std::move(report)) {}
  ScriptedQuestions(const ScriptedQuestions&) = delete;
  ScriptedQuestions& operator=(const ScriptedQuestions&) = delete;

  const brindlex_host_questions* table() const { return &table_; }
  void queue(bool yes) { answers_.push_back(yes); }

 private:
  static ScriptedQuestions& of(void* context) { return *static_cast<ScriptedQuestions*>(context); }
  static int32_t can_ask(void* context) { return of(context).answers_.empty() ? 0 : 1; }
  static int32_t ask(void* context, const char* title, const char* message, const char* yes, const char* no) {
    ScriptedQuestions& self = of(context);
    if (self.answers_.empty()) return 0;
    const bool answer = self.answers_.front();
    self.answers_.pop_front();
    std::string shown = message != nullptr ? message : "";
    for (auto at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at)) shown.replace(at, 1, " | ");
    self.report_(std::string(answer ? (yes != nullptr ? yes : "") : (no != nullptr ? no : "")) + " | " +
                 (title != nullptr ? title : "") + " | " + shown);
    return answer ? 1 : 0;
  }

  std::function<void(const std::string&)> report_;
  std::deque<bool> answers_;
  brindlex_host_questions table_{1, this, &ScriptedQuestions::can_ask, &ScriptedQuestions::ask};
};

}  // namespace brindlex::clap_test_host
