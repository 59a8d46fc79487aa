#include "app/NoDisplay.h"

#include <cstring>

namespace {

bool isSet(const std::function<const char*(const char*)>& environment, const char* name) {
    const char* value = environment(name);
    return value && *value;
}

}  // namespace

std::string NoDisplayText(int argc, const char* const* argv,
                          const std::function<const char*(const char*)>& environment) {
    if (isSet(environment, "DISPLAY") || isSet(environment, "WAYLAND_DISPLAY") ||
        isSet(environment, "QT_QPA_PLATFORM")) {
        return {};
    }
    // Qt takes its options with one dash or two.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return {};
        }
    }
    return "korvex-card-writer: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the window "
           "cannot open; korvex-write writes cards without one (korvex-write --help)";
}
