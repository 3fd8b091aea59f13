// tolvane, the control service: reads its configuration, serves the HTTP API
// and runs the orchestrator loop until interrupted or terminated.
#include "cmd/tolvane/flags.h"
#include "cmd/tolvane/run.h"
#include "internal/platform/process.h"
#include "internal/platform/task.h"

int main(int argc, char** argv) {
  // Every agent, prober and console connection takes a descriptor: the
  // server's own connection bound stays within the hard limit.
  platform::RaiseOpenFileLimit();
  tolvane::CommandLine cmd;
  platform::RunMain(argc, argv, "tolvane",
                    {
                        .parse = [&](const std::vector<std::string>& args,
                                     std::string& message) { return tolvane::parseCommandLine(args, cmd, message); },
                        .usage = tolvane::usageText,
                        .run = [&](const std::shared_ptr<platform::Logger>& log) { return tolvane::run(cmd.ConfigPath, log); },
                    });
}
