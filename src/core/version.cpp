// The release number on its own: nothing else may live in this file, so that
// an executable that defines VERSION itself never pulls this one in.
#include "core/store.h"

namespace ostrel::core {

const std::string_view VERSION = "1.4.0";

}  // namespace ostrel::core
