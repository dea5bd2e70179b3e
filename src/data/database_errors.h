#pragma once

#include <exception>
#include <string>

namespace tavlin
{

// A write that would store invalid data (for example a name outside 1 to 255 characters). Thrown
// before any SQL runs; nothing is written.
class InvalidDataException : public std::exception
{
public:
    explicit InvalidDataException(std::string message)
        : m_message("InvalidDataException: " + std::move(message))
    {
    }
    const char *what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A statement that SQLite refused; what() is SQLite's own message (for example
// "FOREIGN KEY constraint failed").
class DatabaseException : public std::exception
{
public:
    DatabaseException(std::string message, int code, int extendedCode)
        : m_message(std::move(message)), m_code(code), m_extendedCode(extendedCode)
    {
    }
    const char *what() const noexcept override { return m_message.c_str(); }
    int code() const noexcept { return m_code; } // SQLITE_CONSTRAINT, ...
    int extendedCode() const noexcept
    {
        return m_extendedCode;
    } // SQLITE_CONSTRAINT_FOREIGNKEY, ...

private:
    std::string m_message;
    int m_code;
    int m_extendedCode;
};

} // namespace tavlin
