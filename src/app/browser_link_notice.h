#pragma once

#include <QAbstractSocket>
#include <QString>

class QMessageBox;
class QWidget;

namespace tavlin
{

// Why the local server for the browser extension could not listen, in the user's words:
// "port 9876 is in use by another program" when the address is taken.
QString browserLinkFailureReason(quint16 port, QAbstractSocket::SocketError error,
                                 const QString &errorText);

// Tells the user, without blocking, that the browser link is unavailable and why; the library
// keeps working. Returns the message box (deleted when closed).
QMessageBox *reportBrowserLinkUnavailable(QWidget *window, const QString &reason);

} // namespace tavlin
