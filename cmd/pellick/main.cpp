// pellick, the agent on a validator machine: registers with tolvane, proves
// the machine's egress address when tolvane associates a floating IP with
// it, and runs the egress checks, until interrupted or terminated.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cmd/pellick/run.h"
#include "internal/platform/log.h"
#include "internal/platform/signals.h"
#include "internal/platform/task.h"

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  const std::string program = argc > 0 ? argv[0] : "pellick";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  pellick::CommandLine cmd;
  std::string message;
  switch (pellick::parseCommandLine(args, cmd, message)) {
    case platform::FlagOutcome::Help:
      std::fputs(pellick::usageText(program).c_str(), stderr);
      platform::ExitNow(0);
    case platform::FlagOutcome::Bad:
      std::fprintf(stderr, "%s\n%s", message.c_str(), pellick::usageText(program).c_str());
      platform::ExitNow(2);
    case platform::FlagOutcome::Run:
      break;
  }

  auto log = std::make_shared<platform::Logger>(platform::Level::Info);
  int status = 1;
  try {
    status = pellick::run(cmd, log);
  } catch (const std::exception& e) {
    log->Error("agent stopped", {platform::Attr("err", std::string("unexpected exception: ") + e.what())});
  } catch (...) {
    log->Error("agent stopped", {platform::Attr("err", "unexpected exception")});
  }
  platform::ExitNow(status);
}
