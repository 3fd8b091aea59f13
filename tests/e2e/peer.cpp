// Small HTTP peers for the end-to-end tests, run inside the test's network
// namespaces until terminated:
//   e2e_peer echo <addr>             200 with the caller's address as text
//   e2e_peer status <addr> <code>    that status, empty body
//   e2e_peer redirect <addr> <url>   302 to the URL
// <addr> is host:port.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/http_server.h"
#include "internal/platform/ip.h"
#include "internal/platform/signals.h"
#include "internal/platform/task.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s echo|status|redirect <addr> [arg]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string arg = argc > 3 ? argv[3] : "";
  if ((mode == "status" || mode == "redirect") && arg.empty()) {
    std::fprintf(stderr, "%s needs an argument\n", mode.c_str());
    return 2;
  }
  platform::Handler handler = [mode, arg](platform::ResponseWriter& w, platform::Request& r) {
    if (mode == "echo") {
      auto hp = platform::SplitHostPort(r.RemoteAddr());
      w.Header().Set("Content-Type", "text/plain");
      w.Write((hp ? hp->first : r.RemoteAddr()) + "\n");
    } else if (mode == "status") {
      w.WriteHeader(std::stoi(arg));
    } else {
      w.Header().Set("Location", arg);
      w.WriteHeader(302);
    }
  };
  auto server = std::make_shared<platform::HTTPServer>(handler);
  if (auto st = server->Listen(argv[2]); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().text().c_str());
    return 1;
  }
  auto capture = platform::SignalCapture::Install(platform::Context::Background(), {SIGINT, SIGTERM});
  if (!capture) return 1;
  platform::BackgroundTask serving([server] { (void)server->Serve(); });
  std::fprintf(stdout, "serving %s on %s\n", mode.c_str(), argv[2]);
  std::fflush(stdout);
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, (*capture)->Context()->Token(), [] { return false; });
  }
  server->Close();
  serving.Join();
  platform::ExitNow(0);
}
