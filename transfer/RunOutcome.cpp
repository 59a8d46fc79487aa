#include "transfer/RunOutcome.h"

const char* ResultText(RunResult result) {
    switch (result) {
        case RunResult::Success:
            return "Successfully.";
        case RunResult::NoCommunication:
            return "No communication.";
        case RunResult::PortError:
            return "Error open port.";
        case RunResult::ReadError:
            return "Error reading file.";
        case RunResult::StartFailed:
            return "Error starting transfer.";
        case RunResult::Interrupted:
            break;
    }
    return "Interrupted.";
}

const char* ResultKey(RunResult result) {
    switch (result) {
        case RunResult::Success:
            return "success";
        case RunResult::NoCommunication:
            return "no_communication";
        case RunResult::PortError:
            return "open_error";
        case RunResult::ReadError:
            return "read_error";
        case RunResult::StartFailed:
            return "start_failed";
        case RunResult::Interrupted:
            break;
    }
    return "interrupted";
}
