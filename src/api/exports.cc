// The exported C functions: thin forwards into the core over the default
// context.
#include "tavosample.h"
