#ifndef TAVOXA_TOOLS_BASH_H_
#define TAVOXA_TOOLS_BASH_H_

namespace tavoxa {}

#endif  // TAVOXA_TOOLS_BASH_H_
