#include "tavoxa/tools/computer.h"
