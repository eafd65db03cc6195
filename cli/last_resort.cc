#include "cli/last_resort.h"

#include <exception>
#include <string>

#include "cli/json_writer.h"
#include "cli/options.h"
#include "quorstock/failure.h"

namespace quorstock::cli {

int RunToTheEnd(const std::function<int()>& command, std::ostream& out,
                std::ostream& err) noexcept {
  std::exception_ptr escaped;
  try {
    return command();
  } catch (...) {
    escaped = std::current_exception();
  }
  try {
    std::string description = "unknown exception";
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
    out << "{\"error\":{\"number\":" << kInternalError
        << ",\"description\":" << JsonString(description) << "}}" << std::endl;
    err << "quorstock: internal error: " << description << "\n";
  } catch (...) {
    // Out of memory even for the report, or a stream that throws: the exit
    // code still tells.
  }
  return kExitFailed;
}

}  // namespace quorstock::cli
