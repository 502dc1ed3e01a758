#ifndef TAVOXA_TOOLS_RUN_H_
#define TAVOXA_TOOLS_RUN_H_

namespace tavoxa {}

#endif  // TAVOXA_TOOLS_RUN_H_
