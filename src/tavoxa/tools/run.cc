#include "tavoxa/tools/run.h"
