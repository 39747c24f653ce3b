#pragma once

#include <stdexcept>

#include <QString>

// The program's failures. what() holds the message as UTF-8, so the default exception handler
// shows non-ASCII file names intact.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const QString &message) : std::runtime_error(message.toStdString()) {}
  explicit Exception(const char *message) : std::runtime_error(message) {}

  QString Message() const { return QString::fromUtf8(what()); }
};

// A text that is not a number of the wanted kind ("'%s' is not a valid integer value").
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A control property set outside its allowed range ("Value must be between %d and %d").
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};
