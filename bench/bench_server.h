// What the benchmarks that serve HTTP in their own process share: tolvane's
// default configuration, and an HTTP server served on a thread of its own
// whose event loop's CPU time can be read.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/config/tolvane.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"

namespace bench {

// The configuration an empty file gives: tolvane's defaults. `program`
// names the temporary file and the failure.
inline const config::Tolvane& DefaultTolvaneConfig(std::string_view program) {
  static const config::Tolvane cfg = [program] {
    const std::string path =
        (std::filesystem::temp_directory_path() / fmt::format("{}_{}.yaml", program, getpid())).string();
    { std::ofstream(path) << "{}\n"; }
    auto loaded = config::LoadTolvane(path);
    std::filesystem::remove(path);
    if (!loaded) {
      std::fprintf(stderr, "%.*s: default configuration: %s\n", static_cast<int>(program.size()), program.data(),
                   loaded.error().text().c_str());
      std::exit(1);
    }
    return *loaded;
  }();
  return cfg;
}

// An HTTP server on 127.0.0.1 (a port of the kernel's choice), served on a
// thread of its own until the object ends, with a log written to /dev/null
// a write a line, as to a real log.
class ServedHTTP {
 public:
  ServedHTTP() : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~ServedHTTP() {
    stop();
    ::close(null_);
  }
  ServedHTTP(const ServedHTTP&) = delete;
  ServedHTTP& operator=(const ServedHTTP&) = delete;

  int port() const { return srv_->Port(); }
  platform::HTTPServer& server() { return *srv_; }
  // CPU time of the event loop's thread so far.
  std::chrono::nanoseconds loopCPU() const {
    timespec ts{};
    clock_gettime(loop_clock_, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 protected:
  // A logger into /dev/null.
  std::shared_ptr<platform::Logger> nullLogger() const {
    return std::make_shared<platform::Logger>(
        [fd = null_](std::string_view line) { (void)!::write(fd, line.data(), line.size()); }, platform::Level::Info);
  }
  // Listens and serves `srv`; false when it cannot listen.
  bool serve(std::unique_ptr<platform::HTTPServer> srv) {
    srv_ = std::move(srv);
    if (!srv_->Listen("127.0.0.1:0")) return false;
    std::promise<clockid_t> loop;
    auto loopClock = loop.get_future();
    serving_ = std::async(std::launch::async, [this, &loop] {
      clockid_t id{};
      pthread_getcpuclockid(pthread_self(), &id);
      loop.set_value(id);
      return srv_->Serve();
    });
    loop_clock_ = loopClock.get();
    return true;
  }
  // Closes the server and waits for Serve to end; nothing when not served.
  void stop() {
    if (!srv_) return;
    srv_->Close();
    if (serving_.valid()) serving_.wait();
    srv_.reset();
  }

 private:
  int null_ = -1;
  std::unique_ptr<platform::HTTPServer> srv_;
  std::future<platform::Status> serving_;
  clockid_t loop_clock_{};
};

}  // namespace bench
