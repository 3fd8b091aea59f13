// Stand-ins for a validator machine's listening services in end-to-end
// set-ups: TCP ports that accept every connection and close it at once.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace agentcore {

class StubListeners {
 public:
  // Listens on each port of `ports` (comma-separated, blanks trimmed, empty
  // pieces skipped) on all local addresses, or only on `host` (an IP literal)
  // when it is not empty. Logs ERROR "invalid stub port" (value, err) for a
  // piece that is no whole number, ERROR "stub listener" (port, err) for a
  // port that cannot be listened on, INFO "stub listener up" (port) for each
  // listener. The listeners close when `ctx` ends, or at Stop.
  StubListeners(const platform::ContextPtr& ctx, std::string_view ports, platform::Logger& log,
                std::string host = "");
  // Stops and waits for the accepting threads.
  ~StubListeners();
  StubListeners(const StubListeners&) = delete;
  StubListeners& operator=(const StubListeners&) = delete;

  // Closes every listener; connects are refused afterwards.
  void Stop();
  // The ports listened on, in the order given.
  std::vector<int> Ports() const;

 private:
  struct Listener;
  std::vector<std::unique_ptr<Listener>> listeners_;
  platform::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_done_;
};

}  // namespace agentcore
