// The module-level entry points: identity, status texts, the operation
// table, the error module, the class object, unloading and registration.

#include <cstring>
#include <string>
#include <string_view>

#include "host/c_api_state.h"
#include "host/registration.h"
#include "loader/registry_file.h"
#include "quorstock/dispatch.h"
#include "quorstock/errors.h"
#include "quorstock/quorstock.h"

namespace quorstock::abi {
namespace {

// Maps a parameter type to the host's value kind. A type outside the switch falls through to
// QUORSTOCK_EMPTY.
int32_t KindOf(ParamType type) {
  switch (type) {
    case ParamType::kText:
      return QUORSTOCK_TEXT;
    case ParamType::kDouble:
      return QUORSTOCK_DOUBLE;
    case ParamType::kBoolean:
      return QUORSTOCK_BOOLEAN;
    case ParamType::kInt16:
      return QUORSTOCK_INT16;
    case ParamType::kInt32:
      return QUORSTOCK_INT32;
    case ParamType::kObject:
      return QUORSTOCK_OBJECT;
  }
  return QUORSTOCK_EMPTY;
}

// Indexes follow the order of Operations(), not dispatch ids. Valid values run from 0 to the count
// minus 1.
const OperationSpec& OperationAt(int32_t index) {
  const auto& ops = Operations();
  if (index < 0 || static_cast<size_t>(index) >= ops.size()) {
    Refuse(QUORSTOCK_BAD_ARGUMENT, "no operation at index " + std::to_string(index));
  }
  return ops[static_cast<size_t>(index)];
}

// Gives quorstock_stock_create the signature of the class object's create_instance field.
quorstock_status CreateInstance(quorstock_stock** stock) { return quorstock_stock_create(stock); }

quorstock_status LockServer(int32_t lock) {
  // Any nonzero lock counts as locking. The result is QUORSTOCK_OK whichever way it goes.
  Lock(lock != 0);
  return QUORSTOCK_OK;
}

// Fills the class object's size, version, identity and path fields and its function pointers, each
// pointing to the matching extern "C" entry point. quorstock_get_class_object builds it once and
// keeps it in a static.
quorstock_class_object MakeClassObject() {
  quorstock_class_object c{};
  c.size = sizeof(quorstock_class_object);
  c.abi_version = QUORSTOCK_ABI_VERSION;
  c.clsid = QUORSTOCK_CLSID;
  c.progid = QUORSTOCK_PROGID;
  c.library_path = LibraryPath().c_str();
  c.create_instance = &CreateInstance;
  c.lock_server = &LockServer;
  c.version = &quorstock_version;
  c.status_name = &quorstock_status_name;
  c.last_error = &quorstock_last_error;
  c.last_error_number = &quorstock_last_error_number;
  c.kit_open = &quorstock_kit_open;
  c.kit_release = &quorstock_kit_release;
  c.kit_error = &quorstock_kit_error;
  c.stock_release = &quorstock_stock_release;
  c.global_stock = &quorstock_global_stock;
  c.stock_init = &quorstock_stock_init;
  c.stock_set_message_box = &quorstock_stock_set_message_box;
  c.stock_error = &quorstock_stock_error;
  c.call = &quorstock_call;
  c.call_id = &quorstock_call_id;
  c.find_operation = &quorstock_find_operation;
  c.operation_count = &quorstock_operation_count;
  c.operation_info_at = &quorstock_operation_info_at;
  c.parameter_info_at = &quorstock_parameter_info_at;
  c.handle_error = &quorstock_handle_error;
  c.retry_times = &quorstock_retry_times;
  c.set_retry_times = &quorstock_set_retry_times;
  c.retry_count = &quorstock_retry_count;
  c.login_error_text = &quorstock_login_error_text;
  c.object_count = &quorstock_object_count;
  c.can_unload = &quorstock_can_unload;
  c.kit_begin = &quorstock_kit_begin;
  c.kit_commit = &quorstock_kit_commit;
  c.kit_rollback = &quorstock_kit_rollback;
  c.kit_transaction_level = &quorstock_kit_transaction_level;
  c.kit_set_trace = &quorstock_kit_set_trace;
  c.stock_shown_count = &quorstock_stock_shown_count;
  c.stock_shown_at = &quorstock_stock_shown_at;
  c.kit_run_transaction = &quorstock_kit_run_transaction;
  c.stock_set_strict = &quorstock_stock_set_strict;
  c.stock_error_number = &quorstock_stock_error_number;
  c.kit_set_busy_timeout = &quorstock_kit_set_busy_timeout;
  c.account_init = &quorstock_account_init;
  c.ledger_enable = &quorstock_ledger_enable;
  return c;
}

// One buffer per thread. The pointer returned by quorstock_login_error_text stays valid until the
// same thread calls it again.
thread_local std::string login_text;

}  // namespace
}  // namespace quorstock::abi

using quorstock::abi::Boundary;
using quorstock::abi::Refuse;
using Slot = std::shared_ptr<quorstock::abi::ErrorSlot>;

namespace {

// major*1000000 + minor*1000 + patch of a "major.minor.patch" text; -1 when
// it is not one.
constexpr int32_t VersionNumber(std::string_view text) {
  // For example, "2.10.3": the first dot gives (0+2)*1000 = 2000 and the second gives
  // (2000+10)*1000 = 2010000. The end then adds 3, for 2010003.
  int32_t number = 0;
  int32_t part = 0;
  int parts = 1;
  bool digits = false;
  for (char c : text) {
    // A digit is accepted only while part is below 1000, so a part of five or more digits returns
    // -1. For example, "1.10000.0" fails at its fifth digit.
    if (c >= '0' && c <= '9' && part < 1000) {
      part = part * 10 + (c - '0');
      digits = true;
    } else if (c == '.' && digits && parts < 3) {
      number = (number + part) * 1000;
      part = 0;
      ++parts;
      digits = false;
    } else {
      return -1;
    }
  }
  // Requires three parts ending in a digit, so "1.2" and "1.2." give -1.
  return parts == 3 && digits && part < 1000 ? number + part : -1;
}

// Computed at compile time. The two static_asserts below stop the build if the header's version
// text or number differs from it.
constexpr int32_t kVersionNumber = VersionNumber(QUORSTOCK_VERSION_TEXT);
static_assert(std::string_view(QUORSTOCK_VERSION) == QUORSTOCK_VERSION_TEXT,
              "QUORSTOCK_VERSION in quorstock.h differs from the project's version");
static_assert(kVersionNumber == QUORSTOCK_VERSION_NUMBER,
              "QUORSTOCK_VERSION_NUMBER in quorstock.h differs from the project's version");

}  // namespace

extern "C" {

const char* quorstock_version(void) { return QUORSTOCK_VERSION_TEXT; }

int32_t quorstock_libversion_number(void) { return kVersionNumber; }

const char* quorstock_status_name(int32_t status) {
  // The array index is the status number, so the order must follow the status values. Anything
  // outside the table gives QUORSTOCK_UNKNOWN.
  static const char* const kNames[] = {"QUORSTOCK_OK",
                                       "QUORSTOCK_FAILED",
                                       "QUORSTOCK_BAD_HANDLE",
                                       "QUORSTOCK_BAD_ARGUMENT",
                                       "QUORSTOCK_UNKNOWN_OPERATION",
                                       "QUORSTOCK_WRONG_ARGUMENT_COUNT",
                                       "QUORSTOCK_TYPE_MISMATCH",
                                       "QUORSTOCK_WRONG_THREAD",
                                       "QUORSTOCK_NOT_REGISTERED",
                                       "QUORSTOCK_REGISTRY_ERROR",
                                       "QUORSTOCK_LOAD_ERROR",
                                       "QUORSTOCK_OUT_OF_MEMORY",
                                       "QUORSTOCK_INTERNAL_ERROR",
                                       "QUORSTOCK_ROLLED_BACK",
                                       "QUORSTOCK_SHOWN_FAILURE"};
  if (status < 0 || static_cast<size_t>(status) >= sizeof kNames / sizeof kNames[0]) {
    return "QUORSTOCK_UNKNOWN";
  }
  return kNames[status];
}

const char* quorstock_last_error(void) { return quorstock::abi::LastErrorText(); }
int32_t quorstock_last_error_number(void) { return quorstock::abi::LastErrorNumber(); }

quorstock_status quorstock_find_operation(const char* name, int32_t* dispid) {
  return Boundary([&](Slot&) {
    // The out-pointer is checked before the name.
    auto& out = quorstock::abi::Out(dispid, "the dispatch id out-pointer");
    if (name == nullptr) Refuse(QUORSTOCK_BAD_ARGUMENT, "the operation name is NULL");
    const quorstock::OperationSpec* op = quorstock::FindOperation(std::string_view(name));
    // An unknown name is refused with kUnknownName and the same text that a call by that name
    // would give.
    if (op == nullptr) {
      Refuse(QUORSTOCK_UNKNOWN_OPERATION,
             std::string("Object doesn't support this property or method: ") + name,
             quorstock::kUnknownName);
    }
    out = op->dispid;
  });
}

int32_t quorstock_operation_count(void) {
  try {
    // Nothing is thrown into C. If building the table throws, the count reads as 0.
    return static_cast<int32_t>(quorstock::Operations().size());
  } catch (...) {
    return 0;
  }
}

quorstock_status quorstock_operation_info_at(int32_t index, quorstock_operation_info* info) {
  return Boundary([&](Slot&) {
    auto& out = quorstock::abi::Out(info, "the info out-pointer");
    const auto& op = quorstock::abi::OperationAt(index);
    out.dispid = op.dispid;
    out.name = op.name.c_str();
    out.param_count = static_cast<int32_t>(op.params.size());
    out.result_kind = quorstock::abi::KindOf(op.result);
  });
}

quorstock_status quorstock_parameter_info_at(int32_t index, int32_t param,
                                             quorstock_parameter_info* info) {
  return Boundary([&](Slot&) {
    auto& out = quorstock::abi::Out(info, "the info out-pointer");
    const auto& op = quorstock::abi::OperationAt(index);
    // param must be below the operation's parameter count. For example, an operation with three
    // parameters takes 0 to 2.
    if (param < 0 || static_cast<size_t>(param) >= op.params.size()) {
      Refuse(QUORSTOCK_BAD_ARGUMENT,
             op.name + " has no parameter at index " + std::to_string(param));
    }
    const auto& p = op.params[static_cast<size_t>(param)];
    out.name = p.name.c_str();
    out.kind = quorstock::abi::KindOf(p.type);
    out.written = p.written ? 1 : 0;
    out.optional = p.optional ? 1 : 0;
  });
}

quorstock_status quorstock_handle_error(int32_t number, const char* description,
                                        quorstock_message_box_fn box, void* user_data,
                                        int32_t* err_type) {
  return Boundary([&](Slot&) {
    auto& out = quorstock::abi::Out(err_type, "the ErrType out-pointer");
    // A NULL description is handled as the empty text.
    const std::string text = description ? description : "";
    quorstock::ErrType answer;
    if (box != nullptr) {
      // The host's box wraps the callback only for this one call. Without a callback, the default
      // box answers.
      quorstock::abi::HostMessageBox host_box(box, user_data);
      answer = quorstock::HandleError(number, text, host_box);
    } else {
      answer = quorstock::HandleError(number, text, *quorstock::DefaultMessageBox());
    }
    out = static_cast<int32_t>(answer);
  });
}

// The retry setting is read and written directly, with no lock.
int16_t quorstock_retry_times(void) { return quorstock::giRetryTimes; }
void quorstock_set_retry_times(int16_t times) { quorstock::giRetryTimes = times; }
int16_t quorstock_retry_count(void) { return quorstock::RetryCount(); }

const char* quorstock_login_error_text(int16_t code) {
  try {
    // The result is copied into the thread's buffer, so the returned pointer does not depend on
    // the temporary. If anything throws, the empty text is returned.
    quorstock::abi::login_text = quorstock::LoginErrorText(code);
    return quorstock::abi::login_text.c_str();
  } catch (...) {
    return "";
  }
}

int32_t quorstock_object_count(void) {
  try {
    // -1 tells the host the count could not be read.
    return quorstock::abi::ObjectCount();
  } catch (...) {
    return -1;
  }
}

int32_t quorstock_can_unload(void) {
  try {
    // Unloading is allowed only when no object is live and no lock is held. Any failure to check
    // answers 0.
    return quorstock::abi::ObjectCount() == 0 && quorstock::abi::LockCount() == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

quorstock_status quorstock_get_class_object(const char* clsid,
                                            const quorstock_class_object** object) {
  // Cleared before Boundary runs, so a refused class id leaves NULL behind.
  if (object != nullptr) *object = nullptr;
  return Boundary([&](Slot&) {
    auto& out = quorstock::abi::Out(object, "the class object out-pointer");
    // A NULL or different class id is refused with QUORSTOCK_NOT_REGISTERED. The message names
    // both ids.
    if (clsid == nullptr || !qs_registry_same_clsid(clsid, QUORSTOCK_CLSID)) {
      Refuse(QUORSTOCK_NOT_REGISTERED, std::string("this library serves class id ") +
                                           QUORSTOCK_CLSID + ", not " + (clsid ? clsid : "NULL"));
    }
    // Built on the first successful request and shared by every later one. The pointer stays valid
    // as long as the library stays loaded.
    static const quorstock_class_object kClassObject = quorstock::abi::MakeClassObject();
    out = &kClassObject;
  });
}

quorstock_status quorstock_register_server(const char* registry) {
  return Boundary([&](Slot&) {
    // true writes this library's registration to the registry file that RegistryPath resolves.
    // quorstock_unregister_server passes false to the same call.
    quorstock::abi::WriteRegistration(quorstock::abi::RegistryPath(registry), true);
  });
}

quorstock_status quorstock_unregister_server(const char* registry) {
  return Boundary([&](Slot&) {
    quorstock::abi::WriteRegistration(quorstock::abi::RegistryPath(registry), false);
  });
}

}  // extern "C"
