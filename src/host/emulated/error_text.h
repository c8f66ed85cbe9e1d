// Texts of the host's result codes.
#pragma once

#include "host/host.h"

namespace tavo::host::emulated {

// Never null; a code outside the table has a text of its own.
const char* error_text(kern_return_t code);

}  // namespace tavo::host::emulated
