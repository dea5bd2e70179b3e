/*
 * Builds the texts of the sync API exceptions: each constructor stores its message and a number
 * (an error code, or a message id for TimeoutException) and formats both into m_what;
 * UnauthorizedException uses code -401.
 */
#include "services/sync/api_exceptions.h"

namespace tavlin
{

ApiException::ApiException(QString message, int code)
    : m_message(std::move(message)), m_code(code), m_what(QStringLiteral("ApiException(%1): %2")
                                                              .arg(QString::number(code), m_message)
                                                              .toStdString())
{
}

UnauthorizedException::UnauthorizedException() : ApiException(QStringLiteral("Unauthorized"), -401)
{
}

TimeoutException::TimeoutException(QString message, qint64 messageId)
    : m_message(std::move(message)), m_messageId(messageId),
      m_what(QStringLiteral("TimeoutException(%1): %2")
                 .arg(QString::number(messageId), m_message)
                 .toStdString())
{
}

} // namespace tavlin
