#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tavlin
{

// A request to the sync service that ended with an error reply, or could not be made.
// what() is "ApiException(<code>): <message>".
class ApiException : public std::exception
{
public:
    ApiException(QString message, int code);

    const QString &message() const { return m_message; }
    int code() const { return m_code; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    int m_code;
    std::string m_what;
};

// The connection to the service was missing or the service answered with an error that is
// neither a map nor an "unauthorised" text. Code -500 for connection problems.
class ServerException : public ApiException
{
public:
    using ApiException::ApiException;
};

// The service said the session is not valid: message "Unauthorized", code -401.
class UnauthorizedException : public ApiException
{
public:
    UnauthorizedException();
};

// No reply came in time. what() is "TimeoutException(<message number>): <message>".
class TimeoutException : public std::exception
{
public:
    TimeoutException(QString message, qint64 messageId);

    const QString &message() const { return m_message; }
    qint64 messageId() const { return m_messageId; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    qint64 m_messageId;
    std::string m_what;
};

// A request cut off because the connection was closed on purpose. what() is the bare text
// "WebSocket disconnected".
class DisconnectedException : public std::exception
{
public:
    const char *what() const noexcept override { return "WebSocket disconnected"; }
};

} // namespace tavlin
