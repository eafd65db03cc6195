#ifndef QUORSTOCK_PLATFORM_SPARES_H_
#define QUORSTOCK_PLATFORM_SPARES_H_

// Buffers a thread has finished with, kept for its next use of the same
// kind: every call builds statements and reads rows, and taking a buffer
// that already has room costs no allocation. Per thread, so no lock; a few
// of each kind and none too large, so the memory they hold stays small.
// Buffers given back while the thread is ending (by objects destroyed after
// its spares) are simply freed.

#include <cstddef>
#include <utility>
#include <vector>

namespace quorstock {

// `Buffer` is a std::string or a std::vector: anything with capacity(),
// reserve() and clear().
template <class Buffer, size_t kRoom, size_t kLargest = 4096, size_t kKept = 16>
class Spares {
 public:
  // An empty buffer with room for at least kRoom elements.
  static Buffer Take() {
    Buffer buffer;
    if (State* state = Live(); state != nullptr && !state->kept.empty()) {
      buffer = std::move(state->kept.back());
      state->kept.pop_back();
    } else {
      buffer.reserve(kRoom);
    }
    return buffer;
  }

  // Keeps `buffer`'s room for the next Take, emptied; a buffer too small or
  // too large to keep is left as it is.
  static void Give(Buffer& buffer) {
    const size_t room = buffer.capacity();
    if (room < kRoom || room > kLargest) return;
    State* state = Live();
    if (state == nullptr || state->kept.size() >= kKept) return;
    buffer.clear();
    state->kept.push_back(std::move(buffer));
  }

 private:
  struct State {
    State() { kept.reserve(kKept); }
    ~State() { ended = true; }
    std::vector<Buffer> kept;
  };
  static State* Live() {
    if (ended) return nullptr;
    thread_local State state;
    return &state;
  }
  // Trivially destructible, so it can still be read once `state` is gone.
  static inline thread_local bool ended = false;
};

}  // namespace quorstock

#endif  // QUORSTOCK_PLATFORM_SPARES_H_
