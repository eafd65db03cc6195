#ifndef QUORSTOCK_BENCH_PROCESSES_H_
#define QUORSTOCK_BENCH_PROCESSES_H_

// Host processes run side by side: each forked with its own connection to
// make, all of them connected before any starts, each handing its parent a
// report of bytes at the end. The cluster run and the concurrency run both
// measure this way, so that the start line is the same for every host.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace quorstock::bench {

// A report as plain bytes: values and vectors of trivially copyable types,
// read back in the order they were put.
class Report {
 public:
  Report() = default;
  explicit Report(std::string bytes) : bytes_(std::move(bytes)) {}

  template <class T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  template <class T>
  void PutVector(const std::vector<T>& values) {
    Put<uint64_t>(values.size());
    bytes_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  }
  void PutText(const std::string& text) {
    Put<uint64_t>(text.size());
    bytes_ += text;
  }

  // False once a read ran past the end: the report was cut short.
  template <class T>
  bool Get(T* value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (bytes_.size() - read_ < sizeof(T)) return false;
    std::memcpy(value, bytes_.data() + read_, sizeof(T));
    read_ += sizeof(T);
    return true;
  }
  template <class T>
  bool GetVector(std::vector<T>* values) {
    uint64_t n = 0;
    if (!Get(&n) || (bytes_.size() - read_) / sizeof(T) < n) return false;
    values->resize(n);
    std::memcpy(values->data(), bytes_.data() + read_, n * sizeof(T));
    read_ += n * sizeof(T);
    return true;
  }
  bool GetText(std::string* text) {
    uint64_t n = 0;
    if (!Get(&n) || bytes_.size() - read_ < n) return false;
    text->assign(bytes_, read_, n);
    read_ += n;
    return true;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t read_ = 0;
};

// Runs `count` processes at once. Child i calls body(i, start): it sets up
// (connects, prepares), calls start(), which says it is ready and returns
// when every child is, then works and returns its report. The reports come
// back in child order; a child that died or threw leaves an empty one.
using ProcessBody = std::function<Report(int index, const std::function<void()>& start)>;
std::vector<Report> RunTogether(int count, const ProcessBody& body);

// `s` as a JSON string.
std::string JsonText(const std::string& s);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_PROCESSES_H_
