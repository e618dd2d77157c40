#pragma once

#include <stdexcept>

#include <QString>

namespace platform {

// An error raised inside a handler. Its message is shown to the user by the
// application error display as it stands (UTF-8 in what()).
class Error : public std::runtime_error {
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    // Whole, even where what() ends at a NUL of the text.
    QString message() const { return message_; }

private:
    QString message_;
};

} // namespace platform
