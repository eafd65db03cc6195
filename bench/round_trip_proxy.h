#ifndef QUORSTOCK_BENCH_ROUND_TRIP_PROXY_H_
#define QUORSTOCK_BENCH_ROUND_TRIP_PROXY_H_

// A TCP relay on loopback between database clients and their server that
// counts round trips: every turn from client-to-server data to
// server-to-client data on a connection is one. What the driver does in
// between (batching, pipelining, a SET it piggy-backs) shows in the count
// exactly as the wire sees it.
//
// With a delay set, the first server-to-client data of every round trip is
// held back that long (and whatever follows it in the same turn with it):
// a network farther away than loopback, at a fixed cost per round trip.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace quorstock::bench {

class RoundTripProxy {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) and relays every connection
  // to `host`:`port`. Throws std::runtime_error.
  RoundTripProxy(const std::string& host, int port);
  ~RoundTripProxy();
  RoundTripProxy(const RoundTripProxy&) = delete;
  RoundTripProxy& operator=(const RoundTripProxy&) = delete;

  int port() const { return port_; }
  // Round trips over all connections so far.
  uint64_t round_trips() const { return round_trips_.load(std::memory_order_acquire); }
  // The delay per round trip from the next one on; zero (the default)
  // relays at once.
  void set_delay(std::chrono::microseconds delay) {
    delay_us_.store(delay.count(), std::memory_order_release);
  }
  // Cuts the next connection whose client sends data holding `marker` (a
  // COMMIT, say), once: with `deliver` the data reaches the server and the
  // connection is cut when the server answers, so the client never learns
  // the outcome; without, it is cut before the data goes on.
  void CutAt(const std::string& marker, bool deliver) {
    std::lock_guard<std::mutex> lock(cut_mutex_);
    cut_marker_ = marker;
    cut_deliver_ = deliver;
    cut_done_ = false;
  }
  // Whether the cut asked for has happened.
  bool cut_done() const {
    std::lock_guard<std::mutex> lock(cut_mutex_);
    return cut_done_;
  }

 private:
  void Serve();

  std::string host_;
  int server_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<uint64_t> round_trips_{0};
  std::atomic<int64_t> delay_us_{0};
  mutable std::mutex cut_mutex_;
  std::string cut_marker_;  // empty: no cut asked for
  bool cut_deliver_ = false;
  bool cut_done_ = false;
  std::thread thread_;
};

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_ROUND_TRIP_PROXY_H_
