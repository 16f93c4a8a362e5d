// Placeholder until the command table lands: takes no call.
#include "commands/dispatch.h"

namespace tolvaske::commands {

bool dispatch(const platform::AppContext&, std::string_view, const models::Json&, Reply) { return false; }
bool is_synchronous(std::string_view) { return false; }

}  // namespace tolvaske::commands
