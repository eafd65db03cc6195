#ifndef QUORSTOCK_DATAACCESS_STATEMENT_CACHE_H_
#define QUORSTOCK_DATAACCESS_STATEMENT_CACHE_H_

// The prepared statements of one connection, keyed by the statement text as
// the library built it (before the dialect rewrite, which therefore runs
// once per text). Values never enter the text, so the library's few dozen
// shapes stay prepared for good; the bound keeps a host that sends texts of
// its own from growing the cache without end, the least recently used entry
// giving way first. Not thread-safe: one per connection.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/spares.h"
#include "quorstock/value.h"

namespace quorstock {

// The cells of a result, kept per thread for the next query once its record
// set has done with them.
using SpareCells = Spares<std::vector<Value>, 8>;

// The key of a statement text: sixteen bytes at a step in two lanes, which
// is what a cache consulted on every statement can afford; the texts are
// compared in full on a match all the same.
struct StatementTextHash {
  size_t operator()(std::string_view text) const noexcept {
    constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t kOdd2 = 0xC2B2AE3D27D4EB4FULL;
    uint64_t a = text.size() * kOdd1;
    uint64_t b = text.size() ^ kOdd2;
    const char* p = text.data();
    size_t left = text.size();
    for (; left >= 16; left -= 16, p += 16) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, p, 8);
      std::memcpy(&y, p + 8, 8);
      a = (a ^ x) * kOdd1;
      b = (b ^ y) * kOdd2;
    }
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, p, left < 8 ? left : 8);
    if (left > 8) std::memcpy(&y, p + 8, left - 8);
    a = (a ^ x) * kOdd1;
    b = (b ^ y) * kOdd2;
    uint64_t h = a ^ (b >> 29) ^ (a >> 32) ^ (b << 17);
    h *= kOdd1;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// What every execution of one statement shares: its text as built and the
// names of its result columns. Record sets hold on to it instead of copying.
struct StatementShape {
  std::string sql;
  std::vector<std::string> columns;
};

template <class Entry>
class StatementCache {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  explicit StatementCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The entry for `sql`, made the most recently used; nullptr when absent.
  Entry* Find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Adds the entry for `sql` (which must be absent), evicting the least
  // recently used one beyond the capacity.
  Entry& Insert(std::string sql, Entry entry) {
    order_.emplace_front(std::move(sql), std::move(entry));
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(std::string_view(order_.back().first));
      order_.pop_back();
    }
    return order_.front().second;
  }

  void Erase(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    auto node = it->second;
    index_.erase(it);
    order_.erase(node);
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }

  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  // Keys of the index view the texts held by the list nodes, which never
  // move while they exist.
  std::list<std::pair<std::string, Entry>> order_;
  std::unordered_map<std::string_view, typename std::list<std::pair<std::string, Entry>>::iterator,
                     StatementTextHash>
      index_;
};

}  // namespace quorstock

#endif  // QUORSTOCK_DATAACCESS_STATEMENT_CACHE_H_
