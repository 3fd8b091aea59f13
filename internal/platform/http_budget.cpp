// The budget of buffered request bytes and the shares of it that one client
// address may hold.
//
// Every connection is charged what it holds (its request buffer, the body
// read so far) and at least the reservation of its admitted body, as head
// bytes while it reads a head and as body bytes otherwise. Bodies may hold
// seven eighths of the budget, so that heads always have room; one client
// may hold an eighth of the bodies' part (or two bodies of the server's cap,
// whichever is more) and an eighth of the budget in heads. When the heads
// fill the budget, the client that holds the most head bytes loses its
// oldest head; when a body does not fit, a client that holds more arriving
// body bytes than the newcomer would loses its oldest arriving body. So no
// address can hold the others out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/platform/http_engine.h"

namespace platform {

using namespace httpengine;

void HTTPServer::Engine::Ranking::update(Client* c, size_t before, size_t after) {
  if (before == after) return;
  if (before > 0) set_.erase({before, c});
  if (after > 0) set_.emplace(after, c);
}

size_t HTTPServer::Engine::bodyBudget() const {
  const size_t budget = opts().max_buffered_bytes;
  return budget - budget / 8;
}

size_t HTTPServer::Engine::bodyShareBytes() const {
  // Never so little that two bodies of the server's cap cannot both fit.
  return std::max(bodyBudget() / 8, std::min(2 * opts().max_body_bytes, bodyBudget()));
}

size_t HTTPServer::Engine::headShareBytes() const {
  // Never less than one head of the largest size.
  constexpr size_t kLargestHead = httpwire::kMaxRequestLine + httpwire::kMaxHeaderBytes + kReadChunk;
  return std::max(opts().max_buffered_bytes / 8, kLargestHead);
}

size_t HTTPServer::Engine::headRoom() const {
  const size_t held = head_bytes_ + body_bytes_;
  return held >= opts().max_buffered_bytes ? 0 : opts().max_buffered_bytes - held;
}

void HTTPServer::Engine::recharge(Conn& c) {
  size_t held = c.in.size();
  if (c.phase == Conn::Phase::kBody) held += c.reader.BodyBytes();
  const size_t want = c.closed() ? 0 : std::max(c.reserved, held);
  const Conn::Charge as = c.phase == Conn::Phase::kHead   ? Conn::Charge::kHead
                          : c.phase == Conn::Phase::kBody ? Conn::Charge::kArriving
                                                          : Conn::Charge::kBody;
  if (want == c.charged && as == c.charged_as) return;
  changeClient(*c.client, [&](Client& cl) {
    if (c.charged_as == Conn::Charge::kHead) {
      cl.head_bytes -= c.charged;
      head_bytes_ -= c.charged;
    } else {
      cl.body_bytes -= c.charged;
      body_bytes_ -= c.charged;
      if (c.charged_as == Conn::Charge::kArriving) cl.arriving -= c.charged;
    }
    if (as == Conn::Charge::kHead) {
      cl.head_bytes += want;
      head_bytes_ += want;
    } else {
      cl.body_bytes += want;
      body_bytes_ += want;
      if (as == Conn::Charge::kArriving) cl.arriving += want;
    }
  });
  c.charged = want;
  c.charged_as = as;
}

HTTPServer::Engine::Conn* HTTPServer::Engine::oldest(const std::set<std::pair<SteadyTime, uint64_t>>& among,
                                                     const Conn* except, bool holding) {
  for (const auto& [since, id] : among) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.get() == except) continue;
    if (holding && it->second->charged == 0) continue;
    return it->second.get();
  }
  return nullptr;
}

bool HTTPServer::Engine::roomForHead(Conn& c) {
  while (headRoom() == 0) {
    if (room_closes_left_ == 0) return false;
    Client* heaviest = by_heads_.find([](const Client&, size_t) { return true; });
    Conn* victim = heaviest ? oldest(heaviest->heads, nullptr, /*holding=*/true) : nullptr;
    if (victim == nullptr) return true;  // bodies hold it all: the read takes what it can
    room_closes_left_--;
    closeConn(*victim);
    if (victim == &c) return false;
  }
  return true;
}

bool HTTPServer::Engine::headShare(Conn& c) {
  Client& mine = *c.client;
  while (mine.head_bytes > headShareBytes()) {
    if (room_closes_left_ == 0) return false;
    Conn* victim = oldest(mine.heads, nullptr, /*holding=*/true);
    if (victim == nullptr) return true;
    room_closes_left_--;
    const bool self = victim == &c;
    closeConn(*victim);
    if (self) return false;
  }
  return true;
}

bool HTTPServer::Engine::reserve(Conn& c, size_t bytes) {
  Client& mine = *c.client;
  // What the connection already holds as body bytes counts towards it (a
  // chunked body's reservation grows as it arrives).
  const size_t holding = c.charged_as == Conn::Charge::kHead ? 0 : std::min(c.charged, bytes);
  const size_t more = bytes - holding;
  if (bytes > bodyBudget() || mine.body_bytes + more > bodyShareBytes()) return false;
  while (body_bytes_ + more > bodyBudget()) {
    // Room is made only at the cost of a client that would still hold more
    // than this one.
    Client* heaviest = by_arriving_.find([](const Client&, size_t) { return true; });
    if (heaviest == nullptr || heaviest->arriving <= mine.body_bytes + more) return false;
    Conn* victim = oldest(heaviest->bodies, nullptr, /*holding=*/false);
    if (victim == nullptr) return false;
    replyError(*victim, 503, "server busy");
  }
  c.reserved = bytes;
  return true;
}

void HTTPServer::Engine::checkInvariants() const {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "http: the buffer budget's books are wrong: %s\n", what.c_str());
    std::abort();
  };
  struct Sums {
    size_t conns = 0, head_bytes = 0, body_bytes = 0, arriving = 0, heads = 0, bodies = 0;
  };
  std::unordered_map<const Client*, Sums> byClient;
  size_t heads = 0, bodies = 0, reading_head = 0;
  for (const auto& [id, cp] : conns_) {
    const Conn& c = *cp;
    if (c.closed()) {
      if (c.charged != 0) fail(fmt::format("closed connection {} is charged {} bytes", id, c.charged));
      continue;
    }
    if (c.client == nullptr) fail(fmt::format("open connection {} has no client", id));
    Sums& s = byClient[c.client];
    s.conns++;
    if (c.charged_as == Conn::Charge::kHead) {
      heads += c.charged;
      s.head_bytes += c.charged;
    } else {
      bodies += c.charged;
      s.body_bytes += c.charged;
      if (c.charged_as == Conn::Charge::kArriving) s.arriving += c.charged;
    }
    if (c.phase == Conn::Phase::kHead) {
      reading_head++;
      s.heads++;
      if (!heads_.contains({c.since, c.id})) {
        fail(fmt::format("connection {} reads a head but is not among the heads", id));
      }
    }
    if (c.phase == Conn::Phase::kBody) s.bodies++;
  }
  if (heads != head_bytes_) fail(fmt::format("heads are charged {} bytes, the books say {}", heads, head_bytes_));
  if (bodies != body_bytes_) fail(fmt::format("the rest is charged {} bytes, the books say {}", bodies, body_bytes_));
  if (reading_head != heads_.size()) {
    fail(fmt::format("{} connections read a head, {} are among the heads", reading_head, heads_.size()));
  }
  for (const auto& [key, cl] : clients_) {
    const auto it = byClient.find(&cl);
    const Sums s = it == byClient.end() ? Sums{} : it->second;
    if (s.conns != cl.conns || s.head_bytes != cl.head_bytes || s.body_bytes != cl.body_bytes ||
        s.arriving != cl.arriving || s.heads != cl.heads.size() || s.bodies != cl.bodies.size()) {
      fail(fmt::format("client {}: its connections hold {} connections, {} head bytes, {} body bytes ({} arriving), "
                       "{} heads, {} bodies; the books say {}, {}, {} ({}), {}, {}",
                       key, s.conns, s.head_bytes, s.body_bytes, s.arriving, s.heads, s.bodies, cl.conns,
                       cl.head_bytes, cl.body_bytes, cl.arriving, cl.heads.size(), cl.bodies.size()));
    }
    if (it != byClient.end()) byClient.erase(it);
  }
  if (!byClient.empty()) {
    fail(fmt::format("{} clients of open connections are not among the clients", byClient.size()));
  }

  // The queues of newcomers and the sets sockets are watched in.
  auto wrong = [](const std::string& what) {
    std::fprintf(stderr, "http: the loop's books are wrong: %s\n", what.c_str());
    std::abort();
  };
  if (arrivals() > arrivalsMost()) wrong(fmt::format("{} arrivals, at most {}", arrivals(), arrivalsMost()));
  for (const auto& [id, cp] : conns_) {
    const Conn& c = *cp;
    if (c.closed()) continue;
    if ((c.watched == Conn::Watched::kStrangers && stranger_ep_ < 0) ||
        (c.watched == Conn::Watched::kFlooders && flood_ep_ < 0)) {
      wrong(fmt::format("connection {} is watched in a set that does not exist", id));
    }
  }
  if (!stopped_ && listen_fd_ >= 0 && listener_watched_ != (accepting() && arrivals() < arrivalsMost())) {
    wrong(fmt::format("the listener is {}watched, accepting {}, {} arrivals", listener_watched_ ? "" : "not ",
                      accepting(), arrivals()));
  }
}

}  // namespace platform
