#include "host/c_api_state.h"

#include <atomic>
#include <unordered_map>

namespace quorstock::abi {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KitEntry>> kits;
  std::unordered_map<uintptr_t, std::shared_ptr<StockEntry>> stocks;
  // Far from small integers and from typical heap addresses, so that a
  // made-up handle is unlikely to name a live object by chance.
  uintptr_t next = 0x51530000;
  int32_t locks = 0;
};

// A pointer freed by the destructor function below, not a static object: a
// host may join a thread in one of its own static destructors, and that
// thread still releases its global object here. At process exit every static
// destructor has run before the destructor functions of the shared objects.
std::atomic<Table*> table{nullptr};

Table& Handles() {
  Table* t = table.load(std::memory_order_acquire);
  if (t == nullptr) {
    auto fresh = std::make_unique<Table>();
    if (table.compare_exchange_strong(t, fresh.get(), std::memory_order_acq_rel)) {
      t = fresh.release();
    }
  }
  return *t;
}

// Runs when the library is unloaded and at process exit. Neither can come
// before a thread's own objects are gone: a thread that used the library
// holds it loaded through its thread-local objects until it ends. Objects a
// host never released stay: another thread may still be inside a call on
// one of them while the process exits.
__attribute__((destructor)) void FreeHandles() {
  Table* t = table.load(std::memory_order_acquire);
  if (t == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!t->kits.empty() || !t->stocks.empty()) return;
  }
  table.store(nullptr, std::memory_order_release);
  delete t;
}

struct LastError {
  std::string text;
  int32_t number = 0;
};
thread_local LastError last_error;

// Releases the thread's global object when the thread ends.
struct GlobalHolder {
  quorstock_stock* handle = nullptr;
  ~GlobalHolder() {
    if (handle != nullptr) {
      try {
        RemoveStock(handle);
      } catch (...) {  // a thread that ends has no one left to tell
      }
    }
  }
};
thread_local GlobalHolder global_holder;

uintptr_t Id(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

uintptr_t NextId(Table& t) {
  t.next += 16;
  return t.next;
}

// Takes a live entry out of its table. The entry is handed back so that it
// dies in the caller, after the lock is released: closing an object or a
// kit's connection must not hold up every other handle's lookup.
template <class Entry>
std::shared_ptr<Entry> TakeOut(std::unordered_map<uintptr_t, std::shared_ptr<Entry>> Table::*map,
                               const void* handle) {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto& entries = t.*map;
  auto it = entries.find(Id(handle));
  if (it == entries.end()) return nullptr;
  std::shared_ptr<Entry> gone = std::move(it->second);
  entries.erase(it);
  return gone;
}

}  // namespace

void Refuse(quorstock_status status, std::string message, int32_t number) {
  throw Refusal{status, number, std::move(message)};
}

void ErrorSlot::Set(const std::string& message, int32_t failure_number) {
  std::lock_guard<std::mutex> lock(mutex);
  text = message;
  number = failure_number;
}

const char* ErrorSlot::Text() const {
  std::lock_guard<std::mutex> lock(mutex);
  return text.c_str();
}

int32_t ErrorSlot::Number() const {
  std::lock_guard<std::mutex> lock(mutex);
  return number;
}

std::shared_ptr<KitEntry> FindKit(const quorstock_kit* handle) {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.kits.find(Id(handle));
  return it == t.kits.end() ? nullptr : it->second;
}

std::shared_ptr<StockEntry> FindStock(const quorstock_stock* handle) {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.stocks.find(Id(handle));
  return it == t.stocks.end() ? nullptr : it->second;
}

std::shared_ptr<KitEntry> KitFor(const quorstock_kit* handle) {
  auto entry = FindKit(handle);
  if (!entry) Refuse(QUORSTOCK_BAD_HANDLE, "not a live kit handle");
  return entry;
}

std::shared_ptr<StockEntry> StockFor(const quorstock_stock* handle,
                                     std::shared_ptr<ErrorSlot>& slot) {
  auto entry = FindStock(handle);
  if (!entry) Refuse(QUORSTOCK_BAD_HANDLE, "not a live stock object handle");
  slot = entry;
  if (entry->owner != std::this_thread::get_id()) {
    Refuse(QUORSTOCK_WRONG_THREAD,
           "the stock object belongs to another thread; create one on this thread");
  }
  return entry;
}

std::shared_ptr<StockEntry> StartCall(const quorstock_stock* handle,
                                      std::shared_ptr<ErrorSlot>& slot) {
  auto entry = StockFor(handle, slot);
  entry->recorder->shown.clear();
  if (entry->strict) entry->Clear();
  return entry;
}

void RefuseIfShown(const StockEntry& entry) {
  if (!entry.strict || entry.recorder->shown.empty()) return;
  const auto& shown = entry.recorder->shown;
  // A refusal shown before the failure that explains it must not hide it.
  for (const auto& message : shown) {
    if (message.number != 0) {
      Refuse(QUORSTOCK_SHOWN_FAILURE, message.description, message.number);
    }
  }
  Refuse(QUORSTOCK_SHOWN_FAILURE, shown.front().text);
}

namespace {
thread_local int tracing = 0;
}  // namespace

void TraceTarget::Set(quorstock_trace_fn trace, void* user_data) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = trace;
  user_data_ = user_data;
}

void TraceTarget::Call(const TraceEvent& event) {
  quorstock_trace_fn trace;
  void* user_data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trace = trace_;
    user_data = user_data_;
  }
  if (trace == nullptr) return;
  struct Depth {
    Depth() { ++tracing; }
    ~Depth() { --tracing; }
  } depth;
  trace(user_data, event.sql.c_str(), event.control ? 1 : 0);
}

bool TraceTarget::Tracing() { return tracing > 0; }

// Stock objects may go on using the kit; the host's trace goes with its
// handle.
KitEntry::~KitEntry() {
  if (trace) trace->Set(nullptr, nullptr);
}

Answer ShownRecorder::Show(const std::string& text, Buttons buttons, Icon icon,
                           const std::string& title) {
  shown.push_back(Shown{text, static_cast<int32_t>(buttons), static_cast<int32_t>(icon), title, 0,
                        std::string()});
  const auto box = box_;  // the host may replace it while it shows
  return box->Show(text, buttons, icon, title);
}

Answer ShownRecorder::ShowFailure(const std::string& text, Buttons buttons, Icon icon,
                                  const std::string& title, const Failure& cause) {
  shown.push_back(Shown{text, static_cast<int32_t>(buttons), static_cast<int32_t>(icon), title,
                        static_cast<int32_t>(cause.number()), cause.description()});
  const auto box = box_;
  return box->ShowFailure(text, buttons, icon, title, cause);
}

quorstock_kit* AddKit(std::shared_ptr<Kit> kit) {
  auto entry = std::make_shared<KitEntry>();
  entry->kit = std::move(kit);
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t id = NextId(t);
  t.kits.emplace(id, std::move(entry));
  return reinterpret_cast<quorstock_kit*>(id);
}

quorstock_stock* AddStock() {
  auto entry = std::make_shared<StockEntry>();
  entry->stock = std::make_unique<clsStock>();
  entry->recorder = std::make_shared<ShownRecorder>(DefaultMessageBox());
  entry->stock->SetMessageBox(entry->recorder);
  entry->owner = std::this_thread::get_id();
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t id = NextId(t);
  t.stocks.emplace(id, std::move(entry));
  return reinterpret_cast<quorstock_stock*>(id);
}

bool RemoveKit(const quorstock_kit* handle) { return TakeOut(&Table::kits, handle) != nullptr; }

bool RemoveStock(const quorstock_stock* handle) {
  const auto gone = TakeOut(&Table::stocks, handle);  // dies after the reset below
  if (!gone) return false;
  if (global_holder.handle == handle) global_holder.handle = nullptr;
  return true;
}

quorstock_stock* GlobalStock() {
  if (global_holder.handle == nullptr || !FindStock(global_holder.handle)) {
    global_holder.handle = AddStock();
  }
  return global_holder.handle;
}

int32_t ObjectCount() {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  return static_cast<int32_t>(t.kits.size() + t.stocks.size());
}

int32_t LockCount() {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.locks;
}

void Lock(bool lock_server) {
  Table& t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (lock_server) {
    ++t.locks;
  } else if (t.locks > 0) {
    --t.locks;
  }
}

quorstock_status Record(quorstock_status status, int32_t number, const char* message,
                        ErrorSlot* slot) noexcept {
  try {
    last_error.text = message;
    last_error.number = number;
    if (slot != nullptr) slot->Set(message, number);
  } catch (...) {  // out of memory for the message: the status still tells
  }
  return status;
}

const char* LastErrorText() noexcept { return last_error.text.c_str(); }
int32_t LastErrorNumber() noexcept { return last_error.number; }

}  // namespace quorstock::abi
