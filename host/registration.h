#ifndef QUORSTOCK_HOST_REGISTRATION_H_
#define QUORSTOCK_HOST_REGISTRATION_H_

// Self-registration: the component's entry in the per-user registry file.

#include <string>

namespace quorstock::abi {

// The absolute path of the library file this code was loaded from (the
// name it was loaded by, symbolic links kept, so that a registered soname
// survives an update of the file behind it).
const std::string& LibraryPath();

// The registry file: `registry`, which must be absolute, or the per-user
// default when NULL.
std::string RegistryPath(const char* registry);

// Writes (add) or removes the component's entry in `registry`, or in the
// file its symbolic links lead to, keeping every other line and the file's
// mode; refuses a malformed file unchanged. Throws Refusal.
void WriteRegistration(const std::string& registry, bool add);

}  // namespace quorstock::abi

#endif  // QUORSTOCK_HOST_REGISTRATION_H_
