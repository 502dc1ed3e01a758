#ifndef TAVOXA_PLATFORM_IMAGE_H_
#define TAVOXA_PLATFORM_IMAGE_H_

namespace tavoxa {}

#endif  // TAVOXA_PLATFORM_IMAGE_H_
