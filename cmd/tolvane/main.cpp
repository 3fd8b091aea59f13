// tolvane, the control service: reads its configuration, serves the HTTP API
// and runs the orchestrator loop until interrupted or terminated.
#include <sys/resource.h>

#include "cmd/tolvane/flags.h"
#include "cmd/tolvane/run.h"
#include "internal/platform/task.h"

int main(int argc, char** argv) {
  // Every agent, prober and console connection takes a descriptor: the soft
  // limit (often 1024) goes up to the hard one, which the server's own
  // connection bound stays within.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  tolvane::CommandLine cmd;
  platform::RunMain(argc, argv, "tolvane",
                    {
                        .parse = [&](const std::vector<std::string>& args,
                                     std::string& message) { return tolvane::parseCommandLine(args, cmd, message); },
                        .usage = tolvane::usageText,
                        .run = [&](const std::shared_ptr<platform::Logger>& log) { return tolvane::run(cmd.ConfigPath, log); },
                    });
}
