// Text for the wide (UTF-16) Windows calls. Names are UTF-8 everywhere in the program; they are
// turned into UTF-16 only where they meet the system, so that a file name in any script works
// whatever the system's ANSI code page.
#pragma once

#include <string>

// Invalid UTF-8 becomes U+FFFD, which names no file.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
