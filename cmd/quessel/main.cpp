// quessel, the admin web console: reads its configuration and serves the
// console pages over tolvane's admin API until interrupted or terminated.
#include "cmd/quessel/run.h"
#include "internal/platform/process.h"
#include "internal/platform/task.h"

int main(int argc, char** argv) {
  // Every browser connection takes a descriptor: the console's connection
  // cap is to be reached before the soft limit on open files is.
  platform::RaiseOpenFileLimit();
  quessel::CommandLine cmd;
  platform::RunMain(argc, argv, "quessel",
                    {
                        .parse = [&](const std::vector<std::string>& args,
                                     std::string& message) { return quessel::parseCommandLine(args, cmd, message); },
                        .usage = quessel::usageText,
                        .run = [&](const std::shared_ptr<platform::Logger>& log) { return quessel::run(cmd.ConfigPath, log); },
                    });
}
