#ifndef QUORSTOCK_HOST_C_API_STATE_H_
#define QUORSTOCK_HOST_C_API_STATE_H_

// The state behind the C boundary: handle tables, the messages a host reads
// after a failed call, and the one place where exceptions are caught
// wholesale, so that none crosses into a host that cannot take it.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "quorstock/cls_stock.h"
#include "quorstock/failure.h"
#include "quorstock/kit.h"
#include "quorstock/message_box.h"
#include "quorstock/quorstock.h"

namespace quorstock::abi {

// A refusal at the boundary: the status it becomes and the failure number
// and message the host can read.
struct Refusal {
  quorstock_status status;
  int32_t number;
  std::string message;
};
[[noreturn]] void Refuse(quorstock_status status, std::string message, int32_t number = 0);

// The last failure of the calls that named one handle.
struct ErrorSlot {
  void Set(const std::string& text, int32_t failure_number);
  void Clear() { Set(std::string(), 0); }
  const char* Text() const;
  int32_t Number() const;

  mutable std::mutex mutex;
  std::string text;
  int32_t number = 0;
};

// The host's trace of a kit, which the connection's trace hook calls. A
// trace removed from inside its own call leaves the hook in place, calling
// nobody; a removed or released trace is never called again.
class TraceTarget {
 public:
  void Set(quorstock_trace_fn trace, void* user_data);
  void Call(const TraceEvent& event);
  // Whether this thread is inside a host's trace.
  static bool Tracing();

 private:
  std::mutex mutex_;
  quorstock_trace_fn trace_ = nullptr;
  void* user_data_ = nullptr;
};

struct KitEntry : ErrorSlot {
  ~KitEntry();
  std::shared_ptr<Kit> kit;
  std::shared_ptr<TraceTarget> trace;  // once a trace was installed
};

// The object's message box: keeps every message of the current call, then
// hands it on to the host's box or the default one. Used on the object's
// thread only.
class ShownRecorder : public MessageBox {
 public:
  struct Shown {
    std::string text;
    int32_t buttons;
    int32_t icon;
    std::string title;
    int32_t number;
    std::string description;
  };
  explicit ShownRecorder(std::shared_ptr<MessageBox> box) : box_(std::move(box)) {}
  void SetBox(std::shared_ptr<MessageBox> box) { box_ = std::move(box); }
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override;
  Answer ShowFailure(const std::string& text, Buttons buttons, Icon icon,
                     const std::string& title, const Failure& cause) override;

  // A deque, so that a message added while the host reads the others (from
  // its box) never moves them.
  std::deque<Shown> shown;

 private:
  std::shared_ptr<MessageBox> box_;
};

struct StockEntry : ErrorSlot {
  std::unique_ptr<clsStock> stock;
  std::shared_ptr<ShownRecorder> recorder;
  std::thread::id owner;
  bool strict = false;
  // Texts handed out by the last call; a deque, so that adding one never
  // moves the others.
  std::deque<std::string> texts;
};

// Handles are numbers, never addresses: a stale or made-up handle is looked
// up and refused, never dereferenced, and no number is handed out twice.
std::shared_ptr<KitEntry> KitFor(const quorstock_kit* handle);
// On its own thread only. Sets `slot` as soon as the handle is known to be
// live, so that a call from the wrong thread is kept for the object too.
std::shared_ptr<StockEntry> StockFor(const quorstock_stock* handle,
                                     std::shared_ptr<ErrorSlot>& slot);
// StockFor for a call whose messages the object keeps: forgets the last
// call's, and in strict mode its error too.
std::shared_ptr<StockEntry> StartCall(const quorstock_stock* handle,
                                      std::shared_ptr<ErrorSlot>& slot);
// In strict mode, a call that showed a message ends with
// QUORSTOCK_SHOWN_FAILURE, once its answer has been handed out.
void RefuseIfShown(const StockEntry& entry);
quorstock_kit* AddKit(std::shared_ptr<Kit> kit);
quorstock_stock* AddStock();
// False when the handle is not live.
bool RemoveKit(const quorstock_kit* handle);
bool RemoveStock(const quorstock_stock* handle);
std::shared_ptr<KitEntry> FindKit(const quorstock_kit* handle);
std::shared_ptr<StockEntry> FindStock(const quorstock_stock* handle);

// This thread's global object, created on first use.
quorstock_stock* GlobalStock();

int32_t ObjectCount();
int32_t LockCount();
void Lock(bool lock);

// Records a failure for the calling thread and, when given, for a handle.
quorstock_status Record(quorstock_status status, int32_t number, const char* message,
                        ErrorSlot* slot) noexcept;
const char* LastErrorText() noexcept;
int32_t LastErrorNumber() noexcept;

// Runs one entry point. `body` gets a slot pointer to set once it knows the
// handle the call is about; every exception becomes a status and a message.
template <class Body>
quorstock_status Boundary(Body&& body) noexcept {
  std::shared_ptr<ErrorSlot> slot;
  try {
    body(slot);
    return QUORSTOCK_OK;
  } catch (const Refusal& r) {
    return Record(r.status, r.number, r.message.c_str(), slot.get());
  } catch (const Failure& f) {
    return Record(QUORSTOCK_FAILED, f.number(), f.description().c_str(), slot.get());
  } catch (const std::bad_alloc&) {
    return Record(QUORSTOCK_OUT_OF_MEMORY, kOutOfMemory, "Out of memory", slot.get());
  } catch (const std::exception& e) {
    return Record(QUORSTOCK_INTERNAL_ERROR, kInternalError, e.what(), slot.get());
  } catch (...) {
    return Record(QUORSTOCK_INTERNAL_ERROR, kInternalError, "unknown exception", slot.get());
  }
}

// A message box of the host, reached through its callback.
class HostMessageBox : public MessageBox {
 public:
  HostMessageBox(quorstock_message_box_fn box, void* user_data)
      : box_(box), user_data_(user_data) {}
  // The answer is passed on unchecked: one outside the button set is the
  // host's to give, and the error module maps it to quorErrUnknow.
  Answer Show(const std::string& text, Buttons buttons, Icon icon,
              const std::string& title) override {
    return static_cast<Answer>(box_(user_data_, text.c_str(), static_cast<int32_t>(buttons),
                                    static_cast<int32_t>(icon), title.c_str()));
  }

 private:
  quorstock_message_box_fn box_;
  void* user_data_;
};

// Refuses a NULL out-pointer.
template <class T>
T& Out(T* pointer, const char* what) {
  if (pointer == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, std::string(what) + " is NULL");
  return *pointer;
}

}  // namespace quorstock::abi

#endif  // QUORSTOCK_HOST_C_API_STATE_H_
