#include "tavoxa/tools/os_specific.h"
