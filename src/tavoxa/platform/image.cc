#include "tavoxa/platform/image.h"
