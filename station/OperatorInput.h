// The station's operator: lines on standard input (Enter, q). One implementation per system
// (OperatorInputPosix.cpp, OperatorInputWin32.cpp).
#pragma once

#include <chrono>
#include <string>

// What the operator (or a test station's controller) said on standard input.
enum class OperatorInput { Line, End, Timeout, Interrupted };
// Waits up to `timeout` for a whole line on standard input (given without its end); End at the
// end of the input, Interrupted when an interruption was requested.
OperatorInput ReadOperatorLine(std::chrono::milliseconds timeout, std::string* line);
