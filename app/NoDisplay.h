// The window needs a display. Without one, Qt's own start-up ends in an abort and a list of its
// platform plugins; the program says it in one line instead, before the toolkit starts.
#pragma once

#include <functional>
#include <string>

// The exit status when there is no display.
inline constexpr int NoDisplayExitStatus = 3;

// The one line to say when the program has no display to open on (neither DISPLAY nor
// WAYLAND_DISPLAY is set); empty when it has one, or when the user chose Qt's platform himself
// (-platform NAME, QT_QPA_PLATFORM), which Qt then handles. `environment` gives a variable's value,
// or nullptr when it is unset.
std::string NoDisplayText(int argc, const char* const* argv,
                          const std::function<const char*(const char*)>& environment);
