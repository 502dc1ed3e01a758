#ifndef TAVOXA_TOOLS_EDIT_H_
#define TAVOXA_TOOLS_EDIT_H_

namespace tavoxa {}

#endif  // TAVOXA_TOOLS_EDIT_H_
