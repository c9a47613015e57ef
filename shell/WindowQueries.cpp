// The answers of this process's windows to queries of other processes.
#include "shell/WindowQueries.h"

#include <map>
#include <mutex>

namespace {

std::mutex QueryLock;
// Guarded by QueryLock; never destroyed, as windows may be destroyed late.
auto& Answers = *new std::map<TWindowHandle, std::function<std::string(uint32_t)>>;

} // namespace

void SetWindowQueryAnswer(TWindowHandle window, std::function<std::string(uint32_t query)> answer) {
  std::lock_guard<std::mutex> g(QueryLock);
  if (answer)
    Answers[window] = std::move(answer);
  else
    Answers.erase(window);
}

std::function<std::string(uint32_t query)> WindowQueryAnswer(TWindowHandle window) {
  std::lock_guard<std::mutex> g(QueryLock);
  auto it = Answers.find(window);
  return it == Answers.end() ? nullptr : it->second;
}
