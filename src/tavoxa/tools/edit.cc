#include "tavoxa/tools/edit.h"
