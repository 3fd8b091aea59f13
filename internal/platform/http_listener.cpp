// Listening and accepting, and the caps on open connections: overall, and
// per client address, with room kept for the addresses that hold few.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/duration.h"
#include "internal/platform/http_engine.h"
#include "internal/platform/ip.h"
#include "internal/platform/rate_limit.h"

namespace platform {

using namespace httpengine;

namespace {

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a.sin6_addr) + 12, buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof(buf));
    }
    port = ntohs(a.sin6_port);
  } else {
    port = 0;
  }
  ip = buf;
}

// Splits the listen address "host:port" into its host and its port number.
Status splitHostPort(std::string_view addr, std::string& host, int& port) {
  PLATFORM_ASSIGN_OR_RETURN(auto parts, SplitHostPort(addr));
  const std::string& p = parts.second;
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("address {}: invalid port", addr));
  }
  port = std::stoi(p);
  if (port > 65535) return Fail(Errorf("address {}: invalid port", addr));
  host = std::move(parts.first);
  return OK();
}

// A listening socket for host:port with SO_REUSEADDR only: a restarted
// daemon can bind while old connections linger in TIME_WAIT, but a second
// daemon never shares a live port. -1 with errno set on failure (0 when the
// host does not resolve).
int bindListener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    errno = 0;
    return -1;
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* rp = res; rp != nullptr; rp = rp->ai_next) {
    fd = ::socket(rp->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (rp->ai_family == AF_INET6) {
      int no = 0;  // "::" takes IPv4 too
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    if (::bind(fd, rp->ai_addr, rp->ai_addrlen) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) errno = err;
  return fd;
}

}  // namespace

Status HTTPServer::Listen(std::string_view addr) {
  std::string host;
  int port = 0;
  auto bad = splitHostPort(addr, host, port);
  if (!bad) return Fail(Wrapf(bad.error(), "listen tcp"));
  std::lock_guard lk(state_->mu);
  if (state_->stopping) return Fail(Error(ErrServerClosed));
  if (state_->phase != State::Phase::kNew) return Fail(Errorf("listen tcp {}: server already listening", addr));

  // An empty host is every interface: IPv6 and IPv4 on one socket where the
  // machine has IPv6, IPv4 alone otherwise.
  std::vector<std::string> hosts = host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector{host};
  int fd = -1;
  int err = 0;
  for (size_t i = 0; i < hosts.size(); i++) {
    fd = bindListener(hosts[i], port);
    if (fd >= 0) break;
    err = errno;
    bool retry = i + 1 < hosts.size() && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == 0);
    if (!retry) break;
  }
  if (fd < 0) {
    if (err == 0) return Fail(Errorf("listen tcp {}: lookup {}: no such host", addr, host));
    return Fail(Errorf("listen tcp {}: bind: {}", addr, errnoText(err)));
  }
  if (::listen(fd, kListenBacklog) != 0) {
    err = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp {}: listen: {}", addr, errnoText(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string ip;
  int bound_port = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, bound_port);
  port_.store(bound_port);
  state_->listen_fd = fd;
  state_->addr = std::string(addr);
  state_->phase = State::Phase::kBound;
  return OK();
}

void HTTPServer::Engine::accept() {
  // The kernel's queue of new connections is first come first served, and
  // taking one out of it costs little next to taking it in: they go into
  // the server's own queue, where a known client's newcomer goes before
  // every stranger's, so that a crowd of strangers dialing at once keeps it
  // waiting behind few.
  for (; accepting() && accepts_left_ > 0 && arrivals() < arrivalsMost(); accepts_left_--) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EMFILE || err == ENFILE) {
        // The kernel takes the descriptor before it looks at the queue:
        // with none free, accept fails whether or not a connection waits.
        pollfd queued{listen_fd_, POLLIN, 0};
        if (::poll(&queued, 1, 0) != 1 || (queued.revents & POLLIN) == 0) break;
        // For one that does, descriptors held for flooders go first, then
        // those of newcomers waiting for their heads (not one taken in this
        // very turn).
        if (!held_.empty()) {
          dropOldestHeld();
          continue;
        }
        if (!waiters_.empty() && waiters_.begin()->second.turn != st_->stat_turns.load(std::memory_order_relaxed)) {
          dropOldestWaiter();
          continue;
        }
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: the waiting connections stay queued in the
        // backlog and accepting resumes shortly.
        acceptFailed(err);
        accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
        pauseAccepting(/*full=*/false);
        break;
      }
      std::string addr;
      {
        std::lock_guard lk(st_->mu);
        addr = st_->addr;
      }
      accept_error_ = Errorf("accept tcp {}: {}", addr, errnoText(err));
      return;
    }
    if (accept_failing_) acceptRecovered();
    Arrival a;
    a.fd = fd;
    addressOf(ss, a.ip, a.port);
    // Every address of an IPv6 /64 is one client: a host is given a /64.
    a.key = ClientKey(a.ip);
    a.since = std::chrono::steady_clock::now();
    if (open_ >= opts().max_connections && flooding(a.key, a.since)) {
      // A client that only earns refusals gets no room at the cap: its
      // newcomer is held unread, and no other connection for it.
      hold(fd, a.since);
      continue;
    }
    (known(a.key) ? arrivals_known_ : arrivals_).push_back(std::move(a));
  }
  takeArrivals();
  watchListener();
}

void HTTPServer::Engine::takeArrivals() {
  // The head that would make room, looked for before taking a newcomer in:
  // it is the one to close for a newcomer whose address holds no other
  // connection, and stays the one until it is closed (newcomers that wait
  // close nothing).
  uint64_t spare = 0;
  size_t known_taken = 0, strangers_taken = 0;
  for (;;) {
    // Known clients' first, then a stranger's share.
    const bool known_next =
        !arrivals_known_.empty() && known_taken < std::max<size_t>(loop().arrivals_per_turn, 1);
    if (!known_next && (arrivals_.empty() || strangers_taken >= std::max<size_t>(loop().strangers_per_turn, 1))) {
      return;
    }
    const bool full = open_ >= opts().max_connections;
    // While flooders hold connections, one of them makes room for any other
    // client, and a flooder's newcomer is held: no need to look further.
    if (full && flood_conns_.empty()) {
      if (!anyHead() && lingering_.empty()) {
        // Full, and every connection busy with a request: newcomers wait
        // (in the kernel's queue once the server's is full) until one ends
        // or reads a head again.
        pauseAccepting(/*full=*/true);
        return;
      }
      // Full, and no connection that could make room: the next one waits
      // for a later turn.
      if (lingering_.empty() && live(spare) == nullptr) {
        // None of the heads may be closed yet (taken in this very turn, or
        // a first request unread): the next turn looks again.
        Conn* victim = roomVictim(nullptr);
        if (victim == nullptr) return;
        spare = victim->id;
      }
    }
    std::deque<Arrival>& from = known_next ? arrivals_known_ : arrivals_;
    (known_next ? known_taken : strangers_taken)++;
    Arrival a = std::move(from.front());
    from.pop_front();
    const auto now = std::chrono::steady_clock::now();
    if (full && flooding(a.key, now)) {
      hold(a.fd, now);
      continue;
    }
    if (full) {
      const Peeked head = peekHead(a.fd);
      if (head == Peeked::kGone) {
        ::close(a.fd);
        continue;
      }
      if (head == Peeked::kPart) {
        wait(a.fd, std::move(a.ip), a.port, std::move(a.key), a.since);
        continue;
      }
    }
    take(a.fd, a.ip, a.port, std::move(a.key), a.since, /*watched=*/false, spare);
    // A reply that a worker finished meanwhile goes out now, not once the
    // turn's newcomers are in.
    takeHandedOverIfAny();
  }
}

size_t HTTPServer::Engine::arrivalsMost() const { return std::max<size_t>(opts().max_connections, 1); }

void HTTPServer::Engine::closeArrivals() {
  // Never read: the close resets them, as the kernel resets its own queue
  // when the listener closes.
  for (auto* q : {&arrivals_known_, &arrivals_}) {
    for (const Arrival& a : *q) ::close(a.fd);
    q->clear();
  }
}

void HTTPServer::Engine::take(int fd, const std::string& ip, int port, std::string key, SteadyTime since,
                              bool watched, uint64_t spare) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.id = next_id_++;
  c.fd = fd;
  c.remote = hostPort(ip, port);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c.id;
  c.events = EPOLLIN;
  // A known client's socket is watched with the loop's own, a stranger's in
  // the strangers' set; a newcomer that waited past the cap is in the
  // loop's set already.
  const Conn::Watched where = setFor(key);
  c.watched = watched ? Conn::Watched::kLoop : where;
  if (::epoll_ctl(setOf(c.watched), watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  watchIn(c, where);
  auto [it, fresh] = clients_.try_emplace(std::move(key));
  Client& cl = it->second;
  if (fresh) cl.key = it->first;
  c.client = &cl;
  open_++;
  changeClient(cl, [](Client& k) { k.conns++; });
  conns_.emplace(c.id, std::move(owned));
  // The first request's head must arrive within the read time-out from the
  // accept.
  c.since = since;
  c.accepted_turn = st_->stat_turns.load(std::memory_order_relaxed);
  enter(c, Conn::Phase::kHead);
  // The few bytes of a refusal fit into any fresh socket buffer.
  if (cl.conns > std::max<size_t>(opts().max_connections_per_client, 1)) {
    replyError(c, 503, "too many connections");
  } else if (open_ > opts().max_connections && !closeFlooder() && !closeLingering() && !makeRoom(c, spare)) {
    replyError(c, 503, "too many connections");
  } else if (cl.conns <= loop().few_connections) {
    // A client sends its request as soon as it has connected: it is most
    // often there already. A client that holds many connections waits for
    // its socket's turn, as its other connections do.
    readSocket(c, loop().accept_read);
  }
}

void HTTPServer::Engine::wait(int fd, std::string ip, int port, std::string key, SteadyTime since) {
  if (auto mine = waiters_per_client_.find(key);
      mine != waiters_per_client_.end() && mine->second >= std::max<size_t>(opts().max_connections_per_client, 1)) {
    ::close(fd);
    return;
  }
  if (waiters_.size() >= std::max<size_t>(opts().max_connections, 1)) dropOldestWaiter();
  const uint64_t id = next_waiter_++;
  epoll_event ev{};
  // Edge-triggered: woken when more bytes come, not while the ones there
  // wait unread.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = kWaiterBit | id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  waiters_per_client_[key]++;
  // The read time-out runs from the accept, and the first waiter is the
  // first whose time is up (see closeWaiters): a newcomer accepted before
  // the last waiter but left longer in the queue of arrivals counts from
  // the last waiter's accept.
  if (!waiters_.empty()) since = std::max(since, waiters_.rbegin()->second.since);
  Waiter w{fd, std::move(ip), port, std::move(key), since};
  w.turn = st_->stat_turns.load(std::memory_order_relaxed);
  waiters_.emplace(id, std::move(w));
}

void HTTPServer::Engine::forgetWaiter(uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  auto mine = waiters_per_client_.find(it->second.key);
  if (mine != waiters_per_client_.end() && --mine->second == 0) waiters_per_client_.erase(mine);
  waiters_.erase(it);
}

HTTPServer::Engine::Peeked HTTPServer::Engine::peekHead(int fd) {
  peek_.resize(kWaiterPeek);
  const ssize_t got = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peeked::kPart : Peeked::kGone;
  if (got == 0) return Peeked::kGone;
  const auto n = static_cast<size_t>(got);
  if (n == peek_.size()) return Peeked::kWhole;
  // A head ends with an empty line (its line ends CRLF, or a bare LF); empty
  // lines before the request line are skipped, as the reader skips them.
  size_t from = 0;
  while (from < n && (peek_[from] == '\r' || peek_[from] == '\n')) from++;
  for (size_t i = from; i + 1 < n; i++) {
    if (peek_[i] != '\n') continue;
    if (peek_[i + 1] == '\n' || (peek_[i + 1] == '\r' && i + 2 < n && peek_[i + 2] == '\n')) return Peeked::kWhole;
  }
  return Peeked::kPart;
}

void HTTPServer::Engine::noteWaiterEvent(uint64_t id, uint32_t events) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  it->second.events |= events;
  if (it->second.queued) return;
  it->second.queued = true;
  // A client the server knows goes before the crowd of strangers.
  (known(it->second.key) ? waiter_events_known_ : waiter_events_).push_back(id);
}

void HTTPServer::Engine::onWaiter(uint64_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  Waiter& w = it->second;
  const uint32_t events = w.events;
  w.events = 0;
  w.queued = false;
  const Peeked head = peekHead(w.fd);
  const bool room = open_ < opts().max_connections;
  // A client that has hung up, or shut its side part-way through its head,
  // will send no more of it.
  const bool over = head == Peeked::kGone ||
                    (head == Peeked::kPart && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  if (over) {
    ::close(w.fd);
    forgetWaiter(id);
    return;
  }
  if (head == Peeked::kPart && !room) return;
  Waiter taken = w;
  forgetWaiter(id);
  take(taken.fd, taken.ip, taken.port, std::move(taken.key), taken.since, /*watched=*/true, /*spare=*/0);
}

void HTTPServer::Engine::dropOldestWaiter() {
  ::close(waiters_.begin()->second.fd);
  forgetWaiter(waiters_.begin()->first);
}

void HTTPServer::Engine::closeWaiters(SteadyTime now, size_t most) {
  // Each waits the same read time-out from its accept, so the oldest is the
  // first whose time is up.
  const Duration limit = opts().read_timeout;
  for (size_t closed = 0;
       !waiters_.empty() &&
       (most == 0 || (AddCapped(waiters_.begin()->second.since, limit) <= now && closed < most));
       closed++) {
    dropOldestWaiter();
  }
}

HTTPServer::Engine::RoomRank HTTPServer::Engine::roomRank(const Conn& c) const {
  if (c.accepted_turn == st_->stat_turns.load(std::memory_order_relaxed)) return RoomRank::kNever;
  // A deferred connection holds requests it has read (and has been served):
  // no need to ask its socket.
  if (c.deferred) return RoomRank::kLast;
  int pending = 0;
  if (::ioctl(c.fd, FIONREAD, &pending) != 0) return RoomRank::kFirst;
  if (pending == 0 && !c.deferred) return RoomRank::kFirst;
  // A first request waits on the socket, not a byte of it read yet.
  if (c.served == 0 && !c.reader.Started()) return RoomRank::kNever;
  return RoomRank::kLast;
}

HTTPServer::Engine::Conn* HTTPServer::Engine::roomVictim(const Conn* fresh) {
  const Client* mine = fresh != nullptr ? fresh->client : nullptr;
  // A client never loses a head to one that holds more than it does (what
  // lingers after its last reply does not count).
  const size_t needed = mine != nullptr ? mine->conns - mine->lingering : 1;
  const Client* top =
      by_conns_.find([&](const Client& cl, size_t) { return cl.heads.size() > (&cl == mine ? 1u : 0u); });
  if (top == nullptr || top->conns < needed) return nullptr;
  const size_t heaviest = top->conns;
  // The best so far: of the clients that hold the most, one to close first,
  // else one to close last, the oldest.
  Conn* best = nullptr;
  RoomRank best_rank = RoomRank::kNever;
  auto consider = [&](uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.get() == fresh) return;
    Conn* c = it->second.get();
    if (c->client->conns < needed) return;
    const RoomRank rank = roomRank(*c);
    if (rank == RoomRank::kNever) return;
    // Better to close: a head of a heavier client, then one to close first,
    // then an older one.
    auto before = [](const Conn* a, RoomRank ra, const Conn* b, RoomRank rb) {
      if (a->client->conns != b->client->conns) return a->client->conns > b->client->conns;
      if (ra != rb) return ra > rb;
      return std::pair(a->since, a->id) < std::pair(b->since, b->id);
    };
    if (best == nullptr || before(c, rank, best, best_rank)) {
      best = c;
      best_rank = rank;
    }
  };
  auto done = [&] { return best != nullptr && best->client->conns == heaviest && best_rank == RoomRank::kFirst; };
  // The oldest heads of all first: when the heaviest clients are many (a
  // crowd of addresses that hold one connection each) one of them is among
  // the first few.
  size_t looked = 0;
  for (const auto& [since, id] : heads_) {
    if (++looked > loop().room_heads_looked_at || done()) break;
    consider(id);
  }
  if (done()) return best;
  // Few heavy clients, whose heads are newer than many others: their own
  // oldest.
  size_t clients = 0;
  by_conns_.find([&](const Client& cl, size_t n) {
    if (n < needed || ++clients > loop().room_clients_looked_at) return true;
    size_t seen = 0;
    for (const auto& [since, id] : cl.heads) {
      if (++seen > loop().room_heads_per_client) break;
      consider(id);
    }
    return false;
  });
  return best;
}

bool HTTPServer::Engine::closeLingering() {
  // One that sends nothing more first: one still sending after its last
  // reply (a crowd's, mostly) is reset, and the reply perhaps with it.
  Conn* sending = nullptr;
  size_t looked = 0;
  for (auto it = lingering_.begin(); it != lingering_.end() && looked < loop().room_lingering_looked_at;
       ++it, ++looked) {
    Conn* c = live(*it);
    if (c == nullptr) continue;
    int pending = 0;
    if (::ioctl(c->fd, FIONREAD, &pending) == 0 && pending == 0) {
      closeConn(*c);
      return true;
    }
    if (sending == nullptr) sending = c;
  }
  if (sending == nullptr) return false;
  closeConn(*sending);
  return true;
}

void HTTPServer::Engine::noteAnswered(Conn& c, bool piled) {
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(loop().flood_window);
  // The table is bounded: the client answered least recently goes.
  Flooder& f = flooders_.touch(
      c.client->key,
      std::max<size_t>(opts().max_connections, 1) * std::max<size_t>(loop().flood_clients_per_connection, 1));
  if (f.answers == 0 || now - f.start >= window) {
    f.start = now;
    f.answers = 0;
  }
  if (++f.answers >= std::max<size_t>(loop().flood_answers, 1) || piled) f.until = now + window;
  if (now < f.until && !c.flood_listed) {
    // Below the cap nothing takes the listed ones: the oldest make way, so
    // that what a churning crowd leaves behind stays bounded.
    while (flood_conns_.size() >= std::max<size_t>(opts().max_connections, 1)) {
      if (Conn* old = live(flood_conns_.front())) old->flood_listed = false;
      flood_conns_.pop_front();
    }
    flood_conns_.push_back(c.id);
    c.flood_listed = true;
  }
  if (now < f.until) watchIn(c, Conn::Watched::kFlooders);
}

bool HTTPServer::Engine::known(const std::string& key) const { return known_.find(key) != nullptr; }

void HTTPServer::Engine::noteAdmitted(Conn& c) {
  // Its client is known from now on: this socket and the client's new
  // connections are watched with the loop's own (its other open ones move
  // there when a request of theirs is admitted).
  known_.touch(c.client->key,
               std::max<size_t>(opts().max_connections, 1) * std::max<size_t>(loop().known_clients_per_connection, 1));
  watchIn(c, Conn::Watched::kLoop);
  flooders_.erase(c.client->key);
}

void HTTPServer::Engine::hold(int fd, SteadyTime now) {
  if (held_.size() >= std::max<size_t>(opts().max_connections, 1)) dropOldestHeld();
  held_.push_back({fd, now + std::chrono::duration_cast<SteadyTime::duration>(loop().flood_window)});
}

void HTTPServer::Engine::dropOldestHeld() {
  // Its request is never read, so the close resets the connection: the
  // client sees it refused, not answered.
  ::close(held_.front().fd);
  held_.pop_front();
}

void HTTPServer::Engine::closeHeld(SteadyTime now, size_t most) {
  // Held for the same span each, so the first to end is the first held.
  for (size_t closed = 0; !held_.empty() && (most == 0 || (held_.front().until <= now && closed < most)); closed++) {
    dropOldestHeld();
  }
}

bool HTTPServer::Engine::flooding(const std::string& key, SteadyTime now) const {
  const Flooder* f = flooders_.find(key);
  return f != nullptr && now < f->until;
}

bool HTTPServer::Engine::closeFlooder() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t turn = st_->stat_turns.load(std::memory_order_relaxed);
  for (size_t looked = 0; !flood_conns_.empty() && looked < loop().flood_looked_at; looked++) {
    Conn* c = live(flood_conns_.front());
    flood_conns_.pop_front();
    if (c == nullptr) continue;
    c->flood_listed = false;
    // Listed again when its client's next refusal finds it flooding still.
    if (!flooding(c->client->key, now)) continue;
    // A request of it runs or has its body read: it is no flooder's now.
    if (c->phase == Conn::Phase::kHandling || c->phase == Conn::Phase::kBody) continue;
    if (c->accepted_turn == turn) {
      // Never closed in the turn that took it in: a later one.
      flood_conns_.push_back(c->id);
      c->flood_listed = true;
      continue;
    }
    closeConn(*c);
    return true;
  }
  return false;
}

bool HTTPServer::Engine::makeRoom(Conn& fresh, uint64_t spare) {
  // For a newcomer whose address holds nothing else the search would find
  // the head it found before the accept (nothing has changed since).
  Conn* victim = spare != 0 && fresh.client->conns == 1 ? live(spare) : nullptr;
  // Found before this turn's accepts: its first request may have come since.
  if (victim != nullptr && roomRank(*victim) == RoomRank::kNever) victim = nullptr;
  if (victim == nullptr || victim == &fresh) victim = roomVictim(&fresh);
  if (victim == nullptr) return false;
  closeConn(*victim);
  return true;
}

void HTTPServer::Engine::acceptFailed(int err) {
  const auto now = std::chrono::steady_clock::now();
  accept_failures_++;
  if (!accept_log_) {
    accept_failing_ = true;
    return;
  }
  const bool descriptors = err == EMFILE || err == ENFILE;
  if (!accept_failing_) {
    accept_failing_ = true;
    accept_failing_since_ = now;
    accept_failure_told_ = now;
    accept_log_->Record(
        Level::Error, "http: accept failed, retrying",
        {Attr("err", errnoText(err)),
         Attr("todo", descriptors ? "raise the open-file limit (ulimit -n, LimitNOFILE) above four times max_connections "
                                    "and what the process holds besides, or lower max_connections"
                                  : "the machine is short of memory for sockets: free some, or lower max_connections")});
    return;
  }
  if (now - accept_failure_told_ < kAcceptFailureEvery) return;
  accept_failure_told_ = now;
  accept_log_->Record(Level::Warn, "http: accept still failing",
                      {Attr("err", errnoText(err)), Attr("failures", accept_failures_),
                       Attr("for", std::chrono::duration_cast<Duration>(now - accept_failing_since_))});
}

void HTTPServer::Engine::acceptRecovered() {
  if (accept_log_) {
    accept_log_->Record(
        Level::Info, "http: accepting again",
        {Attr("failures", accept_failures_),
         Attr("for", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - accept_failing_since_))});
  }
  accept_failing_ = false;
  accept_failures_ = 0;
}

void HTTPServer::Engine::pauseAccepting(bool full) {
  if (full) accept_full_ = true;
  watchListener();
}

void HTTPServer::Engine::resumeAccepting() {
  if (stopped_) return;
  if (accept_paused_until_ && *accept_paused_until_ <= std::chrono::steady_clock::now()) accept_paused_until_.reset();
  // Whatever could make room for a newcomer (see takeArrivals).
  if (accept_full_ &&
      (open_ < opts().max_connections || anyHead() || !lingering_.empty() || !flood_conns_.empty())) {
    accept_full_ = false;
  }
  watchListener();
}

void HTTPServer::Engine::watchListener() {
  // The listener is watched while accepting goes on and the server's own
  // queue of newcomers has room.
  const bool on = accepting() && arrivals() < arrivalsMost();
  if (stopped_ || on == listener_watched_) return;
  epoll_event lev{};
  lev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  lev.data.u64 = kListenerID;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &lev) == 0) listener_watched_ = on;
}

}  // namespace platform
