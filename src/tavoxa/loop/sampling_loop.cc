#include "tavoxa/loop/sampling_loop.h"
