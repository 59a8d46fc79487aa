// Outside text as the operator's terminal is shown it: controls and bytes that are not UTF-8
// escaped, the rest as it came.
#include "text/Printable.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlsEscapedTextKept) {
    const struct {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"plain", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"a Windows path", "C:\\cards\\image.bin", "C:\\cards\\image.bin"},
        {"an escape sequence", "/dev/tty\x1b[2J\x1b]0;owned\x07",
         "/dev/tty\\x1b[2J\\x1b]0;owned\\x07"},
        {"line ends and a tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {"DEL and NUL", std::string("a\x7f") + '\0' + "b", "a\\x7f\\x00b"},
        {"UTF-8 letters", "Kart\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe",
         "Kart\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        {"a C1 control in UTF-8 (CSI)",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},
        {"a raw C1 byte",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a sequence cut short", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.name;
}

}  // namespace
