// Defines the release number itself, so the library's version.cpp is never
// linked into this executable.
#include "core/store.h"

namespace ostrel::core {

const std::string_view VERSION = "9.9.9";

}  // namespace ostrel::core
