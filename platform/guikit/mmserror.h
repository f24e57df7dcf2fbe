// Errors the kit raises. Callers catch them around dialog loading and widget
// lookups; everything else in the kit reports by return value and log line.
#pragma once

#include <stdexcept>
#include <string>

class MMSError : public std::runtime_error {
public:
    MMSError(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int getCode() const { return code_; }
    std::string getMessage() const { return what(); }

private:
    int code_;
};

// A dialog file that is missing or malformed, or a widget a caller asked for
// by name that the dialog does not hold (or holds as another kind).
class MMSDialogManagerError : public MMSError {
public:
    using MMSError::MMSError;
};

// Codes carried by MMSDialogManagerError.
enum {
    MMSDM_ERR_FILE = 1,    // missing or unreadable file, XML syntax
    MMSDM_ERR_FORMAT = 2,  // well-formed XML that is not a valid dialog
    MMSDM_ERR_WIDGET = 3,  // widget not found or of another kind
};
