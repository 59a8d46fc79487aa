// Windows: a system error code in the system's own words, for the reasons shown to the user.
#pragma once

#include <string>

// "Access is denied" for ERROR_ACCESS_DENIED (no trailing period or line end), or
// "system error N" where the system has no text for the code.
std::string SystemErrorText(unsigned long error);
