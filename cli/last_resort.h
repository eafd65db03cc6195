#ifndef QUORSTOCK_CLI_LAST_RESORT_H_
#define QUORSTOCK_CLI_LAST_RESORT_H_

// The outermost frame of the command.

#include <functional>
#include <ostream>

namespace quorstock::cli {

// Runs `command` and returns its exit code. A failure or a usage error is
// the command's own to report; anything else that escapes it (an exception
// of the standard library, of a message box, a fault of ours) would end the
// process through std::terminate with no answer at all. It is reported
// instead as failure 51 with the exception's message, as one JSON line
// {"error":{"number":51,"description":...}} on `out` and one line on `err`,
// and the exit code is 3, as for any failure that reaches the host.
int RunToTheEnd(const std::function<int()>& command, std::ostream& out, std::ostream& err) noexcept;

}  // namespace quorstock::cli

#endif  // QUORSTOCK_CLI_LAST_RESORT_H_
