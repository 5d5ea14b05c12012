/*
 * Answers the version query with the program's own constant.
 */
#include "app/commands/shell.h"

#include "app/version.h"

namespace app {

std::string Shell::version() const { return kAppVersion; }

}  // namespace app
