/*
 * Turns a listen failure of the browser-link server into a short reason text and shows it in a
 * warning that does not block the caller.
 */
#include "app/browser_link_notice.h"

#include <QMessageBox>

namespace tavlin
{

QString browserLinkFailureReason(quint16 port, QAbstractSocket::SocketError error,
                                 const QString &errorText)
{
    // This error gets its own wording, and any error text is ignored.
    if (error == QAbstractSocket::AddressInUseError)
        return QStringLiteral("port %1 is in use by another program").arg(port);
    // Leaves out the parentheses when there is no detail. With port 9876 and the text "denied",
    // the next line gives "port 9876 could not be opened (denied)".
    if (errorText.isEmpty())
        return QStringLiteral("port %1 could not be opened").arg(port);
    return QStringLiteral("port %1 could not be opened (%2)").arg(port).arg(errorText);
}

QMessageBox *reportBrowserLinkUnavailable(QWidget *window, const QString &reason)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavlin Workspaces"),
                                QStringLiteral("The browser link is unavailable: %1. Your library "
                                               "works as usual; quit the other program and "
                                               "restart Tavlin Workspaces to connect the browser "
                                               "extension.")
                                    .arg(reason),
                                QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, and the box deletes itself on close, so the returned pointer is
    // valid only until the user closes it.
    box->open();
    return box;
}

} // namespace tavlin
