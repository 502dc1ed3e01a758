#ifndef TAVOXA_TOOLS_COMPUTER_H_
#define TAVOXA_TOOLS_COMPUTER_H_

namespace tavoxa {}

#endif  // TAVOXA_TOOLS_COMPUTER_H_
