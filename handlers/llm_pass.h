// The pieces of the formatting pass that stand on their own: the bounded
// queue its runs wait in, and the check that the model kept every field.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {

// Runs tasks in the background, at most `limit` at once, in the order they
// were queued; nothing is refused. Worker threads are started on demand and
// end when the queue is empty, so an idle queue holds no thread. A task must
// not throw (callers wrap theirs in a guard); one that does is dropped.
class TaskQueue {
 public:
  explicit TaskQueue(size_t limit);
  void Submit(std::function<void()> task);

 private:
  struct State {
    std::mutex mu;
    std::deque<std::function<void()>> tasks;
    size_t workers = 0;
  };
  static void work(std::shared_ptr<State> state);

  size_t limit_;
  // Shared with the detached workers, which may outlive the queue object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// VELMAR_LLM_CONCURRENCY: how many formatting passes may talk to the model at once.
inline constexpr const char* kLLMConcurrencyEnv = "VELMAR_LLM_CONCURRENCY";
inline constexpr size_t kDefaultLLMConcurrency = 4;
size_t LLMConcurrencyFromEnv();

// Compares the field places ("[F3]" placeholders and field shortcodes, by
// index) of the model's input and output as multisets. Returns the error text
// naming what went missing, was doubled or was made up, or nothing when both
// hold the same places.
std::optional<std::string> FieldPlacesChanged(std::string_view input, std::string_view output);

// Compares the words (runs of letters and digits, in lower case) of the
// model's input and output as multisets. Returns the error text when the
// output lost more than a tenth of the input's words, else nothing.
std::optional<std::string> WordsLost(std::string_view input, std::string_view output);

}  // namespace handlers
