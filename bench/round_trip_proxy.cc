/*
 * Relays TCP connections between local clients and a server, counting round trips and optionally
 * holding each server answer back by a set delay. The constructor binds a loopback listener on a
 * kernel-chosen port, opens a wake pipe and starts Serve on its own thread. Serve polls the pipe,
 * the listener and both ends of every Relay in one loop. The destructor ends that loop by writing
 * to the pipe and joining. The delay, the round-trip count and the one-shot cut marker are held in
 * atomics or under cut_mutex_ because Serve reads them on its own thread.
 */
#include "bench/round_trip_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorstock::bench {
namespace {

// Turns off send coalescing so small requests and answers leave at once, which would otherwise add
// latency to each measured round trip.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Tries each resolved address in turn until one connects. Returns -1 when resolution fails or none
// connects.
int ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE;
    // false tells the caller to close the relay.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

struct Relay {
  int client = -1;
  int server = -1;
  // Set by client data since the server last spoke, so only the first chunk of each answer counts
  // as a round trip.
  bool client_spoke_last = false;
  // The server's answer of the current round trip while it is held back.
  std::string held;
  bool holding = false;
  Clock::time_point due;
  // Cut when the server's next answer arrives.
  bool cutting = false;
};

}  // namespace

RoundTripProxy::RoundTripProxy(const std::string& host, int port)
    : host_(host), server_port_(port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("proxy: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero so the kernel picks a free one; getsockname below reads it back into
  // port_.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(wake_) != 0) {
    close(listener_);
    throw std::runtime_error(std::string("proxy: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RoundTripProxy::~RoundTripProxy() {
  const char stop = 0;
  // The byte makes the wake pipe readable, which ends Serve's poll; the thread is joined before
  // the descriptors it polls are closed.
  if (write(wake_[1], &stop, 1) < 0) {
    // The relay thread then only ends with the process; nothing to undo.
  }
  if (thread_.joinable()) thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void RoundTripProxy::Serve() {
  std::vector<Relay> relays;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const Relay& r : relays) {
      fds.push_back({r.client, POLLIN, 0});
      fds.push_back({r.server, POLLIN, 0});
    }
    // Sleeps until data arrives or the first held answer is due.
    timespec wait{};
    // Null waits with no limit. Otherwise the timeout is the smallest remaining hold: 1.2 s left
    // gives tv_sec 1 and tv_nsec 200000000, and an overdue hold gives zero so it is flushed at
    // once.
    timespec* timeout = nullptr;
    for (const Relay& r : relays) {
      if (!r.holding) continue;
      const auto left = std::max(Clock::duration::zero(), r.due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      if (timeout == nullptr || ns < wait.tv_sec * 1000000000LL + wait.tv_nsec) {
        wait.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        wait.tv_nsec = static_cast<long>(ns % 1000000000LL);
        timeout = &wait;
      }
    }
    if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake pipe ends the loop; the relays still open are closed after it.
    if (fds[0].revents != 0) break;
    // Only the relays that were polled have answers in `fds`; one accepted
    // below waits for the next round.
    const size_t polled = relays.size();
    if (fds[1].revents & POLLIN) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client >= 0) {
        NoDelay(client);
        // Each client gets its own server connection; if the server can't be reached, the client
        // is dropped at once.
        const int server = ConnectTo(host_, server_port_);
        if (server < 0) {
          close(client);
        } else {
          Relay& relay = relays.emplace_back();
          relay.client = client;
          relay.server = server;
        }
      }
    }
    std::vector<size_t> closed;
    for (size_t i = 0; i < polled; ++i) {
      Relay& r = relays[i];
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        const pollfd& p = fds[2 + 2 * i + side];
        if (p.revents == 0) continue;
        const int from = side == 0 ? r.client : r.server;
        const int to = side == 0 ? r.server : r.client;
        const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          open = false;
          break;
        }
        if (side == 0) {
          std::lock_guard<std::mutex> lock(cut_mutex_);
          if (!cut_marker_.empty() &&
              std::string_view(buffer.data(), static_cast<size_t>(n)).find(cut_marker_) !=
                  std::string_view::npos) {
            // Clearing under the lock makes the marker fire once: only the first matching chunk,
            // on any relay, triggers a cut.
            cut_marker_.clear();
            // With delivery, the request reaches the server and the relay is cut when its answer
            // arrives. Without delivery, or if forwarding fails, the relay is cut now.
            if (cut_deliver_ && WriteAll(to, buffer.data(), static_cast<size_t>(n))) {
              r.cutting = true;
              continue;
            }
            cut_done_ = true;
            open = false;
            break;
          }
        } else if (r.cutting) {
          std::lock_guard<std::mutex> lock(cut_mutex_);
          // The answer is dropped and both sides are closed, so the client sees its connection end
          // after its request went through.
          cut_done_ = true;
          open = false;
          break;
        }
        if (side == 0) {
          // A request written while the answer before it is still held
          // here was sent without waiting for that answer (pipelined): its
          // own answer comes back in the same round trip.
          if (!r.holding) r.client_spoke_last = true;
        } else if (r.client_spoke_last) {
          round_trips_.fetch_add(1, std::memory_order_release);
          r.client_spoke_last = false;
          // The delay is read at each round trip, so a change applies from the next answer on; a
          // hold already running keeps its due time.
          const int64_t delay = delay_us_.load(std::memory_order_acquire);
          if (delay > 0 && !r.holding) {
            r.holding = true;
            r.due = Clock::now() + std::chrono::microseconds(delay);
          }
        }
        // While an answer is held, every later server chunk joins it, so the bytes are released
        // whole and in order.
        if (side == 1 && r.holding) {
          r.held.append(buffer.data(), static_cast<size_t>(n));
        } else {
          open = WriteAll(to, buffer.data(), static_cast<size_t>(n));
        }
      }
      // Checked for every polled relay on each pass, including a timeout with no events, because
      // the timeout was set to the earliest due time.
      if (open && r.holding && Clock::now() >= r.due) {
        open = WriteAll(r.client, r.held.data(), r.held.size());
        r.held.clear();
        r.holding = false;
      }
      if (!open) closed.push_back(i);
    }
    // Erasing from the highest index down keeps the lower indices in `closed` valid.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      close(relays[*it].client);
      close(relays[*it].server);
      relays.erase(relays.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  for (const Relay& r : relays) {
    close(r.client);
    close(r.server);
  }
}

}  // namespace quorstock::bench
