#ifndef TAVOXA_TOOLS_OS_SPECIFIC_H_
#define TAVOXA_TOOLS_OS_SPECIFIC_H_

namespace tavoxa {}

#endif  // TAVOXA_TOOLS_OS_SPECIFIC_H_
