// How the computer tool adapts to the running system: key words and application launchers.
#ifndef TAVOXA_TOOLS_OS_SPECIFIC_H_
#define TAVOXA_TOOLS_OS_SPECIFIC_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavoxa/platform/system.h"

namespace tavoxa {

// The key words a model writes in a key combination ("cmd", "return", ...) mapped to the key
// names of the desktop automation facility, for the running system. Built afresh at every call
// (the caller may change its copy); the system is asked at every call. Never throws.
std::map<std::string, std::string> get_special_keys();
std::map<std::string, std::string> get_special_keys(const platform::SystemInfo& system);

// The command (program first, then its arguments) that starts the application `app_name`:
// `open -a NAME` on macOS, the program of the Linux table (or the name itself) on Linux, the
// name itself elsewhere. NAME is lower-cased and trimmed, and stays one argument. Never throws.
std::vector<std::string> get_app_command(std::string_view app_name);
std::vector<std::string> get_app_command(std::string_view app_name,
                                         const platform::SystemInfo& system);

}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_OS_SPECIFIC_H_
