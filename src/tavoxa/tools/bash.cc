#include "tavoxa/tools/bash.h"
